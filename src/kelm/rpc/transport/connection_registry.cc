#include "kelm/rpc/transport/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/runtime/fork_generation.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport::detail {
namespace {

// What makes two channels' connections interchangeable.
std::string target_key(const ConnectionSettings& settings) {
  auto ms = [](const std::optional<std::chrono::milliseconds>& value) {
    return value ? std::to_string(value->count()) : std::string("-");
  };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", settings.tls, settings.uri.scheme, settings.uri.host_port(),
                     settings.uri.authority(), ms(settings.connect_timeout), ms(settings.handshake_timeout),
                     ms(settings.keep_alive_interval), settings.keep_alive_timeout.count());
}

std::atomic<uint64_t> next_owner{1};

}  // namespace

// One target's connections in this process: the pool (the shared one and
// the spares) and the channels' own ones (see the header's rule).
class TargetConnections {
 public:
  TargetConnections(std::string key, ConnectionSettings settings, size_t workers)
      : key_(std::move(key)), settings_(std::move(settings)), workers_(std::max<size_t>(workers, 1)) {}
  ~TargetConnections();

  void seated() {
    std::lock_guard lock(mutex_);
    ++channels_;
  }
  void left() {
    std::lock_guard lock(mutex_);
    --channels_;
    trim_locked(Clock::now());
  }

  std::expected<std::shared_ptr<Connection>, std::string> shared_connection() {
    std::lock_guard lock(mutex_);
    return shared_locked();
  }

  std::expected<std::shared_ptr<Connection>, std::string> start(ChannelSeat& seat, std::weak_ptr<Connection>& own_slot,
                                                                 const std::shared_ptr<Stream>& stream);

 private:
  using Clock = std::chrono::steady_clock;

