/*
 * Works out how many worker threads the runtime starts: a set environment value is parsed and
 * range-checked, otherwise the count comes from the thread's affinity mask and is lowered by any
 * cgroup CPU quota. The cgroup side starts from the text of /proc/self/cgroup, split into entries;
 * the unified v2 entry is tried first, reading cpu.max from the cgroup root down to the process's
 * own group, and a v1 cpu controller entry is used only when v2 gives no limit. A file that cannot
 * be read or parsed gives no value rather than an error, so the affinity count then stands.
 */
#include "kelm/runtime/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace kelm::runtime {
namespace {

// An all-blank text gives an empty view; " 4\n" gives "4".
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Parses an unsigned or signed decimal that spans the whole text.
template <typename Int>
std::optional<Int> parse_whole(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr != end rejects trailing text such as "12x", and an out-of-range value sets ec, so overflow
  // also gives no value.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::size_t> ceil_ratio(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  // Rounds up: quota 150000 over period 100000 gives 1 + 1 = 2 CPUs; a zero quota gives no value
  // rather than zero CPUs.
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  // Clamped so a huge ratio cannot wrap where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(cpus, std::numeric_limits<std::size_t>::max()));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A missing value never wins: the result is the smaller of the values present, or none if both are
// missing.
std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One line of /proc/self/cgroup: "hierarchy-id:controllers:path".
struct CgroupMembership {
  std::string_view hierarchy;
  std::string_view controllers;
  std::string_view path;
};

std::vector<CgroupMembership> parse_memberships(std::string_view text) {
  std::vector<CgroupMembership> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still parsed; after it the text becomes empty and the loop
    // ends.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const auto first = line.find(':');
    // Lines with fewer than two colons are skipped; only the first two colons split, so colons
    // inside the path stay in it.
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    out.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                   trim(line.substr(second + 1))});
  }
  return out;
}

