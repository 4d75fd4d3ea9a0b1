/*
 * Tests the runtime's task handles. spawn turns an awaitable into a task, and finish or
 * join_blocking gives either its value or a TaskError. cancel wakes a suspended task at its
 * suspension point and destroys its frame. Each test drives tasks from the test thread through
 * make_runtime, run, finish and wait_until, and reads atomics written inside the coroutines to see
 * how far a task got. Further tests cover joining from another task, which worker a task runs on,
 * a raw handler that throws, and which exceptions is_cancellation counts as cancellation.
 */
#include "kelm/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "kelm/runtime/sleep.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::run;
using testing::wait_until;

using testing::SetOnDestroy;

// Each task yields before its result, so the value, the void completion and the exception all come
// out of a resumed frame; the escaped runtime_error becomes a TaskError of kind failed whose
// message puts "task failed: " before the exception's text.
TEST(Task, ResultIsTheValueOrTheEscapedException) {
  auto runtime = make_runtime();
  auto value = runtime->spawn([]() -> asio::awaitable<int> {
    co_await yield_now();
    co_return 7;
  }());
  auto nothing = runtime->spawn([]() -> asio::awaitable<void> { co_await yield_now(); }());
  auto failing = runtime->spawn([]() -> asio::awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  EXPECT_EQ(finish(value).value(), 7);
  EXPECT_TRUE(finish(nothing).has_value());
  auto failed = finish(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, TaskError::Kind::failed);
  EXPECT_EQ(failed.error().message(), "task failed: boom");
}

TEST(Task, CancelWakesASuspendedTaskAndUnwindsIt) {
  auto runtime = make_runtime();
  std::atomic<bool> suspended{false};
  std::atomic<bool> unwound{false};
  auto task = runtime->spawn([](std::atomic<bool>& suspended, std::atomic<bool>& unwound) -> asio::awaitable<int> {
    // SetOnDestroy sets unwound when the coroutine frame is destroyed, so a true unwound shows the
    // cancel destroyed the frame instead of leaving it in the hour-long sleep.
    SetOnDestroy guard{unwound};
    suspended = true;
    co_await sleep_for(1h);
    co_return 1;
  }(suspended, unwound));
  // Cancelling only after the task reports it is suspending makes the cancel meet the task at its
  // sleep, not before its body started.
  wait_until([&] { return suspended.load(); }, "task to suspend");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().message(), "task was cancelled");
  EXPECT_TRUE(unwound.load());
}

// Swallowing the cancellation does not let the task go on waiting: the next
// suspension point throws again.
TEST(Task, CancellationIsStickyAcrossSuspensionPoints) {
  auto runtime = make_runtime();
  std::atomic<bool> suspended{false};
  std::atomic<int> caught{0};
  auto task = runtime->spawn([](std::atomic<bool>& suspended, std::atomic<int>& caught) -> asio::awaitable<void> {
    suspended = true;
    try {
      co_await sleep_for(1h);
    } catch (const std::system_error&) {
      ++caught;
    }
    co_await sleep_for(1h);
  }(suspended, caught));
  wait_until([&] { return suspended.load(); }, "task to suspend");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(caught.load(), 1);
}

// Cancellation acts at suspension points: a task that finishes without
// suspending, or has finished, keeps its value.
TEST(Task, CancelDoesNotTouchAFinishedOrNeverSuspendingTask) {
  auto runtime = make_runtime();
  auto immediate = runtime->spawn([]() -> asio::awaitable<int> { co_return 3; }());
  // The task has no suspension point, so the cancel finds nothing to act on and the value 3 is
  // kept.
  immediate.cancel();
  EXPECT_EQ(finish(immediate).value(), 3);

  auto done = runtime->spawn([]() -> asio::awaitable<int> {
    co_await yield_now();
    co_return 4;
  }());
  // Polling is_finished makes the cancel come strictly after completion; join_blocking still
  // returns 4.
  wait_until([&] { return done.is_finished(); }, "task to finish");
  done.cancel();
  EXPECT_EQ(done.join_blocking().value(), 4);
}

