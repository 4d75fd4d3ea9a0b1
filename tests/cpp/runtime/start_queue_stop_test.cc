// StartQueue's stop: each turn is called exactly once, to run or to be
// dropped, wherever the stop finds the queue's slice (running, posted but
// not yet running, not yet posted), whoever stops (a turn, a handler,
// another thread, a Runtime's destruction), and a turn pushed after the stop
// too. (The global runtime's exit stop is in global_runtime_exit_test.cc.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "kelm/runtime/start_queue.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::wait_until;

// Several slices' worth.
constexpr std::size_t kTurns = 5 * kSliceTurns + 7;

// How each turn, by its index, was called, and the order of the runs.
class TurnLog {
 public:
  explicit TurnLog(std::size_t turns) : runs_(turns), drops_(turns) {}

  // Turn `i`; `on_run` is called inside it when it runs.
  StartQueue::Turn turn(std::size_t i, std::function<void()> on_run = {}) {
    return [this, i, on_run = std::move(on_run)](StartQueue::TurnCall call) {
      if (call == StartQueue::TurnCall::drop) {
        ++drops_[i];
        return;
      }
      ++runs_[i];
      {
        std::lock_guard lock(mutex_);
        run_order_.push_back(i);
      }
      if (on_run) on_run();
    };
  }

  std::size_t size() const { return runs_.size(); }
  int runs(std::size_t i) const { return runs_[i].load(); }
  int drops(std::size_t i) const { return drops_[i].load(); }
  std::size_t ran() const { return count(runs_); }
  std::size_t dropped() const { return count(drops_); }
  std::vector<std::size_t> run_order() const {
    std::lock_guard lock(mutex_);
    return run_order_;
  }

 private:
  static std::size_t count(const std::vector<std::atomic<int>>& calls) {
    return std::accumulate(calls.begin(), calls.end(), std::size_t{0},
                           [](std::size_t sum, const std::atomic<int>& n) { return sum + n.load(); });
  }

  std::vector<std::atomic<int>> runs_;
  std::vector<std::atomic<int>> drops_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> run_order_;
};

// The invariant of every turn once the queue is done with: called exactly
// once; a turn withdrawn dropped; the turns that ran ran in the queue's
// order (by `tickets`, indexed like the log) and none after a turn dropped
// unwithdrawn (the stop drops all that waits, the queue runs nothing past
// it).
void expect_each_turn_called_once(const TurnLog& log, const std::vector<std::uint64_t>& tickets,
                                  const std::vector<bool>& withdrawn) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log.runs(i) + log.drops(i), 1) << "turn " << i << " ran " << log.runs(i) << " times, dropped "
                                             << log.drops(i);
    if (withdrawn[i]) EXPECT_EQ(log.drops(i), 1) << "turn " << i << " was withdrawn";
  }
  std::vector<std::size_t> by_ticket(log.size());
  std::iota(by_ticket.begin(), by_ticket.end(), std::size_t{0});
  std::ranges::sort(by_ticket, {}, [&](std::size_t i) { return tickets[i]; });
  bool stopped = false;
  for (std::size_t i : by_ticket) {
    if (log.runs(i) == 1) EXPECT_FALSE(stopped) << "turn " << i << " ran after one before it was dropped";
    if (log.drops(i) == 1 && !withdrawn[i]) stopped = true;
  }
  const std::vector<std::size_t> order = log.run_order();
  EXPECT_TRUE(std::ranges::is_sorted(order, {}, [&](std::size_t i) { return tickets[i]; }));
}

// One pusher's tickets are its indices, nothing withdrawn.
void expect_each_turn_called_once(const TurnLog& log) {
  std::vector<std::uint64_t> tickets(log.size());
  std::iota(tickets.begin(), tickets.end(), std::uint64_t{0});
  expect_each_turn_called_once(log, tickets, std::vector<bool>(log.size(), false));
}

asio::io_context& io_context_of(Runtime& runtime) {
  return runtime.executor().target<asio::io_context::executor_type>()->context();
}

// A handler that holds its worker until `context` is stopped, so that the
// stop lands while the next slice is posted; `holding` once it runs (the
// slice before it is over).
void hold_until_stopped(asio::io_context& context, std::atomic<bool>& holding) {
  holding = true;
  wait_until([&context] { return context.stopped(); }, "the io_context to stop");
}

enum class StopLands { in_a_turn, between_slices_from_a_handler, between_slices_from_another_thread, before_any_slice };
enum class Ending { destroying_the_context, stop_start_queues };

struct StopCase {
  const char* name;
  StopLands where;
  Ending ending;
};

