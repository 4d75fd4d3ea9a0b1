// A call that waits always has something armed to move it on: a write in
// flight, a frame the server owes, a timer, or a connection that can take
// it. Against the scripted HTTP/2 peer (scripted_h2_peer.py), a case per
// way a call used to wait for nothing: a request past the connection's
// output bound under wide windows, a spare connection that never comes up,
// a connection whose server lets no call out (for calls placed there and
// for calls already waiting there), a channel's connection opened anew for
// every call against a server of one stream, a stream kept by a reply the
// server ended before the request, a call whose connection never came up
// while only other channels' connections are up, an upload to a slow
// reader while the keep-alive falls due, and other frames behind an upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

using runtime::testing::cancel_and_wait;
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
// within kCallBound fails the test, named, and is cancelled and waited for.
std::string outcome_of(runtime::TaskHandle<TextReply>& task, const std::string& name) {
  if (!finishes_within(task, kCallBound)) {
    ADD_FAILURE() << "call " << name << " never ended";
    cancel_and_wait(task, "call " + name);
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
// Behind its own call: the same, with the oldest holding the channel's own
// call still; the call waits behind the other channel's, not behind its
// own where no call goes out (nothing would move it from there once the
// other connection's slot frees).
TEST(WaitingCallsTest, AConnectionThatLetsNoCallOutTakesNoCall) {
  struct Case {
    const char* name;
    bool other_full;     // the other connection holds B's call, at a limit of 1
    bool own_call_held;  // A's first call stays held on the connection at 0
  };
  const Case cases[] = {
      {"both idle", false, false},
      {"the other connection full", true, false},
      {"the other connection full, the one at 0 holding the channel's own call", true, true},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    {
      Channel a = lazy_channel(peer.uri());
      Channel b = lazy_channel(peer.uri());
      auto a1 = rt->spawn(unary(a, peer_request("Hold", "a1")));
      peer.wait_for_line("whole a1");
      auto b1 = rt->spawn(unary(b, peer_request("Hold", "b1")));  // on a spare, c2
      peer.wait_until([&] { return peer.count("whole b1 c2") == 1; }, "b1 on a second connection");
      if (!c.own_call_held) {
        peer.command("release c1");
        EXPECT_EQ(outcome_of(a1, "a1"), "ok:c1");
      }
      if (!c.other_full) {
        peer.command("release c2");
        EXPECT_EQ(outcome_of(b1, "b1"), "ok:c2");
      } else {
        peer.command("limit c2 1");
      }
      peer.command("limit c1 0");
      // Once the client has both, it knows the new limits.
      peer.wait_until([&] { return peer.count("acked c1") == 2 && (!c.other_full || peer.count("acked c2") == 2); },
                      "the client to take the new limits");
      auto next = rt->spawn(unary(a, peer_request("Answer", "a2")));
      if (c.other_full) {
        peer.sync();
        EXPECT_EQ(peer.count("seen a2"), 0u);  // it waits behind b1
        peer.command("release c2");
        EXPECT_EQ(outcome_of(b1, "b1"), "ok:c2");
      }
      EXPECT_EQ(outcome_of(next, "a2"), "ok:c2");
      if (c.own_call_held) {
        peer.command("release c1");
        EXPECT_EQ(outcome_of(a1, "a1"), "ok:c1");
      }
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

// What the pool's first connection of `channel` holds.
detail::ConnectionCounters first_counters(const Channel& channel) {
  auto connection = channel.prepare_call();
  EXPECT_TRUE(connection);
  return connection ? (*connection)->counters() : detail::ConnectionCounters{};
}

// Waits until the client has acknowledged `count` SETTINGS of connection
// `name` ("c1"): it then knows the limit they announce.
void wait_for_acks(ScriptedPeer& peer, const std::string& name, size_t count) {
  peer.wait_until([&] { return peer.count("acked " + name) >= count; }, "the client to take the SETTINGS of " + name);
}

// A call the server has not seen (queued, its HEADERS not out) leaves a
// connection that lets no call out for one that does, placed as a new call
// would be, and waits only while no connection of its target lets calls
// out. A holds a call on c1 in each case. On a spare: B's call opens c2,
// whose first SETTINGS say 0 (they come 0.3 s late, so the call is placed
// there first), and it goes out on c1. Behind its own call: with one stream
// a connection, B holds c2 and A's second call waits on c1 behind A's
// first; c2's limit rises to 2, then c1's falls to 0. In the corner: both
// limits are 0 when A's second call comes, so it waits (on c1), until c2's
// limit rises to 3.
TEST(WaitingCallsTest, ACallNotYetSentLeavesAConnectionThatLetsNoCallOut) {
  enum class Way { kSpareStartsAtZero, kBehindItsOwnCall, kInTheCorner };
  struct Case {
    const char* name;
    Way way;
    const char* settings;
    const char* expected;  // the outcome of the call that moves
  };
  const Case cases[] = {
      {"on a new spare whose first SETTINGS say 0", Way::kSpareStartsAtZero, R"({"settings_delay": 0.3})", "ok:c1"},
      {"behind its own call when the limit falls to 0", Way::kBehindItsOwnCall, R"({"max_streams": 1})", "ok:c2"},
      {"in the corner until another connection lets calls out", Way::kInTheCorner, R"({"max_streams": 1})",
       "ok:c2"},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.settings);
    const std::string moving_name = c.way == Way::kSpareStartsAtZero ? "b1" : "a2";
    {
      Channel a = lazy_channel(peer.uri());
      Channel b = lazy_channel(peer.uri());
      auto a1 = rt->spawn(unary(a, peer_request("Hold", "a1")));
      peer.wait_for_line("whole a1");
      std::optional<runtime::TaskHandle<TextReply>> b1;
      std::optional<runtime::TaskHandle<TextReply>> moving;
      if (c.way == Way::kSpareStartsAtZero) {
        peer.command("first-limit 0");
        peer.sync();
        moving.emplace(rt->spawn(unary(b, peer_request("Answer", moving_name))));
      } else {
        b1.emplace(rt->spawn(unary(b, peer_request("Hold", "b1"))));  // on a spare, c2
        peer.wait_until([&] { return peer.count("whole b1 c2") == 1; }, "b1 on a second connection");
        if (c.way == Way::kInTheCorner) {
          peer.command("limit all 0");
          wait_for_acks(peer, "c1", 2);
          wait_for_acks(peer, "c2", 2);
        }
        moving.emplace(rt->spawn(unary(a, peer_request("Answer", moving_name))));
        wait_until([&] { return first_counters(a).waiting_calls == 1; }, "A's second call to wait on c1");
        if (c.way == Way::kBehindItsOwnCall) {
          peer.command("limit c2 2");
          wait_for_acks(peer, "c2", 2);
          peer.command("limit c1 0");
        } else {
          peer.sync();
          EXPECT_EQ(peer.count("seen " + moving_name), 0u);  // no connection let it out
          peer.command("limit c2 3");
        }
      }
      EXPECT_EQ(outcome_of(*moving, moving_name), c.expected);
      peer.command("limit all 3");
      peer.command("release all");
      EXPECT_EQ(outcome_of(a1, "a1"), "ok:c1");
      if (b1) EXPECT_EQ(outcome_of(*b1, "b1"), "ok:c2");
    }
    peer.sync();
    EXPECT_EQ(peer.count("seen " + moving_name + " "), 1u) << "sent where no call goes out";
  }
}

// A server may answer whole before the request is, then neither read the
// rest nor reset the stream (RFC 9113 8.1), as "Early" does, its stream
// window shut: the call ends with the answer, the client resets the stream
// (NO_ERROR) and drops the rest of the request, so against a server of one
// stream the channel's next call gets the slot. A request within the
// window has gone out whole by then: there is nothing to reset.
TEST(WaitingCallsTest, AnEarlyWholeReplyFreesItsStream) {
  struct Case {
    size_t bytes;
    bool reset;
  };
  const Case cases[] = {{16 << 10, false}, {1 << 20, true}, {3 << 20, true}};
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    ScriptedPeer peer(R"({"max_streams": 1})");
    {
      Channel a = lazy_channel(peer.uri());
      auto early = rt->spawn(unary(a, peer_request("Early", "e1", c.bytes)));
      EXPECT_EQ(outcome_of(early, "e1"), "ok:c1");
      auto next = rt->spawn(unary(a, peer_request("Answer", "a2")));
      EXPECT_EQ(outcome_of(next, "a2"), "ok:c1");
      wait_until([&] { return first_counters(a).open_calls == 0; }, "the calls to leave the books");
      EXPECT_EQ(first_counters(a).request_bytes, 0u);
    }
    peer.sync();
    EXPECT_EQ(peer.count("abandoned e1 c1 0"), c.reset ? 1u : 0u);
  }
}

// A call whose connection never came up goes out on any connection of its
// target that is up and has room, another channel's own connection
// included. With one stream a connection and the pool full of held calls,
// A and B get connections of their own; then the server closes the pool's
// connections, and C's call opens the pool's first one anew, which the
// server drops before its SETTINGS: A's and B's, idle, are the only ones
// up. The drop comes a while after the connection, so C's call is surely
// placed on it first (dropped at once, it may be gone before the placement
// looks at it, and the call then opens a spare like any new call).
TEST(WaitingCallsTest, ACallWhoseConnectionNeverComesUpTakesAnotherChannelsConnection) {
  auto rt = make_runtime();
  auto global = runtime::Runtime::global();
  ASSERT_TRUE(global);
  const size_t pooled = detail::kConnectionsPerWorker * (*global)->worker_count();
  ScriptedPeer peer(R"({"max_streams": 1})");
  {
    std::vector<Channel> holders;
    for (size_t i = 0; i < pooled; ++i) holders.push_back(lazy_channel(peer.uri()));
    Channel a = lazy_channel(peer.uri());
    Channel b = lazy_channel(peer.uri());
    Channel c = lazy_channel(peer.uri());
    std::vector<runtime::TaskHandle<TextReply>> held;
    for (size_t i = 0; i < pooled; ++i) {
      held.push_back(rt->spawn(unary(holders[i], peer_request("Hold", "h" + std::to_string(i)))));
      peer.wait_until([&] { return peer.count("whole h") == i + 1; }, "the pool to fill");
    }
    const std::string a_own = "c" + std::to_string(pooled + 1);
    const std::string b_own = "c" + std::to_string(pooled + 2);
    auto a1 = rt->spawn(unary(a, peer_request("Answer", "a1")));
    EXPECT_EQ(outcome_of(a1, "a1"), "ok:" + a_own);
    auto b1 = rt->spawn(unary(b, peer_request("Answer", "b1")));
    EXPECT_EQ(outcome_of(b1, "b1"), "ok:" + b_own);
    for (size_t i = 1; i <= pooled; ++i) peer.command("close c" + std::to_string(i));
    for (size_t i = 0; i < pooled; ++i) (void)outcome_of(held[i], "h" + std::to_string(i));  // lost with them
    peer.command("drop close 1");
    peer.sync();
    auto c1 = rt->spawn(unary(c, peer_request("Answer", "c1")));
    const std::string outcome = outcome_of(c1, "c1");
    EXPECT_TRUE(outcome == "ok:" + a_own || outcome == "ok:" + b_own) << outcome;
  }
  peer.sync();
  EXPECT_EQ(peer.count("dropped "), 1u);
}

// The number ending the peer's last line that starts with `prefix`.
size_t last_figure(const ScriptedPeer& peer, const std::string& prefix) {
  size_t figure = 0;
  for (const std::string& line : peer.lines()) {
    if (line.starts_with(prefix)) figure = std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return figure;
}

// The peer's answer to `question` ("bytes", "ahead") about `call`.
size_t ask(ScriptedPeer& peer, const std::string& question, const std::string& call) {
  const std::string prefix = question + " " + call + " ";
  const size_t before = peer.count(prefix);
  peer.command(question + " " + call);
  peer.wait_until([&] { return peer.count(prefix) > before; }, "the peer's " + question + " of " + call);
  return last_figure(peer, prefix);
}

// The request bytes of `call` the peer has read so far.
size_t bytes_read(ScriptedPeer& peer, const std::string& call) { return ask(peer, "bytes", call); }

// A node channel's upload to a server that opens wide windows and reads
// slowly (3 MiB/s), with the keep-alive falling due many times meanwhile
// (100 ms, and 2 s for an answer): the server answers each PING once it
// has read what went before it, which the output's bounds keep small, so
// the upload is not cut; and the connection goes on reading meanwhile, so
// the answer to another call on it, sent once the upload fills what the
// client and the socket hold back, is taken at once, not once the upload
// is nearly out. A server that never answers a PING is lost however well
// it reads (HTTP/2 requires the answer), and so is one that reads nothing,
// whose PING never even reaches the socket.
TEST(WaitingCallsTest, ASlowReaderWithWideWindowsWhileTheKeepAliveFallsDue) {
  struct Case {
    int read_rate;
    bool answer_pings;
    const char* expected;  // "{H}" stands for the peer's host:port
  };
  const Case cases[] = {
      {3 << 20, true, "ok:c1"},
      {3 << 20, false, "Unavailable:connection to {H} lost: no answer to a keep-alive ping within 2 s"},
      {0, true, "Unavailable:connection to {H} lost: no answer to a keep-alive ping within 2 s"},
  };
  constexpr size_t kBytes = 12 << 20;
  LazyChannelOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(100);
  options.keep_alive_timeout = std::chrono::milliseconds(2000);
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE("read at " + std::to_string(c.read_rate) + " bytes a second" +
                 (c.answer_pings ? "" : ", PINGs never answered"));
    ScriptedPeer peer(fmt::format(R"({{"window": "wide", "read_rate": {}, "answer_pings": {}}})", c.read_rate,
                                  c.answer_pings));
    std::string expected = c.expected;
    if (const size_t at = expected.find("{H}"); at != std::string::npos) expected.replace(at, 3, host_of(peer));
    {
      Channel a = lazy_channel(peer.uri(), options);
      std::optional<runtime::TaskHandle<TextReply>> held;
      if (c.read_rate > 0) {
        held.emplace(rt->spawn(unary(a, peer_request("Hold", "h1"))));
        peer.wait_for_line("whole h1");
      }
      auto upload = rt->spawn(unary(a, peer_request("Answer", "u1", kBytes)));
      if (held) {
        peer.wait_for_line("seen u1");
        size_t released_at = 0;
        while ((released_at = bytes_read(peer, "u1")) < (512 << 10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        peer.command("release c1");
        EXPECT_EQ(outcome_of(*held, "h1"), "ok:c1");
        EXPECT_LT(bytes_read(peer, "u1") - released_at, kBytes / 4) << "the answer waited for the upload";
      }
      EXPECT_EQ(outcome_of(upload, "u1"), expected);
    }
  }
}

// A PING's timeout runs from when the socket took it, not from when it was
// handed to the session: behind an upload to a server that reads 2 KiB a
// second for 1.5 s (the client's SETTINGS and the request's headers, then
// next to nothing: the PING waits in the client's output meanwhile), then
// reads all and acknowledges the PING 2 s after reading it, with a 3 s
// timeout,
// the connection stays: the acknowledgement comes 3.5 s after the PING was
// handed over, 2 s after the socket took it. The held call is then
// answered on that connection.
TEST(WaitingCallsTest, APingBehindAnUploadIsTimedFromWhenTheSocketTookIt) {
  constexpr size_t kBytes = 4 << 20;
  LazyChannelOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(100);
  options.keep_alive_timeout = std::chrono::milliseconds(3000);
  auto rt = make_runtime();
  ScriptedPeer peer(R"({"window": "wide", "read_rate": 2048, "answer_pings": 2})");
  {
    Channel a = lazy_channel(peer.uri(), options);
    auto upload = rt->spawn(unary(a, peer_request("Hold", "u1", kBytes)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    peer.command("freeze");  // reads at full speed from now on, holding u1
    peer.wait_for_line("whole u1");
    // Past the acknowledgement: one PING is out at a time, so a second one
    // comes only once the first is answered (or the call ends, its
    // connection lost).
    peer.wait_until([&] { return peer.count("ping c1") >= 2 || upload.is_finished(); },
                    "a PING after the first one's acknowledgement");
    peer.command("release c1");
    EXPECT_EQ(outcome_of(upload, "u1"), "ok:c1");
    EXPECT_GE(peer.count("ping c1"), 2u) << "no PING followed the first one's acknowledgement";
  }
}

// An upload to a server that opens wide windows and reads slowly (1 MiB/s)
// keeps little of itself in the client's output (kRequestBound,
// socket_output.h): other streams' frames and the answers the server's
// frames ask for go out behind a few dozen KiB of it, not behind a MiB
// (kBound), and the connection goes on reading meanwhile. Measured in the
// upload's bytes the server reads meanwhile, so the bound holds however
// slowly the machine runs: the server's PINGs, one after another, are
// acknowledged, and another call on the connection arrives, within kAhead
// of them. What the sockets hold counts too: some 200-260 KiB in all here.
TEST(WaitingCallsTest, AnUploadKeepsLittleOfItselfAheadOfOtherFrames) {
  enum class Other { kServersPings, kAnotherCall };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {{"the server's PINGs", Other::kServersPings}, {"another call", Other::kAnotherCall}};
  constexpr size_t kBytes = 4 << 20;
  constexpr size_t kAhead = 768 << 10;
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(R"({"window": "wide", "read_rate": 1048576})");
    {
      Channel a = lazy_channel(peer.uri());
      auto upload = rt->spawn(unary(a, peer_request("Answer", "u1", kBytes)));
      peer.wait_for_line("seen u1");
      // By then the upload fills what the client and the sockets hold back.
      while (bytes_read(peer, "u1") < (512 << 10)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (c.other == Other::kServersPings) {
        for (size_t i = 1; i <= 3; ++i) {
          peer.command("ping c1");
          peer.wait_until([&] { return peer.count("pong c1 ") == i; },
                          "the acknowledgement of PING " + std::to_string(i));
          EXPECT_LT(last_figure(peer, "pong c1 "), kAhead) << "PING " << i;
        }
      } else {
        const size_t before = bytes_read(peer, "u1");
        auto next = rt->spawn(unary(a, peer_request("Answer", "a2")));  // on c1, the only connection
        EXPECT_EQ(outcome_of(next, "a2"), "ok:c1");
        EXPECT_LT(ask(peer, "ahead", "a2") - before, kAhead);
      }
      EXPECT_LT(bytes_read(peer, "u1"), kBytes) << "the upload was over before the measures";
      EXPECT_EQ(outcome_of(upload, "u1"), "ok:c1");
    }
  }
}

// Placement weighs the request bytes a connection has yet to have
// answered, not only its calls: with A's upload on c1 and B's held call on
// c2, B's next call has a free slot on both, and goes to c2, not behind the
// upload. While a server reading 1.5 MiB/s takes it; and once the server
// has read it whole (the socket took every byte) but not answered it, as
// its bytes may still wait in the server's buffers ahead of any new frame.
TEST(WaitingCallsTest, AnUploadMakesItsConnectionAsBusyAsItIsLong) {
  struct Case {
    const char* name;
    const char* settings;
    const char* action;  // the upload's
    const char* placed;  // the peer's line after which B's calls come
  };
  const Case cases[] = {
      {"read slowly", R"({"window": "wide", "read_rate": 1572864})", "Answer", "seen u1 c1"},
      {"read whole, not answered", R"({"window": "wide"})", "Hold", "whole u1 c1"},
  };
  constexpr size_t kBytes = 6 << 20;
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.settings);
    {
      Channel a = lazy_channel(peer.uri());
      Channel b = lazy_channel(peer.uri());
      auto upload = rt->spawn(unary(a, peer_request(c.action, "u1", kBytes)));
      peer.wait_for_line(c.placed);
      auto held = rt->spawn(unary(b, peer_request("Hold", "b1")));  // on a spare, c2
      peer.wait_for_line("whole b1 c2");
      auto next = rt->spawn(unary(b, peer_request("Answer", "b2")));
      EXPECT_EQ(outcome_of(next, "b2"), "ok:c2");
      peer.command("release all");
      EXPECT_EQ(outcome_of(upload, "u1"), "ok:c1");
      EXPECT_EQ(outcome_of(held, "b1"), "ok:c2");
    }
  }
}

// The call runner's attempts: a move is free, sixteen times, and past them
// counts as the one resend; a retry is the one resend; a move after it is
// free still. A connection that never came up sends the next attempt where
// a connection is up, once.
TEST(WaitingCallsTest, AttemptsCountMovesApartFromTheOneResend) {
  struct End {
    bool retry;
    bool unconnected;
    bool moved;
  };
  constexpr End kRetry{true, false, false};
  constexpr End kMove{true, false, true};
  constexpr End kUnconnected{false, true, false};
  struct Case {
    const char* name;
    std::vector<End> ends;
    std::vector<bool> again;
  };
  const std::vector<Case> cases = {
      {"two retries", {kRetry, kRetry}, {true, false}},
      {"a move, then two retries", {kMove, kRetry, kRetry}, {true, true, false}},
      {"a retry, then a move", {kRetry, kMove, kRetry}, {true, true, false}},
      {"never connected twice", {kUnconnected, kUnconnected}, {true, false}},
      {"never connected, then a retry", {kUnconnected, kRetry, kRetry}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Attempts attempts;
    const Status status(StatusCode::kUnavailable, "gone");
    for (size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_EQ(attempts.again(status, c.ends[i].retry, c.ends[i].unconnected, c.ends[i].moved), c.again[i]) << i;
      if (c.ends[i].unconnected && c.again[i]) EXPECT_EQ(attempts.placement(), detail::Placement::kWhereUp);
    }
  }
  detail::Attempts moving;
  const Status status(StatusCode::kUnavailable, "the server's stream limit is 0");
  for (int i = 0; i < detail::Attempts::kFreeMoves; ++i) ASSERT_TRUE(moving.again(status, true, false, true)) << i;
  EXPECT_TRUE(moving.again(status, true, false, true));   // the one resend
  EXPECT_FALSE(moving.again(status, true, false, true));  // no more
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
