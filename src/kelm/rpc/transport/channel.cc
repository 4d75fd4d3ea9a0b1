#include "kelm/rpc/transport/channel.h"

#include <mutex>

#include "kelm/rpc/transport/connection.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport {
namespace {

bool uses_tls(const HttpUri& uri, TlsPolicy tls) { return tls == TlsPolicy::kForHttps && uri.is_https(); }

std::expected<void, TransportError> check_tls(const HttpUri& uri, TlsPolicy tls) {
  if (uses_tls(uri, tls) && uri.host.empty()) {
    return std::unexpected(TransportError{"TLS setup failed: the URI has no host"});
  }
  return {};
}

}  // namespace

// What all copies of a channel share: how to connect, and the connection
// calls go out on now.
struct Channel::Shared {
  explicit Shared(detail::ConnectionSettings settings) : settings(std::move(settings)) {}

  const detail::ConnectionSettings settings;
  std::mutex mutex;
  std::shared_ptr<detail::Connection> current;  // guarded by `mutex`
};

std::expected<Channel, TransportError> Channel::open_lazy(const HttpUri& uri, const LazyChannelOptions& options) {
  if (auto tls = check_tls(uri, TlsPolicy::kForHttps); !tls) return std::unexpected(tls.error());
  if (auto rt = runtime::Runtime::global(); !rt) return std::unexpected(TransportError{rt.error()});
  detail::ConnectionSettings settings;
  settings.uri = uri;
  settings.tls = uses_tls(uri, TlsPolicy::kForHttps);
  settings.connect_timeout = options.connect_timeout;
  settings.keep_alive_interval = options.keep_alive_interval;
  settings.keep_alive_timeout = options.keep_alive_timeout;
  return Channel(std::make_shared<Shared>(std::move(settings)));
}

asio::awaitable<std::expected<Channel, TransportError>> Channel::connect(HttpUri uri, TlsPolicy tls) {
  const TransportError failed{std::string(TransportError::kConnectFailed)};
  if (!check_tls(uri, tls)) co_return std::unexpected(failed);
  detail::ConnectionSettings settings;
  settings.uri = std::move(uri);
  settings.tls = uses_tls(settings.uri, tls);
  Channel channel(std::make_shared<Shared>(std::move(settings)));
  auto connection = channel.prepare_call();
  if (!connection) co_return std::unexpected(failed);
  auto up = co_await (*connection)->wait_until_up();
  if (!up) co_return std::unexpected(failed);
  co_return channel;
}

std::expected<std::shared_ptr<detail::Connection>, std::string> Channel::prepare_call() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->current || !shared_->current->accepts_calls()) {
    auto opened = detail::Connection::open(shared_->settings);
    if (!opened) return std::unexpected(std::move(opened.error()));
    shared_->current = std::move(*opened);
  }
  return shared_->current;
}

const HttpUri& Channel::uri() const { return shared_->settings.uri; }

}  // namespace kelm::rpc::transport
