#include "kelm/rpc/transport/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <asio/steady_timer.hpp>

#include "kelm/rpc/transport/keep_alive.h"
#include "kelm/runtime/fork_generation.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport::detail {
namespace {

// What makes two channels' connections interchangeable.
std::string target_key(const ConnectionSettings& settings) {
  auto ms = [](const std::optional<std::chrono::milliseconds>& value) {
    return value ? std::to_string(value->count()) : std::string("-");
  };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", settings.tls, settings.uri.scheme, settings.uri.host_port(),
                     settings.uri.authority(), ms(settings.connect_timeout), ms(settings.handshake_timeout),
                     ms(settings.keep_alive_interval), settings.keep_alive_timeout.count(),
                     settings.keep_alive_ping_budget, settings.keep_alive_quiet_interval.count());
}

std::atomic<uint64_t> next_owner{1};

}  // namespace

// One target's connections in this process: the pool and the channels'
// own connections (see the header's rules).
class TargetConnections : public std::enable_shared_from_this<TargetConnections> {
 public:
  // Without a runtime (`rt` null) no connection can be opened, and calls
  // fail with the reason.
  TargetConnections(std::string key, ConnectionSettings settings, runtime::Runtime* rt)
      : key_(std::move(key)),
        settings_(std::move(settings)),
        workers_(rt ? std::max<size_t>(rt->worker_count(), 1) : 1),
        pace_(settings_.keep_alive_interval ? std::make_shared<KeepAlivePace>(*settings_.keep_alive_interval,
                                                                              settings_.keep_alive_quiet_interval)
                                            : nullptr) {
    if (rt) linger_timer_.emplace(rt->executor());
  }
  ~TargetConnections();

  void seated() {
    std::lock_guard lock(mutex_);
    ++channels_;
  }

