/*
 * Tests spawn_blocking, which runs a function on a pool thread off the runtime and resumes the
 * awaiting task on the runtime with the function's value or its exception. It also tests
 * BlockingPool directly: its cap on threads, that every submitted job runs, that back-to-back jobs
 * are not both handed to one idle thread, and that threads leaving through keep_alive or
 * pthread_exit are counted out and replaced. Waits go through wait_until on observable pool counts
 * rather than fixed sleeps.
 */
#include "kelm/runtime/blocking_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::run;
using testing::wait_until;

TEST(RunBlocking, GivesTheResultBackOnTheTaskFromAPoolThread) {
  auto runtime = make_runtime();
  struct Seen {
    int value;
    bool function_ran_off_runtime;
    bool resumed_on_runtime;
  };
  auto seen = run(*runtime, [](Runtime& runtime) -> asio::awaitable<Seen> {
    bool off_runtime = false;
    int value = co_await runtime.spawn_blocking([&off_runtime] {
      // Runtime::current() is null only when the function runs on a thread outside the runtime,
      // which shows the work left the runtime's workers.
      off_runtime = Runtime::current() == nullptr;
      return 6 * 7;
    });
    // This check runs after the co_await, so it shows the task resumed on this runtime rather than
    // on the pool thread.
    co_return Seen{value, off_runtime, Runtime::current() == &runtime};
  }(*runtime));
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.function_ran_off_runtime);
  EXPECT_TRUE(seen.resumed_on_runtime);

  auto failing = runtime->spawn([](Runtime& runtime) -> asio::awaitable<void> {
    co_await runtime.spawn_blocking([] { throw std::runtime_error("lookup failed"); });
  }(*runtime));
  auto result = finish(failing);
  ASSERT_FALSE(result.has_value());
  // The exception thrown on the pool thread reaches the task as its error, with its what() text
  // prefixed by "task failed: ".
  EXPECT_EQ(result.error().message(), "task failed: lookup failed");
}

// The wait ends at once on cancellation, while the blocking function is
// still running; the function then finishes on its own.
TEST(RunBlocking, CancellingTheTaskStopsTheWaitNotTheFunction) {
  auto runtime = make_runtime();
  std::latch entered(1), let_finish(1);
  std::atomic<bool> function_finished{false};
  // The latches and flag come in as coroutine parameters, which the frame stores as references to
  // the test's locals, so the pool thread never reads the frame after cancellation ends it.
  auto task = runtime->spawn([](Runtime& runtime, std::latch& entered, std::latch& let_finish,
                                std::atomic<bool>& function_finished) -> asio::awaitable<int> {
    // The function outlives this frame: it captures nothing from it.
    co_return co_await runtime.spawn_blocking(
        [entered = &entered, let_finish = &let_finish, function_finished = &function_finished] {
          entered->count_down();
          let_finish->wait();
          *function_finished = true;
          return 1;
        });
  }(*runtime, entered, let_finish, function_finished));
  // Cancelling only after the function has entered makes the cancellation hit the wait, not a job
  // still queued.
  entered.wait();
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  // The function is still blocked on let_finish, so the task's result came back without waiting
  // for it.
  EXPECT_FALSE(function_finished.load());
  let_finish.count_down();
  // This wait also keeps the latches and flag alive until the pool thread has finished with them.
  wait_until([&] { return function_finished.load(); }, "blocking function to finish");
}

TEST(BlockingPool, NeverRunsMoreThanMaxThreadsAndRunsEveryJob) {
  constexpr int jobs = 40;
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    BlockingPool pool(BlockingPoolOptions{.max_threads = 3});
    for (int i = 0; i < jobs; ++i) {
      ASSERT_TRUE(pool.submit([&] {
                        const int now = ++running;
                        int seen = peak.load();
                        // On failure compare_exchange_weak reloads seen, so the loop ends once
                        // peak is at least now; for example, with peak 2 and now 3 it stores 3.
                        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                        }
                        // The sleep keeps jobs overlapping, so the peak can actually reach the
                        // cap.
                        std::this_thread::sleep_for(200us);
                        --running;
                        ++done;
                      })
                      .has_value());
      EXPECT_LE(pool.thread_count(), 3u);
    }
  }  // the destructor lets queued jobs run
  // done counts finished jobs, so 40 means no queued job was dropped when the pool was destroyed.
  EXPECT_EQ(done.load(), jobs);
  EXPECT_LE(peak.load(), 3);
}

// With one idle thread, two jobs submitted back to back must not both count
// on it: the first job waits for the second, so that would hang.
TEST(BlockingPool, BackToBackJobsNeverShareOneIdleThread) {
  // Repeating 100 times gives the race between the two submits many chances to show.
  for (int round = 0; round < 100; ++round) {
    BlockingPool pool(BlockingPoolOptions{.max_threads = 8});
    ASSERT_TRUE(pool.submit([] {}).has_value());
    wait_until([&] { return pool.thread_count() == 1 && pool.idle_thread_count() == 1; }, "one idle thread");
    std::latch second_ran(1);
    std::atomic<bool> first_done{false};
    ASSERT_TRUE(pool.submit([&] {
                      second_ran.wait();
                      first_done = true;
                    })
                    .has_value());
    ASSERT_TRUE(pool.submit([&] { second_ran.count_down(); }).has_value());
    wait_until([&] { return first_done.load(); }, "dependent jobs");
    // Two threads, below the cap of 8, mean the second submit started a new thread instead of
    // relying on the one the first job had taken.
    EXPECT_EQ(pool.thread_count(), 2u);
  }
}

TEST(BlockingPool, IdleThreadsExitAndNewWorkStartsANewOne) {
  // With keep_alive at 5 ms, an idle thread exits soon after its job, so thread_count falls to 0.
  BlockingPool pool(BlockingPoolOptions{.max_threads = 4, .keep_alive = 5ms});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
  wait_until([&] { return ran.load() == 1 && pool.thread_count() == 0; }, "idle thread to exit");
  ASSERT_TRUE(pool.submit([&] { ++ran; }).has_value());
  wait_until([&] { return ran.load() == 2; }, "job after the pool emptied");
}

// Threads that jobs end with pthread_exit are counted out: the pool starts
// others for the work that follows.
TEST(BlockingPool, ThreadsEndedByTheirJobsAreReplaced) {
  BlockingPool pool(BlockingPoolOptions{.max_threads = 2});
  // pthread_exit ends the pool thread inside the job, so the thread never returns to the pool
  // loop.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit([] { pthread_exit(nullptr); }));
  // With max_threads 2, the next job could get a thread only once both ended threads have been
  // counted out.
  wait_until([&] { return pool.thread_count() == 0; }, "the ended threads to be counted out");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&ran] { ran = true; }));
  wait_until([&] { return ran.load(); }, "the next job to run");
}

}  // namespace
}  // namespace kelm::runtime
