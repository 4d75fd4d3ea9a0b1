// Resuming a suspended task from any thread.
//
// An asynchronous primitive that parks a task keeps the task's completion
// handler as a `Resume`. Calling it never runs the task inline: it posts the
// handler, with the given arguments, to the handler's own executor (the
// task's strand), so the task continues on its runtime thread even when the
// call comes from a foreign thread, and a caller that holds a lock never
// re-enters the task's code.
//
// `run_in_strand` is the hand-off itself. A runtime other than the global
// one may be destroyed as soon as its last task has run, and with it the
// strands' service, which the last copy of a strand executor touches when
// it is destroyed; yet asio's post leaves copies of the strand on the
// posting thread until after the function is handed over. So a thread that
// is not one of such a runtime's workers posts to the runtime's io_context
// (whose executor copies hold nothing that can dangle) a function that
// carries the strand, and that function enters the strand on the runtime's
// own worker: once it is handed over, the posting thread holds nothing of
// the runtime.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace kelm::runtime::detail {

template <typename... Args>
using Resume = std::move_only_function<void(Args...)>;

// The io_context of `context` when it is a runtime's that may end while the
// calling thread goes on: a runtime other than the global one, whose worker
// the calling thread is not. Null for any other context.
asio::io_context* endable_runtime_context(asio::execution_context& context) noexcept;

// Runs `function` in `strand` (a task's strand, or any executor), posted;
// with `may_run_inline`, at once on the calling thread when it may enter
// the strand there. Called from any thread.
template <typename Strand, typename Function>
void run_in_strand(Strand strand, Function function, bool may_run_inline = false) {
  asio::io_context* endable = endable_runtime_context(asio::query(strand, asio::execution::context));
  if (endable == nullptr) {
    if (may_run_inline) {
      asio::dispatch(strand, std::move(function));
    } else {
      asio::post(strand, std::move(function));
    }
    return;
  }
  asio::post(endable->get_executor(), [strand = std::move(strand), function = std::move(function)]() mutable {
    asio::dispatch(strand, std::move(function));
  });
}

// Wraps `handler` into a `Resume` that posts it to its associated executor.
template <typename... Args, typename Handler>
Resume<Args...> posting_resume(Handler handler) {
  return [handler = std::move(handler)](Args... args) mutable {
    auto executor = asio::get_associated_executor(handler);
    run_in_strand(std::move(executor), [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  };
}

}  // namespace kelm::runtime::detail
