// A connection's life against raw HTTP/2 servers in child processes
// (python3-h2): a server winding it down, a server's stream limit, flow
// control both ways, cancelling while connecting, and a child made by
// fork() that inherits it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "raw_h2_server.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"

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

// The window the client opens for each stream (connection.cc).
constexpr uint64_t kStreamWindow = 2 << 20;

// A server winding its connection down (GOAWAY naming the first of two
// streams in flight as its last) still answers the first there; the second
// was never processed and goes out again, on a new connection, while the
// first is still waiting; later calls go to the new connection too.
TEST(WindingDownTest, CallsInFlightFinishAndTheRestMoveToANewConnection) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("goaway");
  {
    Channel channel = lazy_channel(server.uri());
    auto first = rt->spawn(unary(channel, request_for("/test.Service/One")));
    auto second = rt->spawn(unary(channel, request_for("/test.Service/Two")));
    // The server answers on its first connection only once it has answered
    // on the second: "c1" and "c2" name the connections.
    std::multiset<std::string> outcomes;
    for (auto* task : {&first, &second}) {
      auto result = finish(*task);
      ASSERT_TRUE(result);
      outcomes.insert(outcome(*result));
    }
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"ok:c1", "ok:c2"}));
    EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Three")))), "ok:c2");
  }
  (void)server.body_bytes_sent();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.refused(), 0);
}

// Many calls on a fresh connection to a server that lowers its limit to 2
// concurrent streams once the calls have gone out: it refuses all but two
// (REFUSED_STREAM), and each refused call goes out once more on the same
// connection, which then keeps within the limit.
TEST(StreamLimitTest, CallsBeyondTheServersLimitGoOutAgainWithinIt) {
  auto rt = make_runtime();
  constexpr int kCalls = 20;
  testing::RawHttp2Server server("limit", kCalls);
  {
    Channel channel = lazy_channel(server.uri());
    std::vector<runtime::TaskHandle<TextReply>> tasks;
    for (int i = 0; i < kCalls; ++i) tasks.push_back(rt->spawn(unary(channel, request_for("/test.Service/Many"))));
    for (auto& task : tasks) {
      auto result = finish(task);
      ASSERT_TRUE(result);
      EXPECT_EQ(outcome(*result), "ok:hello");
    }
  }
  (void)server.body_bytes_sent();
  EXPECT_EQ(server.refused(), kCalls - 2);
  EXPECT_EQ(server.connections(), 1);
}


// Calls waiting behind the server's stream limit give their request bytes
// back when they are cancelled, not once a stream slot frees (a caller that
// times out its calls against a busy server would otherwise pile them up).
TEST(StreamLimitTest, CancelledCallsWaitingForASlotGiveTheirRequestsBack) {
  auto rt = make_runtime();
  constexpr int kCalls = 64;
  constexpr size_t kBody = 1 << 20;
  testing::RawHttp2Server server("hold");
  // 0 under a sanitizer, whose allocator keeps glibc's heap, which
  // mallinfo2() reads, empty: the calls are cancelled all the same, and
  // only the memory checks are skipped.
  size_t before = 0;
  {
    Channel channel = lazy_channel(server.uri());
    auto holding = rt->spawn(unary(channel, request_for("/test.Service/Holding")));
    ASSERT_EQ(server.value("held"), 1u);  // the only slot is taken

    std::vector<CallRequest> requests;
    for (int i = 0; i < kCalls; ++i) requests.push_back(request_for("/test.Service/Waiting", std::vector<uint8_t>(kBody, 1)));
    before = bytes_in_use();
    std::vector<runtime::TaskHandle<TextReply>> waiting;
    for (auto& request : requests) waiting.push_back(rt->spawn(unary(channel, std::move(request))));
    // Each call's request is framed once it is submitted.
    if (before != 0) {
      wait_until([&] { return bytes_in_use() >= before + (kCalls - 1) * kBody; }, "the requests to be framed");
    }

    for (auto& task : waiting) task.cancel();
    for (auto& task : waiting) {
      auto result = finish(task);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
    }
    // The requests themselves and their frames are gone: the allocator
    // holds less than before the calls started.
    if (before != 0) {
      EXPECT_LT(bytes_in_use(), before - kCalls / 2 * kBody);
    }

    holding.cancel();
    (void)finish(holding);
  }
  (void)server.body_bytes_sent();
  if (before == 0) GTEST_SKIP() << "the requests given back: mallinfo2() reads 0 here (a sanitizer's allocator)";
}

