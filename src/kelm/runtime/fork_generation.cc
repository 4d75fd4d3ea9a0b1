#include "kelm/runtime/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace kelm::runtime {
namespace {

constinit std::atomic<std::uint64_t> forks_seen{0};

void count_fork_in_child() { forks_seen.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() {
  // Installed before any state is stamped: a fork before it left nothing
  // of ours to tell apart.
  static const bool handler_installed = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)handler_installed;
  return forks_seen.load(std::memory_order_relaxed);
}

}  // namespace kelm::runtime
