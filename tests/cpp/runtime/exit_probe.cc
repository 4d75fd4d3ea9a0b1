// A program that ends while the global runtime's workers are busy, run by
// global_runtime_exit_test. Its argument says how busy:
//
//   busy    eight tasks that yield without end, each round making the text
//           of an error code (a virtual call on an asio error category, as
//           a connection's read error does), four that run short jobs on
//           the blocking pool without end, and a thread of the probe's own
//           that runs parallel_for without end (its helpers' part counted)
//   stuck   the same, and a handler and a blocking job that each hold their
//           thread for a minute
//   queued  4,000 tasks whose first turns, 2 ms each, wait in a start queue;
//           once a few have run, the probe stops the runtime itself and
//           prints how many turns began after the stop returned, how many
//           tasks still hold their argument (a turn that ran, or was dropped
//           unrun, lets it go), and whether the stop came back within a
//           second (it waits for the turn running, not for the queue)
//   queued-between
//           the same, but the stop comes from a handler that a turn posted:
//           it runs on that turn's worker once the slice is over, with the
//           next slice posted behind it, so the stop finds no slice running
//
// A static object made before the runtime notes its own destruction, then
// waits a moment, so that a thread of the runtime still running handlers or
// jobs by then meets it; it prints how many ran after it was destroyed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "kelm/runtime/parallel.h"
#include "kelm/runtime/runtime.h"

namespace {

constinit std::atomic<bool> statics_destroyed{false};
constinit std::atomic<long> handlers_after{0};

struct NotesItsDestruction {
  ~NotesItsDestruction() {
    statics_destroyed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("handlers and jobs after the statics' destruction: %ld\n", handlers_after.load());
  }
} notes_its_destruction;

asio::awaitable<void> yield_forever() {
  for (;;) {
    co_await kelm::runtime::yield_now();
    if (statics_destroyed) ++handlers_after;
    const std::string text = asio::error_code(asio::error::connection_reset).message();
    if (text.empty()) std::fputs("no text\n", stderr);
  }
}

asio::awaitable<void> blocking_jobs_forever(kelm::runtime::Runtime* runtime) {
  for (;;) {
    co_await runtime->spawn_blocking([] {
      if (statics_destroyed) ++handlers_after;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
}

void parallel_for_forever() {
  const std::thread::id caller = std::this_thread::get_id();
  for (;;) {
    kelm::runtime::parallel_for(64, [caller](std::size_t) {
      if (statics_destroyed && std::this_thread::get_id() != caller) ++handlers_after;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  }
}

asio::awaitable<void> hold_the_worker() {
  co_await kelm::runtime::yield_now();
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

asio::awaitable<void> hold_a_blocking_thread(kelm::runtime::Runtime* runtime) {
  co_await runtime->spawn_blocking([] { std::this_thread::sleep_for(std::chrono::minutes(1)); });
}

constinit std::atomic<bool> stop_returned{false};
constinit std::atomic<bool> stop_within_a_second{false};
constinit std::atomic<bool> stop_from_a_handler{false};
constinit std::atomic<int> turns_begun{0};
constinit std::atomic<int> turns_after_stop{0};

void stop_for_exit_timed() {
  const auto start = std::chrono::steady_clock::now();
  kelm::runtime::Runtime::stop_global_for_exit();
  stop_within_a_second = std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
  stop_returned = true;
}

asio::awaitable<void> heavy_first_part(std::shared_ptr<int> argument) {
  (void)argument;  // held by the task's frame until it ends or is dropped
  if (++turns_begun == 10 && stop_from_a_handler) {
    asio::post(kelm::runtime::Runtime::current()->executor(), stop_for_exit_timed);
  }
  if (stop_returned) ++turns_after_stop;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a turn must not block; this one stands for work
  co_return;
}

void stop_with_a_long_start_queue(kelm::runtime::Runtime& runtime) {
  using namespace std::chrono_literals;
  auto queue = kelm::runtime::StartQueue::make(runtime.executor());
  auto argument = std::make_shared<int>(0);
  const std::weak_ptr<int> held = argument;
  for (int i = 0; i < 4000; ++i) {
    (void)runtime.spawn_queued(heavy_first_part(argument), static_cast<int*>(nullptr), *queue);
  }
  argument.reset();
  if (!stop_from_a_handler) {
    while (turns_begun < 10) std::this_thread::sleep_for(1ms);
    stop_for_exit_timed();
  }
  while (!stop_returned) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  std::printf("turns begun after the stop returned: %d\n", turns_after_stop.load());
  std::printf("tasks still holding their argument: %ld\n", held.use_count());
  std::printf("stop within a second: %s\n", stop_within_a_second ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "busy" && mode != "stuck" && mode != "queued" && mode != "queued-between") {
    std::fputs("usage: exit_probe busy|stuck|queued|queued-between\n", stderr);
    return 2;
  }
  auto runtime = kelm::runtime::Runtime::global();
  if (!runtime) {
    std::fprintf(stderr, "no runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  if (mode == "queued" || mode == "queued-between") {
    stop_from_a_handler = mode == "queued-between";
    stop_with_a_long_start_queue(**runtime);
    return 0;
  }
  // Dropping a task's handle leaves it running.
  for (int i = 0; i < 8; ++i) (void)(*runtime)->spawn(yield_forever());
  for (int i = 0; i < 4; ++i) (void)(*runtime)->spawn(blocking_jobs_forever(*runtime));
  std::thread(parallel_for_forever).detach();
  if (mode == "stuck") {
    (void)(*runtime)->spawn(hold_the_worker());
    (void)(*runtime)->spawn(hold_a_blocking_thread(*runtime));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;  // exit() with every worker busy
}
