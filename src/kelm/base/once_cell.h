// OnceCell<T>: a value built at most once, on first use, even when several
// threads ask at the same time; every caller then sees the same value.
// Copying a cell copies its value if it has one.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace kelm::base {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) {
    if (const T* v = other.get()) set_unlocked(*v);
  }
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      std::scoped_lock lock(mutex_);
      ready_.store(false, std::memory_order_relaxed);
      value_.reset();
      if (const T* v = other.get()) set_unlocked(*v);
    }
    return *this;
  }

  // The value if it has been built, else nullptr.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, building it with `make()` if this is the first use.
  template <class Make>
  const T& get_or_init(Make&& make) const {
    if (const T* v = get()) return *v;
    std::scoped_lock lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) set_unlocked(make());
    return *value_;
  }

 private:
  void set_unlocked(T value) const {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace kelm::base
