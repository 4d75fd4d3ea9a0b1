/*
 * Tests the runtime's async RwLock and Mutex: how readers and writers are ordered, a queued writer
 * blocking later readers, release of the lock when a holder is cancelled, and exclusion under
 * contention. The helper tasks take the lock, record their entry in a LockLog, and then keep their
 * guard until the test drops their oneshot sender. start_queued watches the lock's waiter_count so
 * the test knows a request is queued before it goes on. Each test releases holders one at a time,
 * waits on the log, and calls finish on every task to check that it ended normally or as
 * cancelled.
 */
#include "kelm/runtime/mutex.h"
#include "kelm/runtime/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/sleep.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::make_runtime;
using testing::wait_until;

enum class Access { read, write };

// Records the order in which tasks got the lock; each keeps its guard until
// told to let go.
struct LockLog {
  // Holder tasks log from runtime worker threads while the test thread reads the log, so every
  // access to entered goes through this mutex.
  std::mutex mutex;
  std::vector<std::string> entered;

  void enter(std::string name) {
    std::lock_guard lock(mutex);
    entered.push_back(std::move(name));
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entered;
  }
  void wait_for(std::size_t count) {
    // Compares with == rather than >=, so a holder that entered too early makes the wait fail
    // instead of passing.
    wait_until([&] { return snapshot().size() == count; }, "lock holders");
  }
};

// A task that takes the lock, logs `name`, then holds the lock until its
// `release` sender is sent or dropped.
struct Holder {
  TaskHandle<void> task;
  // Optional so that let_go can drop the sender. Dropping it closes the channel, the holder's
  // receive completes, and the task ends and releases its guard.
  std::optional<OneshotSender<int>> release;

  void let_go() { release.reset(); }
};

Holder start_holder(Runtime& runtime, RwLock<int>& lock, LockLog& log, std::string name, Access access) {
  // The receiver goes to the task. The sender stays with the Holder and acts as the test's release
  // switch.
  auto [release, released] = make_oneshot<int>();
  // The coroutine takes everything as parameters, not captures. Parameters are stored in the
  // coroutine frame, while captures would die with the temporary lambda. lock and log are
  // references and must outlive the task.
  auto task = runtime.spawn([](RwLock<int>& lock, LockLog& log, std::string name, Access access,
                               OneshotReceiver<int> released) -> asio::awaitable<void> {
    // The guard is scoped to its branch, so it is held across the receive and released when the
    // coroutine returns or unwinds.
    if (access == Access::read) {
      auto guard = co_await lock.read();
      log.enter(name);
      (void)co_await released.receive();
    } else {
      auto guard = co_await lock.write();
      log.enter(name);
      (void)co_await released.receive();
    }
  }(lock, log, std::move(name), access, std::move(released)));
  return Holder{std::move(task), std::move(release)};
}

// Starts a holder and waits until it either holds the lock or is queued.
Holder start_queued(Runtime& runtime, RwLock<int>& lock, LockLog& log, std::string name, Access access) {
  // Reads the count before spawning, so the wait below sees exactly this request join the queue.
  // Every caller starts it while the lock is held in a mode the request must wait behind.
  const std::size_t queued = lock.waiter_count();
  auto holder = start_holder(runtime, lock, log, std::move(name), access);
  wait_until([&] { return lock.waiter_count() == queued + 1; }, "request to queue");
  return holder;
}

