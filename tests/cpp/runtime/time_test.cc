/*
 * Tests sleep, select and timeout on a runtime. select races two awaitables and returns a variant
 * whose index names the winner, and it cancels and unwinds the loser before returning. timeout
 * races work against a timer and gives the value or TimedOut. Branches are built from parked,
 * which sleeps an hour and records its start and its destruction, and from after_yield, which
 * finishes after one suspension. The last test uses Mutex to show that timed out lock work leaves
 * no queued waiter and no held lock behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <variant>

#include "kelm/runtime/mutex.h"
#include "kelm/runtime/select.h"
#include "kelm/runtime/sleep.h"
#include "kelm/runtime/timeout.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::run;
using testing::wait_until;

using testing::SetOnDestroy;

// A branch that is only ever cancelled: notes that it started and that it
// unwound.
asio::awaitable<int> parked(std::atomic<bool>& started, std::atomic<bool>& unwound) {
  // The guard sets unwound when the frame is destroyed, which, with an hour's sleep, only a
  // cancellation does within these tests.
  SetOnDestroy guard{unwound};
  started = true;
  co_await sleep_for(1h);
  co_return -1;
}

// Completes after exactly one suspension, which gives a branch started beside it its turn to
// start.
asio::awaitable<int> after_yield(int value) {
  co_await yield_now();
  co_return value;
}

TEST(Sleep, LastsAtLeastTheRequestedTime) {
  auto runtime = make_runtime();
  const auto elapsed = run(*runtime, []() -> asio::awaitable<std::chrono::steady_clock::duration> {
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(20ms);
    co_return std::chrono::steady_clock::now() - start;
  }());
  // Only a lower bound is checked, since a timer may fire late but never early.
  EXPECT_GE(elapsed, 20ms);
}

TEST(Select, FirstToCompleteWinsAndTheOtherHasUnwoundBeforeSelectReturns) {
  auto runtime = make_runtime();
  struct Outcome {
    std::size_t index;
    int value;
    bool loser_started;
    bool loser_unwound_on_return;
  };
  auto first_wins = run(*runtime, []() -> asio::awaitable<Outcome> {
    std::atomic<bool> started{false}, unwound{false};
    // The flags are read as soon as select returns, so a true unwound shows the loser was
    // destroyed before select gave back control.
    auto r = co_await select(after_yield(10), parked(started, unwound));
    co_return Outcome{r.index(), std::get<0>(r), started.load(), unwound.load()};
  }());
  EXPECT_EQ(first_wins.index, 0u);
  EXPECT_EQ(first_wins.value, 10);
  // parked started although it is the second branch, because after_yield suspends once before it
  // completes.
  EXPECT_TRUE(first_wins.loser_started);
  EXPECT_TRUE(first_wins.loser_unwound_on_return);

  auto second_wins = run(*runtime, []() -> asio::awaitable<Outcome> {
    std::atomic<bool> started{false}, unwound{false};
    auto r = co_await select(parked(started, unwound), after_yield(20));
    co_return Outcome{r.index(), std::get<1>(r), started.load(), unwound.load()};
  }());
  EXPECT_EQ(second_wins.index, 1u);
  EXPECT_EQ(second_wins.value, 20);
  EXPECT_TRUE(second_wins.loser_unwound_on_return);
}

TEST(Select, ABranchThatCompletesWithoutSuspendingKeepsTheOtherFromStarting) {
  auto runtime = make_runtime();
  auto other_started = run(*runtime, []() -> asio::awaitable<bool> {
    std::atomic<bool> started{false}, unwound{false};
    // The first branch finishes without suspending, so select returns before the second branch
    // gets to start and started stays false.
    auto r = co_await select([]() -> asio::awaitable<void> { co_return; }(), parked(started, unwound));
    EXPECT_EQ(r.index(), 0u);
    co_return started.load();
  }());
  EXPECT_FALSE(other_started);
}

TEST(Select, TheWinnersExceptionIsRethrown) {
  auto runtime = make_runtime();
  auto task = runtime->spawn([]() -> asio::awaitable<void> {
    std::atomic<bool> started{false}, unwound{false};
    // This branch wins by throwing after one yield, and select rethrows in the calling task, whose
    // failure message carries the branch's text.
    auto failing = []() -> asio::awaitable<int> {
      co_await yield_now();
      throw std::runtime_error("branch failed");
    };
    (void)co_await select(failing(), parked(started, unwound));
  }());
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "task failed: branch failed");
}

TEST(Select, CancellingTheCallerCancelsBothBranches) {
  auto runtime = make_runtime();
  std::atomic<bool> a_started{false}, a_unwound{false}, b_started{false}, b_unwound{false};
  auto task = runtime->spawn(
      [](std::atomic<bool>& as, std::atomic<bool>& au, std::atomic<bool>& bs,
         std::atomic<bool>& bu) -> asio::awaitable<void> {
        (void)co_await select(parked(as, au), parked(bs, bu));
      }(a_started, a_unwound, b_started, b_unwound));
  // Cancelling only once both branches are parked means the caller's cancellation has to reach two
  // running branches.
  wait_until([&] { return a_started.load() && b_started.load(); }, "both branches to start");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(a_unwound.load());
  EXPECT_TRUE(b_unwound.load());
}

TEST(Timeout, GivesTheValueOrTimedOut) {
  auto runtime = make_runtime();
  auto in_time = run(*runtime, []() -> asio::awaitable<std::expected<int, TimedOut>> {
    // With an hour's limit the quick work wins and its 5 is returned in the expected.
    co_return co_await timeout(1h, after_yield(5));
  }());
  EXPECT_EQ(in_time.value(), 5);

  auto void_in_time = run(*runtime, []() -> asio::awaitable<bool> {
    // Void work that finishes in time gives an expected that holds a value.
    auto r = co_await timeout(1h, []() -> asio::awaitable<void> { co_await yield_now(); }());
    co_return r.has_value();
  }());
  EXPECT_TRUE(void_in_time);

  struct Late {
    bool timed_out;
    bool work_unwound_on_return;
  };
  auto late = run(*runtime, []() -> asio::awaitable<Late> {
    std::atomic<bool> started{false}, unwound{false};
    // The 1 ms timer expires while parked sleeps, so the result is TimedOut and the work has
    // unwound by the time timeout returns.
    auto r = co_await timeout(1ms, parked(started, unwound));
    co_return Late{!r.has_value(), unwound.load()};
  }());
  EXPECT_TRUE(late.timed_out);
  EXPECT_TRUE(late.work_unwound_on_return);
}

// A lock request that times out leaves the queue, and a lock held by timed
// out work is free again when timeout returns.
TEST(Timeout, TimedOutLockWorkReleasesAndLeavesTheQueue) {
  auto runtime = make_runtime();
  Mutex<int> mutex(0);
  // The lock is held from the test thread, so the lock() below must queue.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto queued = run(*runtime, [](Mutex<int>& mutex) -> asio::awaitable<bool> {
    auto r = co_await timeout(1ms, mutex.lock());
    co_return r.has_value();
  }(mutex));
  EXPECT_FALSE(queued);
  // No waiter remains, so the timed out request left the mutex's queue.
  EXPECT_EQ(mutex.waiter_count(), 0u);
  // Unlocking gives the second half a free mutex.
  held->unlock();

  auto free_on_return = run(*runtime, [](Mutex<int>& mutex) -> asio::awaitable<bool> {
    auto r = co_await timeout(1ms, [](Mutex<int>& mutex) -> asio::awaitable<void> {
      // The work takes the lock and then sleeps; when timeout unwinds the work, the guard's
      // destruction frees the mutex, so the try_lock in the co_return succeeds.
      auto guard = co_await mutex.lock();
      co_await sleep_for(1h);
    }(mutex));
    co_return !r.has_value() && mutex.try_lock().has_value();
  }(mutex));
  EXPECT_TRUE(free_on_return);
}

}  // namespace
}  // namespace kelm::runtime