// The empty messages of the flood below. They must go past what the
// server may send before it stalls, the call's limit and a window (2.36
// MB, 472,000 of them), by enough that a client that did not count them,
// and so never stalled the server, would show. Read one at a time, a
// million take about a second here and 80 to 110 s under ThreadSanitizer
// on a loaded machine: under a sanitizer 600,000 (3 MB).
#if defined(KELM_SANITIZER_THREAD) || defined(KELM_SANITIZER_ADDRESS)
constexpr int kEmptyFlood = 600'000;
#else
constexpr int kEmptyFlood = 1'000'000;
#endif
// How long reading a flood may take: as long as the raw server serves
// (raw_h2_server.cc), twice the deadlock guard.
constexpr auto kFloodReadBound = 2 * runtime::testing::deadlock_guard;

// A streaming reply that is not read is held at its window: once the unread
// messages reach the call's limit, the client stops opening the stream's
// window, so the server can send at most a window beyond that; reading
// opens it again, and every message arrives. Empty messages count too (each
// at the room its queue entry takes), or a flood of them would be queued
// without end.
TEST(FlowControlTest, AnUnreadStreamingReplyIsWithheldUntilRead) {
  struct Case {
    const char* mode;
    int messages;
    uint64_t message_bytes;  // on the wire, prefix included
  };
  const Case cases[] = {
      {"flood", 400, 16384 + 5},         // 6.5 MB in all
      {"flood-empty", kEmptyFlood, 5},  // 5 MB in all (3 MB under a sanitizer)
  };
  auto rt = make_runtime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::RawHttp2Server server(c.mode, c.messages);
    {
      Channel channel = lazy_channel(server.uri());
      const CallLimits limits{.max_message_bytes = 256 << 10};
      auto opened = run(*rt, call_server_streaming<std::string>(channel, request_for("/test.Stream/Flood"), limits,
                                                                testing::decode_text));
      ASSERT_TRUE(opened) << opened.error().message;
      ResponseStream<std::string> stream = std::move(*opened);

      const uint64_t stalled_at = server.value("stalled");
      EXPECT_LE(stalled_at, limits.max_message_bytes + c.message_bytes + kStreamWindow);
      EXPECT_LT(stalled_at, c.messages * c.message_bytes);

      auto read_all = [&stream, &c]() -> asio::awaitable<std::string> {
        int messages = 0;
        while (auto item = co_await stream.next()) {
          if (!*item) co_return "status: " + item->error().message;
          if ((*item)->size() != c.message_bytes - 5) co_return "a message of " + std::to_string((*item)->size());
          ++messages;
        }
        co_return std::to_string(messages) + " messages";
      };
      EXPECT_EQ(run(*rt, read_all(), "reading the flood", kFloodReadBound),
                std::to_string(c.messages) + " messages");
    }
    EXPECT_EQ(server.body_bytes_sent(), c.messages * c.message_bytes);
  }
}

// A request larger than the server's initial window (65,535 bytes) goes out
// whole as the server opens its window.
TEST(FlowControlTest, ARequestLargerThanTheServersWindowGoesOutWhole) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("size");
  {
    Channel channel = lazy_channel(server.uri());
    for (size_t size : {size_t{0}, size_t{65535}, size_t{1} << 20}) {
      std::vector<uint8_t> body(size);
      for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i % 251);
      EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Size", std::move(body))))),
                "ok:" + std::to_string(size));
    }
  }
  (void)server.body_bytes_sent();
}

