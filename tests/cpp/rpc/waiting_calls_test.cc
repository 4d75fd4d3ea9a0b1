// A call that waits always has something armed to move it on: a write in
// flight, a frame the server owes, a timer, or a connection that can take
// it. Against the scripted HTTP/2 peer (scripted_h2_peer.py), a case per
// way a call used to wait for nothing: a request past the connection's
// output bound under wide windows, a spare connection that never comes up,
// a connection whose server lets no call out, and a channel's connection
// opened anew for every call against a server of one stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "scripted_peer.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/connection_registry.h"
#include "kelm/rpc/transport/stream.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;
using testing::finishes_within;
using testing::lazy_channel;
using testing::outcome;
using testing::peer_request;
using testing::ScriptedPeer;
using testing::TextReply;
using testing::unary;

// Only a hang reaches it.
constexpr auto kCallBound = std::chrono::seconds(60);

// The outcome of `task`, a call named `name`; a call that does not end
// within kCallBound fails the test, named, and is cancelled.
std::string outcome_of(runtime::TaskHandle<TextReply>& task, const std::string& name) {
  if (!finishes_within(task, kCallBound)) {
    task.cancel();
    ADD_FAILURE() << "call " << name << " never ended";
    return "never ended";
  }
  auto result = finish(task, "call " + name);
  return result ? outcome(*result) : result.error().message();
}

// Where the peer printed its first line starting with `prefix`; the number
// of lines when none does.
size_t first_line_at(const ScriptedPeer& peer, const std::string& prefix) {
  const std::vector<std::string> lines = peer.lines();
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }) -
         lines.begin();
}

std::string host_of(const ScriptedPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

// A request past the connection's output bound (1 MiB) goes out whole, on
// its own: with wide windows the server sends nothing until it has the
// whole request, and the client never waits for a frame to go on; with
// narrow ones it goes out as the server opens them. On a node channel the
// request arrives whole before any keep-alive PING was needed to move it.
TEST(WaitingCallsTest, ARequestPastTheOutputBoundGoesOutWhole) {
  struct Case {
    const char* window;
    size_t bytes;
    bool node_channel;  // a lazy channel with keep-alive, else an eager one without
  };
  const Case cases[] = {
      {"wide", 2 << 20, false}, {"wide", 8 << 20, false}, {"wide", 8 << 20, true},
      {"narrow", 2 << 20, false}, {"narrow", 8 << 20, true},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    const std::string name = std::string(c.window) + "-" + std::to_string(c.bytes) + (c.node_channel ? "-node" : "");
    SCOPED_TRACE(name);
    ScriptedPeer peer(std::string(R"({"window": ")") + c.window + R"("})");
    {
      std::optional<Channel> channel;
      if (c.node_channel) {
        channel = lazy_channel(peer.uri());
      } else {
        auto connected = run(*rt, Channel::connect(*parse_http_uri(peer.uri())), "the eager connect");
        ASSERT_TRUE(connected) << connected.error().message;
        channel = *connected;
      }
      auto task = rt->spawn(unary(*channel, peer_request("Answer", name, c.bytes)));
      EXPECT_EQ(outcome_of(task, name), "ok:c1");
    }
    peer.sync();
    EXPECT_LT(first_line_at(peer, "whole " + name), first_line_at(peer, "ping "))
        << "the request went on only once a keep-alive PING was answered";
  }
}

// A call on a new connection that the server closes or resets before its
// SETTINGS never went out: while another connection is up, it goes out
// there instead (the server never saw it, so this is not its one resend);
// with no connection up at all, it fails with the connection's cause.
TEST(WaitingCallsTest, ACallWhoseConnectionNeverComesUpGoesWhereOneIsUp) {
  struct Case {
    const char* drop;       // how the peer drops the new connection
    bool another_up;        // a call held on a first connection meanwhile
    // How the outcome starts ("{H}" stands for the peer's host:port): a
    // reset may reach the client's connect itself, which then names the
    // address too.
    const char* expected;
  };
  const Case cases[] = {
      {"close", true, "ok:c1"},
      {"reset", true, "ok:c1"},
      {"close", false, "Unavailable:failed to connect to {H}: the server closed the connection"},
      {"reset", false, "Unavailable:failed to connect to {H}: Connection reset by peer"},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drop) + (c.another_up ? ", another connection up" : ", none up"));
    // The SETTINGS (or the drop in their place) come a while after the
    // connection, so B's call is surely placed on the new one first.
    ScriptedPeer peer(R"({"settings_delay": 0.3})");
    std::string expected = c.expected;
    if (const size_t at = expected.find("{H}"); at != std::string::npos) expected.replace(at, 3, host_of(peer));
    {
      Channel a = lazy_channel(peer.uri());
      Channel b = lazy_channel(peer.uri());
      std::optional<runtime::TaskHandle<TextReply>> held;
      if (c.another_up) {
        held.emplace(rt->spawn(unary(a, peer_request("Hold", "a1"))));
        peer.wait_for_line("whole a1");
      }
      peer.command(std::string("drop ") + c.drop);
      peer.sync();
      // With A's call on the first connection, B's opens a spare.
      auto task = rt->spawn(unary(b, peer_request("Answer", "b1")));
      const std::string outcome = outcome_of(task, "b1");
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
      if (held) {
        held->cancel();
        (void)finish(*held, "call a1");
      }
    }
    peer.sync();
    EXPECT_EQ(peer.count("dropped "), 1u);
    EXPECT_EQ(peer.count("seen b1 "), c.another_up ? 1u : 0u);
  }
}

