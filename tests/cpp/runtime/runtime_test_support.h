// Helpers shared by the runtime tests: a private runtime per test, and
// bounded waits that only guard against deadlocks (never timing checks).
// A wait that reaches its bound throws Hung, naming what it waited for:
// the test that waited fails with that text (GoogleTest reports an
// exception thrown in a test body as its failure), and the test binary
// goes on with the next test. A wait for a task cancels the task and waits
// for it to end before it throws, so the test's locals outlive it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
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

// What a wait that gave up throws.
struct Hung : std::runtime_error {
  explicit Hung(const std::string& what) : std::runtime_error("deadlock guard: gave up waiting for " + what) {}
};

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto runtime = Runtime::create(RuntimeOptions{.worker_threads = workers});
  if (!runtime) {
    std::fprintf(stderr, "cannot create test runtime: %s\n", runtime.error().c_str());
    std::abort();
  }
  return std::move(*runtime);
}

// Waits until `condition()` holds; throws Hung after `bound`.
template <typename Condition>
void wait_until(Condition condition, const std::string& what = "condition",
                std::chrono::seconds bound = deadlock_guard) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) throw Hung(what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Cancels `task` and waits until it has ended, so that it has let go of
// what the test owns before the test destroys it (a task may hold
// references to the test's locals). A task that has not ended within
// deadlock_guard of its cancel could still use them: the process ends
// here, naming it by `what`, rather than unwind under it.
template <typename T>
void cancel_and_wait(TaskHandle<T>& task, const std::string& what = "a task") {
  task.cancel();
  const auto give_up = std::chrono::steady_clock::now() + deadlock_guard;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "deadlock guard: %s did not end once cancelled; ending the process\n", what.c_str());
      std::fflush(stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The task's result, once it has finished. A task that has not finished
// within `bound` is cancelled and waited for (cancel_and_wait), then
// throws Hung, naming it by `what`.
template <typename T>
TaskResult<T> finish(TaskHandle<T>& task, const std::string& what = "a task",
                     std::chrono::seconds bound = deadlock_guard) {
  try {
    wait_until([&] { return task.is_finished(); }, what + " to finish", bound);
  } catch (const Hung&) {
    cancel_and_wait(task, what);
    throw;
  }
  return task.join_blocking();
}

// Runs `work` as a task and returns its value; the task must succeed (a
// task that fails throws, with its error, failing the test).
template <typename T>
T run(Runtime& runtime, asio::awaitable<T> work, const std::string& what = "a task",
      std::chrono::seconds bound = deadlock_guard) {
  auto task = runtime.spawn(std::move(work));
  auto result = finish(task, what, bound);
  if (!result) throw std::runtime_error(what + " failed: " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kelm::runtime::testing
