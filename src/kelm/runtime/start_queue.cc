#include "kelm/runtime/start_queue.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <asio/post.hpp>

namespace kelm::runtime {
namespace {

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  const auto* target = executor.target<asio::io_context::executor_type>();
  return target == nullptr ? nullptr : &target->context();
}

// As a worker runs handlers: a turn that throws is reported, and the turns
// after it still run.
void call_turn(StartQueue::Turn& turn, StartQueue::TurnCall call) {
  try {
    turn(call);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelm runtime: a handler threw on a worker thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kelm runtime: a handler threw an unknown exception on a worker thread\n");
  }
}

}  // namespace

StartQueue::StartQueue(asio::any_io_executor executor)
    : executor_(std::move(executor)), context_(io_context_of(executor_)) {}

std::shared_ptr<StartQueue> StartQueue::make(asio::any_io_executor executor) {
  return std::shared_ptr<StartQueue>(new StartQueue(std::move(executor)));
}

bool StartQueue::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || waiting_ != 0;
}

std::uint64_t StartQueue::push(Turn turn) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = front_ticket_ + turns_.size();
    turns_.push_back(std::move(turn));
    ++waiting_;
    if (std::exchange(running_, true)) return ticket;  // the running slice, or the next, takes it
  }
  asio::post(executor_, [self = shared_from_this()] { self->run_slice(); });
  return ticket;
}

bool StartQueue::withdraw(std::uint64_t ticket) {
  Turn turn;
  {
    std::lock_guard lock(mutex_);
    if (ticket < front_ticket_ || ticket - front_ticket_ >= turns_.size()) return false;
    turn = std::move(turns_[ticket - front_ticket_]);
    if (!turn) return false;  // withdrawn before
    turns_[ticket - front_ticket_] = nullptr;
    --waiting_;
  }
  asio::post(executor_, [turn = std::move(turn)]() mutable { call_turn(turn, TurnCall::drop); });
  return true;
}

bool StartQueue::stopped() const { return context_ != nullptr && context_->stopped(); }

void StartQueue::run_slice() {
  const auto slice_end = std::chrono::steady_clock::now() + kSliceTime;
  for (std::size_t taken = 0;; ++taken) {
    if (stopped()) {
      drop_waiting();
      return;
    }
    Turn turn;
    {
      std::lock_guard lock(mutex_);
      if (waiting_ == 0) {
        front_ticket_ += turns_.size();  // withdrawn ones only
        turns_.clear();
        running_ = false;
        return;
      }
      if (taken == kSliceTurns || (taken != 0 && std::chrono::steady_clock::now() >= slice_end)) break;
      while (!turns_.front()) {
        turns_.pop_front();
        ++front_ticket_;
      }
      turn = std::move(turns_.front());
      turns_.pop_front();
      ++front_ticket_;
      --waiting_;
    }
    call_turn(turn, TurnCall::run);
  }
  // The rest after what is ready meanwhile (still `running_`).
  asio::post(executor_, [self = shared_from_this()] { self->run_slice(); });
}

void StartQueue::drop_waiting() {
  std::deque<Turn> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(turns_);
    front_ticket_ += dropped.size();
    waiting_ = 0;
    running_ = false;
  }
  for (Turn& turn : dropped) {
    if (turn) call_turn(turn, TurnCall::drop);  // (a withdrawn one is empty)
  }
}

}  // namespace kelm::runtime
