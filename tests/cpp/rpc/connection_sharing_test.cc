// Connections against peers that share, hold, flood or break HTTP/2, all
// raw HTTP/2 servers in child processes (python3-h2): channels sharing a
// connection and overflowing it, the output bound under a peer that never
// reads, cancelling thousands of calls waiting for a stream slot, and the
// texts that name what a misbehaving server did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "raw_h2_server.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/connection_registry.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;
using testing::bytes_in_use;
using testing::lazy_channel;
using testing::outcome;
using testing::request_for;
using testing::TextReply;
using testing::unary;

detail::ConnectionCounters counters_of(const Channel& channel) {
  auto connection = channel.prepare_call();
  EXPECT_TRUE(connection);
  return connection ? (*connection)->counters() : detail::ConnectionCounters{};
}

// Waits until the channel's shared connection has the server's SETTINGS
// (its stream limit among them): calls started before may go beyond it.
void wait_until_up(runtime::Runtime& rt, const Channel& channel) {
  auto connection = channel.prepare_call();
  ASSERT_TRUE(connection);
  auto up = run(rt, (*connection)->wait_until_up());
  ASSERT_TRUE(up) << up.error();
}

size_t global_workers() {
  auto rt = runtime::Runtime::global();
  EXPECT_TRUE(rt);
  return rt ? (*rt)->worker_count() : 1;
}

// Separately made channels to one target share one connection while their
// calls come one after another, and it closes once the last of them is
// dropped: the server sees one TCP connection, then its end (it reports
// only once every connection ended).
TEST(SharingTest, ChannelsToOneTargetShareOneConnectionUntilTheLastIsDropped) {
  auto rt = make_runtime();
  constexpr int kChannels = 40;
  testing::RawHttp2Server server("hello");
  {
    std::vector<Channel> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(lazy_channel(server.uri()));
    for (const Channel& channel : channels) {
      EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/A")))), "ok:hello");
    }
    channels.erase(channels.begin() + 1, channels.end());  // the one left still holds the connection
    EXPECT_EQ(outcome(run(*rt, unary(channels.front(), request_for("/test.Service/B")))), "ok:hello");
  }
  (void)server.body_bytes_sent();
  EXPECT_EQ(server.connections(), 1);
}

// Calls of many channels in flight at once spread over spare connections,
// at most kConnectionsPerWorker per runtime worker.
TEST(SharingTest, CallsInFlightAtOnceSpreadOverAtMostTwoConnectionsPerWorker) {
  auto rt = make_runtime();
  constexpr int kChannels = 40;
  testing::RawHttp2Server server("hello");
  {
    std::vector<Channel> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(lazy_channel(server.uri()));
    for (int round = 0; round < 20; ++round) {
      std::vector<runtime::TaskHandle<TextReply>> calls;
      for (const Channel& channel : channels) calls.push_back(rt->spawn(unary(channel, request_for("/test.Service/A"))));
      for (auto& call : calls) {
        auto result = finish(call);
        ASSERT_TRUE(result);
        EXPECT_EQ(outcome(*result), "ok:hello");
      }
    }
  }
  (void)server.body_bytes_sent();
  EXPECT_GE(server.connections(), 1);
  EXPECT_LE(server.connections(),
            static_cast<int>(std::min<size_t>(detail::kConnectionsPerWorker * global_workers(), kChannels)));
}

// A channel whose call finds the server's one stream slot held by its own
// call waits behind it (with no other channel, it may open nothing more);
// a call of a second channel goes out on a spare connection and completes
// there, and so does a third channel's, on the same spare once it is idle;
// the first channel's waiting call goes out on its connection once the
// held call ends. The server's answers name the connection ("c1", "c2").
TEST(SharingTest, AFullConnectionMakesAChannelWaitOnlyBehindItsOwnCalls) {
  if (global_workers() < 2) GTEST_SKIP() << "one worker: the pool has no spare connection";
  auto rt = make_runtime();
  testing::RawHttp2Server server("hold");
  {
    Channel a = lazy_channel(server.uri());
    auto holding = rt->spawn(unary(a, request_for("/test.Service/Hold")));
    ASSERT_EQ(server.value("held"), 1u);
    wait_until_up(*rt, a);
    auto a_second = rt->spawn(unary(a, request_for("/test.Service/Answer")));
    wait_until([&] { return counters_of(a).waiting_calls == 1; }, "A's second call to wait");
    Channel b = lazy_channel(server.uri());
    EXPECT_EQ(outcome(run(*rt, unary(b, request_for("/test.Service/Answer")))), "ok:c2");
    Channel c = lazy_channel(server.uri());
    EXPECT_EQ(outcome(run(*rt, unary(c, request_for("/test.Service/Answer")))), "ok:c2");
    EXPECT_FALSE(a_second.is_finished());
    holding.cancel();
    (void)finish(holding);
    auto second = finish(a_second);
    ASSERT_TRUE(second);
    EXPECT_EQ(outcome(*second), "ok:c1");
  }
  (void)server.body_bytes_sent();
  EXPECT_EQ(server.connections(), 2);
}


