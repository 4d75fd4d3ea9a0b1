// Tasks: coroutines running on the runtime's workers, and their handles.
//
// `spawn(executor, work)` starts the awaitable `work` as a task on its own
// strand of `executor` (so a task never runs on two threads at once, while
// different tasks run in parallel) and returns a `TaskHandle`. Dropping the
// handle detaches the task; it runs on.
//
// Cancellation: `TaskHandle::cancel()` may be called from any thread, any
// number of times. It delivers a terminal cancellation to the task on its
// strand: the operation the task is suspended in (a lock, a channel, a
// sleep, a foreign operation, ...) wakes up at once and its `co_await` throws
// `std::system_error` with `asio::error::operation_aborted`; if the task is
// not suspended, the same exception is thrown at its next `co_await`. The
// exception unwinds the task, so the guards it holds release their locks.
// (A task of Runtime::spawn_queued cancelled before its first turn never
// starts; see runtime.h.)
// Task code must let that exception pass (see `is_cancellation`); domain
// errors travel as values. The task's result is then
// `TaskError::Kind::cancelled`. Any other exception that escapes the task
// gives `TaskError::Kind::failed` with that exception.
//
// g++ 12: inside a coroutine, an aggregate or a lambda with captures that
// is brace-initialized in the same full-expression as a `co_await` has its
// members destroyed twice (a double free when a member owns memory), e.g.
//   co_await rt.spawn_blocking([host = std::string(h)] { ... });   // broken
//   Options o{.name = n, .id = co_await next_id()};               // broken
// Initialize it in a statement of its own, then move it in:
//   auto lookup = [host = std::string(h)] { ... };
//   auto addresses = co_await rt.spawn_blocking(std::move(lookup));
// Captures of references and pointers only, class types with constructors
// (std::string, std::function, awaitables) and values returned by
// `co_await` are not affected; neither is `co_return Aggregate{...}`.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/runtime/detail/inline_start.h"
#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/start_queue.h"

namespace kelm::runtime {

// Why a task ended without a value.
struct TaskError {
  enum class Kind { cancelled, failed };
  Kind kind;
  std::exception_ptr exception;  // what ended the task

  bool is_cancelled() const noexcept { return kind == Kind::cancelled; }
  // "task was cancelled", or "task failed: " and the exception's text.
  std::string message() const;
};

template <typename T>
using TaskResult = std::expected<T, TaskError>;

template <typename T>
class TaskHandle;

// True when `error` is the `operation_aborted` error that cancellation throws.
bool is_cancellation(const std::exception_ptr& error) noexcept;

namespace detail {

struct TaskControl {
  explicit TaskControl(asio::any_io_executor strand) : strand(std::move(strand)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
  // A task of Runtime::spawn_queued (which never starts once cancelled
  // before its turn), the queue its first turn waits in and the turn's
  // ticket there. Set before the handle is handed out.
  bool start_queued = false;
  std::weak_ptr<StartQueue> start_queue;
  std::uint64_t start_ticket = 0;

  TaskError error_from(std::exception_ptr error) const {
    if (cancel_requested.load(std::memory_order_acquire) && is_cancellation(error)) {
      return {TaskError::Kind::cancelled, std::move(error)};
    }
    return {TaskError::Kind::failed, std::move(error)};
  }
};

template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> work, OneshotSender<TaskResult<T>> done,
                               std::shared_ptr<TaskControl> control) {
  std::optional<TaskResult<T>> result;
  if (control->start_queued && control->cancel_requested.load(std::memory_order_acquire)) {
    // Cancelled while its first turn was queued: the work never starts, and
    // what it holds goes first.
    { asio::awaitable<T> dropped(std::move(work)); }
    auto error = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
    result.emplace(std::unexpected(TaskError{TaskError::Kind::cancelled, std::move(error)}));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        result.emplace();
      } else {
        result.emplace(co_await std::move(work));
      }
    } catch (...) {
      result.emplace(std::unexpected(control->error_from(std::current_exception())));
    }
  }
  control->finished.store(true, std::memory_order_release);
  (void)std::move(done).send(std::move(*result));  // nobody may be listening
}

template <typename T>
TaskHandle<T> spawn_on_strand(asio::any_io_executor strand, asio::awaitable<T> work);
template <typename T>
TaskHandle<T> spawn_queued_on_strand(asio::any_io_executor strand, asio::awaitable<T> work, StartQueue& queue);

}  // namespace detail

