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
//
// A static object made before the runtime notes its own destruction, then
// waits a moment, so that a thread of the runtime still running handlers or
// jobs by then meets it; it prints how many ran after it was destroyed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <asio/error.hpp>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "busy" && mode != "stuck") {
    std::fputs("usage: exit_probe busy|stuck\n", stderr);
    return 2;
  }
  auto runtime = kelm::runtime::Runtime::global();
  if (!runtime) {
    std::fprintf(stderr, "no runtime: %s\n", runtime.error().c_str());
    return 1;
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