// Thousands of calls waiting behind the server's one stream slot, all
// cancelled: none was ever handed to libnghttp2 (whose own queue of
// requests is searched whole for each one reset), each leaves the
// connection's queue at once, and the memory they took is given back.
TEST(StreamLimitTest, ThousandsOfCancelledCallsLeaveTheQueueAtOnce) {
  auto rt = make_runtime();
  constexpr size_t kCalls = 30000;
  testing::RawHttp2Server server("hold");
  size_t before = 0;
  {
    Channel channel = lazy_channel(server.uri());
    auto holding = rt->spawn(unary(channel, request_for("/test.Service/Holding")));
    ASSERT_EQ(server.value("held"), 1u);
    wait_until_up(*rt, channel);
    before = bytes_in_use();
    std::vector<runtime::TaskHandle<TextReply>> waiting;
    waiting.reserve(kCalls);
    for (size_t i = 0; i < kCalls; ++i) {
      waiting.push_back(rt->spawn(unary(channel, request_for("/test.Service/Waiting", std::vector<uint8_t>(512, 1)))));
    }
    // Generous: starting them all takes a second or two on a quiet machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (counters_of(channel).waiting_calls < kCalls && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const detail::ConnectionCounters started = counters_of(channel);
    ASSERT_EQ(started.waiting_calls, kCalls) << "open " << started.open_calls << ", submitted "
                                             << started.requests_submitted;
    for (auto& task : waiting) task.cancel();
    for (auto& task : waiting) {
      auto result = finish(task);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
    }
    waiting.clear();
    const detail::ConnectionCounters after = counters_of(channel);
    EXPECT_EQ(after.waiting_calls, 0u);
    EXPECT_EQ(after.open_calls, 1u);          // the held one
    EXPECT_EQ(after.requests_submitted, 1u);  // only the held one reached libnghttp2
    if (before != 0) {
      EXPECT_LT(bytes_in_use(), before + (size_t{8} << 20));
    }
    holding.cancel();
    (void)finish(holding);
  }
  (void)server.body_bytes_sent();
  // The one check a sanitizer's allocator hides: glibc's heap, which
  // mallinfo2() reads, stays empty under it.
  if (before == 0) GTEST_SKIP() << "the memory given back: mallinfo2() reads 0 here (a sanitizer's allocator)";
}

// A peer that never reads and floods the connection with frames that each
// want an answer: the client's unsent output reaches its bound and stops
// there, the client no longer reading, instead of growing with what the
// peer sends (by megabytes a second here); nor does libnghttp2 count the
// connection flooded while the client keeps up. The margin allows the
// buffer being written besides the one gathering (each at most the bound
// and a frame).
TEST(OutputBoundTest, AFloodingPeerThatNeverReadsLeavesTheOutputBounded) {
  constexpr size_t kBound = size_t{1} << 20;
  auto rt = make_runtime();
  for (const char* mode : {"ping-flood", "settings-flood"}) {
    SCOPED_TRACE(mode);
    testing::RawHttp2Server server(mode);
    {
      Channel channel = lazy_channel(server.uri());
      auto call = rt->spawn(unary(channel, request_for("/test.Service/Flooded")));
      auto connection = channel.prepare_call();
      ASSERT_TRUE(connection);
      size_t most = 0;
      auto unsent = [&] {
        const size_t now = (*connection)->counters().unsent_bytes;
        most = std::max(most, now);
        return now;
      };
      wait_until([&] { return unsent() >= kBound || !(*connection)->accepts_calls(); },
                 "the output to reach its bound");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        (void)unsent();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE((*connection)->accepts_calls());
      EXPECT_GE(most, kBound);
      EXPECT_LE(most, 5 * kBound / 2);
      EXPECT_FALSE(call.is_finished());
      call.cancel();
      (void)finish(call);
    }
    (void)server.body_bytes_sent();
  }
}

// What a call reads when the server misbehaves: the status it sent, even
// inside an HTTP error; the metadata limit; the GOAWAY that refused the
// call; and, when the client ends the connection because the server broke
// HTTP/2, the violation and the client's GOAWAY, never "the server closed
// the connection".
TEST(MisbehavingServerTest, TheCallNamesTheCause) {
  struct Case {
    const char* mode;
    std::string expected;  // "{H}" stands for the server's host:port
  };
  const std::vector<Case> cases = {
      {"status503", "ResourceExhausted:slow down"},
      {"big-headers", "ResourceExhausted:received initial metadata size exceeds limit"},
      {"big-trailers", "ResourceExhausted:received trailing metadata size exceeds limit"},
      {"goaway-all", "Unavailable:the server refused the call (GOAWAY NO_ERROR: going away)"},
      {"push", "Unavailable:connection to {H} lost: the server broke HTTP/2 (PUSH_PROMISE: push disabled); "
               "the client sent GOAWAY PROTOCOL_ERROR"},
      {"big-frame", "Unavailable:connection to {H} lost: the server broke HTTP/2 (too large frame size); "
                    "the client sent GOAWAY FRAME_SIZE_ERROR"},
      {"big-window", "Unavailable:connection to {H} lost: the server broke HTTP/2; "
                     "the client sent GOAWAY FLOW_CONTROL_ERROR"},
      {"big-field", "Unavailable:connection to {H} lost: the server broke HTTP/2; "
                    "the client sent GOAWAY COMPRESSION_ERROR"},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::RawHttp2Server server(c.mode);
    std::string expected = c.expected;
    if (const size_t at = expected.find("{H}"); at != std::string::npos) {
      expected.replace(at, 3, "127.0.0.1:" + std::to_string(server.port()));
    }
    {
      Channel channel = lazy_channel(server.uri());
      EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Misbehave")))), expected);
    }
    (void)server.body_bytes_sent();
  }
}

}  // namespace
}  // namespace kelm::rpc::transport