template <typename T>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  // Asks the task to stop; see the file comment. No effect once it finished.
  // A task whose first turn waits in a start queue leaves it at once.
  void cancel() const {
    if (control_->finished.load(std::memory_order_acquire)) return;
    if (control_->cancel_requested.exchange(true, std::memory_order_acq_rel)) return;
    if (auto queue = control_->start_queue.lock(); queue && queue->withdraw(control_->start_ticket)) return;
    asio::post(control_->strand,
               [control = control_] { control->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const noexcept { return control_->finished.load(std::memory_order_acquire); }

  // Waits for the task's result; call at most once. Cancelling the joining
  // task stops the wait, not the joined task.
  asio::awaitable<TaskResult<T>> join() {
    auto result = co_await result_.receive();
    co_return from_channel(std::move(result));
  }

  // Blocks the calling thread until the task's result is there; call at most
  // once, and never on a runtime worker thread.
  TaskResult<T> join_blocking() { return from_channel(result_.receive_blocking()); }

 private:
  template <typename U>
  friend TaskHandle<U> detail::spawn_on_strand(asio::any_io_executor strand, asio::awaitable<U> work);
  template <typename U>
  friend TaskHandle<U> detail::spawn_queued_on_strand(asio::any_io_executor strand, asio::awaitable<U> work,
                                                      StartQueue& queue);

  TaskHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<TaskResult<T>> result)
      : control_(std::move(control)), result_(std::move(result)) {}

  // The channel closes without a value only when the task was destroyed
  // before it finished (its executor was shut down): treated as cancelled.
  static TaskResult<T> from_channel(std::expected<TaskResult<T>, ChannelClosed> received) {
    if (received) return std::move(*received);
    return std::unexpected(TaskError{TaskError::Kind::cancelled, nullptr});
  }

  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<TaskResult<T>> result_;
};

namespace detail {

// Starts `work` as a task on `strand`, a strand of its own.
template <typename T>
TaskHandle<T> spawn_on_strand(asio::any_io_executor strand, asio::awaitable<T> work) {
  auto control = std::make_shared<TaskControl>(std::move(strand));
  auto [sender, receiver] = make_oneshot<TaskResult<T>>();
  asio::co_spawn(control->strand, run_task(std::move(work), std::move(sender), control),
                 asio::bind_cancellation_slot(control->signal.slot(), [](std::exception_ptr) {}));
  return TaskHandle<T>(std::move(control), std::move(receiver));
}

// Starts `work` as a task on `strand`, a strand of its own, its first turn
// queued in `queue` (Runtime::spawn_queued). co_spawn makes the task here,
// as any spawn does, but its strand's first turn, the strand's invoker, is
// held back (inline_start.h) and queued. Run, the turn runs the strand on
// its worker, where the task starts unless it was cancelled by then
// (run_task). Dropped, it marks the task cancelled first, so the task ends at
// once without starting its work, which releases what the work holds.
// The queue calls every turn, however it stops (start_queue.h).
template <typename T>
TaskHandle<T> spawn_queued_on_strand(asio::any_io_executor strand, asio::awaitable<T> work, StartQueue& queue) {
  auto control = std::make_shared<TaskControl>(std::move(strand));
  control->start_queued = true;
  auto [sender, receiver] = make_oneshot<TaskResult<T>>();
  std::move_only_function<void()> enter;
  {
    ArmHeldStart armed(enter);
    asio::co_spawn(control->strand, run_task(std::move(work), std::move(sender), control),
                   asio::bind_cancellation_slot(control->signal.slot(), [](std::exception_ptr) {}));
  }
  base::expect_invariant(static_cast<bool>(enter), "a queued task's strand was entered before its turn");
  control->start_queue = queue.weak_from_this();
  control->start_ticket = queue.push([enter = std::move(enter), control](StartQueue::TurnCall call) mutable {
    if (call == StartQueue::TurnCall::drop) control->cancel_requested.store(true, std::memory_order_release);
    enter();
  });
  return TaskHandle<T>(std::move(control), std::move(receiver));
}

}  // namespace detail

// Starts `work` as a task on a new strand of `executor`.
template <typename T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> work) {
  return detail::spawn_on_strand(asio::make_strand(executor), std::move(work));
}

// Lets the other tasks ready on this thread run before continuing.
inline asio::awaitable<void> yield_now() { co_await asio::post(asio::use_awaitable); }

}  // namespace kelm::runtime
