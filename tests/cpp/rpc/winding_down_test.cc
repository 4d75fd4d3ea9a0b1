// Shared connections when servers wind them down, close them, delay their
// SETTINGS or hold streams: against the scripted HTTP/2 peer
// (scripted_h2_peer.py), which says what it did with every request, and
// against gRPC's own server rotating its connections.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "scripted_peer.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/connection.h"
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
using testing::request_for;
using testing::ScriptedPeer;
using testing::TextReply;
using testing::unary;

// The peer's lines about `call` ("seen", "answered", ...), by their first
// word, but for "whole" (every request that arrived comes whole here).
std::multiset<std::string> peer_said(const ScriptedPeer& peer, const std::string& call) {
  std::multiset<std::string> said;
  for (const std::string& line : peer.lines()) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.starts_with("whole ")) continue;
    const size_t next = line.find(' ', space + 1);
    if (line.substr(space + 1, next - space - 1) == call) said.insert(line.substr(0, space));
  }
  return said;
}

std::string host_of(const ScriptedPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

// Two channels connecting at once to a server whose SETTINGS come half a
// second after it accepts (as any server across a network does within its
// round trip) share one connection, and both are made.
TEST(WindDownTest, ChannelsConnectingAtOnceToALateServerAreAllMade) {
  auto rt = make_runtime();
  ScriptedPeer peer(R"({"settings_delay": 0.5})");
  {
    std::vector<runtime::TaskHandle<std::expected<Channel, TransportError>>> connecting;
    for (int i = 0; i < 3; ++i) connecting.push_back(rt->spawn(Channel::connect(*parse_http_uri(peer.uri()))));
    for (auto& task : connecting) {
      auto made = finish(task);
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_TRUE(*made) << made->error().message;
    }
  }
  peer.sync();
  EXPECT_EQ(peer.count("open "), 1u);
}

// A server that allows two streams takes two calls and holds them while
// four more wait in the connection's queue; then it ends the connection.
// Closed: the two it held fail (it may have acted on them), the four it
// never saw go out again on a new connection. Wound down (GOAWAY, the
// connection kept open): the four leave the queue at once for a new
// connection, while the two held ones run to their end on the old one.
TEST(WindDownTest, CallsQueuedOnAConnectionThatEndsGoOutOnAnother) {
  struct Case {
    const char* command;
    const char* held_outcome;  // "{H}" stands for the peer's host:port
  };
  const Case cases[] = {
      {"close c1", "Unavailable:connection to {H} lost: the server closed the connection"},
      {"goaway c1 0 newest", "ok:c1"},
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedPeer peer(R"({"max_streams": 2})");
    std::string held_outcome = c.held_outcome;
    if (const size_t at = held_outcome.find("{H}"); at != std::string::npos) held_outcome.replace(at, 3, host_of(peer));
    {
      Channel channel = lazy_channel(peer.uri());
      std::vector<runtime::TaskHandle<TextReply>> held;
      for (int i = 0; i < 2; ++i) {
        held.push_back(rt->spawn(unary(channel, peer_request("Hold", "h" + std::to_string(i)))));
      }
      peer.wait_until([&] { return peer.count("seen h") == 2; }, "two held calls");
      auto first = channel.prepare_call();
      ASSERT_TRUE(first);
      ASSERT_TRUE(run(*rt, (*first)->wait_until_up()));  // the limit comes with the SETTINGS
      std::vector<runtime::TaskHandle<TextReply>> queued;
      for (int i = 0; i < 4; ++i) {
        queued.push_back(rt->spawn(unary(channel, peer_request("Answer", "q" + std::to_string(i)))));
      }
      wait_until([&] { return (*first)->counters().waiting_calls == 4; }, "four calls to queue");

      peer.command(c.command);
      for (auto& task : queued) {
        ASSERT_TRUE(finishes_within(task, std::chrono::seconds(30))) << "a queued call stayed queued";
        auto result = finish(task);
        ASSERT_TRUE(result);
        EXPECT_EQ(outcome(*result), "ok:c2");
      }
      peer.command("release c1");
      for (auto& task : held) {
        auto result = finish(task);
        ASSERT_TRUE(result);
        EXPECT_EQ(outcome(*result), held_outcome);
      }
    }
    peer.sync();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(peer_said(peer, "q" + std::to_string(i)), (std::multiset<std::string>{"answered", "seen"}));
    }
  }
}