  // A channel left: its own connection goes (its calls in flight keep it
  // until they end), and idle spares past the number of channels close.
  void left(uint64_t owner) {
    std::lock_guard lock(mutex_);
    --channels_;
    own_.erase(owner);
    forget_locked();
    for (size_t i = pool_.size(); i-- > 1 && connections_locked() > channels_;) {
      if (pool_[i]->idle_since()) pool_.erase(pool_.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  std::expected<std::shared_ptr<Connection>, std::string> shared_connection() {
    std::lock_guard lock(mutex_);
    forget_locked();
    return first_locked();
  }

  std::expected<std::shared_ptr<Connection>, std::string> start(uint64_t owner, const std::shared_ptr<Stream>& stream,
                                                                 Placement placement);

  // A connection of the target started letting calls out: the calls
  // stranded on those whose server lets none out move, to go where a new
  // call would.
  void calls_may_go() {
    Connections stranded;
    {
      std::lock_guard lock(mutex_);
      forget_locked();
      for_each_locked([&](const std::shared_ptr<Connection>& connection) {
        if (!connection->lets_calls_out()) stranded.push_back(connection);
      });
    }
    for (const auto& connection : stranded) connection->move_stranded_calls();
  }

  TargetCounters counters() {
    std::lock_guard lock(mutex_);
    forget_locked();
    return TargetCounters{pool_.size(), own_.size(), channels_};
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Connections = std::vector<std::shared_ptr<Connection>>;

  // What a placement may pick from, taken under the lock: the channel's
  // own connection, when it has one that takes calls, then the pool, the
  // oldest first, then (for a call whose connection never came up) the
  // other channels' own connections.
  struct Candidates {
    Connections connections;
    size_t pool_begin = 0;  // where the pool starts in `connections`
    size_t pool_end = 0;    // and where it ends
  };

  // Forgets the connections that take no more calls (their calls in
  // flight keep them until they end).
  void forget_locked() {
    std::erase_if(pool_, [](const std::shared_ptr<Connection>& c) { return !c->accepts_calls(); });
    std::erase_if(own_, [](const auto& entry) { return !entry.second->accepts_calls(); });
  }

  size_t connections_locked() const { return pool_.size() + own_.size(); }

  // A new connection, with the keep-alive interval the target's pace
  // gives now (keep_alive.h).
  std::expected<std::shared_ptr<Connection>, std::string> open_locked() {
    ConnectionSettings settings = settings_;
    if (pace_) settings.keep_alive_interval = pace_->interval();
    auto opened = Connection::open(
        std::move(settings),
        [target = weak_from_this()] {
          if (auto self = target.lock()) self->calls_may_go();
        },
        pace_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(*opened);
  }

  template <class Visit>
  void for_each_locked(Visit visit) {
    for (auto& connection : pool_) visit(connection);
    for (auto& [owner, own] : own_) visit(own);
  }

  // The pool's first connection, opened when the pool is empty.
  std::expected<std::shared_ptr<Connection>, std::string> first_locked() {
    if (pool_.empty()) {
      auto opened = open_locked();
      if (!opened) return opened;
      pool_.push_back(std::move(*opened));
    }
    return pool_.front();
  }

  // `open_first`: opens the pool's first connection when there is none;
  // `others_own`: takes the other channels' own connections too.
  std::expected<Candidates, std::string> candidates(uint64_t owner, bool open_first, bool others_own) {
    std::lock_guard lock(mutex_);
    forget_locked();
    if (open_first) {
      if (auto first = first_locked(); !first) return std::unexpected(std::move(first.error()));
    }
    Candidates found;
    found.connections.reserve(pool_.size() + own_.size());
    if (auto own = own_.find(owner); own != own_.end()) found.connections.push_back(own->second);
    found.pool_begin = found.connections.size();
    found.connections.insert(found.connections.end(), pool_.begin(), pool_.end());
    found.pool_end = found.connections.size();
    if (others_own) {
      for (const auto& [other, own] : own_) {
        if (other != owner) found.connections.push_back(own);
      }
    }
    return found;
  }

  // Rule 2: a new spare; null when there is no room.
  std::expected<std::shared_ptr<Connection>, std::string> open_spare() {
    std::lock_guard lock(mutex_);
    forget_locked();
    if (pool_.size() >= kConnectionsPerWorker * workers_ || connections_locked() >= channels_) {
      return std::shared_ptr<Connection>();
    }
    auto opened = open_locked();
    if (!opened) return opened;
    pool_.push_back(*opened);
    arm_linger_locked();
    return opened;
  }

  // Rule 5: the channel's own connection: the one a placement of another
  // of its calls opened meanwhile, or a new one; null when it has none and
  // there is no room.
  std::expected<std::shared_ptr<Connection>, std::string> own_connection(uint64_t owner) {
    std::lock_guard lock(mutex_);
    forget_locked();
    if (auto own = own_.find(owner); own != own_.end()) return own->second;
    if (connections_locked() >= channels_) return std::shared_ptr<Connection>();
    auto opened = open_locked();
    if (!opened) return opened;
    own_[owner] = *opened;
    arm_linger_locked();
    return opened;
  }

  // The connections that close once idle for kSpareLinger: the spares and
  // the channels' own connections.
  template <class Visit>
  void for_each_lingering_locked(Visit visit) {
    for (size_t i = 1; i < pool_.size(); ++i) visit(pool_[i]);
    for (auto& [owner, own] : own_) visit(own);
  }

  // Spares and own connections close once idle for kSpareLinger: the timer
  // runs while there are any, looking again when the next of them could be
  // due.
  void arm_linger_locked() {
    if (linger_armed_ || (pool_.size() < 2 && own_.empty()) || !linger_timer_) return;
    const Clock::time_point now = Clock::now();
    Clock::time_point due = now + kSpareLinger;
    for_each_lingering_locked([&](const std::shared_ptr<Connection>& connection) {
      if (const auto idle = connection->idle_since()) due = std::min(due, *idle + kSpareLinger);
    });
    linger_armed_ = true;
    linger_timer_->expires_at(due);
    linger_timer_->async_wait([target = weak_from_this()](std::error_code error) {
      if (auto self = target.lock(); self && !error) self->on_linger();
    });
  }

  void on_linger() {
    std::lock_guard lock(mutex_);
    linger_armed_ = false;
    forget_locked();
    const Clock::time_point now = Clock::now();
    auto lingered = [&](const std::shared_ptr<Connection>& connection) {
      const auto idle = connection->idle_since();
      return idle && now - *idle >= kSpareLinger;
    };
    for (size_t i = pool_.size(); i-- > 1;) {
      if (lingered(pool_[i])) pool_.erase(pool_.begin() + static_cast<ptrdiff_t>(i));
    }
    std::erase_if(own_, [&](const auto& entry) { return lingered(entry.second); });
    arm_linger_locked();
  }

  const std::string key_;
  const ConnectionSettings settings_;
  const size_t workers_;
  // The keep-alive interval of new connections, lengthened by the
  // servers' GOAWAY "too_many_pings"; null without a keep-alive.
  const std::shared_ptr<KeepAlivePace> pace_;
  std::mutex mutex_;
  Connections pool_;  // the first, then the spares; guarded by `mutex_`
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> own_;  // by owner; guarded by `mutex_`
  size_t channels_ = 0;                         // guarded by `mutex_`
  std::optional<asio::steady_timer> linger_timer_;  // guarded by `mutex_`
  bool linger_armed_ = false;                   // guarded by `mutex_`
};

namespace {

// The targets of this process, kept per process like the channels' state
// (runtime/fork_generation.h): a child leaves its parent's registry as it
// found it and starts one of its own.
struct Registry {
  explicit Registry(uint64_t generation) : generation(generation) {}
  const uint64_t generation;
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<TargetConnections>> targets;  // guarded by `mutex`
};

std::atomic<Registry*> registry{nullptr};

Registry& own_registry() {
  const uint64_t generation = runtime::fork_generation();
  Registry* seen = registry.load(std::memory_order_acquire);
  while (seen == nullptr || seen->generation != generation) {
    auto* fresh = new Registry(generation);
    if (registry.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return *fresh;  // the parent's, if any, stays allocated in the child
    }
    delete fresh;  // another thread of this process put its own first
  }
  return *seen;
}

}  // namespace

TargetConnections::~TargetConnections() {
  Registry& known = own_registry();
  std::lock_guard lock(known.mutex);
  auto it = known.targets.find(key_);
  if (it != known.targets.end() && it->second.expired()) known.targets.erase(it);
}

std::expected<std::shared_ptr<Connection>, std::string> TargetConnections::start(
    uint64_t owner, const std::shared_ptr<Stream>& stream, Placement placement) {
  const bool up_only = placement == Placement::kWhereUp;
  auto admit = [&](const std::shared_ptr<Connection>& connection, Admission::Rule rule) {
    return connection && connection->start(stream, Admission{owner, rule, up_only});
  };
  // The candidates in [first, end), least busy first, those whose server
  // lets no call out (a stream limit of 0) last, by hints read once without
  // a lock: for the order only.
  thread_local std::vector<std::tuple<bool, size_t, size_t>> by_load;  // (lets none out, load, index)
  auto least_busy_first = [](const Connections& connections, size_t first, size_t end) -> const auto& {
    by_load.clear();
    for (size_t i = first; i < end; ++i) {
      by_load.emplace_back(!connections[i]->lets_calls_out(), connections[i]->load(), i);
    }
    std::sort(by_load.begin(), by_load.end());
    return by_load;
  };

  // A round fails only when every connection it tried stopped taking calls
  // meanwhile; the next one forgets them and opens another. A placement
  // where a connection is up opens none: it has one round.
  for (int round = 0; round < 3; ++round) {
    auto found = candidates(owner, /*open_first=*/!up_only, /*others_own=*/up_only);
    if (!found) return std::unexpected(std::move(found.error()));
    const Connections& all = found->connections;
    const size_t pool = found->pool_begin;
    const size_t pool_end = found->pool_end;
    // 1. Idle: its own connection, then the pool's, the oldest first (the
    // load spares locking the busy ones).
    for (const auto& connection : all) {
      if (connection->load() == 0 && admit(connection, Admission::kIdle)) return connection;
    }
    // 2. A new spare.
    if (!up_only) {
      auto spare = open_spare();
      if (!spare) return std::unexpected(std::move(spare.error()));
      if (admit(*spare, Admission::kIdle)) return *spare;
    }
    // 3. A free slot, on its own connection or a pooled one.
    for (const auto& [stalled, load, i] : least_busy_first(all, 0, all.size())) {
      if (admit(all[i], Admission::kFreeSlot)) return all[i];
    }
    // 4. Behind its own calls, on its own connection first.
    for (size_t i = 0; i < pool_end; ++i) {
      if (admit(all[i], Admission::kOwnCallsOnly)) return all[i];
    }
    // 5. A connection of its own.
    if (!up_only) {
      auto own = own_connection(owner);
      if (!own) return std::unexpected(std::move(own.error()));
      if (admit(*own, Admission::kIdle) || admit(*own, Admission::kOwnCallsOnly)) return *own;
    }
    // 6. The corner. A call that waits where no call goes out while
    // another connection lets calls out (the hints were stale) moves on.
    for (const auto& [stalled, load, i] : least_busy_first(all, pool, pool_end)) {
      if (!admit(all[i], Admission::kAny)) continue;
      auto lets_calls_out = [](const auto& other) { return other->accepts_calls() && other->lets_calls_out(); };
      if (!all[i]->lets_calls_out() && std::any_of(all.begin(), all.end(), lets_calls_out)) {
        all[i]->move_stranded_calls();
      }
      return all[i];
    }
    if (up_only) return std::shared_ptr<Connection>();  // no connection is up
  }
  return std::unexpected(fmt::format("every connection to {} stopped taking calls", settings_.uri.host_port()));
}

std::unique_ptr<ChannelSeat> ChannelSeat::take(const ConnectionSettings& settings) {
  std::string key = target_key(settings);
  Registry& known = own_registry();
  std::shared_ptr<TargetConnections> target;
  {
    std::lock_guard lock(known.mutex);
    std::weak_ptr<TargetConnections>& entry = known.targets[key];
    target = entry.lock();
    if (!target) {
      auto rt = runtime::Runtime::global();
      target = std::make_shared<TargetConnections>(key, settings, rt ? *rt : nullptr);
      entry = target;
    }
  }
  target->seated();
  return std::unique_ptr<ChannelSeat>(new ChannelSeat(std::move(target), next_owner.fetch_add(1)));
}

ChannelSeat::ChannelSeat(std::shared_ptr<TargetConnections> target, uint64_t owner)
    : target_(std::move(target)), owner_(owner) {}

ChannelSeat::~ChannelSeat() { target_->left(owner_); }

std::expected<std::shared_ptr<Connection>, std::string> ChannelSeat::shared_connection() {
  return target_->shared_connection();
}

std::expected<std::shared_ptr<Connection>, std::string> ChannelSeat::start(const std::shared_ptr<Stream>& stream,
                                                                          Placement placement) {
  return target_->start(owner_, stream, placement);
}

TargetCounters ChannelSeat::counters() const { return target_->counters(); }

}  // namespace kelm::rpc::transport::detail
