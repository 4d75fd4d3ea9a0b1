// Waiting in a task for an operation driven by foreign threads.
//
// Some operations are not asio operations: a call whose progress and
// completion are reported on another library's threads (for example a gRPC
// callback reactor, whose completion runs on a gRPC thread and which is
// stopped with TryCancel). `await_foreign` is the bridge for them:
//
//   auto reply = co_await await_foreign<Reply>(
//       [&](OneshotSender<Reply> done) {
//         call->start(std::move(done));  // later, on any thread:
//                                        //   std::move(done).send(reply);
//       },
//       [&] { call->try_cancel(); });
//
// `start` runs at once on the task's strand and hands the operation a
// `OneshotSender`. Whichever thread finishes the operation sends the result
// on it; the task then resumes on its own strand, never on the foreign
// thread. Dropping the sender unsent gives `ChannelClosed`.
//
// When the task is cancelled while waiting, `request_cancel` runs once on
// the task's strand (it must not block; it asks the operation to stop), and
// the task goes on waiting until the operation reports back through the
// sender (sends or drops it). Then the `co_await` ends with
// `asio::error::operation_aborted` and the late result is dropped. Because
// the task waits for that report, memory the operation writes into (owned by
// the task's frame) stays alive until the operation is done with it. The
// operation must therefore report back promptly after `request_cancel`.
//
// Pass an empty `request_cancel` for an operation that needs no stop signal
// and holds no memory of the task: cancellation then ends the wait at once.
#pragma once

#include <expected>
#include <functional>
#include <utility>

#include <asio/awaitable.hpp>

#include "kelm/runtime/oneshot.h"

namespace kelm::runtime {

template <typename T>
asio::awaitable<std::expected<T, ChannelClosed>> await_foreign(
    std::move_only_function<void(OneshotSender<T>)> start, std::move_only_function<void()> request_cancel) {
  auto [sender, receiver] = make_oneshot<T>();
  start(std::move(sender));
  if (request_cancel) co_return co_await receiver.receive(std::move(request_cancel));
  co_return co_await receiver.receive();
}

}  // namespace kelm::runtime
