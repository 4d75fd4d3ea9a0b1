#include "raw_h2_server.h"

#include <cstdlib>

namespace kelm::rpc::testing {

RawHttp2Server::RawHttp2Server(const std::string& mode, uint64_t claim) {
  const std::string command = std::string(KELM_TEST_PYTHON) + " " + KELM_SOURCE_DIR +
                              "/tests/cpp/rpc/raw_h2_server.py " + mode + " " + std::to_string(claim);
  output_ = ::popen(command.c_str(), "r");
  if (output_ == nullptr || std::fscanf(output_, "port %d", &port_) != 1) {
    std::fprintf(stderr, "raw HTTP/2 server: cannot start %s\n", command.c_str());
    std::abort();
  }
}

RawHttp2Server::~RawHttp2Server() {
  if (output_ != nullptr) ::pclose(output_);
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
