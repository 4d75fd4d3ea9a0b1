/*
 * Runs scripted HTTP test servers as child processes and watches what they print. ChildProcess
 * starts a program on two pipes; a reader thread splits its standard output into lines under a
 * mutex and wakes waiters through a condition variable. finish closes standard input, waits for
 * the child or kills it, then joins that thread. HttpTestServer writes its routes to a file in a
 * fresh temporary directory, starts the Python server on it and takes the port from the first
 * "PORT " line; in TLS mode it also reads the CA the server left in that directory. settle
 * round-trips a numbered token so that later counts line up with the server.
 */
#include "support/http_test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/spawn.h"

namespace kelm::testing {
namespace {

// Aborts with a message, because no GoogleTest failure can be raised from here.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "test server: %s\n", why.c_str());
  std::abort();
}

// Lowercase hex, two digits per byte, so any body, even one with spaces or newlines, fits one
// space-separated field of a route line; "A\n" becomes "410a".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// is then closed, so anyone can take the port before the caller uses it.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Short-circuit evaluation means bind and getsockname run only on a valid descriptor.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    give_up("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of every child; the spawn's dup2 onto descriptors 0 and 1 gives
  // the child copies without the flag. If a child kept the write end of its own stdin pipe,
  // closing it here would never deliver end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) give_up("pipe failed");
  const auto spawned = spawn_without_preload(argv, in[0], out[1]);
  // The parent closes its copies of the child's ends so that the reader sees end of file once the
  // child's output side closes.
  close(in[0]);
  close(out[1]);
  if (!spawned) give_up(spawned.error());
  pid_ = *spawned;
  stdin_fd_ = in[1];
  // The read end is captured by value; the thread owns it and closes it.
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() { (void)finish(); }

int ChildProcess::finish(std::chrono::seconds patience) {
  // A finished process returns its cached status, so a destructor that runs after an explicit
  // finish neither closes stdin nor joins the thread a second time.
  if (status_) return *status_;
  // Closing stdin is the signal to end for programs that exit on end of input.
  close(stdin_fd_);
  int status = 0;
  bool exited = false;
  const auto give_up_at = std::chrono::steady_clock::now() + patience;
  // Polls every 10 ms without blocking until the child is reaped or `patience` runs out; that is
  // about 500 polls for the default 5 s.
  while (!exited && std::chrono::steady_clock::now() < give_up_at) {
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    // SIGKILL cannot be ignored, so the blocking waitpid that follows returns.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Joined only after the child is gone, when its output pipe normally reaches end of file.
  reader_.join();
  status_ = status;
  return status;
}

// Text after the last newline stays in `pending` and never becomes a line.
void ChildProcess::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Interrupted reads are retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // The lock is taken only after read returns, so a blocked read never holds the mutex.
    std::lock_guard lock(mutex_);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    // Waiters are woken after every read, even one without a complete line; they recheck their
    // condition.
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // ended_ lets wait_until stop early once no more output can arrive.
  ended_ = true;
  changed_.notify_all();
}

// Only sends the signal; finish still has to reap the child.
void ChildProcess::terminate() { kill(pid_, SIGTERM); }

void ChildProcess::send_line(const std::string& line) {
  const std::string text = line + "\n";
  // Loops because a write to a pipe may take fewer bytes than asked.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) give_up("cannot write to the child process");
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it without the lock.
  return lines_;
}

size_t ChildProcess::count(std::string_view line) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

bool ChildProcess::wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const {
  std::unique_lock lock(mutex_);
  // The predicate also ends the wait once output has ended, so the final done(lines_) separates
  // success from a child that stopped early; after 30 s the call returns false.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(lines_) || ended_; }) && done(lines_);
}

bool ChildProcess::wait_for_count(std::string_view line, size_t times) const {
  return wait_until([&](const std::vector<std::string>& lines) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
  });
}

HttpTestServer::HttpTestServer(Mode mode, const std::vector<HttpRoute>& routes) : mode_(mode) {
  // mkdtemp rewrites the X's of this array in place, which is why it is a writable array that is
  // copied into dir_ afterwards.
  char dir_template[] = "/tmp/kelm-http-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) give_up("mkdtemp failed");
  dir_ = dir_template;
  const std::string routes_file = dir_ + "/routes";
  {
    std::ofstream out(routes_file);
    for (const auto& route : routes) {
      // Each route is one line of space-separated key=value fields; headers repeat as
      // header=name:value, and break_code is written only together with break_after.
      out << route.path << " status=" << route.status << " body=" << hex(route.body) << " repeat=" << route.repeat
          << " chunk=" << route.chunk << " delay_ms=" << route.delay_ms << " no_length=" << (route.no_length ? 1 : 0);
      for (const auto& [name, value] : route.headers) out << " header=" << name << ":" << value;
      if (route.break_after) out << " break_after=" << *route.break_after << " break_code=" << route.break_code;
      out << '\n';
    }
  }
  const char* mode_name = mode == Mode::kCleartext ? "h2c" : mode == Mode::kTls ? "tls" : "proxy";
  // KELM_TEST_PYTHON and KELM_H2_SERVER_SCRIPT come from the build; the directory is passed so
  // that the server can place files in it.
  process_.emplace(std::vector<std::string>{KELM_TEST_PYTHON, KELM_H2_SERVER_SCRIPT, routes_file, mode_name, dir_});
  const auto listening = [](const std::vector<std::string>& lines) {
    return !lines.empty() && lines.front().starts_with("PORT ");
  };
  if (!process_->wait_until(listening)) give_up("the server did not start");
  // Skips the five characters of "PORT ", so "PORT 41234" gives 41234.
  port_ = std::stoi(process_->lines().front().substr(5));
  if (mode == Mode::kTls) {
    std::ifstream in(dir_ + "/ca.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    ca_pem_ = pem.str();
  }
}

HttpTestServer::~HttpTestServer() {
  // Stops the child first, so it no longer uses the directory when the directory is removed.
  process_.reset();
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ignored);
}

void HttpTestServer::settle() {
  // A new number on each call keeps the echo from an earlier settle from satisfying this one: the
  // second call sends "settle 2" and waits for "ECHO settle 2". Output lines arrive in order, so
  // everything printed before the echo is already in the lines.
  const std::string token = "settle " + std::to_string(++settles_);
  process_->send_line(token);
  if (!process_->wait_for_count("ECHO " + token, 1)) give_up("the server stopped answering");
}

std::string HttpTestServer::url() const {
  return std::string(mode_ == Mode::kTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace kelm::testing