TEST(RwLock, ReadersShareAndAWriterWaitsForAllOfThem) {
  auto runtime = make_runtime();
  RwLock<int> lock(0);
  LockLog log;
  auto r1 = start_holder(*runtime, lock, log, "r1", Access::read);
  auto r2 = start_holder(*runtime, lock, log, "r2", Access::read);
  log.wait_for(2);  // both readers inside at once
  auto w = start_queued(*runtime, lock, log, "w", Access::write);
  // r1 ends but r2 still reads, so the queued writer must go on waiting.
  r1.let_go();
  EXPECT_TRUE(finish(r1.task).has_value());
  EXPECT_EQ(lock.waiter_count(), 1u);  // one reader left: the writer still waits
  EXPECT_EQ(log.snapshot().size(), 2u);
  r2.let_go();
  log.wait_for(3);
  w.let_go();
  EXPECT_TRUE(finish(w.task).has_value());
  EXPECT_TRUE(finish(r2.task).has_value());
  // try_write succeeding at the end shows that no guard outlived its task.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLock, QueuedWriterBlocksLaterReaders) {
  auto runtime = make_runtime();
  RwLock<int> lock(0);
  LockLog log;
  auto r1 = start_holder(*runtime, lock, log, "r1", Access::read);
  log.wait_for(1);
  auto w = start_queued(*runtime, lock, log, "w", Access::write);
  auto r2 = start_queued(*runtime, lock, log, "r2", Access::read);
  auto r3 = start_queued(*runtime, lock, log, "r3", Access::read);
  // Only reader r1 holds the lock, yet try_read fails because the writer is queued.
  EXPECT_FALSE(lock.try_read().has_value());  // no barging past the writer either

  r1.let_go();
  log.wait_for(2);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"r1", "w"}));
  // r2 and r3 are still queued behind the writer while it holds the lock.
  EXPECT_EQ(lock.waiter_count(), 2u);
  w.let_go();
  // Releasing w grants both queued readers at once: the log reaches 4 and the waiter count drops
  // to 0.
  log.wait_for(4);  // both readers behind the writer enter together
  EXPECT_EQ(lock.waiter_count(), 0u);
  r2.let_go();
  r3.let_go();
  for (auto* h : {&r1, &w, &r2, &r3}) EXPECT_TRUE(finish(h->task).has_value());
}

