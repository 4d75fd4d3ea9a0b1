#include "kelm/runtime/semaphore.h"

#include <asio/error.hpp>
#include <fmt/format.h>

#include "kelm/base/invariant.h"

namespace kelm::runtime {

using base::expect_invariant;

Semaphore::Semaphore(std::uint32_t permits) : available_(permits) {
  expect_invariant(permits <= max_permits,
                   fmt::format("a semaphore holds at most {} permits, not {}", max_permits, permits));
}

Semaphore::~Semaphore() {
  std::lock_guard lock(mutex_);
  expect_invariant(waiters_.empty(), "semaphore destroyed while tasks wait on it");
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint32_t count) {
  expect_invariant(count <= max_permits,
                   fmt::format("a request takes at most {} permits, not {}", max_permits, count));
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return SemaphorePermit(this, count);
}

void Semaphore::add_permits(std::uint32_t count) { release(count); }

std::uint32_t Semaphore::available_permits() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::enqueue(const WaiterPtr& waiter) {
  std::vector<WaiterPtr> ready;
  {
    std::lock_guard lock(mutex_);
    waiter->position = waiters_.insert(waiters_.end(), waiter);
    waiter->queued = true;
    take_ready_waiters(ready);
  }
  resume_ready_waiters(ready);
}

void Semaphore::cancel(const WaiterPtr& waiter) {
  std::vector<WaiterPtr> ready;
  {
    std::lock_guard lock(mutex_);
    // Already served: the task gets its permit and releases it as it unwinds.
    if (!waiter->queued) return;
    waiters_.erase(waiter->position);
    waiter->queued = false;
    // The cancelled request may have been the one blocking the head.
    take_ready_waiters(ready);
  }
  std::move(waiter->resume)(asio::error::operation_aborted, SemaphorePermit());
  resume_ready_waiters(ready);
}

void Semaphore::release(std::uint32_t count) noexcept {
  std::vector<WaiterPtr> ready;
  {
    std::lock_guard lock(mutex_);
    expect_invariant(count <= max_permits - available_,
                     fmt::format("a semaphore holds at most {} permits", max_permits));
    available_ += count;
    take_ready_waiters(ready);
  }
  resume_ready_waiters(ready);
}

void Semaphore::take_ready_waiters(std::vector<WaiterPtr>& ready) {
  while (!waiters_.empty() && waiters_.front()->count <= available_) {
    WaiterPtr head = std::move(waiters_.front());
    waiters_.pop_front();
    head->queued = false;
    available_ -= head->count;
    ready.push_back(std::move(head));
  }
}

void Semaphore::resume_ready_waiters(std::vector<WaiterPtr>& ready) {
  for (auto& waiter : ready) std::move(waiter->resume)(std::error_code(), SemaphorePermit(this, waiter->count));
}

}  // namespace kelm::runtime
