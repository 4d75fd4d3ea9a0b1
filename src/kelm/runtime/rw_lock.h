// A read/write lock for tasks that owns the value it protects.
//
// Any number of readers, or one writer. `read()` returns a `RwLockReadGuard`
// (shared, const access) and `write()` a `RwLockWriteGuard` (exclusive,
// mutable access); both are move-only and release the lock when destroyed.
//
// Fairness: requests are served strictly in arrival order. The lock is a
// `Semaphore` of `max_readers` permits; a reader takes one permit and a
// writer takes them all, so a writer that is queued blocks every reader that
// asks after it (writers are not starved), and readers queued behind a
// writer all enter together once it is done.
//
// Cancellation: a task cancelled while waiting leaves the queue at once (a
// cancelled writer no longer blocks the readers behind it) and its `co_await`
// ends with `asio::error::operation_aborted`; a task cancelled while holding a
// guard releases the lock as it unwinds.
//
// Thread-safety: any thread may lock and unlock. The lock must outlive its
// guards and waiters.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include "kelm/runtime/semaphore.h"

namespace kelm::runtime {

template <typename T>
class RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
  RwLockReadGuard& operator=(RwLockReadGuard&&) noexcept = default;

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  template <typename>
  friend class RwLock;
  RwLockReadGuard(SemaphorePermit permit, const T* value) noexcept
      : permit_(std::move(permit)), value_(value) {}

  SemaphorePermit permit_;
  const T* value_;
};

template <typename T>
class RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
  RwLockWriteGuard& operator=(RwLockWriteGuard&&) noexcept = default;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  template <typename>
  friend class RwLock;
  RwLockWriteGuard(SemaphorePermit permit, T* value) noexcept
      : permit_(std::move(permit)), value_(value) {}

  SemaphorePermit permit_;
  T* value_;
};

template <typename T>
class RwLock {
 public:
  static constexpr std::uint32_t max_readers = Semaphore::max_permits;

  RwLock() requires std::default_initializable<T> : value_() {}
  explicit RwLock(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit RwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<RwLockReadGuard<T>> read() {
    SemaphorePermit permit = co_await semaphore_.acquire(1);
    co_return RwLockReadGuard<T>(std::move(permit), &value_);
  }

  asio::awaitable<RwLockWriteGuard<T>> write() {
    SemaphorePermit permit = co_await semaphore_.acquire(max_readers);
    co_return RwLockWriteGuard<T>(std::move(permit), &value_);
  }

  std::optional<RwLockReadGuard<T>> try_read() {
    if (auto permit = semaphore_.try_acquire(1)) return RwLockReadGuard<T>(std::move(*permit), &value_);
    return std::nullopt;
  }

  std::optional<RwLockWriteGuard<T>> try_write() {
    if (auto permit = semaphore_.try_acquire(max_readers)) {
      return RwLockWriteGuard<T>(std::move(*permit), &value_);
    }
    return std::nullopt;
  }

  // Tasks queued for the lock right now; for diagnostics and tests.
  std::size_t waiter_count() const { return semaphore_.waiter_count(); }

 private:
  Semaphore semaphore_{max_readers};
  T value_;
};

}  // namespace kelm::runtime
