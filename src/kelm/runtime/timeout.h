// Running an awaitable with a time limit.
//
// `timeout(limit, work)` gives `work`'s value, or `TimedOut` when `limit`
// passes first, in which case `work` is cancelled and has finished unwinding
// (its locks released) before `timeout` returns. An exception from `work`
// passes through. Built on `select`, so the same rules apply: call it from a
// task on a strand; cancelling the calling task cancels `work` as well.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelm/runtime/select.h"
#include "kelm/runtime/sleep.h"

namespace kelm::runtime {

struct TimedOut {
  static constexpr std::string_view message = "deadline has elapsed";
};

template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout(std::chrono::steady_clock::duration limit,
                                                    asio::awaitable<T> work) {
  auto raced = co_await select(std::move(work), sleep_for(limit));
  if (raced.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(raced));
  }
}

}  // namespace kelm::runtime
