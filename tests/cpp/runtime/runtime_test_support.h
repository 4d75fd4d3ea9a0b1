// Helpers shared by the runtime tests: a private runtime per test, and
// bounded waits that only guard against deadlocks (never timing checks).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "kelm/runtime/runtime.h"

namespace kelm::runtime::testing {

// Long enough that only a hang reaches it; under ThreadSanitizer, which runs
// the tests several times slower, four times as long.
#if defined(KELM_SANITIZER_THREAD)
inline constexpr auto deadlock_guard = std::chrono::seconds(120);
#else
inline constexpr auto deadlock_guard = std::chrono::seconds(30);
#endif

// This AddressSanitizer takes no lock on its allocator across fork(): a
// child can inherit an allocator region held by a thread of the parent that
// was freeing memory at that moment, and hang at its first allocation from
// it. Fork tests skip under it (ThreadSanitizer, which locks its allocator
// across fork(), runs them).
#if defined(KELM_SANITIZER_ADDRESS)
#define KELM_SKIP_FORK_UNDER_ASAN()                                                                       \
  GTEST_SKIP() << "fork() under AddressSanitizer: a child can inherit its allocator locked by a thread " \
                  "of the parent"
#else
#define KELM_SKIP_FORK_UNDER_ASAN() static_cast<void>(0)
#endif

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct SetOnDestroy {
  std::atomic<bool>& flag;
  ~SetOnDestroy() { flag = true; }
};

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto runtime = Runtime::create(RuntimeOptions{.worker_threads = workers});
  if (!runtime) {
    std::fprintf(stderr, "cannot create test runtime: %s\n", runtime.error().c_str());
    std::abort();
  }
  return std::move(*runtime);
}

// Waits until `condition()` holds; a hang aborts the test binary.
template <typename Condition>
void wait_until(Condition condition, const char* what = "condition") {
  const auto give_up = std::chrono::steady_clock::now() + deadlock_guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "deadlock guard: gave up waiting for %s\n", what);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The task's result, once it has finished.
template <typename T>
TaskResult<T> finish(TaskHandle<T>& task) {
  wait_until([&] { return task.is_finished(); }, "task to finish");
  return task.join_blocking();
}

// Runs `work` as a task and returns its value; the task must succeed.
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> work) {
  auto task = runtime.spawn(std::move(work));
  auto result = finish(task);
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kelm::runtime::testing
