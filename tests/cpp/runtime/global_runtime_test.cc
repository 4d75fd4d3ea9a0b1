// The process-wide runtime: built once, on first use, from the environment.
// One test in its own binary, since the runtime outlives every test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelm/runtime/runtime.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

// Threads of this process whose name starts with `prefix` (sanitizers may
// run threads of their own, so the runtime's are counted by name).
std::size_t threads_named(std::string_view prefix) {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with(prefix)) ++count;
    }
    closedir(dir);
  }
  return count;
}

TEST(GlobalRuntime, BuiltOnceOnFirstSuccessfulUseFromTheEnvironment) {
  EXPECT_EQ(threads_named("kelm-"), 0u);  // nothing started before first use

  struct BadValue {
    const char* value;
    const char* error;
  };
  const BadValue bad[] = {
      {"abc", "invalid KELM_WORKER_THREADS value: \"abc\" (expected a positive integer)"},
      {"0", "invalid KELM_WORKER_THREADS value: \"0\" (expected a positive integer)"},
      {"", "invalid KELM_WORKER_THREADS value: \"\" (expected a positive integer)"},
      // Counts no machine could start: an error value, never an abort.
      {"4294967296", "invalid KELM_WORKER_THREADS value: \"4294967296\" (expected at most 1024 worker threads)"},
      {"2305843009213693952",
       "invalid KELM_WORKER_THREADS value: \"2305843009213693952\" (expected at most 1024 worker threads)"},
  };
  for (const auto& b : bad) {
    ASSERT_EQ(setenv("KELM_WORKER_THREADS", b.value, 1), 0);
    auto runtime = Runtime::global();
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error(), b.error);
  }
  EXPECT_EQ(threads_named("kelm-"), 0u);  // a failed build leaves nothing behind

  ASSERT_EQ(setenv("KELM_WORKER_THREADS", "3", 1), 0);
  std::vector<Runtime*> seen(8, nullptr);
  {
    std::vector<std::jthread> callers;
    for (auto& slot : seen) {
      callers.emplace_back([&slot] {
        auto runtime = Runtime::global();
        slot = runtime ? *runtime : nullptr;
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (auto* runtime : seen) EXPECT_EQ(runtime, seen[0]);
  EXPECT_EQ(seen[0]->worker_count(), 3u);
  EXPECT_EQ(threads_named("kelm-worker"), 3u);
  EXPECT_EQ(threads_named("kelm-blocking"), 0u);  // made on demand only

  // Built: the variable is not read again.
  ASSERT_EQ(setenv("KELM_WORKER_THREADS", "abc", 1), 0);
  auto again = Runtime::global();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, seen[0]);

  EXPECT_EQ(testing::run(**again, [](Runtime* expected) -> asio::awaitable<bool> {
              co_await yield_now();
              co_return Runtime::current() == expected;
            }(seen[0])),
            true);
}

}  // namespace
}  // namespace kelm::runtime
