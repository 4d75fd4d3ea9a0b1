// A pool of threads for work that blocks (a host-name lookup, a call that
// takes a foreign lock), so that it never stalls a runtime worker.
//
// Threads are made on demand: a job goes to an idle thread if there is one,
// else to a new thread while fewer than `max_threads` exist, else it waits in
// a FIFO queue for the next thread that comes free. A thread that stays idle
// for `keep_alive` exits. Nothing is started before the first job.
//
// `run_blocking(pool, fn)` runs `fn` on the pool from a task and gives its
// result (or rethrows its exception) back on the task's strand. Cancelling
// the task stops the wait at once (`asio::error::operation_aborted`); `fn`
// itself cannot be interrupted, runs to its end, and its result is dropped.
//
// Thread-safety: every member may be called from any thread. The destructor
// lets queued jobs run, then waits for every thread to exit; never destroy a
// pool from one of its own jobs.
//
// A job may end its thread with pthread_exit (a foreign library can do that
// to a thread that calls it at the wrong time): the unwinding passes through
// the pool's frames untouched and the thread ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <cxxabi.h>

#include <asio/awaitable.hpp>

#include "kelm/runtime/oneshot.h"

namespace kelm::runtime {

struct BlockingPoolOptions {
  std::size_t max_threads = 512;
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Fails only when no thread exists and none can be started
  // (the job is then dropped unrun). A job that throws is reported on
  // standard error; the thread goes on.
  std::expected<void, std::string> submit(std::move_only_function<void()> job);

  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

  // For the process's exit: from now on no thread takes a job (those still
  // queued never run) or ends; each parks for good once the job it runs, if
  // any, returns. Waits until `deadline` for the busy ones to park; a later
  // call returns at once.
  void park_for_exit(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  static void thread_main(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F function) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::exception_ptr>;
  auto [sender, receiver] = make_oneshot<Outcome>();
  auto submitted = pool.submit([function = std::move(function), sender = std::move(sender)]() mutable {
    // Exempt from UBSan's reference-binding check for the forced-unwind
    // catch, as run_job in blocking_pool.cc is.
    Outcome outcome = [&]() __attribute__((no_sanitize("null", "alignment"))) -> Outcome {
      try {
        if constexpr (std::is_void_v<R>) {
          function();
          return {};
        } else {
          return function();
        }
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        return std::unexpected(std::current_exception());
      }
    }();
    (void)std::move(sender).send(std::move(outcome));  // the task may be gone
  });
  if (!submitted) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            submitted.error());
  }
  auto received = co_await receiver.receive();
  if (!received) {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                            "blocking job was dropped without running");
  }
  if (!received->has_value()) std::rethrow_exception(received->error());
  if constexpr (!std::is_void_v<R>) co_return std::move(**received);
}

}  // namespace kelm::runtime
