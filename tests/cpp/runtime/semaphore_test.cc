#include "kelm/runtime/semaphore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using testing::finish;
using testing::make_runtime;
using testing::wait_until;

// Tasks that queue on one semaphore in a known order and keep what they get.
struct QueuedRequests {
  QueuedRequests(Runtime& runtime, Semaphore& semaphore) : runtime(runtime), semaphore(semaphore) {}

  Runtime& runtime;
  Semaphore& semaphore;
  std::mutex mutex;
  std::vector<int> served;  // request indexes, in the order they got permits
  std::vector<SemaphorePermit> held;
  std::vector<TaskHandle<void>> tasks;

  // Starts request `index` for `count` permits and waits until it is queued.
  void enqueue(int index, std::uint32_t count) {
    const std::size_t before = semaphore.waiter_count();
    tasks.push_back(runtime.spawn([](QueuedRequests* self, int index, std::uint32_t count) -> asio::awaitable<void> {
      SemaphorePermit permit = co_await self->semaphore.acquire(count);
      std::lock_guard lock(self->mutex);
      self->served.push_back(index);
      self->held.push_back(std::move(permit));
    }(this, index, count)));
    wait_until([&] { return semaphore.waiter_count() == before + 1; }, "request to queue");
  }

  std::vector<int> served_now() {
    std::lock_guard lock(mutex);
    return served;
  }

  void wait_served(std::size_t count) {
    wait_until([&] { return served_now().size() == count; }, "requests to be served");
  }
};

