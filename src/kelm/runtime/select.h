// Racing two awaitables: `select(a, b)` waits for whichever completes first
// and cancels the other.
//
// The result is a `std::variant` whose index says which one won (0 for `a`,
// 1 for `b`), holding its value (`std::monostate` for `void`). If the winner
// ended with an exception, `select` rethrows it. The loser is cancelled as
// described in task.h, and `select` returns only after it has finished
// unwinding, so the locks and other resources it held are already released;
// its result, if it completed anyway, is discarded.
//
// Both run as child coroutines on the calling task's strand: they interleave
// but never run in parallel. Call `select` only from a task on a strand
// (every task started by `spawn` is). If the calling task is cancelled, both
// are cancelled and `select` ends with the first one's outcome, normally
// `asio::error::operation_aborted`.
//
// Branches start in order: if `a` completes without suspending, `b` is
// never started.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/base/invariant.h"
#include "kelm/runtime/detail/resume.h"

namespace kelm::runtime {

// The value a `void` awaitable contributes to a `select` result.
template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename A, typename B>
using SelectResult = std::variant<SelectValue<A>, SelectValue<B>>;

namespace detail {

// Shared by the two branches and the waiting parent; all on one strand.
template <typename A, typename B>
struct SelectState : std::enable_shared_from_this<SelectState<A, B>> {
  std::array<asio::cancellation_signal, 2> signals;
  std::array<bool, 2> started{false, false};
  std::array<bool, 2> done{false, false};
  int winner = -1;
  std::optional<SelectResult<A, B>> value;
  std::exception_ptr failure;
  std::optional<Resume<std::error_code>> parent;

  bool all_done() const { return (!started[0] || done[0]) && (!started[1] || done[1]); }

  void cancel_running(asio::cancellation_type type) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (started[i] && !done[i]) signals[i].emit(type);
    }
  }

  // Called by the branch that finished first, after storing its outcome.
  template <std::size_t I>
  void finish_first() {
    winner = static_cast<int>(I);
    constexpr std::size_t other = 1 - I;
    if (started[other] && !done[other]) signals[other].emit(asio::cancellation_type::terminal);
  }

  template <std::size_t I, typename T>
  static asio::awaitable<void> run_branch(std::shared_ptr<SelectState> self, asio::awaitable<T> work) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        if (self->winner >= 0) co_return;
        self->value.emplace(std::in_place_index<I>);
      } else {
        auto result = co_await std::move(work);
        if (self->winner >= 0) co_return;  // lost: the result is dropped here
        self->value.emplace(std::in_place_index<I>, std::move(result));
      }
      self->template finish_first<I>();
    } catch (...) {
      if (self->winner >= 0) co_return;
      self->failure = std::current_exception();
      self->template finish_first<I>();
    }
  }

  template <std::size_t I, typename T>
  void start(const asio::any_io_executor& executor, asio::awaitable<T> work) {
    started[I] = true;
    asio::co_spawn(executor, run_branch<I>(this->shared_from_this(), std::move(work)),
                   asio::bind_cancellation_slot(signals[I].slot(),
                                                [self = this->shared_from_this()](std::exception_ptr) {
                                                  self->done[I] = true;
                                                  self->resume_parent_if_done();
                                                }));
  }

  void resume_parent_if_done() {
    if (parent && all_done()) {
      auto resume = std::move(*parent);
      parent.reset();
      std::move(resume)(std::error_code());
    }
  }

  struct CancelBoth {
    std::shared_ptr<SelectState> self;
    void operator()(asio::cancellation_type type) const {
      if (type != asio::cancellation_type::none) self->cancel_running(asio::cancellation_type::terminal);
    }
  };

  template <typename Handler>
  void wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    parent.emplace(posting_resume<std::error_code>(std::move(handler)));
    if (slot.is_connected()) slot.template emplace<CancelBoth>(CancelBoth{this->shared_from_this()});
    resume_parent_if_done();
  }
};

}  // namespace detail

template <typename A, typename B>
asio::awaitable<SelectResult<A, B>> select(asio::awaitable<A> first, asio::awaitable<B> second) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::SelectState<A, B>>();
  state->template start<0>(executor, std::move(first));
  if (state->winner < 0) state->template start<1>(executor, std::move(second));
  // Named, not a temporary: see "g++ 12" in task.h.
  auto initiation = [state](auto handler) { state->wait(std::move(handler)); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation,
                                                                                      asio::use_awaitable);
  if (state->failure) std::rethrow_exception(state->failure);
  base::expect_invariant(state->value.has_value(), "select finished without a winner");
  co_return std::move(*state->value);
}

}  // namespace kelm::runtime
