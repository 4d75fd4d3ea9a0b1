// StartQueue's slices: a long queue of first turns holds the other work of
// its worker back by one slice at most, whether that work is what a turn
// posted or a timer, on a runtime of one worker too. (Its stop is in
// start_queue_stop_test.cc, its stop at exit in global_runtime_exit_test.cc,
// its order and cancellation in spawn_here_test.cc.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/sleep.h"
#include "kelm/runtime/start_queue.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::wait_until;

// A second of queue: far more turns than a slice takes.
constexpr int kBatch = 500;

asio::awaitable<void> heavy_first_part(std::atomic<int>& begun) {
  ++begun;
  std::this_thread::sleep_for(2ms);  // a turn must not block; this one stands for work
  co_return;
}

std::vector<TaskHandle<void>> queue_batch(Runtime& runtime, StartQueue& queue, std::atomic<int>& begun) {
  std::vector<TaskHandle<void>> batch;
  for (int i = 0; i < kBatch; ++i) {
    batch.push_back(runtime.spawn_queued(heavy_first_part(begun), static_cast<int*>(nullptr), queue));
  }
  return batch;
}

// Cancels what is left of a batch, which leaves the queue at once, and waits
// for every task of it to end.
void cancel_batch(std::vector<TaskHandle<void>>& batch) {
  for (auto& task : batch) task.cancel();
  for (auto& task : batch) (void)finish(task);
}

// A task whose first part yields, queued just before a long batch: its
// continuation runs after the slice it was in, not after the batch.
TEST(StartQueue, AFirstPartThatYieldsResumesBeforeALongQueueBehindItRuns) {
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    auto runtime = make_runtime(workers);
    auto queue = StartQueue::make(runtime->executor());
    // The first turn holds the queue until the batch is queued behind the
    // yielding task.
    auto release = make_oneshot<int>();
    auto holder = runtime->spawn_queued(
        [](OneshotReceiver<int> wait) -> asio::awaitable<int> {
          co_return wait.receive_blocking().value();  // blocks its turn on purpose (tests only)
        }(std::move(release.second)),
        static_cast<int*>(nullptr), *queue);
    std::atomic<int> begun{0};
    std::atomic<int> begun_at_resume{-1};
    auto yielding = runtime->spawn_queued(
        [](std::atomic<int>& begun, std::atomic<int>& seen) -> asio::awaitable<void> {
          co_await yield_now();
          seen = begun.load();
        }(begun, begun_at_resume),
        static_cast<int*>(nullptr), *queue);
    auto batch = queue_batch(*runtime, *queue, begun);
    (void)std::move(release.first).send(1);
    ASSERT_TRUE(finish(yielding));
    // After the slice it yielded in (kSliceTurns turns at most), not after
    // the whole batch.
    EXPECT_LT(begun_at_resume.load(), kBatch / 4);
    EXPECT_TRUE(finish(holder));
    cancel_batch(batch);
  }
}

// One worker runs both a long queue and a timer: the timer's task resumes
// within a slice of its time, well before the batch would end.
TEST(StartQueue, ATimerFiresDuringALongQueueOnARuntimeOfOneWorker) {
  auto runtime = make_runtime(1);
  auto queue = StartQueue::make(runtime->executor());
  std::atomic<int> begun{0};
  std::atomic<int> begun_when_fired{-1};
  auto batch = queue_batch(*runtime, *queue, begun);
  wait_until([&] { return begun.load() > 0; }, "the batch to start");
  auto timer = runtime->spawn([](std::atomic<int>& begun, std::atomic<int>& seen) -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    seen = begun.load();
  }(begun, begun_when_fired));
  ASSERT_TRUE(finish(timer));
  // 50 ms of 2 ms turns is some 25 of them, not the whole batch.
  EXPECT_LT(begun_when_fired.load(), kBatch / 2);
  cancel_batch(batch);
}

// Cancellations from another thread meet the turns at every stage (queued,
// taken by the worker, running, done): every task ends, with its value or
// cancelled, and none keeps what its work held.
TEST(StartQueue, TasksCancelledAsTheirTurnsComeAllEndAndLetGoOfTheirWork) {
  auto runtime = make_runtime(4);
  auto queue = StartQueue::make(runtime->executor());
  constexpr int kTasks = 2000;
  auto argument = std::make_shared<int>(0);
  const std::weak_ptr<int> held = argument;
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(runtime->spawn_queued(
        [](std::shared_ptr<int> argument, int i) -> asio::awaitable<int> {
          (void)argument;  // held by the task's frame until it ends or is dropped
          co_await yield_now();
          co_return i;
        }(argument, i),
        static_cast<int*>(nullptr), *queue));
  }
  argument.reset();
  std::thread canceller([&tasks] {
    for (int i = 0; i < kTasks; i += 2) tasks[i].cancel();
  });
  canceller.join();
  int cancelled = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto result = finish(tasks[i]);
    if (result) {
      EXPECT_EQ(*result, i);
    } else {
      EXPECT_TRUE(result.error().is_cancelled());
      EXPECT_EQ(i % 2, 0) << i;
      ++cancelled;
    }
  }
  EXPECT_LE(cancelled, kTasks / 2);
  wait_until([&] { return held.expired(); }, "every task to let go of its argument");
}

}  // namespace
}  // namespace kelm::runtime
