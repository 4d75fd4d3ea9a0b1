// ReplyGuard: the relay in the process through which every connection of a
// channel reaches its server, so that the reply scanner (frame_scanner.h)
// refuses a message from its prefix, before gRPC has buffered any of it:
// gRPC only checks a message once the whole of it has arrived.
//
// gRPC connects to the guard's listening socket, an abstract Unix socket
// (no file) named after the server ("kelm-guard-to-{host}:{port}-{pid}-{n}",
// as gRPC's connection errors show it), which takes connections of this
// process only. For each, the guard connects to the server:
//   - the host is resolved on the runtime's blocking pool and its addresses
//     are tried in order, within `connect_timeout` for all of it (TLS
//     included), or without a limit;
//   - with `tls` (the channel's choice), TLS with the built-in web roots
//     (ca_roots.h), the host as the server name and as the name its
//     certificate must carry, and ALPN "h2"; otherwise plain TCP;
//   - no proxy is used, whatever the environment says.
// It then relays both ways until either side closes. A connection it cannot
// make is closed at once, which gRPC sees as a failed connection.
//
// The guards run on a runtime of their own with a single worker (see
// reply_guard.cc), never shut down. A guard stops listening when its handle
// goes; open connections run on until gRPC or the server ends them.
// Thread-safety: the handle may be used and dropped from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kelm/rpc/transport/http_uri.h"

namespace kelm::rpc::transport {

struct ReplyGuardOptions {
  uint64_t max_message_bytes = 0;
  bool tls = false;  // whether the connections to the server use TLS
  std::optional<std::chrono::milliseconds> connect_timeout;
};

class ReplyGuard {
 public:
  // Fails, with the reason, when the runtime or the listening socket cannot
  // be made.
  static std::expected<std::shared_ptr<ReplyGuard>, std::string> start(HttpUri server,
                                                                       const ReplyGuardOptions& options);
  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  // The gRPC target that reaches the server through the guard.
  const std::string& target() const { return target_; }

 private:
  struct Listener;
  ReplyGuard(std::shared_ptr<Listener> listener, std::string target)
      : listener_(std::move(listener)), target_(std::move(target)) {}

  std::shared_ptr<Listener> listener_;
  std::string target_;
};

}  // namespace kelm::rpc::transport
