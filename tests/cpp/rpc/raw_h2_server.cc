#include "raw_h2_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "../runtime/runtime_test_support.h"
#include "support/spawn.h"

namespace kelm::rpc::testing {
namespace {

// How long the server serves at most: twice the tests' deadlock guard, so
// that a case that streams for long (a flood of empty messages, read one
// at a time, which connection_test.cc gives as long) ends within it under
// ThreadSanitizer too.
constexpr std::chrono::seconds kDeadline = 2 * runtime::testing::deadlock_guard;

}  // namespace

RawHttp2Server::RawHttp2Server(const std::string& mode, uint64_t claim) {
  const std::string script = std::string(KELM_SOURCE_DIR) + "/tests/cpp/rpc/raw_h2_server.py";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) == 0) {
    const auto spawned =
        kelm::testing::spawn_without_preload({KELM_TEST_PYTHON, script, mode, std::to_string(claim),
                                              std::to_string(kDeadline.count())},
                                             -1, out[1]);
    ::close(out[1]);
    if (spawned) pid_ = *spawned;
    output_ = ::fdopen(out[0], "r");
  }
  if (pid_ < 0 || output_ == nullptr || std::fscanf(output_, "port %d", &port_) != 1) {
    std::fprintf(stderr, "raw HTTP/2 server: cannot start %s %s\n", script.c_str(), mode.c_str());
    std::abort();
  }
}

RawHttp2Server::~RawHttp2Server() {
  std::fclose(output_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// The next line the server printed that is not empty; empty at the end of
// its output.
std::string RawHttp2Server::next_line() {
  std::string line;
  for (int c = std::fgetc(output_); c != EOF; c = std::fgetc(output_)) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else if (!line.empty()) {
      return line;
    }
  }
  return line;
}

// The first line that starts with `label` and a space, skipping the "pinged"
// line a server in "hold" mode prints whenever the client's keep-alive sends
// its second PING (after 10 s at the default interval: a long test meets it).
std::string RawHttp2Server::line_of(const std::string& label) {
  for (std::string line = next_line(); !line.empty(); line = next_line()) {
    if (line.starts_with(label + " ")) return line;
    if (line.starts_with("pinged ")) continue;
    std::fprintf(stderr, "raw HTTP/2 server: \"%s\" where a \"%s\" line was due\n", line.c_str(), label.c_str());
    std::abort();
  }
  std::fprintf(stderr, "raw HTTP/2 server: no \"%s\" line\n", label.c_str());
  std::abort();
}

uint64_t RawHttp2Server::body_bytes_sent() {
  const std::string line = line_of("sent");
  unsigned long long sent = 0;
  if (std::sscanf(line.c_str(), "sent %llu reset %d pings %d connections %d refused %d", &sent, &reset_code_, &pings_,
                  &connections_, &refused_) != 5) {
    std::fprintf(stderr, "raw HTTP/2 server: a report that does not parse: \"%s\"\n", line.c_str());
    std::abort();
  }
  return sent;
}

uint64_t RawHttp2Server::value(const std::string& label) {
  const std::string line = line_of(label);
  unsigned long long n = 0;
  if (std::sscanf(line.c_str() + label.size(), " %llu", &n) != 1) {
    std::fprintf(stderr, "raw HTTP/2 server: no number in \"%s\"\n", line.c_str());
    std::abort();
  }
  return n;
}

}  // namespace kelm::rpc::testing