  std::expected<std::shared_ptr<Connection>, std::string> shared_locked() {
    if (!shared_ || !shared_->accepts_calls()) {
      auto opened = Connection::open(settings_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      shared_ = std::move(*opened);
    }
    return shared_;
  }

  size_t connections_locked() const { return (shared_ ? 1 : 0) + spares_.size() + own_.size(); }

  // Lets go of the spares that take no more calls, have been idle for
  // kSpareLinger, or (idle) are past the number of channels, and forgets
  // the channels' own connections that have closed. Each spare is asked
  // under its own lock, so at most once a second.
  void trim_locked(Clock::time_point now) {
    std::erase_if(own_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    if (spares_.empty() || (now - last_trim_ < std::chrono::seconds(1) && connections_locked() <= channels_)) return;
    last_trim_ = now;
    std::erase_if(spares_, [now](const std::shared_ptr<Connection>& spare) {
      if (!spare->accepts_calls()) return true;
      const auto idle = spare->idle_since();
      return idle && now - *idle >= kSpareLinger;
    });
    for (size_t i = spares_.size(); i-- > 0 && connections_locked() > channels_;) {
      if (spares_[i]->idle_since()) spares_.erase(spares_.begin() + static_cast<ptrdiff_t>(i));
    }
  }

  // A new spare for the pool while the pool is smaller than
  // kConnectionsPerWorker per runtime worker and the target's connections
  // are fewer than its channels; null when there is no room.
  std::expected<std::shared_ptr<Connection>, std::string> open_spare_locked() {
    if (1 + spares_.size() >= kConnectionsPerWorker * workers_ || connections_locked() >= channels_) return std::shared_ptr<Connection>();
    auto opened = Connection::open(settings_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    spares_.push_back(*opened);
    return std::move(*opened);
  }

  // The channel's own connection, when it has one that takes calls.
  static std::shared_ptr<Connection> own_locked(const std::weak_ptr<Connection>& own_slot) {
    auto own = own_slot.lock();
    return own && own->accepts_calls() ? own : nullptr;
  }

  // Opens a connection of the channel's own when that keeps the target's
  // connections at most as many as its channels; null when it does not.
  std::expected<std::shared_ptr<Connection>, std::string> open_own_locked(std::weak_ptr<Connection>& own_slot) {
    std::erase_if(own_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    if (connections_locked() >= channels_) return std::shared_ptr<Connection>();
    auto opened = Connection::open(settings_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    own_slot = *opened;
    own_.push_back(*opened);
    return std::move(*opened);
  }

  friend class ChannelSeat;

  const std::string key_;
  const ConnectionSettings settings_;
  const size_t workers_;
  std::mutex mutex_;
  std::shared_ptr<Connection> shared_;                // guarded by `mutex_`
  std::vector<std::shared_ptr<Connection>> spares_;  // the pool's other connections; guarded by `mutex_`
  std::vector<std::weak_ptr<Connection>> own_;       // the channels' own connections; guarded by `mutex_`
  size_t channels_ = 0;                              // guarded by `mutex_`
  Clock::time_point last_trim_;                      // guarded by `mutex_`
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
    ChannelSeat& seat, std::weak_ptr<Connection>& own_slot, const std::shared_ptr<Stream>& stream) {
  const uint64_t owner = seat.owner();
  std::vector<std::shared_ptr<Connection>> pool;  // the shared connection first
  std::shared_ptr<Connection> own;
  {
    std::lock_guard lock(mutex_);
    auto found = shared_locked();
    if (!found) return found;
    trim_locked(Clock::now());
    pool.reserve(1 + spares_.size());
    pool.push_back(std::move(*found));
    pool.insert(pool.end(), spares_.begin(), spares_.end());
    own = own_locked(own_slot);
  }
  // 1. An idle pooled connection (the load, read without a lock, spares
  // locking the busy ones).
  for (const auto& connection : pool) {
    if (connection->load() == 0 && connection->start(stream, Admission{owner, Admission::kIdle})) return connection;
  }
  // 2. A new spare.
  {
    std::shared_ptr<Connection> spare;
    {
      std::lock_guard lock(mutex_);
      auto opened = open_spare_locked();
      if (!opened) return std::unexpected(std::move(opened.error()));
      spare = std::move(*opened);
    }
    if (spare && spare->start(stream, Admission{owner, Admission::kAny})) return spare;
  }
  // 3. A free slot on a pooled connection, the least busy first (by loads
  // read once: they change meanwhile).
  const std::shared_ptr<Connection> shared = pool.front();
  std::vector<std::pair<size_t, size_t>> by_load;  // (load, index in the pool)
  by_load.reserve(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) by_load.emplace_back(pool[i]->load(), i);
  std::sort(by_load.begin(), by_load.end());
  for (const auto& [load, i] : by_load) {
    if (pool[i]->start(stream, Admission{owner, Admission::kFreeSlot})) return pool[i];
  }
  // 4. The channel's own connection.
  if (own && own->start(stream, Admission{owner, Admission::kAny})) return own;
  // 5. Behind the channel's own calls on the shared connection.
  if (shared->start(stream, Admission{owner, Admission::kFreeSlotOrOwnCallsOnly})) return shared;
  // 6. A connection of the channel's own.
  {
    std::lock_guard lock(mutex_);
    own = own_locked(own_slot);
    if (!own) {
      auto opened = open_own_locked(own_slot);
      if (!opened) return std::unexpected(std::move(opened.error()));
      own = std::move(*opened);
    }
  }
  if (own && own->start(stream, Admission{owner, Admission::kAny})) return own;
  // 7. The corner: behind whatever waits on the shared connection.
  shared->start(stream, Admission{owner, Admission::kAny});
  return shared;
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
      target = std::make_shared<TargetConnections>(key, settings, rt ? (*rt)->worker_count() : 1);
      entry = target;
    }
  }
  target->seated();
  return std::unique_ptr<ChannelSeat>(new ChannelSeat(std::move(target), next_owner.fetch_add(1)));
}

ChannelSeat::ChannelSeat(std::shared_ptr<TargetConnections> target, uint64_t owner)
    : target_(std::move(target)), owner_(owner) {}

ChannelSeat::~ChannelSeat() { target_->left(); }

std::expected<std::shared_ptr<Connection>, std::string> ChannelSeat::shared_connection() {
  return target_->shared_connection();
}

std::expected<std::shared_ptr<Connection>, std::string> ChannelSeat::start(const std::shared_ptr<Stream>& stream) {
  return target_->start(*this, own_, stream);
}

}  // namespace kelm::rpc::transport::detail
