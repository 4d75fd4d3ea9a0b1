// The keep-alive against servers that police PINGs as gRPC's do
// (keep_alive.h), all scaled down: a call the server holds silent for many
// of its minimum PING intervals meets three PINGs at the keep-alive's
// interval and then one per quiet interval, never a third strike, and
// completes, unary or streaming, against the scripted peer's policy
// (scripted_h2_peer.py's ping_policy) and against gRPC's own server (C
// core, in process: fake_server.h) at its default strikes. A stricter
// peer ends the connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings";
// the call on it fails, and the target's later connections PING at twice
// the interval, up to the quiet interval, as the peer's account of the
// PINGs' spacing shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "scripted_peer.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::finish;
using runtime::testing::make_runtime;
using testing::decode_text;
using testing::FakeServer;
using testing::FakeServerOptions;
using testing::finishes_within;
using testing::lazy_channel;
using testing::outcome;
using testing::peer_request;
using testing::request_for;
using testing::ScriptedPeer;
using testing::ScriptedReply;
using testing::TextReply;
using testing::unary;

// Only a hang reaches it.
constexpr auto kCallBound = std::chrono::seconds(60);

// A PING after 0.2 s without an arrival, lost 2 s later; three such PINGs
// between two DATA or HEADERS frames from the server, then one 1.5 s after
// the last arrival.
LazyChannelOptions scaled_keep_alive() {
  LazyChannelOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(200);
  options.keep_alive_timeout = std::chrono::milliseconds(2000);
  options.keep_alive_ping_budget = 3;
  options.keep_alive_quiet_interval = std::chrono::milliseconds(1500);
  return options;
}

// What a streaming call yields until it ends, one word an item: "c1" for a
// message, "OK" or "{Code}:{message}" at the end.
asio::awaitable<std::string> stream_outcome(Channel channel, CallRequest request) {
  const CallLimits limits;
  auto stream = co_await call_server_streaming<std::string>(std::move(channel), std::move(request), limits,
                                                            decode_text);
  if (!stream) {
    co_return std::string(status_code_name(stream.error().code)) + ":" + stream.error().message;
  }
  std::string items;
  bool failed = false;
  while (auto item = co_await stream->next()) {
    if (!items.empty()) items += " ";
    failed = !*item;
    items += *item ? **item : std::string(status_code_name(item->error().code)) + ":" + item->error().message;
  }
  co_return failed ? items : items + (items.empty() ? "OK" : " OK");
}

// What `task` ends with, as text (`text` of its value, or the task's
// failure); a task that does not end within kCallBound fails the test,
// named, and is cancelled.
template <class T, class Text>
std::string ended(runtime::TaskHandle<T>& task, const std::string& name, Text text) {
  if (!finishes_within(task, kCallBound)) {
    task.cancel();
    ADD_FAILURE() << name << " never ended";
    return "never ended";
  }
  auto result = finish(task, name);
  return result ? text(*result) : result.error().message();
}

std::string outcome_of(runtime::TaskHandle<TextReply>& task, const std::string& name) {
  return ended(task, "call " + name, [](const TextReply& reply) { return outcome(reply); });
}

std::string items_of(runtime::TaskHandle<std::string>& task, const std::string& name) {
  return ended(task, "stream " + name, [](const std::string& items) { return items; });
}

// The gaps between the client's PINGs the peer saw, by connection ("c1").
std::map<std::string, std::vector<double>> ping_gaps(const ScriptedPeer& peer) {
  std::map<std::string, std::vector<double>> gaps;
  for (const std::string& line : peer.lines()) {
    const auto plus = line.find(" +");
    if (!line.starts_with("ping c") || plus == std::string::npos) continue;
    gaps[line.substr(5, plus - 5)].push_back(std::stod(line.substr(plus + 2)));
  }
  return gaps;
}

// The peer holds each call silent for 7.5 s, five of the client's quiet
// intervals and more than six of its own minimum PING interval (1.2 s,
// two strikes allowed): the client's PINGs come at 0.2 s three times (the
// first free, then two strikes), then 1.5 s apart, each more than 1.2 s
// after the previous one reached the peer, so no third strike comes. The
// unary call and the stream (whose headers and first message come at
// once, then nothing for 7.5 s) complete, on their first connection. With
// PINGs every 0.2 s throughout, the fourth would be the third strike.
TEST(PingPolicyTest, CallsHeldSilentPastAPolicingPeersLimitComplete) {
  auto rt = make_runtime();
  const std::string policy = R"({"ping_policy": {"min_interval": 1.2, "strikes": 2}, "quiet_for": 7.5})";
  ScriptedPeer unary_peer(policy);
  ScriptedPeer stream_peer(policy);
  {
    Channel to_unary = lazy_channel(unary_peer.uri(), scaled_keep_alive());
    Channel to_stream = lazy_channel(stream_peer.uri(), scaled_keep_alive());
    auto held = rt->spawn(unary(to_unary, peer_request("Quiet", "q1")));
    auto streamed = rt->spawn(stream_outcome(to_stream, peer_request("QuietStream", "s1")));
    EXPECT_EQ(outcome_of(held, "q1"), "ok:c1");
    EXPECT_EQ(items_of(streamed, "s1"), "c1 c1 c1 OK");
  }
  for (ScriptedPeer* peer : {&unary_peer, &stream_peer}) {
    peer->sync();
    EXPECT_EQ(peer->count("calm"), 0u);
    EXPECT_EQ(peer->count("strike c1 2"), 1u) << "the budget's two strikes were not used";
    EXPECT_EQ(peer->count("strike c1 3"), 0u);
    EXPECT_GE(peer->count("ping c1"), 5u) << "no PING after the budget's three";
  }
}

