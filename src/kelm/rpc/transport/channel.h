// Channel: a shared handle to one HTTP/2 connection to a gRPC endpoint.
//
// Copies share the connection: their calls go out over it side by side.
// The connection closes when the last copy (and the last call on it) is
// gone. Every channel:
//   - reaches its server through a reply guard (reply_guard.h), which ends
//     a reply at the prefix of a message over the 4 MiB limit
//     (OUT_OF_RANGE, with the call runner's text) or of a compressed
//     message (INTERNAL) before gRPC has taken any of it; gRPC's own limit
//     is off, since gRPC would buffer a message whole before checking it;
//   - uses no proxy, whatever the environment says;
//   - advertises and accepts only uncompressed ("identity") messages and
//     never compresses requests;
//   - uses TLS for an https URI, trusting only the web roots built into the
//     library (never the system's store), with the URI's host as the
//     server name; any other scheme, or none, is plain-text HTTP/2;
//   - keeps a connection of its own (channels never share connections).
//
// Two ways to make one:
//   open_lazy  (the node)  nothing is resolved or connected until the first
//              call; TCP connect timeout and HTTP/2 keep-alive interval 5 s.
//   connect    (scoring, admin)  connects at once and reports the first
//              failure; no connect timeout and no keep-alive.
// After a failed connection the next call connects again: gRPC keeps a
// failed channel failing fast until its own backoff ends (resetting the
// backoff does not help the call that follows), so a call that finds the
// channel failed replaces it with a fresh one, shared again by all copies.
//
// Thread-safety: a channel may be copied and used from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/transport/http_uri.h"

namespace grpc {
class Channel;
}

namespace kelm::rpc::transport {

// Why a channel could not be made or connected; `message` is what users
// read. The eager connect, and the service clients built on it, name only
// the kind of failure, with one of the two texts below.
struct TransportError {
  static constexpr std::string_view kConnectFailed = "transport error";  // no connection could be made
  static constexpr std::string_view kInvalidUri = "invalid URI";         // the text is not a URI

  std::string message;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Whether a channel speaks TLS: for an https URI (the rule above), or never,
// whatever the scheme (for a caller that decides on TLS itself).
enum class TlsPolicy { kForHttps, kNever };

struct LazyChannelOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds keep_alive_interval{5000};
};

class Channel {
 public:
  // Builds the channel without any network traffic. Fails when TLS cannot
  // be set up ("TLS setup failed: the URI has no host") or the reply guard
  // cannot start (no runtime, no socket: the reason).
  static std::expected<Channel, TransportError> open_lazy(const HttpUri& uri,
                                                       const LazyChannelOptions& options = {});

  // Connects before returning. Any failure, TLS setup included, is
  // "transport error". Cancelling the task stops the attempt. Must run in a
  // task on a runtime.
  static asio::awaitable<std::expected<Channel, TransportError>> connect(HttpUri uri,
                                                                      TlsPolicy tls = TlsPolicy::kForHttps);

  // Readiness, checked before each call: gives the gRPC channel the call
  // goes out on, replacing a failed one (see above). Fails, with the
  // reason, only when no channel can be made.
  std::expected<std::shared_ptr<grpc::Channel>, std::string> prepare_call() const;

  const HttpUri& uri() const;

 private:
  struct Shared;
  explicit Channel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelm::rpc::transport
