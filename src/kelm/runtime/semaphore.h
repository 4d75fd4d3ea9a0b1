// A counting semaphore for tasks, fair in arrival order.
//
// `acquire(n)` takes n permits at once and returns them as a move-only
// `SemaphorePermit` that gives them back when destroyed. Waiters are served
// strictly first-come first-served: a request that cannot be met yet waits,
// and every later request, however small, waits behind it (no barging), so a
// large request is never starved by a stream of small ones. Permits given
// back go to the head of the queue first.
//
// Thread-safety: every operation may be called from any thread, and permits
// may be destroyed on any thread.
//
// Cancellation: when the waiting task is cancelled, its request leaves the
// queue at once (requests behind it that now fit are served) and the
// `co_await` ends with `std::system_error` carrying
// `asio::error::operation_aborted`, which unwinds the task. A request that was
// already served when the cancellation arrived still yields its permit; the
// permit is released as the task unwinds. No path loses permits.
//
// Fork: a child made by fork() finds the semaphore as built, with its
// permits (and those added since) all free and nobody waiting: the parent's
// holders and waiters are tasks of the parent, which never run in the
// child. The parent's state is left as it was, its mutex untouched (a
// thread of the parent may have held it at the fork), and permits the
// parent's tasks held give nothing back there.
//
// Lifetime: the semaphore must outlive its permits and its waiters. Tasks
// that wait must run on a strand (every task started by `spawn` does).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/runtime/detail/resume.h"
#include "kelm/runtime/fork_generation.h"

namespace kelm::runtime {

class Semaphore;

// Permits held from a `Semaphore`; returned when destroyed or released.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : semaphore_(std::exchange(other.semaphore_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        generation_(other.generation_) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
      count_ = std::exchange(other.count_, 0);
      generation_ = other.generation_;
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::uint32_t count() const noexcept { return count_; }
  bool holds_permits() const noexcept { return semaphore_ != nullptr && count_ > 0; }

  // Gives the permits back now; the permit then holds nothing.
  void release() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* semaphore, std::uint32_t count, std::uint64_t generation) noexcept
      : semaphore_(semaphore), count_(count), generation_(generation) {}

  Semaphore* semaphore_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint64_t generation_ = 0;  // of the process that took them
};

class Semaphore {
 public:
  // The most permits a semaphore can hold (and the most one request takes).
  static constexpr std::uint32_t max_permits = 536'870'911;

  // `permits` must not exceed max_permits.
  explicit Semaphore(std::uint32_t permits);
  // No task may still wait on the semaphore.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `count` permits (<= max_permits) can be taken in queue order.
  asio::awaitable<SemaphorePermit> acquire(std::uint32_t count = 1);

  // Takes `count` permits now if they are free and nobody is queued.
  std::optional<SemaphorePermit> try_acquire(std::uint32_t count = 1);

  // Adds permits (the total must stay <= max_permits) and serves waiters.
  void add_permits(std::uint32_t count);

  std::uint32_t available_permits() const;
  // Requests queued right now; for diagnostics and tests.
  std::size_t waiter_count() const;

 private:
  friend class SemaphorePermit;

  struct Waiter {
    std::uint32_t count;
    detail::Resume<std::error_code, SemaphorePermit> resume;
    std::list<std::shared_ptr<Waiter>>::iterator position{};
    bool queued = false;
    std::uint64_t generation = 0;  // of the state it waits in
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // The semaphore's state in one process (see "Fork" above).
  struct State {
    State(std::uint32_t permits, std::uint64_t generation) : available(permits), generation(generation) {}
    std::mutex mutex;
    std::uint32_t available;
    std::list<WaiterPtr> waiters;
    const std::uint64_t generation;
  };

  // Installed in the waiting task's cancellation slot.
  struct CancelWait {
    Semaphore* semaphore;
    WaiterPtr waiter;
    void operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) semaphore->cancel(waiter);
    }
  };

  template <typename Handler>
  void start_wait(std::uint32_t count, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(
        Waiter{count, detail::posting_resume<std::error_code, SemaphorePermit>(std::move(handler))});
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{this, waiter});
    enqueue(waiter);
  }

  // This process's state: made afresh on first use in a child made by
  // fork(), the parent's left as it is (and leaked).
  State& state() const;
  void enqueue(const WaiterPtr& waiter);
  void cancel(const WaiterPtr& waiter);
  void release(std::uint32_t count, std::uint64_t generation) noexcept;
  // Pops the waiters at the head that now fit; call with the state's mutex
  // held.
  static void take_ready_waiters(State& state, std::vector<WaiterPtr>& ready);
  void resume_ready_waiters(std::vector<WaiterPtr>& ready);

  std::atomic<std::uint32_t> permits_built_;  // as built, plus those added
  mutable std::atomic<State*> state_;
};

inline void SemaphorePermit::release() noexcept {
  if (semaphore_ != nullptr && count_ > 0) semaphore_->release(count_, generation_);
  semaphore_ = nullptr;
  count_ = 0;
}

inline asio::awaitable<SemaphorePermit> Semaphore::acquire(std::uint32_t count) {
  if (auto permit = try_acquire(count)) co_return std::move(*permit);
  // Named, not a temporary: see "g++ 12" in task.h.
  auto initiation = [this, count](auto handler) { start_wait(count, std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::error_code, SemaphorePermit)>(initiation,
                                                                                  asio::use_awaitable);
}

}  // namespace kelm::runtime
