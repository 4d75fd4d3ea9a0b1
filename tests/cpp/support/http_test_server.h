// Local HTTP servers for the HTTP client's tests and benchmarks: child
// processes on 127.0.0.1, stopped when their owner is destroyed.
//
// `HttpTestServer` runs support/h2_server.py under /usr/bin/python3: HTTP/2
// with prior knowledge (cleartext or TLS with a fresh test CA) answering
// scripted routes, or a forward proxy. It reports what it sees as event
// lines ("REQUEST /ok", "RESET /slow", "ALPN h2", ...; see the script).
//
// Nothing here uses GoogleTest: a server that cannot start aborts the
// program with a message, which only a broken test machine causes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelm::testing {

// A child process whose standard output is read line by line. Its standard
// input is a pipe that is closed when the object is destroyed; then the
// child has a few seconds to exit before it is killed. It runs without
// LD_PRELOAD (support/spawn.h).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Asks the child to end (SIGTERM), for programs that do not watch their
  // standard input.
  void terminate();
  // Writes `line` and a newline to the child's standard input.
  void send_line(const std::string& line);
  std::vector<std::string> lines() const;
  // Closes the child's standard input and waits until it has exited (it is
  // killed once `patience` is over) and its output is read; its wait status.
  // The destructor then waits no more.
  int finish(std::chrono::seconds patience = std::chrono::seconds(5));
  // Waits (at most 30 s) until `done(lines)` holds; false if it never does.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const;
  // Waits (at most 30 s) until `line` has been printed `times` times.
  bool wait_for_count(std::string_view line, size_t times) const;
  size_t count(std::string_view line) const;

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> status_;  // once finished
};

// A port on 127.0.0.1 that was free a moment ago: nothing listens there
// (connections are refused) until someone binds it.
int free_loopback_port();

struct HttpRoute {
  std::string path{};
  int status = 200;
  std::string body{};  // sent `repeat` times over
  size_t repeat = 1;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool no_length = false;  // no content-length header
  size_t chunk = 16384;    // bytes per write
  int delay_ms = 0;        // pause before each write after the first
  std::optional<size_t> break_after{};  // reset the stream after this many body bytes
  int break_code = 2;                   // with this error code (2 INTERNAL_ERROR, 0 NO_ERROR)
};

class HttpTestServer {
 public:
  enum class Mode { kCleartext, kTls, kProxy };

  // Starts the server and waits until it listens. Paths without a route
  // get 404 "not found".
  explicit HttpTestServer(Mode mode, const std::vector<HttpRoute>& routes = {});
  ~HttpTestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", or https for the TLS mode.
  std::string url() const;
  // The PEM of the test CA that signed the TLS server's certificate.
  const std::string& ca_pem() const { return ca_pem_; }

  // Waits until every event the server printed before this call has been
  // read, so counts taken afterwards are complete.
  void settle();

  std::vector<std::string> events() const { return process_->lines(); }
  size_t count(std::string_view event) const { return process_->count(event); }
  bool wait_for(std::string_view event, size_t times = 1) const { return process_->wait_for_count(event, times); }
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const {
    return process_->wait_until(done);
  }

 private:
  Mode mode_;
  std::string dir_;
  std::optional<ChildProcess> process_;
  int port_ = 0;
  std::string ca_pem_;
  int settles_ = 0;
};

}  // namespace kelm::testing
