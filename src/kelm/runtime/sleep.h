// Sleeping inside a task.
//
// The task is suspended (its thread runs other tasks) until the time has
// passed. Cancellation wakes it at once: the `co_await` then throws
// `std::system_error` with `asio::error::operation_aborted`. A duration of
// zero or less still suspends briefly, letting other tasks run.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kelm::runtime {

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  co_await sleep_until(std::chrono::steady_clock::now() + duration);
}

}  // namespace kelm::runtime
