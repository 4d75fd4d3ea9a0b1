// Runtime::spawn_here: the task runs on the calling thread up to its first
// suspension, inside its strand, and on the workers afterwards; and
// Runtime::spawn_queued, which hands that first part to a StartQueue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/start_queue.h"
#include "kelm/runtime/select.h"
#include "kelm/runtime/sleep.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::wait_until;

struct Seen {
  std::thread::id start;
  Runtime* start_runtime = nullptr;
  std::thread::id after;
  Runtime* after_runtime = nullptr;
  int* local = nullptr;
};

TEST(SpawnHere, RunsOnTheCallerUpToTheFirstSuspensionThenOnAWorker) {
  auto runtime = make_runtime();
  int local = 0;
  Seen seen;
  auto task = runtime->spawn_here(
      [](Seen& seen) -> asio::awaitable<int> {
        seen.start = std::this_thread::get_id();
        seen.start_runtime = Runtime::current();
        seen.local = co_await task_local<int>();
        co_await sleep_for(1ms);
        seen.after = std::this_thread::get_id();
        seen.after_runtime = Runtime::current();
        co_return 5;
      }(seen),
      &local);
  // The first part has run by now, before spawn_here returned.
  EXPECT_EQ(seen.start, std::this_thread::get_id());
  EXPECT_EQ(seen.start_runtime, runtime.get());
  EXPECT_EQ(seen.local, &local);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(finish(task).value(), 5);
  EXPECT_NE(seen.after, std::this_thread::get_id());
  EXPECT_EQ(seen.after_runtime, runtime.get());
}

TEST(SpawnHere, AWorkWithoutSuspensionFinishesBeforeSpawnHereReturns) {
  auto runtime = make_runtime();
  auto task = runtime->spawn_here([]() -> asio::awaitable<int> { co_return 3; }(), static_cast<int*>(nullptr));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(finish(task).value(), 3);
}

TEST(SpawnHere, OtherTasksAndPlainSpawnsHaveNoLocal) {
  auto runtime = make_runtime();
  int* found = reinterpret_cast<int*>(1);
  auto task = runtime->spawn([](int*& found) -> asio::awaitable<void> {
    found = co_await task_local<int>();
  }(found));
  finish(task);
  EXPECT_EQ(found, nullptr);
  long other = 0;
  auto typed = runtime->spawn_here([](int*& found) -> asio::awaitable<void> {
    found = co_await task_local<int>();
  }(found), &other);
  finish(typed);
  EXPECT_EQ(found, nullptr);  // a local of another type
}

// A completion that arrives from another thread while the first part still
// runs waits for it: the strand is held by the caller meanwhile.
struct Order {
  std::atomic<int> next{0};
  int first_part_end = 0;
  int resumed_at = 0;
  std::thread::id resumed_on;
};

asio::awaitable<int> wait_for_value(OneshotReceiver<int> receiver, Order& order) {
  auto value = co_await receiver.receive();
  order.resumed_at = ++order.next;
  order.resumed_on = std::this_thread::get_id();
  co_return value.value_or(0);
}

asio::awaitable<int> send_then_sleep(OneshotSender<int> sender, Order& order) {
  std::thread other([&sender] { (void)std::move(sender).send(9); });
  other.join();  // the value is sent: the waiting branch's resumption is queued
  std::this_thread::sleep_for(5ms);
  order.first_part_end = ++order.next;
  co_await sleep_for(1h);  // loses the race
  co_return 0;
}

TEST(SpawnHere, ACompletionDuringTheFirstPartWaitsForIt) {
  auto runtime = make_runtime();
  Order order;
  auto task = runtime->spawn_here(
      [](Order& order) -> asio::awaitable<int> {
        auto [sender, receiver] = make_oneshot<int>();
        auto raced = co_await select(wait_for_value(std::move(receiver), order),
                                     send_then_sleep(std::move(sender), order));
        co_return raced.index() == 0 ? std::get<0>(raced) : -1;
      }(order),
      static_cast<int*>(nullptr));
  EXPECT_EQ(order.first_part_end, 1);
  EXPECT_EQ(finish(task).value(), 9);
  EXPECT_EQ(order.resumed_at, 2);
  EXPECT_NE(order.resumed_on, std::this_thread::get_id());
}