// A child made by fork() finds the semaphore free: the parent's holder and
// waiter are tasks of the parent, which never run there. Permits the parent
// held give nothing back in the child, and the parent goes on as before.
TEST(Semaphore, AForkChildFindsItFreeAndTheParentGoesOn) {
  KELM_SKIP_FORK_UNDER_ASAN();
  auto rt = make_runtime();
  Semaphore semaphore(2);
  std::optional<SemaphorePermit> held = semaphore.try_acquire(2);
  ASSERT_TRUE(held);
  QueuedRequests queued(*rt, semaphore);
  queued.enqueue(0, 1);  // waits behind the holder

  const pid_t child = fork();
  if (child == 0) {
    // The child's exit status says what it found (only this thread exists).
    int code = 0;
    if (semaphore.waiter_count() != 0 || semaphore.available_permits() != 2) {
      code = 1;
    } else {
      std::optional<SemaphorePermit> mine = semaphore.try_acquire(2);
      held.reset();  // the parent's: gives nothing back here
      if (!mine || semaphore.available_permits() != 0) code = 2;
      mine.reset();
      if (semaphore.available_permits() != 2) code = 3;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(semaphore.waiter_count(), 1u);
  held.reset();
  queued.wait_served(1);
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

struct FifoCase {
  const char* name;
  std::vector<std::uint32_t> requests;  // queued in this order
  std::vector<std::uint32_t> additions;  // permits added, one step each
  std::vector<std::vector<int>> served_after_step;
};

// Which requests a release serves is decided inside add_permits, in queue
// order; the served tasks then run in parallel, so each step is checked as
// a set.
TEST(Semaphore, ServesRequestsInArrivalOrderWithoutBarging) {
  const FifoCase cases[] = {
      {"single permits", {1, 1, 1}, {1, 1, 1}, {{0}, {0, 1}, {0, 1, 2}}},
      // Permits are free after the first steps, but the head wants three:
      // the small request behind it must not jump the queue.
      {"large head blocks small", {3, 1}, {1, 1, 1, 1}, {{}, {}, {0}, {0, 1}}},
      {"one release serves several", {2, 2, 1}, {5}, {{0, 1, 2}}},
      {"serving stops at a head that does not fit", {1, 3, 1}, {2, 2, 1}, {{0}, {0, 1}, {0, 1, 2}}},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore semaphore(0);
    QueuedRequests queue(*runtime, semaphore);
    for (std::size_t i = 0; i < c.requests.size(); ++i) queue.enqueue(static_cast<int>(i), c.requests[i]);
    for (std::size_t step = 0; step < c.additions.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const auto& expected = c.served_after_step[step];
      semaphore.add_permits(c.additions[step]);
      // Grants are decided inside add_permits, so the queue is exact here.
      EXPECT_EQ(semaphore.waiter_count(), c.requests.size() - expected.size());
      queue.wait_served(expected.size());
      auto served = queue.served_now();
      std::sort(served.begin(), served.end());
      EXPECT_EQ(served, expected);
    }
    for (auto& task : queue.tasks) EXPECT_TRUE(finish(task).has_value());
    queue.held.clear();
    std::uint32_t total = 0;
    for (auto a : c.additions) total += a;
    EXPECT_EQ(semaphore.available_permits(), total);
  }
}

TEST(Semaphore, TryAcquireDoesNotOvertakeAQueuedRequest) {
  auto runtime = make_runtime();
  Semaphore semaphore(1);
  QueuedRequests queue(*runtime, semaphore);
  queue.enqueue(0, 2);
  EXPECT_FALSE(semaphore.try_acquire(1).has_value());
  semaphore.add_permits(1);
  queue.wait_served(1);
  EXPECT_TRUE(finish(queue.tasks[0]).has_value());
  queue.held.clear();
  auto permit = semaphore.try_acquire(2);
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(permit->count(), 2u);
  EXPECT_EQ(semaphore.available_permits(), 0u);
  permit->release();
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

struct CancelCase {
  const char* name;
  int cancelled;                         // which queued request is cancelled
  std::vector<int> served_after_cancel;  // served as a result of the cancel
  std::vector<int> served_at_end;        // after two more permits are added
};

// Queue: request 0 wants 2 permits, requests 1 and 2 want 1; one permit is
// free, so request 0 at the head blocks everyone.
TEST(Semaphore, CancelledRequestLeavesTheQueue) {
  const CancelCase cases[] = {
      {"head", 0, {1}, {1, 2}},
      {"middle", 1, {}, {0, 2}},
      {"tail", 2, {}, {0, 1}},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore semaphore(1);
    QueuedRequests queue(*runtime, semaphore);
    queue.enqueue(0, 2);
    queue.enqueue(1, 1);
    queue.enqueue(2, 1);

    queue.tasks[c.cancelled].cancel();
    auto result = finish(queue.tasks[c.cancelled]);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(semaphore.waiter_count(), 2u - c.served_after_cancel.size());
    queue.wait_served(c.served_after_cancel.size());
    EXPECT_EQ(queue.served_now(), c.served_after_cancel);

    semaphore.add_permits(2);
    queue.wait_served(c.served_at_end.size());
    auto served = queue.served_now();
    std::sort(served.begin(), served.end());  // served together: any order
    EXPECT_EQ(served, c.served_at_end);
    EXPECT_EQ(semaphore.waiter_count(), 0u);
    for (std::size_t i = 0; i < queue.tasks.size(); ++i) {
      if (static_cast<int>(i) == c.cancelled) continue;
      EXPECT_TRUE(finish(queue.tasks[i]).has_value());
    }
    queue.held.clear();
    EXPECT_EQ(semaphore.available_permits(), 3u);
  }
}

// Many tasks on several threads take and give back permits while others are
// cancelled at random moments (waiting, being served, or holding). The
// permits in use never exceed the total, and none is lost at the end.
TEST(Semaphore, CancellationUnderContentionNeverLeaksOrOvercommitsPermits) {
  constexpr std::uint32_t total = 3;
  constexpr int task_count = 48;
  constexpr int rounds = 300;
  auto runtime = make_runtime(4);
  Semaphore semaphore(total);
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};

  struct InUse {
    std::atomic<int>& counter;
    int count;
    ~InUse() { counter -= count; }
  };

  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < task_count; ++t) {
    tasks.push_back(runtime->spawn([](Semaphore& semaphore, std::atomic<int>& in_use, std::atomic<int>& peak,
                                      int seed) -> asio::awaitable<void> {
      std::minstd_rand random(seed);
      for (int round = 0; round < rounds; ++round) {
        const auto count = static_cast<std::uint32_t>(1 + random() % total);
        SemaphorePermit permit = co_await semaphore.acquire(count);
        InUse mark{in_use, static_cast<int>(count)};
        const int now = in_use += static_cast<int>(count);
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await yield_now();
      }
    }(semaphore, in_use, peak, t + 1)));
  }
  std::minstd_rand random(42);
  for (int i = 0; i < task_count / 2; ++i) {
    tasks[random() % task_count].cancel();
    std::this_thread::yield();
  }
  int cancelled = 0;
  for (auto& task : tasks) {
    auto result = finish(task);
    if (!result) {
      EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
      ++cancelled;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_LE(peak.load(), static_cast<int>(total));
  EXPECT_EQ(in_use.load(), 0);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
  EXPECT_EQ(semaphore.available_permits(), total);
}

}  // namespace
}  // namespace kelm::runtime