// A connection whose server set its stream limit to 0 (as a server may,
// for a while) lets no call out: it is not idle, and a call that another
// connection can take goes there, whichever rule places it. Idle: two
// idle pooled connections, the oldest at 0. Corner: the oldest empty at 0
// and the other full with another channel's call, where the call waits
// behind that call rather than on the connection that lets none out.
TEST(WaitingCallsTest, AConnectionThatLetsNoCallOutTakesNoCall) {
  auto rt = make_runtime();
  for (const bool other_full : {false, true}) {
    SCOPED_TRACE(other_full ? "the other connection full" : "both idle");
    ScriptedPeer peer;
    {
      Channel a = lazy_channel(peer.uri());
      Channel b = lazy_channel(peer.uri());
      auto a1 = rt->spawn(unary(a, peer_request("Hold", "a1")));
      peer.wait_for_line("whole a1");
      auto b1 = rt->spawn(unary(b, peer_request("Hold", "b1")));  // on a spare, c2
      peer.wait_until([&] { return peer.count("whole b1 c2") == 1; }, "b1 on a second connection");
      peer.command("release c1");
      EXPECT_EQ(outcome_of(a1, "a1"), "ok:c1");
      if (!other_full) {
        peer.command("release c2");
        EXPECT_EQ(outcome_of(b1, "b1"), "ok:c2");
      } else {
        peer.command("limit c2 1");
      }
      peer.command("limit c1 0");
      // Once the client has both, it knows the new limits.
      peer.wait_until([&] { return peer.count("acked c1") == 2 && (!other_full || peer.count("acked c2") == 2); },
                      "the client to take the new limits");
      auto next = rt->spawn(unary(a, peer_request("Answer", "a2")));
      if (other_full) {
        peer.sync();
        EXPECT_EQ(peer.count("seen a2"), 0u);  // it waits behind b1
        peer.command("release c2");
        EXPECT_EQ(outcome_of(b1, "b1"), "ok:c2");
      }
      EXPECT_EQ(outcome_of(next, "a2"), "ok:c2");
    }
  }
}

// A server that allows one stream per connection, and more channels than
// the pool may have connections, each making one call after another: the
// channels beyond the pool reuse connections of their own, which linger
// between their calls, so the connections opened stay within the channels,
// however many calls they make.
TEST(WaitingCallsTest, ChannelsReuseTheirConnectionsAgainstAServerOfOneStream) {
  auto rt = make_runtime();
  auto global = runtime::Runtime::global();
  ASSERT_TRUE(global);
  const size_t channels = 3 * detail::kConnectionsPerWorker * (*global)->worker_count() + 4;
  constexpr int kCallsEach = 30;
  ScriptedPeer peer(R"({"max_streams": 1})");
  {
    std::vector<Channel> made;
    for (size_t i = 0; i < channels; ++i) made.push_back(lazy_channel(peer.uri()));
    auto calls_of = [](Channel channel, std::string name) -> asio::awaitable<std::string> {
      for (int i = 0; i < kCallsEach; ++i) {
        const TextReply reply = co_await unary(channel, peer_request("Answer", name + "." + std::to_string(i)));
        if (!reply) co_return outcome(reply);
      }
      co_return "ok";
    };
    std::vector<runtime::TaskHandle<std::string>> tasks;
    for (size_t i = 0; i < channels; ++i) tasks.push_back(rt->spawn(calls_of(made[i], "ch" + std::to_string(i))));
    for (size_t i = 0; i < channels; ++i) {
      auto result = finish(tasks[i], "the calls of channel " + std::to_string(i));
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, "ok") << "channel " << i;
    }
    peer.sync();
    EXPECT_LE(peer.count("open "), channels) << "for " << channels * kCallsEach << " calls";
  }
}

// A wait cancelled after it was entered but before its handler was stored
// (Connection::Io::wait) is refused by `store`, which leaves the handler
// with the caller, to be resumed with the cancellation.
TEST(WaitingCallsTest, AWaitCancelledBeforeItsHandlerIsStoredKeepsIt) {
  detail::Waiters waiters;
  const uint64_t id = waiters.enter();
  EXPECT_FALSE(waiters.cancel(id));  // not stored yet: marked
  std::error_code resumed_with;
  detail::Waiter waiter = [&](std::error_code error, bool) { resumed_with = error; };
  EXPECT_FALSE(waiters.store(id, waiter));
  ASSERT_TRUE(waiter);
  waiter(asio::error::operation_aborted, false);
  EXPECT_EQ(resumed_with, asio::error::operation_aborted);
}

}  // namespace
}  // namespace kelm::rpc::transport
