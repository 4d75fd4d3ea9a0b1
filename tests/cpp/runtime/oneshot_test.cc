/*
 * Tests the oneshot channel and await_foreign. A receive must get the value, or a closed error,
 * whether the sender sends or is dropped before the receive or from another thread during it. A
 * send to a dropped receiver hands the value back, and try_receive reports empty, then the value.
 * A plain cancelled receive leaves the channel usable. With an on_cancel action, the task waits
 * until the operation sends or drops the sender, then ends cancelled without keeping the late
 * value. The await_foreign tests reply from a thread the start function creates, and check that
 * cancellation asks the operation to stop once.
 */
#include "kelm/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kelm/runtime/foreign.h"
#include "runtime_test_support.h"

namespace kelm::runtime {
namespace {

using testing::finish;
using testing::make_runtime;
using testing::run;
using testing::wait_until;

// What the sending side does, and when, relative to the receive.
enum class SenderAction { send_before, send_from_thread_while_waiting, drop_before, drop_from_thread_while_waiting };

struct ReceiveCase {
  const char* name;
  SenderAction action;
  std::optional<std::string> expected;  // nullopt: ChannelClosed
};

// resumed_on_runtime records whether the task came back on its own runtime after a wake from a
// foreign thread.
struct Received {
  std::expected<std::string, ChannelClosed> value;
  bool resumed_on_runtime;
};

TEST(Oneshot, ReceiveGetsTheValueOrClosed) {
  const ReceiveCase cases[] = {
      {"sent before receive", SenderAction::send_before, "hello"},
      {"sent from another thread while waiting", SenderAction::send_from_thread_while_waiting, "hello"},
      {"dropped before receive", SenderAction::drop_before, std::nullopt},
      {"dropped on another thread while waiting", SenderAction::drop_from_thread_while_waiting, std::nullopt},
  };
  auto runtime = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_oneshot<std::string>();
    // Held in an optional so the drop cases can reset it; send consumes the sender through
    // std::move(*kept).
    std::optional<OneshotSender<std::string>> kept(std::move(sender));
    if (c.action == SenderAction::send_before) {
      // A send before the task starts must be buffered and picked up by the later receive.
      ASSERT_TRUE(std::move(*kept).send("hello").has_value());
    }
    if (c.action == SenderAction::drop_before) kept.reset();

    std::atomic<bool> waiting{false};
    auto task = runtime->spawn([](OneshotReceiver<std::string>& receiver, Runtime* runtime,
                                  std::atomic<bool>& waiting) -> asio::awaitable<Received> {
      // Set just before the receive. It shows the task has begun, and the foreign send may still
      // land before the task suspends; both orders must give the same result.
      waiting = true;
      auto value = co_await receiver.receive();
      co_return Received{std::move(value), Runtime::current() == runtime};
    }(receiver, runtime.get(), waiting));

    if (c.action == SenderAction::send_from_thread_while_waiting ||
        c.action == SenderAction::drop_from_thread_while_waiting) {
      wait_until([&] { return waiting.load(); }, "receiver to start");
      std::thread foreign([&] {
        if (c.action == SenderAction::send_from_thread_while_waiting) {
          (void)std::move(*kept).send("hello");
        } else {
          kept.reset();
        }
      });
      // Joined before finish, so the send or drop has happened by the time the task's result is
      // read.
      foreign.join();
    }
    auto result = finish(task);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->resumed_on_runtime);
    if (c.expected) {
      ASSERT_TRUE(result->value.has_value());
      EXPECT_EQ(*result->value, *c.expected);
    } else {
      EXPECT_FALSE(result->value.has_value());
    }
    // The value can be taken once; afterwards the channel reads as closed.
    EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::closed);
  }
}

TEST(Oneshot, SendToADroppedReceiverHandsTheValueBack) {
  auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(sender.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  // The unique_ptr comes back in the error, so a move-only value is not lost when nobody can
  // receive it.
  auto sent = std::move(sender).send(std::make_unique<int>(7));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(*sent.error(), 7);
}

TEST(Oneshot, TryReceiveSeesEmptyThenValue) {
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_EQ(receiver.try_receive().error(), TryReceiveError::empty);
  ASSERT_TRUE(std::move(sender).send(5).has_value());
  EXPECT_EQ(receiver.try_receive().value(), 5);
}

TEST(Oneshot, CancelledReceiveLeavesTheChannelUsable) {
  auto runtime = make_runtime();
  auto [sender, receiver] = make_oneshot<int>();
  std::atomic<bool> waiting{false};
  auto task = runtime->spawn([](OneshotReceiver<int>& receiver, std::atomic<bool>& waiting) -> asio::awaitable<void> {
    waiting = true;
    (void)co_await receiver.receive();
  }(receiver, waiting));
  wait_until([&] { return waiting.load(); }, "receiver to start");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());

  // The send succeeds, so the cancelled receive neither consumed nor closed the receiver.
  ASSERT_TRUE(std::move(sender).send(9).has_value());
  EXPECT_EQ(run(*runtime, [](OneshotReceiver<int>& receiver) -> asio::awaitable<int> {
              co_return (co_await receiver.receive()).value();
            }(receiver)),
            9);
}

