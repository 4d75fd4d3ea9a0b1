#include "kelm/runtime/blocking_pool.h"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kelm::runtime {
namespace {

// Runs one job and reports on standard error what it throws, but lets a
// forced unwind (the job ended its thread with pthread_exit) go on. The
// forced unwind is no C++ exception object: the catch binds its reference to
// null, which UndefinedBehaviorSanitizer's reference-binding check reports,
// falsely. So this function alone is exempt from that check (GCC emits it for
// either of "null" and "alignment", clang for "null" alone); its callees keep
// theirs, as code of other sanitizer settings is not inlined into it.
__attribute__((no_sanitize("null", "alignment"))) void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let it end
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelm runtime: a blocking job threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kelm runtime: a blocking job threw an unknown exception\n");
  }
}

}  // namespace

// Owned jointly by the pool and its threads, so a thread that is exiting
// never touches freed memory.
struct BlockingPool::Shared {
  explicit Shared(BlockingPoolOptions options) : options(options) {}

  const BlockingPoolOptions options;
  std::mutex mutex;
  std::condition_variable work_ready;  // idle threads wait here
  std::condition_variable all_exited;  // the destructor waits here
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  // Idle threads not yet claimed by a submitted job.
  std::size_t idle = 0;
  // Claims made on idle threads that no thread has taken up yet. A job
  // claims an idle thread (idle -> wakeups) so that two quick submits never
  // count on the same sleeping thread.
  std::size_t wakeups = 0;
  bool shutting_down = false;
  // The process is exiting (park_for_exit): threads park instead of taking
  // jobs or ending.
  bool parking = false;
  std::size_t parked = 0;
  std::condition_variable parked_one;  // park_for_exit waits here
};

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : shared_(std::make_shared<Shared>(options)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->shutting_down = true;
  shared_->work_ready.notify_all();
  shared_->all_exited.wait(lock, [&] { return shared_->threads == 0; });
}

std::expected<void, std::string> BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->shutting_down || shared_->parking) {
    return std::unexpected(std::string("blocking pool is shutting down"));
  }
  shared_->queue.push_back(std::move(job));
  if (shared_->idle > 0) {
    --shared_->idle;
    ++shared_->wakeups;
    shared_->work_ready.notify_one();
    return {};
  }
  if (shared_->threads < shared_->options.max_threads) {
    try {
      std::thread(thread_main, shared_).detach();
      ++shared_->threads;
    } catch (const std::system_error& e) {
      // Busy threads will still drain the queue; with none, nothing would.
      if (shared_->threads == 0) {
        shared_->queue.pop_back();
        return std::unexpected(fmt::format("cannot start a blocking thread: {}", e.what()));
      }
    }
  }
  return {};
}

void BlockingPool::park_for_exit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  if (std::exchange(shared_->parking, true)) return;  // parked once already
  shared_->work_ready.notify_all();
  shared_->parked_one.wait_until(lock, deadline, [&] { return shared_->parked == shared_->threads; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle + shared_->wakeups;
}

void BlockingPool::thread_main(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "kelm-blocking");
  // Counts the thread out however it ends, a job's pthread_exit included
  // (declared before `lock`, so it runs once that has let go).
  struct CountedOut {
    Shared& shared;
    ~CountedOut() {
      std::lock_guard guard(shared.mutex);
      if (--shared.threads == 0) shared.all_exited.notify_all();
    }
  } counted_out{*shared};
  std::unique_lock lock(shared->mutex);
  // Holds this thread for the rest of the process (park_for_exit).
  const auto park = [&shared, &lock] {
    ++shared->parked;
    shared->parked_one.notify_all();
    for (;;) shared->work_ready.wait(lock);
  };
  while (true) {
    if (shared->parking) park();
    while (!shared->queue.empty() && !shared->parking) {
      auto job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      run_job(job);
      job = nullptr;  // its captures die outside the lock
      lock.lock();
    }
    if (shared->parking) park();
    if (shared->shutting_down) break;
    ++shared->idle;
    const auto deadline = std::chrono::steady_clock::now() + shared->options.keep_alive;
    shared->work_ready.wait_until(lock, deadline,
                                  [&] { return shared->wakeups > 0 || shared->shutting_down || shared->parking; });
    if (shared->wakeups > 0) {
      --shared->wakeups;  // a submit claimed this thread (and took it off `idle`)
      continue;
    }
    --shared->idle;
    if (shared->parking || shared->shutting_down || !shared->queue.empty()) continue;
    break;  // idle for keep_alive
  }
}

}  // namespace kelm::runtime
