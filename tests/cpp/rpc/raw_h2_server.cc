#include "raw_h2_server.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/spawn.h"

namespace kelm::rpc::testing {

RawHttp2Server::RawHttp2Server(const std::string& mode, uint64_t claim) {
  const std::string script = std::string(KELM_SOURCE_DIR) + "/tests/cpp/rpc/raw_h2_server.py";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) == 0) {
    const auto spawned =
        kelm::testing::spawn_without_preload({KELM_TEST_PYTHON, script, mode, std::to_string(claim)}, -1, out[1]);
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

uint64_t RawHttp2Server::body_bytes_sent() {
  unsigned long long sent = 0;
  if (std::fscanf(output_, " sent %llu reset %d pings %d connections %d refused %d", &sent, &reset_code_, &pings_,
                  &connections_, &refused_) != 5) {
    std::fprintf(stderr, "raw HTTP/2 server: no report\n");
    std::abort();
  }
  return sent;
}

uint64_t RawHttp2Server::value(const std::string& label) {
  unsigned long long n = 0;
  if (std::fscanf(output_, (" " + label + " %llu").c_str(), &n) != 1) {
    std::fprintf(stderr, "raw HTTP/2 server: no \"%s\" line\n", label.c_str());
    std::abort();
  }
  return n;
}

}  // namespace kelm::rpc::testing