// With an on_cancel action, cancellation asks the operation to stop and the
// task waits until the operation reports back; it then ends cancelled and
// the late value is dropped.
TEST(Oneshot, ReceiveWithOnCancelWaitsForTheOperationToLetGo) {
  enum class Report { send, drop };
  auto runtime = make_runtime();
  for (Report report : {Report::send, Report::drop}) {
    SCOPED_TRACE(report == Report::send ? "operation sends late" : "operation drops the sender");
    auto [sender, receiver] = make_oneshot<std::shared_ptr<int>>();
    std::atomic<int> stop_requests{0};
    std::atomic<bool> waiting{false};
    auto task = runtime->spawn([](OneshotReceiver<std::shared_ptr<int>>& receiver, std::atomic<int>& stop_requests,
                                  std::atomic<bool>& waiting) -> asio::awaitable<void> {
      waiting = true;
      (void)co_await receiver.receive([&stop_requests] { ++stop_requests; });
    }(receiver, stop_requests, waiting));
    wait_until([&] { return waiting.load(); }, "receiver to start");
    task.cancel();
    task.cancel();
    wait_until([&] { return stop_requests.load() > 0; }, "stop request");
    EXPECT_FALSE(task.is_finished());  // still waiting for the operation

    auto late = std::make_shared<int>(1);
    std::weak_ptr<int> watch = late;
    // The thread takes the only strong reference to late, so watch expiring shows that neither the
    // channel nor the task kept it.
    std::thread completion([&, sender = std::move(sender), late = std::move(late)]() mutable {
      if (report == Report::send) {
        (void)std::move(sender).send(std::move(late));
      } else {
        auto dropped = std::move(sender);
      }
    });
    completion.join();
    auto result = finish(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(stop_requests.load(), 1);
    EXPECT_TRUE(watch.expired());  // the late value was not kept anywhere
  }
}

TEST(AwaitForeign, ResultComesBackFromAForeignThread) {
  auto runtime = make_runtime();
  std::thread foreign;
  auto value = run(*runtime, [](std::thread& foreign) -> asio::awaitable<int> {
    auto got = co_await await_foreign<int>(
        [&foreign](OneshotSender<int> done) {
          // The start function gets the sender and completes it from a new thread; 41 comes back
          // and the task adds 1, giving 42.
          foreign = std::thread([done = std::move(done)]() mutable { (void)std::move(done).send(41); });
        },
        [] {});
    co_return got.value() + 1;
  }(foreign));
  // run returns after the task ends, but the sending thread must still be joined.
  foreign.join();
  EXPECT_EQ(value, 42);
}

// A stand-in for a call driven by another library: once asked to stop, it
// reports a "cancelled" reply, from its own thread or from inside the stop
// request itself.
TEST(AwaitForeign, CancellationAsksTheOperationToStopAndWaitsForIt) {
  enum class Reply { from_own_thread, inside_stop_request };
  struct FakeCall {
    explicit FakeCall(Reply reply) : reply(reply) {}
    Reply reply;
    // Empty until the start function moves the sender in; the stop callback then sends through it.
    std::optional<OneshotSender<std::string>> done;
    std::thread completion;
    std::atomic<bool> started{false};
    std::atomic<int> stop_requests{0};
  };
  auto runtime = make_runtime();
  for (Reply reply : {Reply::from_own_thread, Reply::inside_stop_request}) {
    SCOPED_TRACE(reply == Reply::from_own_thread ? "own thread" : "inside stop request");
    FakeCall call(reply);
    auto task = runtime->spawn([](FakeCall& call) -> asio::awaitable<std::string> {
      auto reply = co_await await_foreign<std::string>(
          [&call](OneshotSender<std::string> done) {
            call.done.emplace(std::move(done));
            call.started = true;
          },
          [&call] {
            ++call.stop_requests;
            // Sends from inside the stop request itself, so the reply arrives while the
            // cancellation is still being handled.
            if (call.reply == Reply::inside_stop_request) {
              (void)std::move(*call.done).send("CANCELLED");
            } else {
              call.completion = std::thread([&call] { (void)std::move(*call.done).send("CANCELLED"); });
            }
          });
      co_return reply.value();
    }(call));
    wait_until([&] { return call.started.load(); }, "call to start");
    task.cancel();
    auto result = finish(task);
    // The from_own_thread case started a thread in the stop callback; it must be joined before
    // call goes out of scope.
    if (call.completion.joinable()) call.completion.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(call.stop_requests.load(), 1);
  }
}

}  // namespace
}  // namespace kelm::runtime