TEST(RwLock, CancelledQueuedWriterNoLongerBlocksReadersBehindIt) {
  auto runtime = make_runtime();
  RwLock<int> lock(0);
  LockLog log;
  auto r1 = start_holder(*runtime, lock, log, "r1", Access::read);
  log.wait_for(1);
  auto w = start_queued(*runtime, lock, log, "w", Access::write);
  auto r2 = start_queued(*runtime, lock, log, "r2", Access::read);
  auto r3 = start_queued(*runtime, lock, log, "r3", Access::read);

  // Once the writer leaves the queue, the readers behind it are compatible with r1's read and are
  // granted at once.
  w.task.cancel();
  auto result = finish(w.task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  log.wait_for(3);  // r1 still holds: r2 and r3 join it
  EXPECT_EQ(lock.waiter_count(), 0u);
  for (auto* h : {&r1, &r2, &r3}) {
    h->let_go();
    EXPECT_TRUE(finish(h->task).has_value());
  }
  EXPECT_TRUE(lock.try_write().has_value());
}

// What a task holding the lock is suspended in when it gets cancelled.
enum class HolderWaitsOn { sleep, channel, another_lock };

struct HolderCancelCase {
  const char* name;
  Access held;
  HolderWaitsOn waits_on;
};

TEST(RwLock, CancelledHolderReleasesTheLock) {
  const HolderCancelCase cases[] = {
      {"writer sleeping", Access::write, HolderWaitsOn::sleep},
      {"writer receiving", Access::write, HolderWaitsOn::channel},
      {"writer queued on another lock", Access::write, HolderWaitsOn::another_lock},
      {"reader sleeping", Access::read, HolderWaitsOn::sleep},
      {"reader queued on another lock", Access::read, HolderWaitsOn::another_lock},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RwLock<int> lock(0);
    Mutex<int> other(0);
    // The test thread holds other for the whole iteration, so the holder's other.lock() can never
    // complete.
    auto other_guard = other.try_lock();  // held by the test: never granted
    // never_sent is kept alive so the receive never ends as closed. Only the cancellation can end
    // it.
    auto [never_sent, never] = make_oneshot<int>();
    std::atomic<bool> holding{false};

    auto holder = runtime->spawn([](RwLock<int>& lock, Mutex<int>& other, OneshotReceiver<int>& never,
                                    std::atomic<bool>& holding, Access held,
                                    HolderWaitsOn waits_on) -> asio::awaitable<void> {
      // The guards live in the coroutine, so cancellation, by unwinding the frame, runs their
      // destructors.
      std::optional<RwLockReadGuard<int>> read;
      std::optional<RwLockWriteGuard<int>> write;
      if (held == Access::read) {
        read.emplace(co_await lock.read());
      } else {
        write.emplace(co_await lock.write());
      }
      holding = true;
      switch (waits_on) {
        case HolderWaitsOn::sleep: co_await sleep_for(1h); break;
        case HolderWaitsOn::channel: (void)co_await never.receive(); break;
        case HolderWaitsOn::another_lock: (void)co_await other.lock(); break;
      }
    }(lock, other, never, holding, c.held, c.waits_on));
    wait_until([&] { return holding.load(); }, "holder to take the lock");
    if (c.waits_on == HolderWaitsOn::another_lock) {
      // Waits until the holder is really queued on the other mutex, so the cancel hits a pending
      // lock request and not the moment before it.
      wait_until([&] { return other.waiter_count() == 1; }, "holder to queue on the other lock");
    }

    LockLog log;
    // A writer queued behind the holder turns the release into something visible: it is granted
    // and logs "next".
    auto writer = start_queued(*runtime, lock, log, "next", Access::write);
    holder.cancel();
    auto result = finish(holder);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    log.wait_for(1);  // the queued writer got the lock
    // The cancelled holder's request was also removed from the other mutex's queue.
    EXPECT_EQ(other.waiter_count(), 0u);
    writer.let_go();
    EXPECT_TRUE(finish(writer.task).has_value());
  }
}

// Readers and writers on many threads, some cancelled mid-way: a writer is
// always alone, readers only share with readers, and at the end the lock is
// free with nobody queued.
TEST(RwLock, ExclusionHoldsUnderContentionAndCancellation) {
  constexpr int task_count = 40;
  constexpr int rounds = 200;
  auto runtime = make_runtime(4);
  RwLock<long> lock(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};

  struct Inside {
    // fetch_add returns the count before this entry, so others is how many were already inside.
    // For example, a writer entering while one writer is inside gets others == 1, which counts as
    // a violation.
    explicit Inside(std::atomic<int>& count) : count(count), others(count.fetch_add(1)) {}
    ~Inside() { count.fetch_sub(1); }
    std::atomic<int>& count;
    int others;
  };

  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < task_count; ++t) {
    tasks.push_back(runtime->spawn([](RwLock<long>& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                                      std::atomic<int>& violations, int seed) -> asio::awaitable<void> {
      std::minstd_rand random(seed);
      for (int round = 0; round < rounds; ++round) {
        // random() % 4 == 0 makes about one round in four a write and the rest reads.
        if (random() % 4 == 0) {
          auto guard = co_await lock.write();
          Inside inside{writers};  // also left when a cancellation unwinds
          if (inside.others != 0 || readers.load() != 0) ++violations;
          *guard += 1;  // plain write: a race here is a data race for TSan
          co_await yield_now();
        } else {
          auto guard = co_await lock.read();
          Inside inside{readers};
          if (writers.load() != 0) ++violations;
          // The volatile read stops the load from being dropped, so ThreadSanitizer sees it race
          // with any concurrent write.
          volatile long seen = *guard;
          (void)seen;
          co_await yield_now();
        }
      }
    }(lock, readers, writers, violations, t + 7)));
  }
  std::minstd_rand random(3);
  // task_count / 3 = 13 random picks, possibly hitting the same task twice. The yield spreads the
  // cancels over the running tasks.
  for (int i = 0; i < task_count / 3; ++i) {
    tasks[random() % task_count].cancel();
    std::this_thread::yield();
  }
  for (auto& task : tasks) {
    auto result = finish(task);
    // A task may finish before its cancel lands, so success is accepted. Any failure must be a
    // cancellation.
    if (!result) {
      EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
    }
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(Mutex, SerialisesPlainUpdatesFromManyThreads) {
  constexpr int task_count = 32;
  constexpr int rounds = 500;
  auto runtime = make_runtime(4);
  Mutex<long> counter(0);
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < task_count; ++t) {
    tasks.push_back(runtime->spawn([](Mutex<long>& counter) -> asio::awaitable<void> {
      for (int round = 0; round < rounds; ++round) {
        auto guard = co_await counter.lock();
        const long before = *guard;
        // The task reads, may suspend, then writes back before + 1. Two holders at once would lose
        // an update and leave the total short.
        if (round % 8 == 0) co_await yield_now();  // hold across a suspension
        *guard = before + 1;
      }
    }(counter)));
  }
  for (auto& task : tasks) EXPECT_TRUE(finish(task).has_value());
  auto guard = counter.try_lock();
  ASSERT_TRUE(guard.has_value());
  // 32 tasks × 500 rounds = 16000 increments.
  EXPECT_EQ(**guard, long{task_count} * rounds);
  EXPECT_FALSE(counter.try_lock().has_value());
  // unlock releases through the guard before it is destroyed, so the next try_lock succeeds.
  guard->unlock();
  EXPECT_TRUE(counter.try_lock().has_value());
}

}  // namespace
}  // namespace kelm::runtime
