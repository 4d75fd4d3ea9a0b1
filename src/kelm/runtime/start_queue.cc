#include "kelm/runtime/start_queue.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include <asio/post.hpp>

namespace kelm::runtime {

std::shared_ptr<StartQueue> StartQueue::make(asio::any_io_executor executor) {
  return std::shared_ptr<StartQueue>(new StartQueue(std::move(executor)));
}

bool StartQueue::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || !turns_.empty();
}

void StartQueue::push(std::move_only_function<void()> turn) {
  {
    std::lock_guard lock(mutex_);
    turns_.push_back(std::move(turn));
    if (std::exchange(running_, true)) return;  // the running worker takes it
  }
  asio::post(executor_, [self = shared_from_this()] { self->run_turns(); });
}

void StartQueue::run_turns() {
  std::vector<std::move_only_function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (turns_.empty()) {
        running_ = false;
        return;
      }
      batch.assign(std::make_move_iterator(turns_.begin()), std::make_move_iterator(turns_.end()));
      turns_.clear();
    }
    for (auto& turn : batch) {
      std::move_only_function<void()> run = std::move(turn);
      // As a worker runs handlers: one that throws is reported, and the
      // turns after it still run.
      try {
        run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm runtime: a handler threw on a worker thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "kelm runtime: a handler threw an unknown exception on a worker thread\n");
      }
    }
    batch.clear();
  }
}

}  // namespace kelm::runtime
