// The worker runtime: the scheduler that runs every task of the SDK.
//
// A `Runtime` is an asio io_context (I/O and timers) run by a fixed set of
// worker threads, plus a `BlockingPool` for work that blocks. Tasks are
// started with `spawn` (see task.h) and may use the primitives of this
// directory: Semaphore, Mutex, RwLock, oneshot channels, sleep, timeout,
// select.
//
// Scheduling. The worker that takes I/O events and expired timers from the
// reactor runs their handlers itself, one after the other, and then polls
// again; it wakes no other worker to take over the polling (asio's default
// with several threads, which costs a thread hand-over per event). Work a
// worker posts stays on that worker. Work that comes from other threads
// (spawn from a thread outside the runtime, the blocking pool's results,
// cancellations, foreign completions) wakes an idle worker, so the workers
// share what is started from outside. Hence, on a worker: a handler that
// computes for long holds up the I/O events of the whole runtime until it
// returns (long computations belong on threads of their own, as
// parallel_for's, blocking work on the blocking pool), and a worker must
// never block waiting for work of the runtime.
//
// `Runtime::global()` is the one runtime of the process. It is built on the
// first call, from any thread (concurrent first calls build it once), and is
// never destroyed. It has one worker per CPU the process may use (see
// cpu_count.h), or KELM_WORKER_THREADS workers, and a blocking pool of at
// most 512 threads whose idle threads exit after 10 s. No thread exists
// before that first call. When the runtime cannot be built (a bad
// KELM_WORKER_THREADS value, no thread can be started) the call returns the
// error text and builds nothing; a later call tries again. A child made by
// fork() builds a runtime of its own on its first call (the parent's
// workers do not exist there); the tasks of the parent's runtime never run
// in the child.
//
// At exit. The global runtime's threads stop before the process destroys
// its static objects, which their handlers use (asio's error categories
// among them): `stop_global_for_exit()` stops its io_context, so that each
// worker leaves once its handler returns, and its blocking pool and
// parallel_for's helpers, whose threads take no further job; each thread
// then parks for good (ending would run thread-exit code, thread-local
// destructors, while the statics go). It waits up to `kExitWait` for them; a
// handler or a job that runs longer is left running. Tasks still suspended
// are never resumed. The first turns still waiting in its start queues are
// then dropped on the stopping thread (start_queue.h).
// Building the global runtime registers that call as an exit hook
// (std::atexit), which runs before the destructors of every static object
// made before the runtime, asio's categories included (made as this library
// is loaded). OpenSSL, whose cleanup at exit the threads must not outlive
// and which registers it at its first use, is initialised just before, so
// its cleanup runs after the stop however late the program first uses it.
// The Python module calls the stop earlier, at the end of the interpreter's
// finalization.
//
// Coming back from foreign threads: code on a thread that is not a worker
// (another library's completion thread, a Python thread) reaches the runtime
// by posting to `executor()`, by sending on a oneshot channel that a task
// awaits (oneshot.h), or by spawning a task; see also foreign.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kelm/runtime/blocking_pool.h"
#include "kelm/runtime/detail/inline_start.h"
#include "kelm/runtime/start_queue.h"
#include "kelm/runtime/task.h"

namespace kelm::runtime {

// How long stopping the global runtime at exit waits for its workers to
// finish the handlers they run; a handler takes microseconds.
inline constexpr std::chrono::seconds kExitWait{2};

struct RuntimeOptions {
  std::size_t worker_threads = 1;
  BlockingPoolOptions blocking{};
};

class Runtime {
 public:
  // The process's runtime, built on first use; see the file comment.
  static std::expected<Runtime*, std::string> global();

  // A separate runtime (for tests and tools). `worker_threads` must be from
  // 1 to kMaxWorkerThreads (cpu_count.h); any failure is an error value.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(const RuntimeOptions& options);

  // Stops the global runtime's workers for the process's exit; see the file
  // comment. Any thread, any number of times (the first call waits); nothing
  // when there is no global runtime.
  static void stop_global_for_exit();

  // Stops the workers and joins them; tasks still suspended are destroyed
  // without resuming, and the first turns still waiting in start queues are
  // dropped on this thread. Never called for the global runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker thread is calling, or nullptr.
  static Runtime* current() noexcept;

