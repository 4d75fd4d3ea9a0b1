// StartQueue: tasks whose first turns run on a worker, one after another,
// in the order they were spawned (Runtime::spawn_queued).
//
// A thread that starts many tasks, each running a short first turn until it
// first suspends, can run those turns itself (Runtime::spawn_here) or hand
// them over. Handed over through a StartQueue, the turns keep the order of
// their spawns, as they would run on the spawning thread: one worker runs
// the queued turns one after the other, and a later turn never runs before
// an earlier one has suspended (so tasks that then wait for a lock reach it
// in the order they were spawned). The spawning thread only queues; the
// first turn queued while none runs wakes a worker.
//
// Thread-safety: every member may be called from any thread. The queue must
// outlive the tasks spawned through it until their first turns have run;
// the worker running them keeps it alive meanwhile.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "kelm/runtime/detail/inline_start.h"

namespace kelm::runtime {

class StartQueue final : public detail::QueuedStarts, public std::enable_shared_from_this<StartQueue> {
 public:
  // The turns run on `executor`'s threads.
  static std::shared_ptr<StartQueue> make(asio::any_io_executor executor);
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Whether turns are waiting or running: a task spawned now, even with
  // spawn_here, would run its first turn before them.
  bool busy() const;

  // A first turn, to run once those before it have run.
  void push(std::move_only_function<void()> turn) override;

 private:
  explicit StartQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // On a worker: runs the turns queued, the new ones too, until none is left.
  void run_turns();

  const asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> turns_;  // guarded by `mutex_`
  bool running_ = false;                               // a worker runs turns; guarded by `mutex_`
};

}  // namespace kelm::runtime