// A call cancelled while its connection is still connecting (here, a TLS
// handshake the server never answers) ends at once; another call waiting
// for the same connection is left to the connection's own outcome.
TEST(ConnectingTest, CancellingACallWhileItsConnectionConnects) {
  auto rt = make_runtime();
  testing::SilentPort silent;
  const std::string at = "127.0.0.1:" + silent.uri().substr(silent.uri().rfind(':') + 1);
  LazyChannelOptions options;
  options.connect_timeout = std::chrono::milliseconds(500);
  Channel channel = lazy_channel("https://" + at, options);
  auto cancelled = rt->spawn(unary(channel, request_for("/test.Service/Cancelled")));
  auto waiting = rt->spawn(unary(channel, request_for("/test.Service/Waiting")));
  silent.wait_for_connection();
  cancelled.cancel();
  auto result = finish(cancelled);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
  auto other = finish(waiting);
  ASSERT_TRUE(other);
  EXPECT_EQ(outcome(*other), "Unavailable:failed to connect to " + at + ": timed out after 500 ms (TLS handshake)");
}

// A channel that connects at once has no connect timeout, but it does not
// wait for good on a server that takes the TCP connection and then says
// nothing: neither its TLS handshake nor its SETTINGS come.
TEST(ConnectingTest, AnEagerConnectGivesUpOnAServerThatNeverSpeaks) {
  auto rt = make_runtime();
  testing::SilentPort silent;
  const std::string at = "127.0.0.1:" + silent.uri().substr(silent.uri().rfind(':') + 1);
  for (const auto& [scheme, waiting_for] :
       {std::pair{"http://", "waiting for the server's HTTP/2 settings"}, std::pair{"https://", "TLS handshake"}}) {
    SCOPED_TRACE(scheme);
    auto connected = run(*rt, Channel::connect(*parse_http_uri(scheme + at), TlsPolicy::kForHttps,
                                               std::chrono::milliseconds(300)));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, std::string(TransportError::kConnectFailed) + ": failed to connect to " + at +
                                             ": timed out after 300 ms (" + waiting_for + ")");
  }
}

// What a child made by fork() does with the channel it inherited, as its
// exit status: 0 when its call succeeded, after which it drops the channel.
int child_uses_and_drops(std::optional<Channel>& channel) {
  int code = 3;  // no runtime
  if (auto global = runtime::Runtime::global()) {
    auto task = (*global)->spawn(unary(*channel, request_for("/test.Service/Child")));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!task.is_finished()) {
      code = 2;  // the call hung
    } else {
      auto result = task.join_blocking();
      code = result && outcome(*result) == "ok:hello" ? 0 : 1;
    }
  }
  channel.reset();
  return code;
}

// A child made by fork() that uses the channel it inherited makes a
// connection of its own, and dropping the channel there leaves the parent's
// connection alone: the parent's calls before, while and after the child
// runs all go over its one connection, and none waits.
TEST(ForkTest, AChildUsesAnInheritedChannelAndLeavesTheParentsConnectionAlone) {
  KELM_SKIP_FORK_UNDER_ASAN();
  auto rt = make_runtime();
  testing::RawHttp2Server server("hello");
  std::optional<Channel> channel = lazy_channel(server.uri());
  ASSERT_EQ(outcome(run(*rt, unary(*channel, request_for("/test.Service/Before")))), "ok:hello");
  auto connection = channel->prepare_call();
  ASSERT_TRUE(connection);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(child_uses_and_drops(channel));

  int status = 0;
  wait_until(
      [&] {
        EXPECT_EQ(outcome(run(*rt, unary(*channel, request_for("/test.Service/During")))), "ok:hello");
        return ::waitpid(child, &status, WNOHANG) == child;
      },
      "the child to exit");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(run(*rt, unary(*channel, request_for("/test.Service/After")))), "ok:hello");
  }
  auto still = channel->prepare_call();
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, *connection);
  EXPECT_TRUE((*connection)->accepts_calls());
  connection = {};
  still = {};
  channel.reset();
  (void)server.body_bytes_sent();
  EXPECT_EQ(server.connections(), 2);  // the parent's, and the child's own
}

}  // namespace
}  // namespace kelm::rpc::transport
