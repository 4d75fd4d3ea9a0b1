#include "kelm/rpc/transport/channel.h"

#include <atomic>
#include <mutex>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "kelm/base/invariant.h"
#include "kelm/runtime/foreign.h"
#include "kelm/runtime/runtime.h"
#include "kelm/rpc/transport/frame_scanner.h"
#include "kelm/rpc/transport/reply_guard.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::transport {
namespace {

// Done once, before the first channel:
//  - gRPC writes its own diagnostics to standard error unless told
//    otherwise; the library must stay silent;
//  - gRPC is initialised for the rest of the process. Otherwise it shuts
//    itself down whenever its last object goes (the last client dropped) and
//    starts again with the next, and 1.51 can crash when the two overlap.
void prepare_grpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    grpc_init();  // never paired with grpc_shutdown, on purpose
  });
}

// Bit set of the enabled compression algorithms: identity only.
constexpr int kIdentityOnly = 1;

bool uses_tls(const HttpUri& uri, TlsPolicy tls) { return tls == TlsPolicy::kForHttps && uri.is_https(); }

grpc::ChannelArguments common_arguments(const HttpUri& uri) {
  grpc::ChannelArguments args;
  // The reply guard refuses an over-long message from its prefix; the call
  // runner's own check, with the contract's text, stands behind it.
  args.SetMaxReceiveMessageSize(-1);
  // The guard holds at most one frame: frames stay at the size the client
  // advertises, which gRPC would otherwise raise with its bandwidth probe.
  // (The window still opens to the size of each message as it comes.)
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, static_cast<int>(ReplyScanner::kMaxFrameSize));
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, kIdentityOnly);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, uri.authority());
  return args;
}

// TLS, when the policy asks for it, is the reply guard's; this only checks
// that it can be set up.
std::expected<void, TransportError> check_tls(const HttpUri& uri, TlsPolicy tls) {
  if (uses_tls(uri, tls) && uri.host.empty()) {
    return std::unexpected(TransportError{"TLS setup failed: the URI has no host"});
  }
  return {};
}

enum class ConnectOutcome { kConnected, kFailed, kStopped };

// Drives `channel` from idle to connected or failed, waiting in short steps
// so that `should_stop` is seen promptly. Runs on a blocking-pool thread.
template <class StopFn>
ConnectOutcome wait_connected(grpc::Channel& channel, StopFn should_stop) {
  using Clock = std::chrono::system_clock;
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (!should_stop()) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return ConnectOutcome::kConnected;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        return ConnectOutcome::kFailed;
      default:
        break;
    }
    channel.WaitForStateChange(state, Clock::now() + std::chrono::milliseconds(50));
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return ConnectOutcome::kStopped;
}

}  // namespace

// What all copies of a channel share: the reply guard that every
// connection goes through, how to make a gRPC channel, and the current one.
struct Channel::Shared {
  Shared(HttpUri uri, grpc::ChannelArguments args, std::shared_ptr<ReplyGuard> guard)
      : uri(std::move(uri)), args(std::move(args)), guard(std::move(guard)) {
    current = make();
  }

  std::shared_ptr<grpc::Channel> make() const {
    return grpc::CreateCustomChannel(guard->target(), grpc::InsecureChannelCredentials(), args);
  }

  const HttpUri uri;
  const grpc::ChannelArguments args;
  const std::shared_ptr<ReplyGuard> guard;
  std::mutex mutex;
  std::shared_ptr<grpc::Channel> current;  // guarded by `mutex`
};

std::expected<Channel, TransportError> Channel::open_lazy(const HttpUri& uri,
                                                       const LazyChannelOptions& options) {
  prepare_grpc();
  if (auto tls = check_tls(uri, TlsPolicy::kForHttps); !tls) return std::unexpected(tls.error());
  auto guard = ReplyGuard::start(
      uri, ReplyGuardOptions{statuses::kMaxMessageBytes, uses_tls(uri, TlsPolicy::kForHttps), options.connect_timeout});
  if (!guard) return std::unexpected(TransportError{guard.error()});
  grpc::ChannelArguments args = common_arguments(uri);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keep_alive_interval.count()));
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // gRPC gives a connection attempt max(this, the current backoff); a fresh
  // channel's first attempt therefore gets exactly this long.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(options.connect_timeout.count()));
  return Channel(std::make_shared<Shared>(uri, std::move(args), std::move(*guard)));
}

asio::awaitable<std::expected<Channel, TransportError>> Channel::connect(HttpUri uri, TlsPolicy tls) {
  prepare_grpc();
  const TransportError failed{std::string(TransportError::kConnectFailed)};
  if (!check_tls(uri, tls)) co_return std::unexpected(failed);
  auto guard = ReplyGuard::start(uri, ReplyGuardOptions{statuses::kMaxMessageBytes, uses_tls(uri, tls), std::nullopt});
  if (!guard) co_return std::unexpected(failed);
  auto shared = std::make_shared<Shared>(uri, common_arguments(uri), std::move(*guard));
  std::shared_ptr<grpc::Channel> channel = shared->current;

  runtime::Runtime* rt = runtime::Runtime::current();
  base::expect_invariant(rt != nullptr, "Channel::connect outside a runtime task");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Named, not temporaries: see "g++ 12" in runtime/task.h.
  auto start = [&](runtime::OneshotSender<ConnectOutcome> done) {
    auto job = [channel, stop, done = std::move(done)]() mutable {
      // Stop when the task is cancelled, or gone without waiting any more.
      auto should_stop = [&] { return stop->load(std::memory_order_acquire) || done.is_closed(); };
      (void)std::move(done).send(wait_connected(*channel, should_stop));
    };
    // A pool that cannot start a thread drops the job, and the sender with
    // it: the wait then ends with ChannelClosed.
    (void)rt->blocking_pool().submit(std::move(job));
  };
  auto request_stop = [stop] { stop->store(true, std::memory_order_release); };
  auto outcome = co_await runtime::await_foreign<ConnectOutcome>(std::move(start), std::move(request_stop));
  if (!outcome || *outcome != ConnectOutcome::kConnected) {
    co_return std::unexpected(failed);
  }
  co_return Channel(std::move(shared));
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> Channel::prepare_call() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->current->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    shared_->current = shared_->make();
  }
  return shared_->current;
}

const HttpUri& Channel::uri() const { return shared_->uri; }

}  // namespace kelm::rpc::transport
