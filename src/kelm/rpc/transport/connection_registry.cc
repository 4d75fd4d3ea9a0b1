#include "kelm/rpc/transport/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/runtime/fork_generation.h"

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

// One target's connections in this process: the shared one and the
// channels' own ones (see the header's rule).
class TargetConnections {
 public:
  TargetConnections(std::string key, ConnectionSettings settings)
      : key_(std::move(key)), settings_(std::move(settings)) {}
  ~TargetConnections();

  void seated() {
    std::lock_guard lock(mutex_);
    ++channels_;
  }
  void left() {
    std::lock_guard lock(mutex_);
    --channels_;
  }

  std::expected<std::shared_ptr<Connection>, std::string> shared_connection() {
    std::lock_guard lock(mutex_);
    return shared_locked();
  }

  std::expected<std::shared_ptr<Connection>, std::string> start(ChannelSeat& seat, std::weak_ptr<Connection>& own_slot,
                                                                 const std::shared_ptr<Stream>& stream);

 private:
  std::expected<std::shared_ptr<Connection>, std::string> shared_locked() {
    if (!shared_ || !shared_->accepts_calls()) {
      auto opened = Connection::open(settings_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      shared_ = std::move(*opened);
    }
    return shared_;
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
    if (1 + own_.size() >= channels_) return std::shared_ptr<Connection>();
    auto opened = Connection::open(settings_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    own_slot = *opened;
    own_.push_back(*opened);
    return std::move(*opened);
  }

  friend class ChannelSeat;

  const std::string key_;
  const ConnectionSettings settings_;
  std::mutex mutex_;
  std::shared_ptr<Connection> shared_;          // guarded by `mutex_`
  std::vector<std::weak_ptr<Connection>> own_;  // the channels' own connections; guarded by `mutex_`
  size_t channels_ = 0;                         // guarded by `mutex_`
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
  std::shared_ptr<Connection> shared;
  std::shared_ptr<Connection> own;
  {
    std::lock_guard lock(mutex_);
    auto found = shared_locked();
    if (!found) return found;
    shared = std::move(*found);
    own = own_locked(own_slot);
  }
  const uint64_t owner = seat.owner();
  if (shared->start(stream, Admission{owner, Admission::kFreeSlot})) return shared;
  if (own && own->start(stream, Admission{owner, Admission::kAny})) return own;
  if (shared->start(stream, Admission{owner, Admission::kFreeSlotOrOwnCallsOnly})) return shared;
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
      target = std::make_shared<TargetConnections>(key, settings);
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
