// A one-shot channel: one value, sent once, from any thread, to one task.
//
//   auto [sender, receiver] = make_oneshot<Reply>();
//   // on any thread, e.g. a foreign library's completion thread:
//   std::move(sender).send(reply);
//   // in a task:
//   std::expected<Reply, ChannelClosed> got = co_await receiver.receive();
//
// The sender is the way back onto the runtime from foreign threads: sending
// never runs the receiving task inline; it is resumed on its own strand.
// A sender destroyed without sending closes the channel: the receiver gets
// `ChannelClosed`. Sending after the receiver is gone hands the value back.
// Once the value has been taken, later receives report `ChannelClosed`.
//
// Cancellation: a task cancelled while in `receive()` stops waiting at once
// and the `co_await` ends with `asio::error::operation_aborted`; the channel
// stays usable and a value sent later can still be received. See `receive`
// with an `on_cancel` action for operations that must be told to stop.
//
// Thread-safety: the sender and the receiver may each be used from any
// thread, but each by one thread at a time; only one receive may be pending.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/base/invariant.h"
#include "kelm/runtime/detail/resume.h"

namespace kelm::runtime {

// The sender was dropped without sending, or the value was already taken.
struct ChannelClosed {
  static constexpr std::string_view message = "channel closed";
};

enum class TryReceiveError { empty, closed };

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

// Makes a connected sender and receiver.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <typename T>
struct OneshotWaiter {
  Resume<std::error_code, std::optional<T>> resume;
  std::move_only_function<void()> on_cancel;
  bool cancel_requested = false;
};

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable changed;  // for receive_blocking
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_alive = true;
  std::shared_ptr<OneshotWaiter<T>> waiter;

  // Resumes the pending receive, if any, after the sender is done; called
  // with `lock` held, releases it.
  void finish(std::unique_lock<std::mutex>& lock) {
    sender_done = true;
    changed.notify_all();
    auto pending = std::move(waiter);
    if (!pending) return;
    std::optional<T> delivered = std::move(value);
    value.reset();
    lock.unlock();
    if (pending->cancel_requested) {
      std::move(pending->resume)(asio::error::operation_aborted, std::nullopt);
    } else {
      std::move(pending->resume)(std::error_code(), std::move(delivered));
    }
  }
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers `value`, or hands it back when the receiver is gone.
  std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    base::expect_invariant(state != nullptr, "send on a moved-from or used oneshot sender");
    std::unique_lock lock(state->mutex);
    if (!state->receiver_alive) {
      state->sender_done = true;
      return std::unexpected(std::move(value));
    }
    state->value.emplace(std::move(value));
    state->finish(lock);
    return {};
  }

  // True once the receiver has been destroyed; a send would fail.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->finish(lock);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { detach(); }

  // Waits for the value; `ChannelClosed` if the sender was dropped unsent.
  asio::awaitable<std::expected<T, ChannelClosed>> receive() { return receive_impl(nullptr); }

  // As `receive()`, for a value produced by an operation that must be told to
  // stop (the hook for foreign operations, such as a call driven by another
  // library's threads). If the task is cancelled while waiting, `on_cancel`
  // runs once, on the task's strand, and the task keeps waiting until the
  // sender sends or is dropped; then the `co_await` ends with
  // `asio::error::operation_aborted` and any value is dropped. So memory the
  // operation uses stays alive until the operation has let go of it.
  // `on_cancel` must make the operation finish promptly and must not block.
  asio::awaitable<std::expected<T, ChannelClosed>> receive(std::move_only_function<void()> on_cancel) {
    return receive_impl(std::move(on_cancel));
  }

  // Takes the value if it is there, without waiting.
  std::expected<T, TryReceiveError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take_locked();
    return std::unexpected(state_->sender_done ? TryReceiveError::closed : TryReceiveError::empty);
  }

  // Blocks the calling thread until the sender is done. Never call it on a
  // runtime worker thread: it would stall every task on that thread.
  std::expected<T, ChannelClosed> receive_blocking() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->sender_done; });
    if (state_->value) return take_locked();
    return std::unexpected(ChannelClosed{});
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  using Waiter = detail::OneshotWaiter<T>;

  // Installed in the waiting task's cancellation slot; runs on its strand.
  struct CancelReceive {
    std::shared_ptr<detail::OneshotState<T>> state;
    std::shared_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      std::unique_lock lock(state->mutex);
      if (state->waiter != waiter) return;  // already resumed
      if (waiter->on_cancel) {
        if (waiter->cancel_requested) return;
        waiter->cancel_requested = true;
        auto on_cancel = std::move(waiter->on_cancel);
        lock.unlock();
        on_cancel();
        return;
      }
      state->waiter.reset();
      lock.unlock();
      std::move(waiter->resume)(asio::error::operation_aborted, std::nullopt);
    }
  };

  T take_locked() {
    T out = std::move(*state_->value);
    state_->value.reset();
    return out;
  }

  asio::awaitable<std::expected<T, ChannelClosed>> receive_impl(std::move_only_function<void()> on_cancel) {
    base::expect_invariant(state_ != nullptr, "receive on a moved-from oneshot receiver");
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) co_return take_locked();
      if (state_->sender_done) co_return std::unexpected(ChannelClosed{});
    }
    // Named, not a temporary: see "g++ 12" in task.h.
    auto initiation = [state = state_, &on_cancel](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<Waiter>(
          Waiter{detail::posting_resume<std::error_code, std::optional<T>>(std::move(handler)),
                 std::move(on_cancel)});
      if (slot.is_connected()) slot.template emplace<CancelReceive>(CancelReceive{state, waiter});
      std::unique_lock lock(state->mutex);
      base::expect_invariant(state->waiter == nullptr, "two receives pending on one oneshot receiver");
      if (state->value || state->sender_done) {
        // The sender finished between the check above and now.
        std::optional<T> delivered = std::move(state->value);
        state->value.reset();
        lock.unlock();
        std::move(waiter->resume)(std::error_code(), std::move(delivered));
        return;
      }
      state->waiter = std::move(waiter);
    };
    std::optional<T> value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                           void(std::error_code, std::optional<T>)>(
        initiation, asio::use_awaitable);
    if (!value) co_return std::unexpected(ChannelClosed{});
    co_return std::move(*value);
  }

  // A receive still pending (its task is being torn down) ends as cancelled.
  void detach() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->receiver_alive = false;
    auto pending = std::move(state->waiter);
    lock.unlock();
    if (pending) std::move(pending->resume)(asio::error::operation_aborted, std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kelm::runtime
