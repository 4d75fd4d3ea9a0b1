// Resuming a suspended task from any thread.
//
// An asynchronous primitive that parks a task keeps the task's completion
// handler as a `Resume`. Calling it never runs the task inline: it posts the
// handler, with the given arguments, to the handler's own executor (the
// task's strand), so the task continues on its runtime thread even when the
// call comes from a foreign thread, and a caller that holds a lock never
// re-enters the task's code.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace kelm::runtime::detail {

template <typename... Args>
using Resume = std::move_only_function<void(Args...)>;

// Wraps `handler` into a `Resume` that posts it to its associated executor.
template <typename... Args, typename Handler>
Resume<Args...> posting_resume(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  return [handler = std::move(handler), executor](Args... args) mutable {
    asio::post(asio::bind_executor(
        executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
          std::move(handler)(std::move(args)...);
        }));
  };
}

}  // namespace kelm::runtime::detail