// A plain io_context run by one thread: the stop meets the queue in each
// state, then turns are pushed while it is stopped, then the io_context is
// destroyed or its queues stopped for good. A stopped io_context runs no
// handler, so until that end only a slice that was running has dropped
// anything.
TEST(StartQueueStop, EachTurnIsCalledOnceWhereverTheStopFindsTheSlice) {
  constexpr std::size_t kLate = kSliceTurns + 3;  // pushed while stopped
  const StopCase cases[] = {
      {"in a turn", StopLands::in_a_turn, Ending::destroying_the_context},
      {"between slices, from a handler", StopLands::between_slices_from_a_handler, Ending::destroying_the_context},
      {"between slices, from a handler; stop_start_queues", StopLands::between_slices_from_a_handler,
       Ending::stop_start_queues},
      {"between slices, from another thread", StopLands::between_slices_from_another_thread,
       Ending::destroying_the_context},
      {"between slices, from another thread; stop_start_queues", StopLands::between_slices_from_another_thread,
       Ending::stop_start_queues},
      {"before any slice", StopLands::before_any_slice, Ending::destroying_the_context},
      {"before any slice; stop_start_queues", StopLands::before_any_slice, Ending::stop_start_queues},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    TurnLog log(kTurns + kLate);  // outlives the queue, whatever it holds
    auto context = std::make_unique<asio::io_context>();
    auto queue = StartQueue::make(context->get_executor());
    std::function<void()> first_turn;
    std::atomic<bool> holding{false};
    constexpr std::size_t kStoppingTurn = kSliceTurns + 3;
    switch (c.where) {
      case StopLands::in_a_turn:
        break;
      case StopLands::between_slices_from_a_handler:
        // Posted during the first slice: it runs after that slice, which
        // posts the next one behind it.
        first_turn = [&] { asio::post(*context, [&] { context->stop(); }); };
        break;
      case StopLands::between_slices_from_another_thread:
        first_turn = [&] { asio::post(*context, [&] { hold_until_stopped(*context, holding); }); };
        break;
      case StopLands::before_any_slice:
        context->stop();
        break;
    }
    for (std::size_t i = 0; i < kTurns; ++i) {
      std::function<void()> on_run;
      if (i == 0) on_run = first_turn;
      if (i == kStoppingTurn && c.where == StopLands::in_a_turn) on_run = [&] { context->stop(); };
      queue->push(log.turn(i, std::move(on_run)));
    }
    std::thread worker([&] { context->run(); });
    if (c.where == StopLands::between_slices_from_another_thread) {
      wait_until([&] { return holding.load(); }, "the first slice to end");
      context->stop();
    }
    worker.join();
    switch (c.where) {
      case StopLands::in_a_turn:
        // The slice that ran dropped the rest at once.
        EXPECT_EQ(log.ran(), kStoppingTurn + 1);
        EXPECT_EQ(log.dropped(), kTurns - kStoppingTurn - 1);
        break;
      case StopLands::between_slices_from_a_handler:
      case StopLands::between_slices_from_another_thread:
        EXPECT_GE(log.ran(), 1u);
        EXPECT_LE(log.ran(), kSliceTurns);
        EXPECT_EQ(log.dropped(), 0u);
        break;
      case StopLands::before_any_slice:
        EXPECT_EQ(log.ran() + log.dropped(), 0u);
        break;
    }
    for (std::size_t i = kTurns; i < kTurns + kLate; ++i) queue->push(log.turn(i));
    if (c.ending == Ending::destroying_the_context) {
      context.reset();
    } else {
      stop_start_queues(*context);
      // For good: a turn pushed now is dropped before push returns, on this
      // thread, and so is one of a queue made now.
      const auto made_now = StartQueue::make(context->get_executor());
      for (StartQueue* q : {queue.get(), made_now.get()}) {
        auto dropped_on = std::make_shared<std::thread::id>();
        const std::uint64_t ticket = q->push([dropped_on](StartQueue::TurnCall call) {
          if (call == StartQueue::TurnCall::drop) *dropped_on = std::this_thread::get_id();
        });
        EXPECT_EQ(*dropped_on, std::this_thread::get_id());
        EXPECT_FALSE(q->withdraw(ticket));
      }
    }
    expect_each_turn_called_once(log);
  }
}