// Calls in flight on several pooled connections when each of them is wound
// down at once (GOAWAY naming a middle stream as its last) while more calls
// start: the ones the server took are answered where they are, and the
// rest go out again elsewhere, never to a connection the client knows takes
// no more. A call fails only when its retry was refused too, which happens
// only if the retry meets a GOAWAY the client had not read yet.
TEST(WindDownTest, PooledConnectionsWoundDownWhileCallsStartLoseNone) {
  auto rt = make_runtime();
  ScriptedPeer peer;
  constexpr int kChannels = 3;
  constexpr int kCallsEach = 6;
  {
    std::vector<Channel> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(lazy_channel(peer.uri()));
    std::vector<runtime::TaskHandle<TextReply>> held;
    std::vector<runtime::TaskHandle<TextReply>> later;
    std::vector<std::string> names;
    auto start = [&](const std::string& action, int channel, int i) {
      const std::string name = action.substr(0, 1) + std::to_string(channel) + "." + std::to_string(i);
      names.push_back(name);
      auto& tasks = action == "Hold" ? held : later;
      tasks.push_back(rt->spawn(unary(channels[channel], peer_request(action, name))));
    };
    for (int i = 0; i < kCallsEach; ++i) {
      for (int ch = 0; ch < kChannels; ++ch) start("Hold", ch, i);
    }
    peer.wait_until([&] { return peer.count("seen H") == kChannels * kCallsEach; }, "every held call");
    peer.command("goaway all 0 middle");
    for (int i = 0; i < kCallsEach; ++i) {
      for (int ch = 0; ch < kChannels; ++ch) start("Answer", ch, i);
    }
    std::vector<TextReply> results;
    for (auto& task : later) results.push_back(*finish(task));
    peer.command("stop");  // answers the held calls, and the retries of those refused
    for (auto& task : held) results.push_back(*finish(task));
    peer.sync();
    size_t failed = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      const std::string& name = names[(i < later.size() ? held.size() : 0) + (i < later.size() ? i : i - later.size())];
      const std::multiset<std::string> said = peer_said(peer, name);
      if (results[i]) {
        EXPECT_TRUE(outcome(results[i]).starts_with("ok:c")) << name;
        EXPECT_EQ(said.count("answered"), 1u) << name;
      } else {
        ++failed;
        EXPECT_EQ(outcome(results[i]), "Unavailable:the server refused the call (GOAWAY NO_ERROR)") << name;
        EXPECT_EQ(said.count("refused"), 2u) << name << ": failed, though not refused twice";
      }
    }
    EXPECT_LE(failed, results.size() / 4);
  }
  for (const std::string& line : peer.lines()) EXPECT_FALSE(line.starts_with("killed")) << line;
}

// A call started and placed at once, from the test's thread: its stream,
// on the connection the channel gave it.
struct Placed {
  std::shared_ptr<detail::Connection> connection;
  std::shared_ptr<detail::Stream> stream;
};

Placed place(const Channel& channel, const CallRequest& request) {
  auto stream = channel.new_call(detail::RequestParts{request.path, request.metadata, request.body},
                                 ReplyReader::Keep::kFirst, testing::kLimit,
                                 testing::accept_every_message());
  EXPECT_TRUE(stream);
  auto connection = channel.start_call(*stream);
  EXPECT_TRUE(connection);
  return Placed{*connection, *stream};
}

asio::awaitable<detail::UnaryEnd> end_of(Placed placed) {
  co_return co_await placed.connection->unary_end(placed.stream);
}

