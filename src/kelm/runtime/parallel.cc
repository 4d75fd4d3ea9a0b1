#include "kelm/runtime/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kelm/runtime/blocking_pool.h"
#include "kelm/runtime/cpu_count.h"

namespace kelm::runtime {
namespace {

constexpr std::size_t kMaxWidth = 16;

struct HelperPool {
  explicit HelperPool(std::size_t width)
      : width(width), threads(BlockingPoolOptions{.max_threads = std::max<std::size_t>(width - 1, 1),
                                                  .keep_alive = std::chrono::seconds(5)}) {}
  const std::size_t width;
  BlockingPool threads;
};

// Never freed: pool threads may still be leaving when the process exits.
std::atomic<HelperPool*> g_pool{nullptr};
std::atomic<bool> g_fork_handler_installed{false};

// In a child made by fork() the parent's pool threads do not exist, and its
// mutex may have been copied locked; the child leaves that pool alone and
// makes its own.
void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

HelperPool& helper_pool() {
  HelperPool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  auto* fresh = new HelperPool(std::clamp<std::size_t>(available_cpu_count(), 1, kMaxWidth));
  if (!g_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread was first; no thread was started yet
    return *pool;
  }
  if (!g_fork_handler_installed.exchange(true)) pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  return *fresh;
}

// One parallel_for. Shared with the helper jobs, which may start only after
// the call returned; such a late helper finds no index left and never
// touches `job`, which lives only as long as the call.
struct Work {
  Work(std::size_t count, const std::function<void(std::size_t)>& job) : count(count), job(&job) {}

  const std::size_t count;
  const std::function<void(std::size_t)>* const job;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_finished;

  void take_indexes() noexcept {
    std::size_t ran = 0;
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      (*job)(i);
      ++ran;
    }
    if (ran == 0) return;
    // acq_rel: the caller, reading `finished` with acquire, sees every
    // write the jobs made.
    if (finished.fetch_add(ran, std::memory_order_acq_rel) + ran == count) {
      std::lock_guard lock(mutex);
      all_finished.notify_all();
    }
  }
};

}  // namespace

std::size_t parallel_width() { return helper_pool().width; }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  HelperPool& pool = helper_pool();
  const std::size_t helpers = std::min(count, pool.width) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  auto work = std::make_shared<Work>(count, job);
  for (std::size_t h = 0; h < helpers; ++h) {
    // A job that cannot be queued is no loss: the caller takes its indexes.
    (void)pool.threads.submit([work] { work->take_indexes(); });
  }
  work->take_indexes();
  std::unique_lock lock(work->mutex);
  work->all_finished.wait(lock, [&] { return work->finished.load(std::memory_order_acquire) == count; });
}

void park_parallel_helpers_for_exit(std::chrono::steady_clock::time_point deadline) {
  if (HelperPool* pool = g_pool.load(std::memory_order_acquire)) pool->threads.park_for_exit(deadline);
}

}  // namespace kelm::runtime
