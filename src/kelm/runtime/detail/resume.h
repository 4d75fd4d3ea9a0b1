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
// own worker. asio's post still touches the io_context after the handover
// (it signals a waiting worker once it has let go of the queue's lock), so
// such a post is counted while it runs (`PostFromOutside`) and the runtime's
// destructor waits for the count to fall to zero: once the post returns, the
// posting thread holds nothing of the runtime.
#pragma once

#include <atomic>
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

// A post into `context` from a thread that the context's runtime may end
// under: a runtime other than the global one, whose worker the calling
// thread is not. For such a runtime, `context()` is its io_context and the
// runtime is not destroyed before this object is; for any other context,
// `context()` is null and nothing is counted.
class PostFromOutside {
 public:
  explicit PostFromOutside(asio::execution_context& context) noexcept;
  ~PostFromOutside() {
    // The last touch of the runtime: its destructor may go on at once.
    if (in_flight_ != nullptr) in_flight_->fetch_sub(1, std::memory_order_release);
  }
  PostFromOutside(const PostFromOutside&) = delete;
  PostFromOutside& operator=(const PostFromOutside&) = delete;

  asio::io_context* context() const noexcept { return context_; }

 private:
  asio::io_context* context_ = nullptr;
  std::atomic<int>* in_flight_ = nullptr;
};

// Runs `function` in `strand` (a task's strand, or any executor), posted;
// with `may_run_inline`, at once on the calling thread when it may enter
// the strand there. Called from any thread.
template <typename Strand, typename Function>
void run_in_strand(Strand strand, Function function, bool may_run_inline = false) {
  PostFromOutside outside(asio::query(strand, asio::execution::context));
  if (outside.context() == nullptr) {
    if (may_run_inline) {
      asio::dispatch(strand, std::move(function));
    } else {
      asio::post(strand, std::move(function));
    }
    return;
  }
  asio::post(outside.context()->get_executor(), [strand = std::move(strand), function = std::move(function)]() mutable {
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
