// How many worker threads the runtime starts.
//
// By default one per CPU this process may run on: the CPUs of its affinity
// mask, further limited by the CPU quota of its control group (cgroup v2
// "cpu.max", or v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us"), and at least
// one. The environment variable KELM_WORKER_THREADS, when set, replaces that
// number; it must be a decimal integer from 1 to kMaxWorkerThreads, and any
// other value is reported as an error value (the process goes on).
//
// Everything here is thread-safe; nothing is cached.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::runtime {

inline constexpr std::string_view worker_threads_variable = "KELM_WORKER_THREADS";

// The most worker threads a runtime starts; far more than any machine has
// CPUs, and few enough that starting them cannot exhaust memory.
inline constexpr std::size_t kMaxWorkerThreads = 1024;

// Parses a KELM_WORKER_THREADS value: decimal digits only, no sign, no
// blanks, from 1 to kMaxWorkerThreads. The error text names the variable
// and quotes the value: "... (expected a positive integer)", or "...
// (expected at most 1024 worker threads)".
std::expected<std::size_t, std::string> parse_worker_threads(std::string_view value);

// The worker count for this process: KELM_WORKER_THREADS if set (or its
// error), else available_cpu_count().
std::expected<std::size_t, std::string> worker_threads_from_environment();

// CPUs this process may use: affinity mask limited by the cgroup quota; >= 1.
std::size_t available_cpu_count();

// CPUs allowed by a cgroup v2 "cpu.max" text ("max 100000", "150000 100000"):
// the quota divided by the period, rounded up. No value for "max" (no limit)
// or for text that is not a valid quota.
std::optional<std::size_t> cpu_limit_from_cgroup_v2(std::string_view cpu_max);

// CPUs allowed by the cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us"
// texts, rounded up. No value for a quota of -1 (no limit) or invalid text.
std::optional<std::size_t> cpu_limit_from_cgroup_v1(std::string_view quota_us,
                                                    std::string_view period_us);

// The CPU limit of the cgroup this process is in, reading the cgroup files
// below `cgroup_root` (normally "/sys/fs/cgroup") and the membership text of
// /proc/self/cgroup. For v2 it walks from the process's own cgroup up to the
// root and keeps the smallest limit; for v1 it reads the cpu controller's
// directory. No value when no limit is set or nothing can be read.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                            std::string_view proc_self_cgroup);

}  // namespace kelm::runtime
