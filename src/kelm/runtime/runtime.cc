#include "kelm/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kelm/runtime/cpu_count.h"
#include "kelm/runtime/parallel.h"

namespace kelm::runtime {
namespace {

constinit std::atomic<Runtime*> global_runtime{nullptr};
constinit std::mutex global_runtime_init;
thread_local constinit Runtime* current_runtime = nullptr;

// In a child made by fork() the parent's workers do not exist: the child
// leaves that runtime alone and builds its own on first use.
void forget_runtime_in_child() { global_runtime.store(nullptr, std::memory_order_relaxed); }

void stop_global_runtime_at_exit() { Runtime::stop_global_for_exit(); }

// Marks the io_context of a Runtime, for detail::PostFromOutside, and
// counts the posts into it from outside that are under way.
class RuntimeMark : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit RuntimeMark(asio::execution_context& context) : service(context) {}

  std::atomic<int> posts_in_flight{0};

 private:
  void shutdown() override {}
};
asio::execution_context::id RuntimeMark::id;

}  // namespace

detail::PostFromOutside::PostFromOutside(asio::execution_context& context) noexcept {
  if (current_runtime != nullptr && &current_runtime->context_ == &context) return;
  if (Runtime* global = global_runtime.load(std::memory_order_acquire); global && &global->context_ == &context) {
    return;
  }
  if (!asio::has_service<RuntimeMark>(context)) return;
  // The runtime is alive: the task this post resumes has not run yet.
  in_flight_ = &asio::use_service<RuntimeMark>(context).posts_in_flight;
  in_flight_->fetch_add(1, std::memory_order_relaxed);
  context_ = &static_cast<asio::io_context&>(context);
}

std::expected<Runtime*, std::string> Runtime::global() {
  if (Runtime* runtime = global_runtime.load(std::memory_order_acquire)) return runtime;
  std::lock_guard lock(global_runtime_init);
  if (Runtime* runtime = global_runtime.load(std::memory_order_relaxed)) return runtime;
  auto workers = worker_threads_from_environment();
  if (!workers) return std::unexpected(std::move(workers.error()));
  auto runtime = create(RuntimeOptions{.worker_threads = *workers});
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Never destroyed: its workers stop at exit, and are never joined.
  Runtime* leaked = runtime->release();
  static const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, forget_runtime_in_child) == 0;
  (void)fork_handler_installed;
  // OpenSSL registers its own cleanup at exit at its first use; used first
  // here, before the hook below, that cleanup runs after the hook has stopped
  // every thread that may be inside OpenSSL (TLS sessions on the workers, the
  // weight cipher on the blocking pool and the parallel helpers), however
  // late the program first uses it. (With no option it would return at once,
  // before registering anything.)
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  // Exit hooks run last-registered first, interleaved with the destructors
  // of static objects: this one, registered now, runs before those of every
  // static made so far. (A child made by fork() keeps it, and it stops the
  // child's runtime.)
  static const bool exit_hook_installed = std::atexit(stop_global_runtime_at_exit) == 0;
  (void)exit_hook_installed;
  global_runtime.store(leaked, std::memory_order_release);
  return leaked;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(const RuntimeOptions& options) {
  if (options.worker_threads == 0) {
    return std::unexpected(std::string("a runtime needs at least one worker thread"));
  }
  if (options.worker_threads > kMaxWorkerThreads) {
    return std::unexpected(fmt::format("a runtime has at most {} worker threads, not {}", kMaxWorkerThreads,
                                       options.worker_threads));
  }
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  if (auto started = runtime->start_workers(); !started) return std::unexpected(std::move(started.error()));
  return runtime;
}

Runtime::Runtime(const RuntimeOptions& options)
    : worker_count_(options.worker_threads),
      // A concurrency hint of 1: the thread that polls the reactor runs the
      // handlers of what it found and wakes nobody (see the file comment
      // in runtime.h). asio keeps its locking, so several threads may run
      // the context; it only stops handing the polling over.
      context_(1),
      keep_running_(asio::make_work_guard(context_)),
      blocking_(options.blocking) {
  asio::make_service<RuntimeMark>(context_);
}

Runtime::~Runtime() {
  keep_running_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // The turns whose slice was posted but never ran; here, while the
  // io_context is whole (its destruction would drop them among the
  // shutdowns of its services).
  stop_start_queues(context_);
  // A thread that resumed the last task may still be inside its post.
  const auto& posts_in_flight = asio::use_service<RuntimeMark>(context_).posts_in_flight;
  while (posts_in_flight.load(std::memory_order_acquire) != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void Runtime::stop_global_for_exit() {
  if (Runtime* runtime = global_runtime.load(std::memory_order_acquire)) runtime->stop_for_exit();
  park_parallel_helpers_for_exit(std::chrono::steady_clock::now() + kExitWait);
}

void Runtime::stop_for_exit() {
  // A worker that ends the process from a handler waits for the others only.
  const std::thread::id caller = std::this_thread::get_id();
  const auto is_caller = [caller](const std::thread& worker) { return worker.get_id() == caller; };
  const std::size_t waited_for = workers_.size() - static_cast<std::size_t>(std::ranges::count_if(workers_, is_caller));
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  {
    std::unique_lock lock(exit_mutex_);
    if (std::exchange(exiting_, true)) return;  // stopped once already
    context_.stop();
    worker_parked_.wait_until(lock, deadline, [&] { return workers_parked_ >= waited_for; });
  }
  // No worker runs a posted slice any more: the turns still queued are
  // dropped here (a turn running on a worker past the wait is not among
  // them).
  stop_start_queues(context_);
  blocking_.park_for_exit(deadline);
}

void Runtime::park_if_exiting() {
  std::unique_lock lock(exit_mutex_);
  if (!exiting_) return;
  ++workers_parked_;
  worker_parked_.notify_all();
  // For good: the process is ending, and ending this thread would run its
  // thread-exit code while the process destroys its statics.
  worker_parked_.wait(lock, [] { return false; });
}

Runtime* Runtime::current() noexcept { return current_runtime; }

Runtime* Runtime::exchange_current(Runtime* runtime) noexcept { return std::exchange(current_runtime, runtime); }

std::expected<void, std::string> Runtime::start_workers() {
  try {
    workers_.reserve(worker_count_);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot start {} runtime worker threads: {}", worker_count_, e.what()));
  }
  for (std::size_t i = 0; i < worker_count_; ++i) {
    try {
      workers_.emplace_back([this] { worker_main(); });
      // Named here rather than by the thread itself, so the name is set by
      // the time the runtime is handed out.
      pthread_setname_np(workers_.back().native_handle(), "kelm-worker");
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc
      // The destructor stops and joins the workers already started.
      return std::unexpected(
          fmt::format("cannot start runtime worker thread {} of {}: {}", i + 1, worker_count_, e.what()));
    }
  }
  return {};
}

void Runtime::worker_main() {
  current_runtime = this;
  // A handler that throws is a bug in that handler; report it and keep the
  // worker serving the other tasks.
  while (true) {
    try {
      context_.run();
      break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelm runtime: a handler threw on a worker thread: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kelm runtime: a handler threw an unknown exception on a worker thread\n");
    }
  }
  park_if_exiting();
}

}  // namespace kelm::runtime