// One stream slot per connection. Channel A's call is held on the first
// connection; channel B's first call goes to a second one and is held
// there. B's second call waits behind B's own call, not A's: once B's first
// ends, it goes out while A's call is still held.
TEST(WindDownTest, AChannelsCallWaitsOnlyBehindItsOwnCalls) {
  auto rt = make_runtime();
  ScriptedPeer peer(R"({"max_streams": 1})");
  {
    Channel a = lazy_channel(peer.uri());
    Channel b = lazy_channel(peer.uri());
    auto a_held = rt->spawn(unary(a, peer_request("Hold", "a1")));
    peer.wait_for_line("seen a1");
    const Placed b_held = place(b, peer_request("Hold", "b1"));
    peer.wait_for_line("seen b1");
    ASSERT_TRUE(run(*rt, b_held.connection->wait_until_up()));  // its stream limit known
    const Placed b_next = place(b, peer_request("Answer", "b2"));
    EXPECT_EQ(b_next.stream->admitted_by, detail::Admission::kOwnCallsOnly);
    EXPECT_FALSE(b_next.stream->queued_behind_others);
    EXPECT_EQ(b_next.connection, b_held.connection);
    auto b_end = rt->spawn(end_of(b_next));
    b_held.connection->cancel(*b_held.stream);
    ASSERT_TRUE(finishes_within(b_end, std::chrono::seconds(20))) << "B's call waited behind A's";
    const detail::UnaryEnd end = *finish(b_end);
    EXPECT_TRUE(end.status.ok()) << end.status.message;
    peer.sync();
    EXPECT_EQ(peer_said(peer, "b2"), (std::multiset<std::string>{"answered", "seen"}));
    EXPECT_FALSE(a_held.is_finished());
    a_held.cancel();
    (void)finish(a_held);
  }
}

// After a burst of calls in flight on several connections, the spares close
// by themselves once idle for their linger, with no further call; the
// pool's first connection stays.
TEST(WindDownTest, IdleSparesCloseByThemselves) {
  auto rt = make_runtime();
  ScriptedPeer peer;
  constexpr int kChannels = 4;
  std::vector<Channel> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back(lazy_channel(peer.uri()));
  std::vector<runtime::TaskHandle<TextReply>> tasks;
  for (int round = 0; round < 16; ++round) {
    for (const Channel& channel : channels) {
      tasks.push_back(rt->spawn(unary(channel, peer_request("Answer", "x"))));
    }
  }
  for (auto& task : tasks) {
    auto result = finish(task);
    ASSERT_TRUE(result);
    EXPECT_TRUE(outcome(*result).starts_with("ok:c"));
  }
  peer.sync();
  if (peer.count("open ") < 2) GTEST_SKIP() << "the burst needed no spare";
  // The linger is 10 s; the wait allows a loaded machine three times that.
  const auto give_up = std::chrono::steady_clock::now() + 3 * detail::kSpareLinger;
  auto settled = [&] {
    return channels.front().target_counters().pooled == 1 && peer.count("closed ") + 1 == peer.count("open ");
  };
  while (!settled() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(channels.front().target_counters().pooled, 1u);
  EXPECT_EQ(peer.count("closed ") + 1, peer.count("open "));
  // The next call goes out on the connection that stayed.
  std::set<std::string> open;
  for (const std::string& line : peer.lines()) {
    if (line.starts_with("open ")) open.insert(line.substr(5, line.find(' ', 5) - 5));
    if (line.starts_with("closed ")) open.erase(line.substr(7));
  }
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(outcome(run(*rt, unary(channels.front(), peer_request("Answer", "y")))), "ok:" + *open.begin());
}

// What a call reads, and whether it goes out again, for the calls the
// server's GOAWAY refuses: one queued behind the server's stream limit and
// one on the wire beyond its last stream end with the GOAWAY's text, marked
// for a retry; the held one below it is answered.
TEST(WindDownTest, CallsRefusedByAGoawayNameItAndGoOutAgain) {
  auto rt = make_runtime();
  ScriptedPeer peer(R"({"max_streams": 2})");
  Channel channel = lazy_channel(peer.uri());
  const Placed below = place(channel, peer_request("Hold", "below"));
  peer.wait_for_line("seen below");
  ASSERT_TRUE(run(*rt, below.connection->wait_until_up()));
  const Placed beyond = place(channel, peer_request("Hold", "beyond"));
  peer.wait_for_line("seen beyond");
  const Placed queued = place(channel, peer_request("Hold", "queued"));
  EXPECT_EQ(queued.connection->counters().waiting_calls, 1u);
  peer.command("goaway c1 0 middle");  // names `below` as its last stream
  for (const Placed* refused : {&beyond, &queued}) {
    const detail::UnaryEnd end = run(*rt, end_of(*refused));
    EXPECT_EQ(end.status.code, StatusCode::kUnavailable);
    EXPECT_EQ(end.status.message, "the server refused the call (GOAWAY NO_ERROR)");
    EXPECT_TRUE(end.retry);
  }
  EXPECT_FALSE(below.connection->accepts_calls());
  peer.command("release c1");
  const detail::UnaryEnd answered = run(*rt, end_of(below));
  EXPECT_TRUE(answered.status.ok()) << answered.status.message;
  EXPECT_FALSE(answered.retry);
  EXPECT_EQ(peer_said(peer, "queued"), std::multiset<std::string>{});
}

// A request body its length prefix cannot frame (4 GiB or more) is refused
// with a clear status and nothing is sent; the body is never read (here it
// is address space without memory behind it).
TEST(WindDownTest, ARequestTooLargeToFrameIsRefusedUnsent) {
  constexpr size_t kBody = size_t{1} << 32;
  void* space = ::mmap(nullptr, kBody, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) GTEST_SKIP() << "no room for 4 GiB of address space here";
  ScriptedPeer peer;
  {
    Channel channel = lazy_channel(peer.uri());
    const Metadata metadata;
    const std::span<const uint8_t> body(static_cast<uint8_t*>(space), kBody);
    auto stream = channel.new_call(detail::RequestParts{"/test.Peer/Answer", metadata, body}, ReplyReader::Keep::kFirst,
                                   testing::kLimit, testing::accept_every_message());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, StatusCode::kResourceExhausted);
    EXPECT_EQ(stream.error().message,
              "the request message is 4294967296 bytes, more than a gRPC message can carry (4294967295)");
  }
  ::munmap(space, kBody);
  EXPECT_EQ(peer.count("open "), 0u);
}

