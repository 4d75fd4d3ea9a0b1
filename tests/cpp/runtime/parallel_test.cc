// parallel_for: every index exactly once, the pool's threads taking part,
// many callers at once, and a fresh pool in a child made by fork().
#include "kelm/runtime/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using testing::deadlock_guard;

std::vector<int> run_counts(std::size_t count) {
  std::vector<std::atomic<int>> runs(count);
  parallel_for(count, [&](std::size_t i) { runs[i].fetch_add(1); });
  std::vector<int> out;
  for (auto& r : runs) out.push_back(r.load());
  return out;
}

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
  const std::size_t width = parallel_width();
  ASSERT_GE(width, 1u);
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, width - 1, width, width + 1,
                            std::size_t{1000}}) {
    EXPECT_EQ(run_counts(count), std::vector<int>(count, 1)) << count;
  }
}

// Every index waits until two different threads have run indexes, which
// only happens when the pool's threads take part; a caller left alone
// gives up after the guard, and the test fails instead of hanging.
// Returns the number of threads seen, or 0 when it gave up.
std::size_t threads_taking_part(std::size_t count) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<bool> gave_up{false};
  parallel_for(count, [&](std::size_t) {
    {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    const auto deadline = std::chrono::steady_clock::now() + deadlock_guard;
    while (!gave_up) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= 2) return;
      }
      if (std::chrono::steady_clock::now() > deadline) gave_up = true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  return gave_up ? 0 : seen.size();
}

TEST(ParallelFor, PoolThreadsTakePartAndAreNotRuntimeWorkers) {
  if (parallel_width() < 2) GTEST_SKIP() << "one CPU: the caller works alone";
  EXPECT_GE(threads_taking_part(64), 2u);
  std::atomic<int> on_runtime{0};
  parallel_for(256, [&](std::size_t) { on_runtime += Runtime::current() != nullptr; });
  EXPECT_EQ(on_runtime.load(), 0);
}

TEST(ParallelFor, ManyCallersAtOnce) {
  // Callers share one pool; each still gets all its indexes, and none waits
  // for ever on a helper that another caller keeps busy.
  constexpr int kCallers = 12;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const std::size_t count = static_cast<std::size_t>(1 + (c * 7 + round) % 40);
        std::vector<std::size_t> squares(count);
        parallel_for(count, [&](std::size_t i) { squares[i] = i * i + 1; });
        for (std::size_t i = 0; i < count; ++i) wrong += squares[i] != i * i + 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ParallelFor, ChildOfForkHasAPoolOfItsOwn) {
  KELM_SKIP_FORK_UNDER_ASAN();
  if (parallel_width() < 2) GTEST_SKIP() << "one CPU: the caller works alone";
  EXPECT_GE(threads_taking_part(64), 2u);  // the parent's pool has threads now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's pool threads do not exist here: only a new pool's can
    // take part.
    const bool ok = threads_taking_part(64) >= 2 && run_counts(100) == std::vector<int>(100, 1);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelm::runtime
