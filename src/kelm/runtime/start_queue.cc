#include "kelm/runtime/start_queue.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <asio/execution_context.hpp>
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

void drop_all(std::vector<StartQueue::Turn>& turns) {
  for (StartQueue::Turn& turn : turns) call_turn(turn, StartQueue::TurnCall::drop);
}

}  // namespace

namespace detail {

// The start queues of one io_context, for stop_start_queues: a service of
// that io_context, so that destroying it stops them too, before its
// handlers (the posted slices among them) are destroyed.
class StartQueues final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit StartQueues(asio::execution_context& context) : service(context) {}

  // Keeps `queue` for stop_all, or stops it at once when they stopped.
  void add(const std::shared_ptr<StartQueue>& queue) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        if (queues_.size() >= sweep_at_) {
          std::erase_if(queues_, [](const std::weak_ptr<StartQueue>& queue) { return queue.expired(); });
          sweep_at_ = std::max(kFirstSweep, 2 * queues_.size());
        }
        queues_.push_back(queue);
        return;
      }
    }
    queue->stop();
  }

  void stop_all() {
    std::vector<std::weak_ptr<StartQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      queues.swap(queues_);
    }
    for (const auto& queue : queues) {
      if (auto alive = queue.lock()) alive->stop();
    }
  }

 private:
  void shutdown() override { stop_all(); }

  static constexpr std::size_t kFirstSweep = 16;
  std::mutex mutex_;
  // Guarded by `mutex_`: the queues made on the io_context (those gone are
  // swept out as more come), and whether they stopped for good.
  std::vector<std::weak_ptr<StartQueue>> queues_;
  std::size_t sweep_at_ = kFirstSweep;
  bool stopped_ = false;
};
asio::execution_context::id StartQueues::id;

}  // namespace detail

StartQueue::StartQueue(asio::any_io_executor executor)
    : executor_(std::move(executor)), context_(io_context_of(executor_)) {}

StartQueue::~StartQueue() {
  std::vector<Turn> left = take_all();
  drop_all(left);
}

std::shared_ptr<StartQueue> StartQueue::make(asio::any_io_executor executor) {
  std::shared_ptr<StartQueue> queue(new StartQueue(std::move(executor)));
  if (queue->context_ != nullptr) asio::use_service<detail::StartQueues>(*queue->context_).add(queue);
  return queue;
}

void stop_start_queues(asio::io_context& context) { asio::use_service<detail::StartQueues>(context).stop_all(); }

bool StartQueue::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || waiting_ != 0;
}

std::uint64_t StartQueue::push(Turn turn) {
  std::uint64_t ticket = 0;
  bool stopped = false;
  bool start_slice = false;
  {
    std::lock_guard lock(mutex_);
    ticket = front_ticket_ + turns_.size();  // stopped: never in the queue, so never withdrawn
    stopped = stopped_;
    if (!stopped) {
      turns_.push_back(std::move(turn));
      ++waiting_;
      start_slice = !std::exchange(running_, true);  // else the running slice, or the next, takes it
    }
  }
  if (stopped) {
    call_turn(turn, TurnCall::drop);
  } else if (start_slice) {
    asio::post(executor_, [self = shared_from_this()] { self->run_slice(); });
  }
  return ticket;
}

bool StartQueue::withdraw(std::uint64_t ticket) {
  bool post_drop = false;
  {
    std::lock_guard lock(mutex_);
    if (ticket < front_ticket_ || ticket - front_ticket_ >= turns_.size()) return false;
    Turn& turn = turns_[ticket - front_ticket_];
    if (!turn) return false;  // withdrawn before
    withdrawn_.push_back(std::move(turn));
    turn = nullptr;
    --waiting_;
    post_drop = !std::exchange(drop_posted_, true);
  }
  if (post_drop) asio::post(executor_, [self = shared_from_this()] { self->drop_withdrawn(); });
  return true;
}

bool StartQueue::context_stopped() const { return context_ != nullptr && context_->stopped(); }

void StartQueue::run_slice() {
  const auto slice_end = std::chrono::steady_clock::now() + kSliceTime;
  for (std::size_t taken = 0;; ++taken) {
    if (context_stopped()) {
      std::vector<Turn> dropped;
      {
        std::lock_guard lock(mutex_);
        dropped = take_all();
        running_ = false;
      }
      drop_all(dropped);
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

void StartQueue::drop_withdrawn() {
  std::vector<Turn> withdrawn;
  {
    std::lock_guard lock(mutex_);
    withdrawn.swap(withdrawn_);
    drop_posted_ = false;
  }
  drop_all(withdrawn);
}

void StartQueue::stop() {
  std::vector<Turn> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped = take_all();
  }
  drop_all(dropped);
}

std::vector<StartQueue::Turn> StartQueue::take_all() {
  std::vector<Turn> taken = std::exchange(withdrawn_, {});
  for (Turn& turn : turns_) {
    if (turn) taken.push_back(std::move(turn));  // (a withdrawn one is empty)
  }
  front_ticket_ += turns_.size();
  turns_.clear();
  waiting_ = 0;
  return taken;
}

}  // namespace kelm::runtime