bool lists_controller(std::string_view controllers, std::string_view wanted) {
  while (true) {
    const auto comma = controllers.find(',');
    // Fields must match whole, so "cpuacct" alone does not count as "cpu", while "cpu,cpuacct"
    // matches on its first field.
    if (controllers.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

// `root` joined with an absolute cgroup path, never escaping `root`.
std::filesystem::path below(const std::filesystem::path& root, std::string_view cgroup_path) {
  // relative_path drops the leading "/", and normalising collapses "..": "/../etc" becomes
  // "../etc" and falls back to root.
  std::filesystem::path relative = std::filesystem::path(cgroup_path).relative_path().lexically_normal();
  if (relative.empty() || relative == "." || *relative.begin() == "..") return root;
  return root / relative;
}

// The group's own limit and every ancestor's apply; the smallest wins.
std::optional<std::size_t> v2_limit(const std::filesystem::path& root, std::string_view path) {
  // The root itself is the first directory read, so a limit set there also applies.
  std::vector<std::filesystem::path> dirs{root};
  const std::filesystem::path target = below(root, path);
  if (target != root) {
    std::filesystem::path dir = root;
    // Each prefix is added in turn: "/a/b" gives root/a, then root/a/b.
    for (const auto& part : target.lexically_relative(root)) {
      if (part.empty() || part == ".") continue;
      dir /= part;
      dirs.push_back(dir);
    }
  }
  std::optional<std::size_t> limit;
  for (const auto& dir : dirs) {
    // A directory without a readable cpu.max is skipped; smaller keeps the least limit seen.
    if (auto text = read_file(dir / "cpu.max")) limit = smaller(limit, cpu_limit_from_cgroup_v2(*text));
  }
  return limit;
}

std::optional<std::size_t> v1_limit(const std::filesystem::path& root, std::string_view path) {
  for (const char* mount : {"cpu,cpuacct", "cpu", "cpuacct,cpu"}) {
    const std::filesystem::path base = root / mount;
    // Inside a container the controller's mount shows the process's own
    // group at its root, and the path from /proc/self/cgroup does not exist.
    for (const auto& dir : {below(base, path), base}) {
      auto quota = read_file(dir / "cpu.cfs_quota_us");
      auto period = read_file(dir / "cpu.cfs_period_us");
      // Returns at the first directory where both files are readable, even when they give no
      // limit; later candidates are not tried.
      if (quota && period) return cpu_limit_from_cgroup_v1(*quota, *period);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::size_t, std::string> parse_worker_threads(std::string_view value) {
  // The digit check runs before from_chars, so "+3", " 3" and "-1" are rejected with the
  // positive-integer message.
  const bool all_digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  std::optional<std::size_t> count;
  if (all_digits) count = parse_whole<std::size_t>(value);
  if (!count || *count == 0) {
    return std::unexpected(fmt::format("invalid {} value: {:?} (expected a positive integer)",
                                       worker_threads_variable, value));
  }
  if (*count > kMaxWorkerThreads) {
    return std::unexpected(fmt::format("invalid {} value: {:?} (expected at most {} worker threads)",
                                       worker_threads_variable, value, kMaxWorkerThreads));
  }
  return *count;
}

std::expected<std::size_t, std::string> worker_threads_from_environment() {
  // A variable that is set but empty is reported as an error, not treated as unset.
  if (const char* value = std::getenv(std::string(worker_threads_variable).c_str())) {
    return parse_worker_threads(value);
  }
  return available_cpu_count();
}

std::size_t available_cpu_count() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    // More CPUs than a fixed cpu_set_t holds: ask with a set of the right size.
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    // 4096 is used when the configured count cannot be read.
    const int size = configured > 0 ? static_cast<int>(configured) : 4096;
    if (cpu_set_t* big = CPU_ALLOC(size)) {
      const std::size_t bytes = CPU_ALLOC_SIZE(size);
      CPU_ZERO_S(bytes, big);
      if (sched_getaffinity(0, bytes, big) == 0) cpus = static_cast<std::size_t>(CPU_COUNT_S(bytes, big));
      CPU_FREE(big);
    }
    // Still zero means the larger set failed too; the online count, or 1, is used instead.
    if (cpus == 0) {
      const long online = sysconf(_SC_NPROCESSORS_ONLN);
      cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
    }
  }
  if (auto membership = read_file("/proc/self/cgroup")) {
    // The cgroup limit can only lower the count, never raise it.
    if (auto limit = cgroup_cpu_limit("/sys/fs/cgroup", *membership)) cpus = std::min(cpus, *limit);
  }
  return std::max<std::size_t>(cpus, 1);
}

std::optional<std::size_t> cpu_limit_from_cgroup_v2(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, space);
  // The period is trimmed of the blanks between the fields: "150000 100000" gives "150000" and
  // "100000", so 2 CPUs.
  const std::string_view period = trim(cpu_max.substr(space));
  if (quota == "max") return std::nullopt;
  auto q = parse_whole<std::uint64_t>(quota);
  auto p = parse_whole<std::uint64_t>(period);
  if (!q || !p) return std::nullopt;
  return ceil_ratio(*q, *p);
}

std::optional<std::size_t> cpu_limit_from_cgroup_v1(std::string_view quota_us,
                                                    std::string_view period_us) {
  auto q = parse_whole<std::int64_t>(trim(quota_us));
  auto p = parse_whole<std::int64_t>(trim(period_us));
  // A v1 quota of -1 means no limit, and fails the <= 0 test like any other non-positive value.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return ceil_ratio(static_cast<std::uint64_t>(*q), static_cast<std::uint64_t>(*p));
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root,
                                            std::string_view proc_self_cgroup) {
  const auto memberships = parse_memberships(proc_self_cgroup);
  for (const auto& m : memberships) {
    // The v2 entry has hierarchy "0" and no controllers ("0::/path").
    if (m.hierarchy == "0" && m.controllers.empty()) {
      // When v2 gives no limit, the loop goes on and the v1 entries are tried next.
      if (auto limit = v2_limit(cgroup_root, m.path)) return limit;
    }
  }
  for (const auto& m : memberships) {
    // The first entry that lists the cpu controller decides alone.
    if (lists_controller(m.controllers, "cpu")) return v1_limit(cgroup_root, m.path);
  }
  return std::nullopt;
}

}  // namespace kelm::runtime
