/*
 * Tests how the runtime chooses its worker count. It parses the KELM_WORKER_THREADS value, refuses
 * out-of-range counts in Runtime::create, and turns cgroup v2 cpu.max and v1 quota/period text
 * into whole CPUs. It also locates a process's cgroup in a temporary fake tree from the text of
 * its cgroup file, and checks available_cpu_count against the machine's configured CPUs.
 */
#include "kelm/runtime/cpu_count.h"
#include "kelm/runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kelm::runtime {
namespace {

TEST(WorkerThreads, ParsesPositiveIntegersOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::size_t> expected;
  };
  // Accepted values are plain digit strings from 1 to 1024, and leading zeros are allowed ("012"
  // gives 12). Signs, spaces, fractions, trailing text, zero and anything above 1024 are refused,
  // including numbers too large for 64 bits.
  const Case cases[] = {
      {"1", 1},     {"8", 8},        {"012", 12},  {"", std::nullopt},  {"0", std::nullopt},
      {"-1", std::nullopt},          {"+3", std::nullopt},              {" 4", std::nullopt},
      {"4 ", std::nullopt},          {"1.5", std::nullopt},             {"abc", std::nullopt},
      {"4abc", std::nullopt},        {"99999999999999999999999", std::nullopt},
      {"1024", 1024},                {"1025", std::nullopt},            {"4294967296", std::nullopt},
      {"2305843009213693952", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    auto parsed = parse_worker_threads(c.value);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
    }
  }
  EXPECT_EQ(parse_worker_threads("abc").error(),
            "invalid KELM_WORKER_THREADS value: \"abc\" (expected a positive integer)");
  EXPECT_EQ(parse_worker_threads("4294967296").error(),
            "invalid KELM_WORKER_THREADS value: \"4294967296\" (expected at most 1024 worker threads)");
  // The message quotes the raw value with its quote and newline escaped, so it stays on one line.
  EXPECT_EQ(parse_worker_threads("a\"b\n").error(),
            "invalid KELM_WORKER_THREADS value: \"a\\\"b\\n\" (expected a positive integer)");
}

// A worker count out of range is an error value from create, however large.
TEST(WorkerThreads, RuntimeRefusesCountsOutOfRange) {
  struct Case {
    std::size_t workers;
    std::string error;
  };
  // Even 2 to the 32nd and 2 to the 61st are refused and reported in full in the message.
  const Case cases[] = {
      {0, "a runtime needs at least one worker thread"},
      {1025, "a runtime has at most 1024 worker threads, not 1025"},
      {std::size_t{1} << 32, "a runtime has at most 1024 worker threads, not 4294967296"},
      {std::size_t{1} << 61, "a runtime has at most 1024 worker threads, not 2305843009213693952"},
  };
  for (const auto& c : cases) {
    auto runtime = Runtime::create(RuntimeOptions{.worker_threads = c.workers});
    ASSERT_FALSE(runtime.has_value()) << c.workers;
    EXPECT_EQ(runtime.error(), c.error);
  }
}

TEST(CgroupQuota, ParsesV2CpuMax) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  };
  // The CPU count is the quota divided by the period, rounded up: 150000/100000 is 1.5 and gives
  // 2, and 50000/100000 gives 1. The value "max", a zero on either side, or a missing or
  // non-numeric field gives no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2}, {"150000 100000", 2},
      {"50000 100000", 1},             {"100000 100000", 1},   {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},      {"", std::nullopt},     {"100000", std::nullopt},
      {"abc 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(cpu_limit_from_cgroup_v2(c.text), c.cpus);
  }
}

TEST(CgroupQuota, ParsesV1QuotaAndPeriod) {
  struct Case {
    std::string_view quota, period;
    std::optional<std::size_t> cpus;
  };
  // A quota of -1 means no limit, and 250000/100000 is 2.5, which rounds up to 3.
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt}, {"400000\n", "100000\n", 4}, {"250000", "100000", 3},
      {"0", "100000", std::nullopt},      {"100000", "0", std::nullopt}, {"x", "100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.quota));
    EXPECT_EQ(cpu_limit_from_cgroup_v1(c.quota, c.period), c.cpus);
  }
}

class FakeCgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid and the test name, so concurrent runs and different
    // tests never share a tree. remove_all first clears what an earlier crashed run left behind.
    root_ = std::filesystem::temp_directory_path() /
            ("kelm-cgroup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::filesystem::path& relative, std::string_view text) {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The temporary ofstream is flushed and closed at the end of this statement, before any read.
    std::ofstream(root_ / relative) << text;
  }

  std::filesystem::path root_;
};

TEST_F(FakeCgroupTree, V2TakesTheSmallestLimitOnThePathToTheRoot) {
  write("cpu.max", "max 100000\n");
  write("a/cpu.max", "300000 100000\n");
  write("a/b/cpu.max", "max 100000\n");
  write("a/b/c/cpu.max", "max 100000\n");
  // On the path from the root to a/b/c only a sets a limit, 3 CPUs, so that limit applies.
  EXPECT_EQ(cgroup_cpu_limit(root_, "0::/a/b/c\n"), 3u);
  write("a/b/cpu.max", "120000 100000\n");
  // b now allows 1.2 CPUs, which rounds up to 2 and is smaller than a's 3.
  EXPECT_EQ(cgroup_cpu_limit(root_, "0::/a/b/c\n"), 2u);
  // A group at the root sees only the root's "max", so there is no limit.
  EXPECT_EQ(cgroup_cpu_limit(root_, "0::/\n"), std::nullopt);
}

TEST_F(FakeCgroupTree, V2PathCannotEscapeTheRoot) {
  write("cpu.max", "100000 100000\n");
  // The ".." segments do not lead out of root_: the result is the root's own 1 CPU.
  EXPECT_EQ(cgroup_cpu_limit(root_, "0::/../../../etc\n"), 1u);
}

TEST_F(FakeCgroupTree, V1ReadsTheCpuControllerInContainerLayout) {
  // Inside a container the controller's mount root is the process's group.
  write("cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  // The cpu,cpuacct line selects that controller's directory. /docker/x does not exist under it,
  // so the controller root's quota of 2.5 is read and rounded up to 3.
  EXPECT_EQ(cgroup_cpu_limit(root_, "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n"), 3u);
}

TEST_F(FakeCgroupTree, V1ReadsTheProcessGroupWhenItExists) {
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  write("cpu/jobs/one/cpu.cfs_quota_us", "100000\n");
  write("cpu/jobs/one/cpu.cfs_period_us", "100000\n");
  // The group's own directory exists, so its 1 CPU is used and the root's -1 plays no part.
  EXPECT_EQ(cgroup_cpu_limit(root_, "3:cpu:/jobs/one\n"), 1u);
}

TEST_F(FakeCgroupTree, NoFilesMeansNoLimit) {
  EXPECT_EQ(cgroup_cpu_limit(root_, "0::/a\n"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(root_, "4:cpu,cpuacct:/x\n"), std::nullopt);
  // Text with no cgroup line in it gives no limit rather than an error.
  EXPECT_EQ(cgroup_cpu_limit(root_, "garbage"), std::nullopt);
}

TEST(AvailableCpus, IsAtLeastOneAndAtMostTheOnlineCpus) {
  const auto cpus = available_cpu_count();
  EXPECT_GE(cpus, 1u);
  // The upper bound is the configured CPU count from sysconf.
  EXPECT_LE(cpus, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

}  // namespace
}  // namespace kelm::runtime