// A unary call's decoder that throws fails that call with INTERNAL and the
// exception's text; the connection and later calls go on.
TEST(WindDownTest, ADecoderThatThrowsFailsItsCall) {
  auto rt = make_runtime();
  ScriptedPeer peer;
  Channel channel = lazy_channel(peer.uri());
  auto throwing = [](std::span<const uint8_t>) -> std::expected<std::optional<std::string>, Status> {
    throw std::runtime_error("boom");
  };
  auto failed = run(*rt, call_unary<std::string>(channel, peer_request("Answer", "t1"), CallLimits{}, throwing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, StatusCode::kInternal);
  EXPECT_EQ(failed.error().message, "the reply could not be decoded: boom");
  EXPECT_EQ(outcome(run(*rt, unary(channel, peer_request("Answer", "t2")))), "ok:c1");
}

// gRPC's own server winding every connection down after 300 ms, as
// deployments do to rebalance clients: threads, each with its channel,
// make calls 8 at a time for a few seconds, and every call is answered.
TEST(WindDownTest, AServerRotatingItsConnectionsAnswersEveryCall) {
  auto rt = make_runtime();
  testing::FakeServer server(testing::FakeServerOptions{.max_connection_age_ms = 300});
  testing::ScriptedReply hello;
  hello.messages = {"hello"};
  server.script("/test.Service/Hello", hello);
  constexpr int kThreads = 4;
  constexpr int kInFlight = 8;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> answered{0};
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Channel channel = lazy_channel(server.uri());
      while (std::chrono::steady_clock::now() < until) {
        std::vector<runtime::TaskHandle<TextReply>> calls;
        for (int i = 0; i < kInFlight; ++i) {
          calls.push_back(rt->spawn(unary(channel, request_for("/test.Service/Hello"))));
        }
        for (auto& call : calls) {
          auto result = finish(call);
          if (result && *result) {
            ++answered;
          } else {
            failures[t].push_back(result ? outcome(*result) : result.error().message());
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << failures[t].size() << " failed, the first: " << failures[t].front();
  }
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
}  // namespace kelm::rpc::transport
