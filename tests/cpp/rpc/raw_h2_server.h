// A raw HTTP/2 server for the transport tests, in a child Python process
// (raw_h2_server.py, on python3-h2).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelm::rpc::testing {

// Replies gRPC's own server cannot send (see raw_h2_server.py for the
// modes): "huge" answers with a message whose prefix claims `claim` bytes
// and then sends zeros for as long as flow control allows; "zstd" with a
// compressed message under an encoding the client never accepted; "tls"
// over TLS with a self-signed certificate; "hello" and "refuse-once" with
// the message "hello"; "http404" as a web server; "ping" ends the
// connection after `claim` PINGs; "mute" stops answering after the first
// response headers; "goaway" winds its first connection down with streams
// in flight; "limit" allows 2 concurrent streams and refuses the rest of
// the first `claim` requests; "flood" streams `claim` messages of 16 KiB
// as flow control allows, "flood-empty" `claim` empty ones; "size" answers with the length of a request it
// checked. It serves connections until the last one open ends.
class RawHttp2Server {
 public:
  explicit RawHttp2Server(const std::string& mode, uint64_t claim = 0);
  ~RawHttp2Server();
  RawHttp2Server(const RawHttp2Server&) = delete;
  RawHttp2Server& operator=(const RawHttp2Server&) = delete;

  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Waits for the connections to end (deadline guard: twice the tests'
  // deadlock guard, runtime_test_support.h); the message bytes sent after
  // the prefix. This and value() pass over the "pinged" line of the "hold"
  // mode, which comes whenever the keep-alive's second PING does.
  uint64_t body_bytes_sent();
  // After body_bytes_sent: the RST_STREAM code the client sent (-1: none),
  // the PINGs it sent, the connections it opened, and the streams the
  // server refused.
  int reset_code() const { return reset_code_; }
  int pings() const { return pings_; }
  int connections() const { return connections_; }
  int refused() const { return refused_; }
  // Waits for a line "{label} {n}" the mode prints before its report
  // ("flood": "stalled"), and gives n.
  uint64_t value(const std::string& label);

 private:
  std::string next_line();
  std::string line_of(const std::string& label);

  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
  int reset_code_ = -1;
  int pings_ = 0;
  int connections_ = 0;
  int refused_ = 0;
};

}  // namespace kelm::rpc::testing