  asio::any_io_executor executor() noexcept { return context_.get_executor(); }
  std::size_t worker_count() const noexcept { return worker_count_; }
  BlockingPool& blocking_pool() noexcept { return blocking_; }

  // Starts `work` as a task on this runtime's workers.
  template <typename T>
  TaskHandle<T> spawn(asio::awaitable<T> work) {
    return runtime::spawn(executor(), std::move(work));
  }

  // Starts `work` as a task like `spawn`, but runs it at once on the calling
  // thread, inside the task's strand, until it first suspends; from there on
  // it runs on the workers like any task (detail/inline_start.h). Meanwhile
  // `current()` answers this runtime. Handlers that complete on other
  // threads during that part wait for it, as on a worker.
  //
  // Only for work whose part before its first suspension is short and
  // never blocks the thread: waits go through this directory's primitives
  // (which suspend), blocking work through spawn_blocking. The calling
  // thread may hold a lock of its own (a caller's interpreter lock): that
  // part must not need it or wait for anything that does.
  //
  // `local`, which may be null, is the task's local value: code running in
  // the task finds it with `task_local<Local>()`. It must outlive the task.
  template <typename T, typename Local>
  TaskHandle<T> spawn_here(asio::awaitable<T> work, Local* local) {
    auto strand = asio::make_strand(detail::InlineStartExecutor(context_.get_executor(), local));
    ActingAsWorker acting(this);
    detail::ArmInlineStart armed;
    return detail::spawn_on_strand(std::move(strand), std::move(work));
  }

  // Starts `work` like `spawn_here`, but hands its first turn to `queue`
  // (start_queue.h) instead of running it on the calling thread: a worker
  // runs it once the turns queued before it have run. For a thread that
  // starts many tasks at once, whose first turns would otherwise keep it
  // from its own work.
  //
  // The task starts inside its strand on that worker, unless it is
  // cancelled first: then its first turn never runs, and its work is dropped
  // unstarted (cancel() takes it out of the queue at once, and it is dropped
  // on a worker). The turns still queued when the runtime stops are dropped
  // the same way (start_queue.h); those tasks end cancelled.
  template <typename T, typename Local>
  TaskHandle<T> spawn_queued(asio::awaitable<T> work, Local* local, StartQueue& queue) {
    auto strand = asio::make_strand(detail::InlineStartExecutor(context_.get_executor(), local));
    return detail::spawn_queued_on_strand(std::move(strand), std::move(work), queue);
  }

  // Runs `function` on the blocking pool; see run_blocking in blocking_pool.h.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F function) {
    return run_blocking(blocking_, std::move(function));
  }

 private:
  friend class detail::PostFromOutside;

  explicit Runtime(const RuntimeOptions& options);
  // Sets the runtime current() answers on this thread for its scope.
  class ActingAsWorker {
   public:
    explicit ActingAsWorker(Runtime* runtime) noexcept : previous_(exchange_current(runtime)) {}
    ~ActingAsWorker() { exchange_current(previous_); }
    ActingAsWorker(const ActingAsWorker&) = delete;
    ActingAsWorker& operator=(const ActingAsWorker&) = delete;

   private:
    Runtime* previous_;
  };
  static Runtime* exchange_current(Runtime* runtime) noexcept;
  std::expected<void, std::string> start_workers();
  void worker_main();
  void stop_for_exit();
  void park_if_exiting();

  std::size_t worker_count_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  // The stop at exit: set once, and the workers parked since.
  std::mutex exit_mutex_;
  std::condition_variable worker_parked_;
  bool exiting_ = false;
  std::size_t workers_parked_ = 0;
};

// Inside a task started by spawn_here with a `Local*`: that value; null in
// any other task, or for another Local type.
template <typename Local>
asio::awaitable<Local*> task_local() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  using Executor = detail::InlineStartExecutor<asio::io_context::executor_type, Local>;
  // (asio's target() does not check the type itself.)
  if (executor.target_type() != typeid(asio::strand<Executor>)) co_return nullptr;
  co_return executor.target<asio::strand<Executor>>()->get_inner_executor().local();
}

}  // namespace kelm::runtime
