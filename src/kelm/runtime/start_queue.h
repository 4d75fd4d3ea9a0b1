// StartQueue: tasks whose first turns run on a worker, one after another,
// in the order they were spawned (Runtime::spawn_queued).
//
// A thread that starts many tasks, each running a short first turn until it
// first suspends, can run those turns itself (Runtime::spawn_here) or hand
// them over. Handed over through a StartQueue, the turns keep the order of
// their spawns, as they would run on the spawning thread: one worker at a
// time runs the queued turns one after the other, and a later turn never
// runs before an earlier one has suspended (so tasks that then wait for a
// lock reach it in the order they were spawned). The spawning thread only
// queues; the first turn queued while none runs wakes a worker.
//
// Slices. A worker runs at most kSliceTurns turns, or turns for at most
// kSliceTime, then posts the rest of the queue as a new handler: what the
// turns posted (a task's continuation after a yield), expired timers and I/O
// completions run before the next slice, so a long queue holds the other
// work of its worker back by one slice at most, on a runtime of one worker
// too.
//
// A turn is called once: to run, or, when it will never run, to be dropped
// (it then lets go of what it holds without doing its work).
//
// Stopping. Once the io_context under the executor is stopped (the exit
// stop, or a Runtime being destroyed), the worker runs no further turn: the
// stop waits for the turn that runs, not for the queue. The turns still
// queued then are dropped, on that worker. (A turn queued after the stop is
// never called; it is destroyed with the queue.)
//
// Withdrawing. `push` gives each turn a ticket; `withdraw` takes a turn that
// still waits out of the queue at once, whatever the queue's length, and
// drops it on a worker (never on the calling thread, which may hold locks
// that dropping it needs). A task of Runtime::spawn_queued cancelled before
// its turn leaves its queue so.
//
// Thread-safety: every member may be called from any thread. The queue must
// outlive the tasks spawned through it until their first turns have run;
// the worker running them keeps it alive meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace kelm::runtime {

// A slice: at most this many turns, or turns for at most this long (the turn
// that crosses it finishes first).
inline constexpr std::size_t kSliceTurns = 32;
inline constexpr std::chrono::microseconds kSliceTime{1000};

class StartQueue final : public std::enable_shared_from_this<StartQueue> {
 public:
  enum class TurnCall { run, drop };
  using Turn = std::move_only_function<void(TurnCall)>;

  // The turns run on `executor`'s threads. When it is an io_context's
  // executor (a Runtime's), the queue stops with that io_context.
  static std::shared_ptr<StartQueue> make(asio::any_io_executor executor);
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Whether turns are waiting or running: a task spawned now, even with
  // spawn_here, would run its first turn before them.
  bool busy() const;

  // A first turn, to run once those before it have run; its ticket.
  std::uint64_t push(Turn turn);

  // Takes the turn of `ticket` out while it waits, and drops it on a worker;
  // false when it is no longer waiting (it runs, ran or was dropped).
  bool withdraw(std::uint64_t ticket);

 private:
  explicit StartQueue(asio::any_io_executor executor);
  // On a worker: one slice of turns; see the file comment.
  void run_slice();
  // Drops every waiting turn, on this thread; the queue has stopped.
  void drop_waiting();
  bool stopped() const;

  const asio::any_io_executor executor_;
  asio::io_context* const context_;  // the io_context whose stop stops the queue, or null
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: the turns in order, a withdrawn one left empty
  // until it reaches the front; the ticket of the front one; how many are
  // not withdrawn; whether a slice runs or is posted.
  std::deque<Turn> turns_;
  std::uint64_t front_ticket_ = 0;
  std::size_t waiting_ = 0;
  bool running_ = false;
};

}  // namespace kelm::runtime