TEST(Task, JoinFromAnotherTaskAndCancellingTheJoinerLeavesTheJoinedAlone) {
  auto runtime = make_runtime();
  auto [release, released] = make_oneshot<int>();
  auto worker = std::make_shared<TaskHandle<int>>(
      runtime->spawn([](OneshotReceiver<int> released) -> asio::awaitable<int> {
        // The worker cannot finish until send(21) below, and then returns 21 * 2 = 42.
        co_return (co_await released.receive()).value() * 2;
      }(std::move(released))));

  std::atomic<bool> joining{false};
  auto joiner = runtime->spawn([](std::shared_ptr<TaskHandle<int>> worker,
                                  std::atomic<bool>& joining) -> asio::awaitable<int> {
    joining = true;
    co_return (co_await worker->join()).value();
  }(worker, joining));
  wait_until([&] { return joining.load(); }, "joiner to start");
  // The joiner is suspended inside worker->join(); cancelling it ends the joiner alone, as the
  // unfinished worker below shows.
  joiner.cancel();
  auto joiner_result = finish(joiner);
  ASSERT_FALSE(joiner_result.has_value());
  EXPECT_TRUE(joiner_result.error().is_cancelled());
  EXPECT_FALSE(worker->is_finished());

  ASSERT_TRUE(std::move(release).send(21).has_value());
  // A second joiner on the same handle still gets 42, so the cancelled join left the handle
  // joinable.
  auto second = runtime->spawn([](std::shared_ptr<TaskHandle<int>> worker) -> asio::awaitable<int> {
    co_return (co_await worker->join()).value();
  }(worker));
  EXPECT_EQ(finish(second).value(), 42);
}

TEST(Task, RunsOnTheRuntimeWorkers) {
  auto runtime = make_runtime(2);
  // Outside any task current() is null; inside a task, after a yield, it is the runtime that runs
  // the task.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(run(*runtime, []() -> asio::awaitable<Runtime*> {
              co_await yield_now();
              co_return Runtime::current();
            }()),
            runtime.get());
}

// Tasks started from outside the runtime are shared among its workers: one
// that sleeps on a timer and then frees a worker held by another task (held
// here on purpose, which real tasks must never do) runs on another worker,
// whose polling sees the timer expire.
TEST(Task, TasksStartedFromOutsideRunOnIdleWorkersWhileOneIsHeld) {
  auto runtime = make_runtime(2);
  std::atomic<bool> release{false};
  auto held = runtime->spawn([](std::atomic<bool>& release) -> asio::awaitable<void> {
    // The held task blocks its worker in a busy wait on release. With two workers, the freeing
    // task runs on the other worker, and its 1 ms timer sets release.
    testing::wait_until([&] { return release.load(); }, "the second task to free the first worker");
    co_return;
  }(release));
  auto freeing = runtime->spawn([](std::atomic<bool>& release) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    release = true;
  }(release));
  EXPECT_TRUE(finish(freeing).has_value());
  EXPECT_TRUE(finish(held).has_value());
}

// A raw handler that throws is reported; the only worker keeps serving.
TEST(Task, AThrowingHandlerDoesNotStopTheWorker) {
  auto runtime = make_runtime(1);
  // The posted handler throws on the only worker; the run that follows still yields 5, so the
  // worker kept serving.
  asio::post(runtime->executor(), [] { throw std::runtime_error("stray handler"); });
  EXPECT_EQ(run(*runtime, []() -> asio::awaitable<int> {
              co_await yield_now();
              co_return 5;
            }()),
            5);
}

TEST(Task, IsCancellationRecognisesOnlyTheAbortError) {
  // Only operation_aborted counts as cancellation; timed_out, other exception types and a null
  // exception_ptr do not.
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(std::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::system_error(asio::error::timed_out))));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(is_cancellation(nullptr));
}

}  // namespace
}  // namespace kelm::runtime
