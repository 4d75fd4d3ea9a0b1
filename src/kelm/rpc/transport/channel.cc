/*
 * Implements Channel as a handle that copies share through Shared, which holds the connection
 * settings and, per process, a seat in the connection registry. Every route to connections
 * (prepare_call, new_call, start_call, target_counters) goes through Shared::own. own() replaces
 * the seat lazily once the fork generation has changed, so a child never uses its parent's
 * connections. open_lazy only checks the URI and the runtime, and connects later. connect builds
 * the channel and waits for one connection to come up. Node keep-alive options sit in a
 * mutex-guarded global, and callers get a copy of it.
 */
#include "kelm/rpc/transport/channel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kelm/rpc/transport/connection_registry.h"
#include "kelm/runtime/fork_generation.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport {
namespace {

// TLS is used only when the policy asks for it and the URI is https; every other case is plain.
bool uses_tls(const HttpUri& uri, TlsPolicy tls) { return tls == TlsPolicy::kForHttps && uri.is_https(); }

std::expected<void, TransportError> check_tls(const HttpUri& uri, TlsPolicy tls) {
  // Only a TLS target needs a host. An https URI with an empty host fails here, before any
  // connection exists.
  if (uses_tls(uri, tls) && uri.host.empty()) {
    return std::unexpected(TransportError{"TLS setup failed: the URI has no host"});
  }
  return {};
}

}  // namespace

// What all copies of a channel share: how to connect, and the channel's
// seat among the process's connections (connection_registry.h), kept per
// process: a child made by fork() leaves its parent's `Current` as it found
// it (runtime/fork_generation.h) and takes a seat of its own, in its own
// registry. The parent's is leaked in the child, connections and all.
struct Channel::Shared {
  struct Current {
    Current(uint64_t generation, const detail::ConnectionSettings& settings)
        : generation(generation), seat(detail::ChannelSeat::take(settings)) {}
    const uint64_t generation;
    const std::unique_ptr<detail::ChannelSeat> seat;
  };

  // The first Current is made for the generation of the process that builds the channel.
  explicit Shared(detail::ConnectionSettings settings)
      : settings(std::move(settings)), current(new Current(runtime::fork_generation(), this->settings)) {}
  ~Shared() {
    Current* last = current.load(std::memory_order_acquire);
    // A Current of another generation is a parent's, so a child's destructor leaves it alone.
    if (last->generation == runtime::fork_generation()) delete last;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // This process's `Current`.
  Current& own() {
    const uint64_t generation = runtime::fork_generation();
    Current* seen = current.load(std::memory_order_acquire);
    // A failed compare_exchange loads the winner into `seen`. If the winner is of this generation,
    // the loop ends and returns it. The replaced Current is not freed.
    while (seen->generation != generation) {
      auto* fresh = new Current(generation, settings);
      if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *fresh;
      }
      delete fresh;  // another thread of this process put its own first
    }
    return *seen;
  }

  const detail::ConnectionSettings settings;
  // Only own() replaces this pointer, each time with a Current of the current generation.
  std::atomic<Current*> current;
};

namespace {

std::mutex node_options_mutex;
LazyChannelOptions node_options;  // guarded by `node_options_mutex`

}  // namespace

LazyChannelOptions node_channel_options() {
  std::lock_guard lock(node_options_mutex);
  // Returns a copy, so a later replace_node_keep_alive does not change options already handed out.
  return node_options;
}

void replace_node_keep_alive(const LazyChannelOptions& options) {
  std::lock_guard lock(node_options_mutex);
  // Only the four keep-alive fields change; the other node options keep their values.
  node_options.keep_alive_interval = options.keep_alive_interval;
  node_options.keep_alive_timeout = options.keep_alive_timeout;
  node_options.keep_alive_ping_budget = options.keep_alive_ping_budget;
  node_options.keep_alive_quiet_interval = options.keep_alive_quiet_interval;
}

std::expected<Channel, TransportError> Channel::open_lazy(const HttpUri& uri, const LazyChannelOptions& options) {
  if (auto tls = check_tls(uri, TlsPolicy::kForHttps); !tls) return std::unexpected(tls.error());
  // Fails early when the global runtime cannot be had; nothing connects here.
  if (auto rt = runtime::Runtime::global(); !rt) return std::unexpected(TransportError{rt.error()});
  detail::ConnectionSettings settings;
  settings.uri = uri;
  settings.tls = uses_tls(uri, TlsPolicy::kForHttps);
  settings.connect_timeout = options.connect_timeout;
  settings.keep_alive_interval = options.keep_alive_interval;
  settings.keep_alive_timeout = options.keep_alive_timeout;
  settings.keep_alive_ping_budget = options.keep_alive_ping_budget;
  settings.keep_alive_quiet_interval = options.keep_alive_quiet_interval;
  return Channel(std::make_shared<Shared>(std::move(settings)));
}

asio::awaitable<std::expected<Channel, TransportError>> Channel::connect(HttpUri uri, TlsPolicy tls,
                                                                        std::chrono::milliseconds handshake_timeout) {
  // Every failure gets the kConnectFailed prefix. For example, a missing host gives that prefix
  // followed by the TLS setup message.
  auto failed = [](const std::string& cause) {
    return std::unexpected(TransportError{std::string(TransportError::kConnectFailed) + ": " + cause});
  };
  if (auto checked = check_tls(uri, tls); !checked) co_return failed(checked.error().message);
  detail::ConnectionSettings settings;
  settings.uri = std::move(uri);
  settings.tls = uses_tls(settings.uri, tls);
  settings.handshake_timeout = handshake_timeout;
  Channel channel(std::make_shared<Shared>(std::move(settings)));
  // Waiting for the seat's shared connection to come up shows the target is reachable within the
  // handshake timeout before the channel is returned.
  auto connection = channel.prepare_call();
  if (!connection) co_return failed(connection.error());
  auto up = co_await (*connection)->wait_until_up();
  if (!up) co_return failed(up.error());
  co_return channel;
}

std::expected<std::shared_ptr<detail::Connection>, std::string> Channel::prepare_call() const {
  return shared_->own().seat->shared_connection();
}

std::expected<std::shared_ptr<detail::Stream>, Status> Channel::new_call(const detail::RequestParts& request,
                                                                         ReplyReader::Keep keep, uint64_t limit,
                                                                         detail::MessageJudge judge) const {
  // The stream gets this process's seat owner, so it belongs to the current generation's registry.
  return detail::Connection::new_call(shared_->settings, request, keep, limit, std::move(judge),
                                      shared_->own().seat->owner());
}

std::expected<std::shared_ptr<detail::Connection>, std::string> Channel::start_call(
    const std::shared_ptr<detail::Stream>& stream, detail::Placement placement) const {
  return shared_->own().seat->start(stream, placement);
}

// Reads the settings directly: the URI is the same in every generation.
const HttpUri& Channel::uri() const { return shared_->settings.uri; }

detail::TargetCounters Channel::target_counters() const { return shared_->own().seat->counters(); }

}  // namespace kelm::rpc::transport