// A Runtime destroyed by another thread while its worker holds the next
// slice back (the stop lands between slices; one worker, so no other takes
// the slice): the destroying thread drops what waits. Of the tasks queued
// behind, none holds its argument afterwards.
TEST(StartQueueStop, ARuntimeDestroyedBetweenSlicesDropsTheTurnsLeft) {
  TurnLog log(kTurns);
  auto runtime = make_runtime(1);
  auto queue = StartQueue::make(runtime->executor());
  asio::io_context& context = io_context_of(*runtime);
  std::atomic<bool> holding{false};
  queue->push(log.turn(0, [&] { asio::post(context, [&] { hold_until_stopped(context, holding); }); }));
  for (std::size_t i = 1; i < kTurns; ++i) queue->push(log.turn(i));
  auto argument = std::make_shared<int>(0);
  const std::weak_ptr<int> held = argument;
  for (std::size_t i = 0; i < kTurns; ++i) {
    // (A handle must not outlive its runtime: these are let go at once.)
    (void)runtime->spawn_queued(
        [](std::shared_ptr<int> argument) -> asio::awaitable<void> {
          (void)argument;  // held by the task's frame until it ends or is dropped
          co_return;
        }(argument),
        static_cast<int*>(nullptr), *queue);
  }
  argument.reset();
  wait_until([&] { return holding.load(); }, "the first slice to end");
  runtime.reset();
  EXPECT_LE(log.ran(), kSliceTurns);
  expect_each_turn_called_once(log);
  EXPECT_EQ(held.use_count(), 0);
}

// Seeded rounds: threads push turns (some of which take a while), another
// withdraws turns still waiting, and the stop comes from yet another thread
// at a random moment: a plain io_context's stop while the pushes go on
// (then it is destroyed), or a Runtime's destruction once they are done.
// Every turn keeps the invariant, past many slices.
TEST(StartQueueStop, RandomPushesWithdrawalsAndStopsCallEachTurnOnce) {
  constexpr std::size_t kPushers = 3;
  constexpr std::size_t kPerPusher = 20 * kSliceTurns;
  constexpr std::size_t kAll = kPushers * kPerPusher;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    std::minstd_rand random(seed);
    const bool on_a_runtime = seed % 2 == 0;
    const std::size_t workers = 1 + random() % 4;
    const auto stop_after = std::chrono::microseconds(random() % 30000);
    std::vector<unsigned> seeds(kPushers + 1);
    for (unsigned& s : seeds) s = static_cast<unsigned>(random());

    TurnLog log(kAll);
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<asio::io_context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::vector<std::thread> context_threads;
    std::shared_ptr<StartQueue> queue;
    if (on_a_runtime) {
      runtime = make_runtime(workers);
      queue = StartQueue::make(runtime->executor());
    } else {
      context = std::make_unique<asio::io_context>();
      keep_running.emplace(context->get_executor());
      for (std::size_t i = 0; i < workers; ++i) context_threads.emplace_back([&] { context->run(); });
      queue = StartQueue::make(context->get_executor());
    }

    std::vector<std::atomic<std::uint64_t>> tickets(kAll);
    std::vector<std::atomic<bool>> pushed(kAll);
    std::vector<std::atomic<bool>> withdrawn(kAll);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kPushers; ++p) {
      threads.emplace_back([&, p] {
        std::minstd_rand random(seeds[p]);
        for (std::size_t k = 0; k < kPerPusher; ++k) {
          const std::size_t i = p * kPerPusher + k;
          const auto spin = std::chrono::microseconds(random() % 8 == 0 ? random() % 200 : 0);
          tickets[i] = queue->push(log.turn(i, [spin] { std::this_thread::sleep_for(spin); }));
          pushed[i] = true;
          if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
      });
    }
    threads.emplace_back([&] {
      // A quarter of the turns, as soon as each is pushed: some still wait,
      // some run or were dropped by then.
      std::minstd_rand random(seeds[kPushers]);
      std::vector<std::size_t> chosen;
      for (std::size_t i = 0; i < kAll; ++i) {
        if (random() % 4 == 0) chosen.push_back(i);
      }
      std::ranges::shuffle(chosen, random);
      for (std::size_t i : chosen) {
        while (!pushed[i]) std::this_thread::yield();
        if (queue->withdraw(tickets[i])) withdrawn[i] = true;
      }
    });
    if (!on_a_runtime) {
      threads.emplace_back([&] {
        std::this_thread::sleep_for(stop_after);
        context->stop();
      });
    }
    for (auto& thread : threads) thread.join();
    if (on_a_runtime) {
      std::this_thread::sleep_for(stop_after);
      runtime.reset();
    } else {
      for (auto& thread : context_threads) thread.join();
      keep_running.reset();
      context.reset();
    }
    std::vector<std::uint64_t> ticket_of(kAll);
    std::vector<bool> was_withdrawn(kAll);
    for (std::size_t i = 0; i < kAll; ++i) {
      ticket_of[i] = tickets[i];
      was_withdrawn[i] = withdrawn[i];
    }
    expect_each_turn_called_once(log, ticket_of, was_withdrawn);
  }
}

}  // namespace
}  // namespace kelm::runtime
