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
// Stopping. Once the io_context under the executor is stopped, a slice that
// runs takes no further turn: the stop waits for the turn that runs, not
// for the queue, and that worker drops the turns still waiting. A slice
// that is posted but not yet running then never runs (a stopped io_context
// runs no handler; its handlers are destroyed with it, or never), so whoever
// stops the io_context for good drops the rest: `stop_start_queues` stops
// every queue of an io_context for good. It drops their waiting and
// withdrawn turns on the calling thread, and from then on `push` drops a
// turn at once, on the pushing thread (as spawn_here would run it there).
// A Runtime calls it once its workers are done with handlers, after its
// exit stop's wait and as it is destroyed; destroying an io_context calls
// it too, before its handlers go. So each turn is called exactly once
// whatever the slice's state at the stop: running, posted, or not yet
// posted. (A queue destroyed with turns in it, its handlers destroyed unrun
// on an executor that is no io_context, drops them as it goes.)
//
// Withdrawing. `push` gives each turn a ticket; `withdraw` takes a turn that
// still waits out of the queue at once, whatever the queue's length, and
// drops it on a worker (never on the calling thread, which may hold locks
// that dropping it needs), or in the stop when no worker will come. A task
// of Runtime::spawn_queued cancelled before its turn leaves its queue so.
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
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace kelm::runtime {

// A slice: at most this many turns, or turns for at most this long (the turn
// that crosses it finishes first).
inline constexpr std::size_t kSliceTurns = 32;
inline constexpr std::chrono::microseconds kSliceTime{1000};

namespace detail {
class StartQueues;
}

class StartQueue final : public std::enable_shared_from_this<StartQueue> {
 public:
  enum class TurnCall { run, drop };
  using Turn = std::move_only_function<void(TurnCall)>;

  // The turns run on `executor`'s threads. When it is an io_context's
  // executor (a Runtime's), the queue stops with that io_context.
  static std::shared_ptr<StartQueue> make(asio::any_io_executor executor);
  // Drops the turns still in the queue, on this thread.
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Whether turns are waiting or running: a task spawned now, even with
  // spawn_here, would run its first turn before them.
  bool busy() const;

  // A first turn, to run once those before it have run; its ticket. Once
  // the queue has stopped for good, dropped at once on this thread.
  std::uint64_t push(Turn turn);

  // Takes the turn of `ticket` out while it waits, and drops it on a worker;
  // false when it is no longer waiting (it runs, ran or was dropped).
  bool withdraw(std::uint64_t ticket);

 private:
  friend class detail::StartQueues;

  explicit StartQueue(asio::any_io_executor executor);
  // On a worker: one slice of turns; see the file comment.
  void run_slice();
  // On a worker: drops the withdrawn turns.
  void drop_withdrawn();
  // For good: drops every turn in the queue on this thread, and those
  // pushed later as they come.
  void stop();
  // Takes every turn out of the queue, waiting or withdrawn; under `mutex_`.
  std::vector<Turn> take_all();
  bool context_stopped() const;

  const asio::any_io_executor executor_;
  asio::io_context* const context_;  // the io_context whose stop stops the queue, or null
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: the turns in order, a withdrawn one left empty
  // until it reaches the front; the ticket of the front one; how many are
  // not withdrawn; whether a slice runs or is posted; the withdrawn turns
  // not dropped yet, and whether their drop is posted; whether the queue
  // has stopped for good.
  std::deque<Turn> turns_;
  std::uint64_t front_ticket_ = 0;
  std::size_t waiting_ = 0;
  bool running_ = false;
  std::vector<Turn> withdrawn_;
  bool drop_posted_ = false;
  bool stopped_ = false;
};

// Stops every start queue of `context` for good (see the file comment):
// their turns are dropped on the calling thread, which must hold no lock
// that dropping them needs, and those pushed later as they come; so are
// the turns of queues made later on `context`. For whoever stops `context`
// for good once no worker runs its handlers any more.
void stop_start_queues(asio::io_context& context);

}  // namespace kelm::runtime
