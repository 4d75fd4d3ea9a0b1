#include "kelm/runtime/detail/resume.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/runtime/oneshot.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using testing::make_runtime;
using testing::wait_until;

// Pins the calling thread, and the threads it starts meanwhile, to one CPU
// of those it may use; restores its affinity when destroyed.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
      return;
    }
  }
  ~PinnedToOneCpu() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// A task parked with its completion handler where another thread can wake
// it as the transport's waiters do: `run_in_strand`, posted or dispatched.
struct Parked {
  std::mutex mutex;
  std::move_only_function<void(bool may_run_inline)> wake;

  bool ready() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(wake);
  }
};

asio::awaitable<void> park(Parked& parked) {
  auto initiation = [&parked](auto handler) {
    std::lock_guard lock(parked.mutex);
    parked.wake = [handler = std::move(handler)](bool may_run_inline) mutable {
      auto strand = asio::get_associated_executor(handler);
      detail::run_in_strand(std::move(strand), [handler = std::move(handler)]() mutable { std::move(handler)(); },
                            may_run_inline);
    };
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

asio::awaitable<int> receive(OneshotReceiver<int> receiver, std::atomic<bool>& waiting) {
  waiting = true;
  co_return (co_await receiver.receive()).value_or(-1);
}

enum class Waker { kPosting, kDispatching, kOneshotSend };

// A task resumed from a thread outside its runtime, by each way the
// runtime's primitives and the transport resume tasks, and its runtime
// destroyed as soon as the task is done: the waking thread must keep
// nothing of that runtime (a copy of the task's strand) past the hand-off,
// or it frees it into the destroyed runtime. To make that window wide
// rather than rare, the waking thread runs at the lowest priority
// (SCHED_IDLE) on the one CPU of the runtime's worker and of this thread:
// the wake-up it sends preempts it there and then, and it only goes on once
// this thread waits for it, after the runtime is gone. AddressSanitizer
// reports what it then touches.
TEST(ResumeFromAnotherThread, KeepsNothingOfARuntimeDestroyedOnceTheTaskRan) {
  const struct {
    const char* name;
    Waker waker;
  } cases[] = {
      {"posted into the strand", Waker::kPosting},
      {"dispatched into the strand", Waker::kDispatching},
      {"sent on a oneshot channel", Waker::kOneshotSend},
  };
  PinnedToOneCpu pinned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      auto target = make_runtime(1);
      Parked parked;
      auto [sender, receiver] = make_oneshot<int>();
      std::optional<TaskHandle<int>> task;
      if (c.waker == Waker::kOneshotSend) {
        std::atomic<bool> waiting{false};
        task.emplace(target->spawn(receive(std::move(receiver), waiting)));
        wait_until([&] { return waiting.load(); }, "the task to wait");
      } else {
        auto parking = [](Parked& parked) -> asio::awaitable<int> {
          co_await park(parked);
          co_return 1;
        };
        task.emplace(target->spawn(parking(parked)));
        wait_until([&] { return parked.ready(); }, "the task to park");
      }
      std::thread waker([&parked, sender = std::move(sender), waker = c.waker]() mutable {
        sched_param lowest{};
        (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
        if (waker == Waker::kOneshotSend) {
          (void)std::move(sender).send(1);
        } else {
          std::move_only_function<void(bool)> wake = std::move(parked.wake);
          wake(waker == Waker::kDispatching);
        }
      });
      // Blocks rather than polls, so the waker gets no turn meanwhile.
      auto result = task->join_blocking();
      task.reset();  // holds the task's strand
      target.reset();
      waker.join();
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, 1);
    }
  }
}

}  // namespace
}  // namespace kelm::runtime