TEST(SpawnHere, ChildrenOnTheStrandAndCancellationWorkAsInASpawnedTask) {
  auto runtime = make_runtime();
  std::atomic<bool> unwound{false};
  auto task = runtime->spawn_here(
      [](std::atomic<bool>& unwound) -> asio::awaitable<int> {
        testing::SetOnDestroy guard{unwound};
        auto raced = co_await select(sleep_for(1h), [] () -> asio::awaitable<int> { co_return 4; }());
        if (raced.index() != 1) co_return -1;
        co_await sleep_for(1h);
        co_return 1;
      }(unwound),
      static_cast<int*>(nullptr));
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(unwound.load());
}

TEST(SpawnHere, ManyThreadsStartingTasksAtOnce) {
  auto runtime = make_runtime();
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto task = runtime->spawn_here(
            [](std::atomic<int>& done) -> asio::awaitable<void> {
              co_await yield_now();
              co_await sleep_for(0ms);
              ++done;
            }(done),
            static_cast<int*>(nullptr));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  wait_until([&] { return done.load() == 1600; }, "every task to finish");
}

// Tasks spawned through a StartQueue: none runs on the spawning thread; a
// worker runs their first parts one at a time, in the order of the spawns,
// each to its first suspension (here the wait for a semaphore, which the
// tasks so reach in that order), with the task's local; the rest runs on
// the workers as usual.
TEST(SpawnQueued, FirstPartsRunOnAWorkerOneAtATimeInTheOrderSpawned) {
  auto runtime = make_runtime(4);
  auto queue = StartQueue::make(runtime->executor());
  constexpr int kTasks = 200;
  int local = 0;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread::id> first_threads(kTasks);
  std::vector<int*> locals(kTasks, nullptr);
  auto work = [&](int index) -> asio::awaitable<int> {
    const int now = ++running;
    for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    first_threads[index] = std::this_thread::get_id();
    locals[index] = co_await task_local<int>();
    {
      std::lock_guard lock(order_mutex);
      order.push_back(index);
    }
    --running;
    co_await sleep_for(1ms);
    co_return index;
  };
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(runtime->spawn_queued(work(i), &local, *queue));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(finish(tasks[i]).value(), i);
  EXPECT_FALSE(queue->busy());
  EXPECT_EQ(most_at_once.load(), 1);
  std::vector<int> spawned(kTasks);
  for (int i = 0; i < kTasks; ++i) spawned[i] = i;
  EXPECT_EQ(order, spawned);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_NE(first_threads[i], std::this_thread::get_id());
    EXPECT_EQ(locals[i], &local);
  }
}

// A task cancelled while its first turn waits in the queue never runs its
// first part: it leaves the queue at once (what its work holds is released
// while the turn before it still runs) and ends cancelled; the turns queued
// after it still run.
TEST(SpawnQueued, ATaskCancelledWhileQueuedNeverRunsItsFirstPart) {
  auto runtime = make_runtime(2);
  auto queue = StartQueue::make(runtime->executor());
  // The first task holds the queue's worker until released, so the second
  // is still queued when it is cancelled.
  auto release = make_oneshot<int>();
  auto holder = runtime->spawn_queued(
      [](OneshotReceiver<int> wait) -> asio::awaitable<int> {
        // Blocks its turn on purpose (tests only): a turn must not block.
        co_return wait.receive_blocking().value();
      }(std::move(release.second)),
      static_cast<int*>(nullptr), *queue);
  std::atomic<bool> ran{false};
  auto argument = std::make_shared<int>(0);
  const std::weak_ptr<int> held = argument;
  auto cancelled = runtime->spawn_queued(
      [](std::atomic<bool>& ran, std::shared_ptr<int> argument) -> asio::awaitable<int> {
        (void)argument;  // held by the task's frame until it ends or is dropped
        ran = true;
        co_await sleep_for(1h);
        co_return 1;
      }(ran, std::move(argument)),
      static_cast<int*>(nullptr), *queue);
  auto after = runtime->spawn_queued([]() -> asio::awaitable<int> { co_return 3; }(), static_cast<int*>(nullptr),
                                     *queue);
  EXPECT_TRUE(queue->busy());
  cancelled.cancel();
  wait_until([&] { return held.expired(); }, "the cancelled task's argument to be released");
  auto result = finish(cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TaskError::Kind::cancelled);
  EXPECT_FALSE(holder.is_finished());  // all that while, the turn before it ran
  (void)std::move(release.first).send(7);
  EXPECT_EQ(finish(holder).value(), 7);
  EXPECT_EQ(finish(after).value(), 3);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace kelm::runtime
