// Channel: a handle to a gRPC endpoint, whose calls go out over HTTP/2
// connections the process shares.
//
// Channels to the same target with the same settings share a pool of
// connections per process (connection_registry.h): calls made one after
// another go out over one connection, calls in flight at once are spread
// over up to two connections per runtime worker (never more than there are
// channels), and the pool closes when the last channel that holds it (and
// the last call on it) is gone. When the server's MAX_CONCURRENT_STREAMS
// are all taken, a channel's call waits only behind calls of its own: it
// goes out on a connection of the channel's own instead, opened for it and
// closed once idle, as long as that keeps the connections to the target at
// most as many as the channels. Copies of a channel are one channel. Every
// channel:
//   - speaks gRPC over its own HTTP/2 client (connection.h, on libnghttp2),
//     whose connections are driven by the process's runtime; no listening
//     socket and no thread of its own;
//   - refuses a reply message at its prefix when it is over the 4 MiB
//     limit (OUT_OF_RANGE, with the call runner's text) or compressed
//     (INTERNAL), before any of it is kept (reply_reader.h);
//   - uses no proxy, whatever the environment says;
//   - advertises and accepts only uncompressed ("identity") messages and
//     never compresses requests;
//   - uses TLS for an https URI, trusting only the web roots built into the
//     library (never the system's store), with the URI's host as the
//     server name; any other scheme, or none, is plain-text HTTP/2.
//
// Two ways to make one:
//   open_lazy  (the node)  nothing is resolved or connected until the first
//              call; connect timeout 5 s (TCP, TLS and the server's
//              SETTINGS); while calls are open on its connection, an HTTP/2
//              keep-alive PING once nothing has arrived from the server
//              for 5 s, three such PINGs at most between two DATA or
//              HEADERS frames from the server and then one 5 min after
//              the last arrival (the PING budget), the connection lost when
//              nothing arrives within 20 s of the PING (keep_alive.h); an
//              idle connection sends no PING. After a server's GOAWAY
//              ENHANCE_YOUR_CALM "too_many_pings", the target's later
//              connections PING at twice the interval, up to 5 min.
//   connect    (scoring, admin, faucet)  connects at once and reports the
//              first failure; no connect timeout and no keep-alive, but a
//              server that takes the TCP connection and then does not
//              complete TLS and send its SETTINGS within 20 s fails the
//              connect (rather than leaving it waiting for good).
// After a failed or lost connection, or one the server winds down (GOAWAY),
// the next call connects again, at once, shared again by all channels.
//
// Fork: a child made by fork() may use the channels it inherited: its
// first call on one connects again, on the child's own runtime, and the
// parent's connection is left to the parent (connection.h).
//
// Thread-safety: a channel may be copied and used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/transport/http_uri.h"

#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/connection_registry.h"

namespace kelm::rpc::transport {

// Why a channel could not be made or connected; `message` is what users
// read. The eager connect, and the service clients built on it, start it
// with the kind of failure, one of the two texts below: "transport error:
// {cause}", the cause being the connection's own text (as a call on it
// would report it, "failed to connect to {host:port}: ..."), or "invalid
// URI" alone.
struct TransportError {
  static constexpr std::string_view kConnectFailed = "transport error";  // no connection could be made
  static constexpr std::string_view kInvalidUri = "invalid URI";         // the text is not a URI

  std::string message;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// Whether a channel speaks TLS: for an https URI (the rule above), or never,
// whatever the scheme (for a caller that decides on TLS itself).
enum class TlsPolicy { kForHttps, kNever };

// How long `connect` gives a server that took the TCP connection to
// complete TLS and send its SETTINGS.
inline constexpr std::chrono::milliseconds kEagerHandshakeTimeout{20000};

struct LazyChannelOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds keep_alive_interval{5000};
  std::chrono::milliseconds keep_alive_timeout{20000};
  size_t keep_alive_ping_budget = 3;
  std::chrono::milliseconds keep_alive_quiet_interval{300000};
};

// The options node channels are made with (rpc_client.h): the defaults
// above, but for a keep-alive a test replaced through
// replace_node_keep_alive (the keep_alive_... fields of `options`). The
// test-only module (_kelm_testing) scales it so that a keep-alive falls due
// within a test; channels made before keep theirs.
LazyChannelOptions node_channel_options();
void replace_node_keep_alive(const LazyChannelOptions& options);

class Channel {
 public:
  // Builds the channel without any network traffic. Fails when TLS cannot
  // be set up ("TLS setup failed: the URI has no host") or the runtime that
  // drives connections cannot be built (its reason).
  static std::expected<Channel, TransportError> open_lazy(const HttpUri& uri,
                                                       const LazyChannelOptions& options = {});

  // Connects before returning: up once the server's HTTP/2 SETTINGS
  // arrive. Any failure, TLS setup included, is "transport error: {cause}".
  // Cancelling the task stops the attempt.
  static asio::awaitable<std::expected<Channel, TransportError>> connect(
      HttpUri uri, TlsPolicy tls = TlsPolicy::kForHttps,
      std::chrono::milliseconds handshake_timeout = kEagerHandshakeTimeout);

  // The shared connection the channel's calls go out on first, making a
  // new one when there is none or it takes no more calls (see above).
  // Never blocks. Fails, with the reason, only when no connection can be
  // made (no runtime).
  std::expected<std::shared_ptr<detail::Connection>, std::string> prepare_call() const;

  // A new call's stream, ready for `start_call`, or the status that
  // refuses its request; see Connection::new_call.
  std::expected<std::shared_ptr<detail::Stream>, Status> new_call(const detail::RequestParts& request,
                                                                  ReplyReader::Keep keep, uint64_t limit,
                                                                  detail::MessageJudge judge) const;
  // Starts the call on the connection the sharing rule gives (see above);
  // that connection. Never blocks. Fails as prepare_call does. With
  // Placement::kWhereUp, only on a connection that is up; null when none
  // is (connection_registry.h).
  std::expected<std::shared_ptr<detail::Connection>, std::string> start_call(
      const std::shared_ptr<detail::Stream>& stream,
      detail::Placement placement = detail::Placement::kAnywhere) const;

  const HttpUri& uri() const;

  // What the channel's target holds, for tests.
  detail::TargetCounters target_counters() const;

 private:
  struct Shared;
  explicit Channel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelm::rpc::transport
