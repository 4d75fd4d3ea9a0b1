// A mutex for tasks that owns the value it protects.
//
// `co_await mutex.lock()` suspends the task (never the thread) until the lock
// is free and returns a move-only `MutexGuard` giving access to the value; the
// lock is released when the guard is destroyed. Tasks get the lock in the
// order they asked for it. It is a `Semaphore` of one permit, so the
// semaphore's rules hold: any thread may lock and unlock, and a task
// cancelled while waiting leaves the queue and ends with
// `asio::error::operation_aborted`; a task cancelled while holding the guard
// releases the lock as it unwinds.
//
// The mutex must outlive its guards and waiters.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include "kelm/runtime/semaphore.h"

namespace kelm::runtime {

template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

  // Releases the lock now; the guard must not be used afterwards.
  void unlock() noexcept {
    permit_.release();
    value_ = nullptr;
  }

 private:
  template <typename>
  friend class Mutex;
  MutexGuard(SemaphorePermit permit, T* value) noexcept : permit_(std::move(permit)), value_(value) {}

  SemaphorePermit permit_;
  T* value_;
};

template <typename T>
class Mutex {
 public:
  Mutex() requires std::default_initializable<T> : value_() {}
  explicit Mutex(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard<T>> lock() {
    SemaphorePermit permit = co_await semaphore_.acquire(1);
    co_return MutexGuard<T>(std::move(permit), &value_);
  }

  std::optional<MutexGuard<T>> try_lock() {
    if (auto permit = semaphore_.try_acquire(1)) return MutexGuard<T>(std::move(*permit), &value_);
    return std::nullopt;
  }

  // Tasks queued for the lock right now; for diagnostics and tests.
  std::size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  Semaphore semaphore_{1};
  T value_;
};

}  // namespace kelm::runtime