// A peer stricter than the budget (a minimum PING interval of 1.2 s, one
// strike allowed) ends the connection at the client's third PING 0.25 s
// apart with GOAWAY ENHANCE_YOUR_CALM "too_many_pings": the call on it
// fails, and the next connection PINGs 0.5 s apart, the next 1 s apart
// (each of them ended the same way), and the one after 1.5 s apart, the
// quiet interval, not 2 s: no strike, and its call completes. The peer's
// account of the spacing shows each interval: its shortest gap on each
// connection at least that interval and less than the next doubling.
TEST(PingPolicyTest, TooManyPingsDoublesTheIntervalOfLaterConnectionsUpToTheQuietInterval) {
  auto rt = make_runtime();
  ScriptedPeer peer(R"({"ping_policy": {"min_interval": 1.2, "strikes": 1}, "quiet_for": 8})");
  LazyChannelOptions options = scaled_keep_alive();
  options.keep_alive_interval = std::chrono::milliseconds(250);
  const std::string calm = "Unavailable:connection to 127.0.0.1:" + std::to_string(peer.port()) +
                           " lost: the server closed the connection (GOAWAY ENHANCE_YOUR_CALM: too_many_pings)";
  {
    Channel channel = lazy_channel(peer.uri(), options);
    for (const std::string& expected : {calm, calm, calm, std::string("ok:c4")}) {
      auto call = rt->spawn(unary(channel, peer_request("Quiet", "q")));
      EXPECT_EQ(outcome_of(call, "q"), expected);
    }
  }
  peer.sync();
  EXPECT_EQ(peer.count("calm"), 3u);
  // The interval of each connection, and the next doubling, which its
  // shortest gap stays below (for c4, the doubling the cap forbids).
  const std::map<std::string, std::pair<double, double>> intervals = {
      {"c1", {0.25, 0.5}}, {"c2", {0.5, 1.0}}, {"c3", {1.0, 2.0}}, {"c4", {1.5, 2.0}}};
  const auto gaps = ping_gaps(peer);
  for (const auto& [conn, interval] : intervals) {
    SCOPED_TRACE(conn);
    ASSERT_TRUE(gaps.contains(conn) && gaps.at(conn).size() >= 2) << "fewer than three PINGs";
    const double shortest = *std::min_element(gaps.at(conn).begin(), gaps.at(conn).end());
    EXPECT_GE(shortest, interval.first);
    EXPECT_LT(shortest, interval.second);
  }
}

// gRPC's own server (C core), taking a PING without a strike only 1 s
// after the previous one while it sends nothing, at its default strikes
// (two), holds a unary call and a stream (its headers and first message
// at once, the rest later) silent for 7.5 s; both complete on the client's
// scaled keep-alive.
TEST(PingPolicyTest, CallsHeldSilentByGrpcsOwnServerComplete) {
  auto rt = make_runtime();
  FakeServer server(FakeServerOptions{.min_ping_interval_without_data_ms = 1000});
  ScriptedReply held;
  held.send_headers = false;  // with the message, once the gate opens
  held.messages = {"late"};
  held.wait_before = {{0, "unary"}};
  server.script("/test.Service/Held", held);
  ScriptedReply stream;
  stream.messages = {"a", "b", "c"};
  stream.wait_before = {{1, "stream"}};
  server.script("/test.Stream/Held", stream);
  {
    Channel channel = lazy_channel(server.uri(), scaled_keep_alive());
    auto unary_call = rt->spawn(unary(channel, request_for("/test.Service/Held")));
    Channel other = lazy_channel(server.uri(), scaled_keep_alive());
    auto stream_call = rt->spawn(stream_outcome(other, request_for("/test.Stream/Held")));
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));  // the server holds both silent
    server.open_gate("unary");
    server.open_gate("stream");
    EXPECT_EQ(outcome_of(unary_call, "held"), "ok:late");
    EXPECT_EQ(items_of(stream_call, "held"), "a b c OK");
  }
}

}  // namespace
}  // namespace kelm::rpc::transport
