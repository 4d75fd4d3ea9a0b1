/*
 * Implements the fair semaphore. Each operation first fetches this process's State through
 * state(), which swaps in a fresh one after fork, then works under that state's mutex. A request
 * either takes permits at once through try_acquire or joins the FIFO list through enqueue.
 * enqueue, cancel and release each call take_ready_waiters under the lock to pop the heads that
 * now fit, and resume them only after unlocking. Permits and waiters record the generation of the
 * state they came from, so returns and cancellations aimed at an ancestor's state are ignored.
 */
#include "kelm/runtime/semaphore.h"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "kelm/base/invariant.h"

namespace kelm::runtime {

using base::expect_invariant;

Semaphore::Semaphore(std::uint32_t permits) : permits_built_(permits), state_(new State(permits, fork_generation())) {
  expect_invariant(permits <= max_permits,
                   fmt::format("a semaphore holds at most {} permits, not {}", max_permits, permits));
}

Semaphore::~Semaphore() {
  State* current = state_.load(std::memory_order_acquire);
  // A child leaves the parent's state and its mutex untouched, since a parent thread may have held
  // that mutex at the fork.
  if (current->generation != fork_generation()) return;  // an ancestor's: left alone
  {
    std::lock_guard lock(current->mutex);
    expect_invariant(current->waiters.empty(), "semaphore destroyed while tasks wait on it");
  }
  delete current;
}

Semaphore::State& Semaphore::state() const {
  State* current = state_.load(std::memory_order_acquire);
  const std::uint64_t generation = fork_generation();
  if (current->generation == generation) return *current;
  // Sized from permits_built_, so permits added before the fork are also free in the child.
  auto* fresh = new State(permits_built_.load(std::memory_order_relaxed), generation);
  // Only one thread's fresh state is installed; on failure `current` is reloaded with the winner,
  // which is what gets returned.
  if (state_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread of this process made it first
  return *current;
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint32_t count) {
  expect_invariant(count <= max_permits,
                   fmt::format("a request takes at most {} permits, not {}", max_permits, count));
  State& current = state();
  std::lock_guard lock(current.mutex);
  // Refusing while anyone is queued keeps arrival order: even a request that fits waits behind the
  // head.
  if (!current.waiters.empty() || current.available < count) return std::nullopt;
  current.available -= count;
  return SemaphorePermit(this, count, current.generation);
}

void Semaphore::add_permits(std::uint32_t count) {
  // Counted so that a state made later in a forked child starts with these permits too.
  permits_built_.fetch_add(count, std::memory_order_relaxed);
  release(count, state().generation);
}

std::uint32_t Semaphore::available_permits() const {
  State& current = state();
  std::lock_guard lock(current.mutex);
  return current.available;
}

std::size_t Semaphore::waiter_count() const {
  State& current = state();
  std::lock_guard lock(current.mutex);
  return current.waiters.size();
}

void Semaphore::enqueue(const WaiterPtr& waiter) {
  std::vector<WaiterPtr> ready;
  {
    State& current = state();
    std::lock_guard lock(current.mutex);
    waiter->generation = current.generation;
    waiter->position = current.waiters.insert(current.waiters.end(), waiter);
    waiter->queued = true;
    take_ready_waiters(current, ready);
  }
  resume_ready_waiters(ready);
}

void Semaphore::cancel(const WaiterPtr& waiter) {
  std::vector<WaiterPtr> ready;
  {
    State& current = state();
    if (waiter->generation != current.generation) return;  // waits in an ancestor's state
    std::lock_guard lock(current.mutex);
    // Already served: the task gets its permit and releases it as it unwinds.
    if (!waiter->queued) return;
    current.waiters.erase(waiter->position);
    waiter->queued = false;
    // The cancelled request may have been the one blocking the head.
    take_ready_waiters(current, ready);
  }
  // The cancelled task is resumed after the mutex is released, like the waiters served by its
  // removal.
  std::move(waiter->resume)(asio::error::operation_aborted, SemaphorePermit());
  resume_ready_waiters(ready);
}

void Semaphore::release(std::uint32_t count, std::uint64_t generation) noexcept {
  std::vector<WaiterPtr> ready;
  {
    State& current = state();
    if (generation != current.generation) return;  // taken by a task of an ancestor
    std::lock_guard lock(current.mutex);
    // Written as count <= max - available so the check itself cannot overflow 32 bits.
    expect_invariant(count <= max_permits - current.available,
                     fmt::format("a semaphore holds at most {} permits", max_permits));
    current.available += count;
    take_ready_waiters(current, ready);
  }
  resume_ready_waiters(ready);
}

void Semaphore::take_ready_waiters(State& state, std::vector<WaiterPtr>& ready) {
  // With 3 available and a queue of 2, 4, 1: the 2 is served, leaving 1; the 4 does not fit, so
  // the loop stops and the 1 waits behind it.
  while (!state.waiters.empty() && state.waiters.front()->count <= state.available) {
    WaiterPtr head = std::move(state.waiters.front());
    state.waiters.pop_front();
    head->queued = false;
    state.available -= head->count;
    ready.push_back(std::move(head));
  }
}

void Semaphore::resume_ready_waiters(std::vector<WaiterPtr>& ready) {
  for (auto& waiter : ready) {
    std::move(waiter->resume)(std::error_code(), SemaphorePermit(this, waiter->count, waiter->generation));
  }
}

}  // namespace kelm::runtime
