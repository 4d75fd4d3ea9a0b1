// The executor under the strand of a task started by `Runtime::spawn_here`
// (runtime.h): an io_context executor that can run the strand's first turn
// on the calling thread, and that carries the task's local value.
//
// Starting inline: `ArmInlineStart` arms a flag of the calling thread for
// its scope. While it is armed, the first `execute` on this thread that may
// block (asio's dispatch, which is how co_spawn enters the strand) runs its
// function at once instead of posting it, and disarms the flag. That
// function is the strand's invoker, so the task runs inside its strand as it
// would on a worker: every handler that completes meanwhile on another
// thread waits in the strand's queue, and when the task suspends the
// invoker hands what is queued to the workers (a never-blocking execute,
// which always posts). Every other execute posts to or dispatches on the
// io_context as the plain executor does.
//
// Holding the start back instead (ArmHeldStart, for Runtime::spawn_queued):
// that first blocking execute hands its function, the strand's invoker, to
// the caller, which queues it in a StartQueue; a worker runs it in its turn,
// and the task then runs inside its strand on that worker as it would on the
// calling thread.
//
// Everything else (queries, require and prefer of any property the inner
// executor knows) is forwarded, so the strand, any_io_executor, timers and
// sockets see an io_context executor.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace kelm::runtime::detail {

// One flag per thread for the whole process, even across shared objects
// that each carry these templates: asio gives its executors' function
// tables default visibility, so two extension modules in one process share
// them, and a strand started by one module's code may be entered through
// the other's.
__attribute__((visibility("default"))) inline thread_local bool inline_start_armed = false;

class ArmInlineStart {
 public:
  ArmInlineStart() noexcept { inline_start_armed = true; }
  ~ArmInlineStart() { inline_start_armed = false; }
  ArmInlineStart(const ArmInlineStart&) = delete;
  ArmInlineStart& operator=(const ArmInlineStart&) = delete;
};

// Holding a start back: while armed, the first `execute` on this thread
// that may block moves its function into the armed slot instead of running
// it, and disarms. Shared across modules like the flag above.
__attribute__((visibility("default"))) inline thread_local std::move_only_function<void()>* held_start = nullptr;

class ArmHeldStart {
 public:
  explicit ArmHeldStart(std::move_only_function<void()>& slot) noexcept { held_start = &slot; }
  ~ArmHeldStart() { held_start = nullptr; }
  ArmHeldStart(const ArmHeldStart&) = delete;
  ArmHeldStart& operator=(const ArmHeldStart&) = delete;
};

template <typename Inner, typename Local>
class InlineStartExecutor {
 public:
  InlineStartExecutor(Inner inner, Local* local) noexcept : inner_(std::move(inner)), local_(local) {}

  // The value given to spawn_here; see task_local in runtime.h.
  Local* local() const noexcept { return local_; }

  template <typename Function>
  void execute(Function&& function) const {
    if ((inline_start_armed || held_start != nullptr) &&
        asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      if (std::move_only_function<void()>* slot = std::exchange(held_start, nullptr)) {
        *slot = std::decay_t<Function>(std::forward<Function>(function));
        return;
      }
      inline_start_armed = false;
      std::decay_t<Function> run(std::forward<Function>(function));
      run();
      return;
    }
    asio::execution::execute(inner_, std::forward<Function>(function));
  }

  template <typename Property>
  typename asio::constraint<asio::can_query<const Inner&, Property>::value,
                            typename asio::query_result<const Inner&, Property>::type>::type
  query(const Property& property) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, property);
  }

  template <typename Property>
  typename asio::constraint<
      asio::can_require<const Inner&, Property>::value,
      InlineStartExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>, Local>>::type
  require(const Property& property) const noexcept(asio::is_nothrow_require<const Inner&, Property>::value) {
    return {asio::require(inner_, property), local_};
  }

  template <typename Property>
  typename asio::constraint<
      asio::can_prefer<const Inner&, Property>::value,
      InlineStartExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>, Local>>::type
  prefer(const Property& property) const noexcept(asio::is_nothrow_prefer<const Inner&, Property>::value) {
    return {asio::prefer(inner_, property), local_};
  }

  friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.local_ == b.local_;
  }
  friend bool operator!=(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  Local* local_;
};

}  // namespace kelm::runtime::detail
