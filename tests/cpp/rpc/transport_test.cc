// The call runner, channels and statuses against an in-process fake server
// (gRPC C++) and raw HTTP/2 servers in child processes (python3-h2).
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "raw_h2_server.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/ca_roots.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/keep_alive.h"
#include "kelm/rpc/transport/tls.h"
#include "kelm/runtime/select.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;
using testing::FakeServer;
using testing::RefusedPort;
using testing::ScriptedReply;
using testing::decode_text;
using testing::kLimit;
using testing::lazy_channel;
using testing::outcome;
using testing::request_for;
using testing::unary;

// What a stream yields until it ends: "msg:{text}" or "status:{code}:{message}".
asio::awaitable<std::expected<std::vector<std::string>, Status>> drain_stream(Channel channel, CallRequest request) {
  const CallLimits limits;
  auto stream = co_await call_server_streaming<std::string>(std::move(channel), std::move(request), limits,
                                                            decode_text);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::vector<std::string> items;
  while (auto item = co_await stream->next()) {
    if (*item) {
      items.push_back("msg:" + **item);
    } else {
      items.push_back("status:" + std::string(status_code_name(item->error().code)) + ":" + item->error().message);
    }
  }
  co_return items;
}

ScriptedReply reply(std::vector<std::string> messages, grpc::Status status = grpc::Status::OK) {
  ScriptedReply out;
  out.messages = std::move(messages);
  out.status = std::move(status);
  return out;
}

ScriptedReply status_only(grpc::Status status) {
  ScriptedReply out;
  out.send_headers = false;
  out.status = std::move(status);
  return out;
}

class CallTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
  Channel channel_ = lazy_channel(server_.uri());
};

TEST_F(CallTest, UnaryOutcomes) {
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, "no such object");
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one message", reply({"hello"}), "ok:hello"},
      {"no message", reply({}), "Internal:Missing response message."},
      {"empty message", reply({""}), "ok:"},
      {"two messages", reply({"first", "second"}), "ok:first"},
      {"message then status", reply({"hello"}, not_found), "NotFound:no such object"},
      {"status only", status_only(not_found), "NotFound:no such object"},
      {"undecodable message", reply({"bad"}), "Internal:cannot decode \"bad\""},
      {"undecodable message before a status", reply({"bad"}, not_found), "Internal:cannot decode \"bad\""},
      {"second message undecodable", reply({"ok", "bad"}), "ok:ok"},
      {"exactly 4 MiB", reply({std::string(kLimit, 'x')}), "ok:" + std::string(kLimit, 'x')},
      {"4 MiB + 1", reply({std::string(kLimit + 1, 'x')}),
       "OutOfRange:Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      // The reply is stopped at the prefix of any message over the limit,
      // and a status at the end wins over the first message.
      {"4 MiB + 1 after a good message", reply({"fine", std::string(kLimit + 1, 'x')}),
       "OutOfRange:Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/test.Service/") + c.name;
    server_.script(path, c.reply);
    auto result = run(*rt_, unary(channel_, request_for(path)));
    const std::string got = outcome(result);
    EXPECT_TRUE(got == c.expected) << c.name << ": got " << got.substr(0, 200);
  }
}

TEST_F(CallTest, StatusFromServerArrivesWhole) {
  for (bool with_headers : {false, true}) {
    ScriptedReply failing = status_only(
        grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "bad \"state\"", std::string("\x08\x09\x00\xff", 4)));
    failing.send_headers = with_headers;
    failing.trailers = {{"x-node-trace", "abc"}, {"x-extra-bin", std::string("\x01\x02", 2)}};
    server_.script("/test.Service/Fail", failing);

    auto result = run(*rt_, unary(channel_, request_for("/test.Service/Fail")));
    ASSERT_FALSE(result);
    const Status& status = result.error();
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message, "bad \"state\"");
    EXPECT_EQ(status.details, (std::vector<uint8_t>{0x08, 0x09, 0x00, 0xff}));
    EXPECT_EQ(status.metadata.find("x-node-trace"), "abc");
    EXPECT_EQ(status.metadata.find("x-extra-bin"), std::string("\x01\x02", 2));
    EXPECT_FALSE(status.metadata.find("grpc-status-details-bin"));
    EXPECT_EQ(node_status_text(status),
              "status: FailedPrecondition, message: \"bad \\\"state\\\"\", details: [8, 9, 0, 255], "
              "metadata: {\"x-extra-bin\": [1, 2], \"x-node-trace\": \"abc\"}");
  }
}

TEST_F(CallTest, ResponseCarriesHeadersAndTrailers) {
  ScriptedReply ok = reply({"hello"});
  ok.headers = {{"x-head", "1"}};
  ok.trailers = {{"x-tail", "2"}};
  server_.script("/test.Service/Meta", ok);
  auto result = run(*rt_, unary(channel_, request_for("/test.Service/Meta")));
  ASSERT_TRUE(result) << node_status_text(result.error());
  EXPECT_EQ(result->metadata.find("x-head"), "1");
  EXPECT_EQ(result->metadata.find("x-tail"), "2");
}

TEST_F(CallTest, RequestGoesOutAsOneMessageWithItsMetadata) {
  server_.script("/test.Service/Echo", reply({"ok"}));
  CallRequest with_body = request_for("/test.Service/Echo", {0, 1, 2, 255});
  with_body.metadata.append("x-client", "yes");
  ASSERT_TRUE(run(*rt_, unary(channel_, std::move(with_body))));
  ASSERT_TRUE(run(*rt_, unary(channel_, request_for("/test.Service/Echo", {}))));

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/test.Service/Echo");
  EXPECT_EQ(calls[0].request, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(calls[0].metadata.count("x-client"), 1u);
  EXPECT_EQ(calls[1].request, "");  // a zero-length message, sent all the same
}

TEST_F(CallTest, ServerStreamingItems) {
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, "gone");
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"clean end", reply({"a", "b"}), {"msg:a", "msg:b"}},
      {"empty stream", reply({}), {}},
      {"bad message in the middle", reply({"a", "bad", "c"}), {"msg:a", "status:Internal:cannot decode \"bad\""}},
      {"too long in the middle", reply({"a", std::string(kLimit + 1, 'x'), "c"}),
       {"msg:a",
        "status:OutOfRange:Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
        "bytes"}},
      {"failed end", reply({"a"}, not_found), {"msg:a", "status:NotFound:gone"}},
      {"failed end without messages", reply({}, not_found), {"status:NotFound:gone"}},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/test.Stream/") + c.name;
    server_.script(path, c.reply);
    auto result = run(*rt_, drain_stream(channel_, request_for(path)));
    ASSERT_TRUE(result) << c.name << ": " << node_status_text(result.error());
    EXPECT_EQ(*result, c.items) << c.name;
  }
}

TEST_F(CallTest, ServerStreamingStatusInsteadOfHeaders) {
  server_.script("/test.Stream/Refuse", status_only(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")));
  auto result = run(*rt_, drain_stream(channel_, request_for("/test.Stream/Refuse")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(result.error().message, "no");
}

TEST_F(CallTest, CancellingTheTaskCancelsTheCall) {
  ScriptedReply silent = status_only(grpc::Status::OK);
  silent.hang = true;  // never answers at all
  server_.script("/test.Service/Hang", silent);
  auto task = rt_->spawn(unary(channel_, request_for("/test.Service/Hang")));
  wait_until([&] { return server_.calls().size() == 1; }, "the call to reach the server");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
  wait_until([&] { return server_.cancelled_calls() == 1 && server_.open_calls() == 0; },
             "the server to see the cancellation");
}

// A first message that does not decode ends the call without waiting for a
// server that would never end it, and the server sees the call cancelled.
TEST_F(CallTest, AnUndecodableFirstMessageEndsTheCallAtOnce) {
  ScriptedReply bad_then_silence = reply({"bad", "never read"});
  bad_then_silence.hang = true;
  server_.script("/test.Service/BadThenSilence", bad_then_silence);
  EXPECT_EQ(outcome(run(*rt_, unary(channel_, request_for("/test.Service/BadThenSilence")))),
            "Internal:cannot decode \"bad\"");
  wait_until([&] { return server_.cancelled_calls() == 1 && server_.open_calls() == 0; },
             "the server to see the cancellation");
}

// Reads the first item of a stream, then drops the stream.
asio::awaitable<std::string> first_item_only(Channel channel, std::string path) {
  const CallLimits limits;
  auto stream = co_await call_server_streaming<std::string>(channel, request_for(path), limits, decode_text);
  if (!stream) co_return std::string("open failed");
  auto item = co_await stream->next();
  co_return item && *item ? **item : std::string("no message");
}

TEST_F(CallTest, DroppingAStreamCancelsItsCall) {
  ScriptedReply one_then_silence = reply({"a"});
  one_then_silence.hang = true;
  server_.script("/test.Stream/One", one_then_silence);
  EXPECT_EQ(run(*rt_, first_item_only(channel_, "/test.Stream/One")), "a");
  wait_until([&] { return server_.cancelled_calls() == 1 && server_.open_calls() == 0; },
             "the server to see the cancellation");
}

TEST_F(CallTest, ManyCallsAtOnceOverOneChannel) {
  server_.script("/test.Service/Echo", reply({"pong"}));
  constexpr int kCalls = 64;
  std::vector<runtime::TaskHandle<std::expected<Response<std::string>, Status>>> tasks;
  for (int i = 0; i < kCalls; ++i) tasks.push_back(rt_->spawn(unary(channel_, request_for("/test.Service/Echo"))));
  for (auto& task : tasks) {
    auto result = finish(task);
    ASSERT_TRUE(result);
    EXPECT_EQ(outcome(*result), "ok:pong");
  }
  // Every call went over the one connection of the channel.
  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
  for (const auto& call : calls) EXPECT_EQ(call.peer, calls.front().peer);
}

TEST(ChannelTest, LazyChannelNoticesARefusedPortOnlyAtTheCall) {
  auto rt = make_runtime();
  RefusedPort refused;
  Channel channel = lazy_channel(refused.uri());  // no connection attempt here
  auto result = run(*rt, unary(channel, request_for("/test.Service/Any")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::kUnavailable);
  EXPECT_FALSE(result.error().message.empty());
}

// A node that takes the TCP connection but never speaks HTTP/2: the call
// fails once the connect timeout (5 s) is over, instead of waiting forever.
TEST(ChannelTest, SilentNodeFailsTheCall) {
  auto rt = make_runtime();
  testing::SilentPort silent;
  auto result = run(*rt, unary(lazy_channel(silent.uri()), request_for("/test.Service/Any")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(result.error().message, "failed to connect to 127.0.0.1:" + silent.uri().substr(17) +
                                        ": timed out after 5 s (waiting for the server's HTTP/2 settings)");
}

TEST(ChannelTest, NextCallConnectsAgainAfterAFailure) {
  auto rt = make_runtime();
  int port = 0;
  { port = FakeServer().port(); }  // a port that is free again
  Channel channel = lazy_channel("http://127.0.0.1:" + std::to_string(port));
  auto first = run(*rt, unary(channel, request_for("/test.Service/Echo")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, StatusCode::kUnavailable);

  FakeServer server(port);
  server.script("/test.Service/Echo", reply({"back"}));
  Channel copy = channel;  // copies share the channel, and its recovery
  EXPECT_EQ(outcome(run(*rt, unary(copy, request_for("/test.Service/Echo")))), "ok:back");
  EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Echo")))), "ok:back");
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer, calls[1].peer);
}

TEST(ChannelTest, EagerConnect) {
  auto rt = make_runtime();
  FakeServer server;
  server.script("/test.Service/Echo", reply({"up"}));
  auto connect = [](std::string uri) -> asio::awaitable<std::expected<Channel, TransportError>> {
    co_return co_await Channel::connect(*parse_http_uri(uri));
  };
  auto up = run(*rt, connect(server.uri()));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(outcome(run(*rt, unary(*up, request_for("/test.Service/Echo")))), "ok:up");

  // A failure names its kind, then its cause.
  RefusedPort refused;
  const std::string at = "127.0.0.1:" + std::to_string(refused.port());
  auto down = run(*rt, connect(refused.uri()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "transport error: failed to connect to " + at + ": Connection refused (" + at + ")");
  auto no_host = run(*rt, connect("https://:443"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message, "transport error: TLS setup failed: the URI has no host");
}

TEST(ChannelTest, CancellingAnEagerConnect) {
  auto rt = make_runtime();
  testing::SilentPort silent;  // the connection never completes its handshake
  auto connect = [](std::string uri) -> asio::awaitable<std::expected<Channel, TransportError>> {
    co_return co_await Channel::connect(*parse_http_uri(uri));
  };
  auto task = rt->spawn(connect(silent.uri()));
  silent.wait_for_connection();
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().message();
}

// The fake server speaks plain HTTP/2: an https URI must fail the TLS
// handshake with it rather than fall back to plain text.
TEST(ChannelTest, HttpsMeansTls) {
  auto rt = make_runtime();
  FakeServer server;
  server.script("/test.Service/Echo", reply({"plain"}));
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port());
  auto result = run(*rt, unary(lazy_channel(https), request_for("/test.Service/Echo")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::kUnavailable);
  EXPECT_TRUE(server.calls().empty());
  EXPECT_EQ(outcome(run(*rt, unary(lazy_channel(server.uri()), request_for("/test.Service/Echo")))), "ok:plain");
}

TEST(ChannelTest, TlsNeedsAHost) {
  auto uri = parse_http_uri("https://:443");
  ASSERT_TRUE(uri);
  auto channel = Channel::open_lazy(*uri);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message, "TLS setup failed: the URI has no host");
  EXPECT_TRUE(Channel::open_lazy(*parse_http_uri("https://node.example")));
}

TEST(ChannelTest, BuiltInWebRoots) {
  const std::string_view roots = web_root_certificates();
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----"));
  size_t count = 0;
  for (size_t at = roots.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = roots.find("BEGIN CERTIFICATE", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);  // Mozilla's list has well over a hundred roots
}

// A reply whose message claims 256 MiB is refused from its prefix: the call
// fails with the limit's status, the stream is reset, and the server could
// send no more than flow control lets through before it saw the reset,
// nowhere near the message itself.
TEST(ReplyLimitsTest, AnOverLongMessageIsRefusedFromItsPrefix) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("huge", uint64_t{256} << 20);
  Channel channel = lazy_channel(server.uri());
  EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Huge")))),
            "OutOfRange:Error, decoded message length too large: found 268435456 bytes, the limit is: 4194304 "
            "bytes");
  // The server stops at the client's RST_STREAM (CANCEL).
  EXPECT_LT(server.body_bytes_sent(), uint64_t{16} << 20);
  EXPECT_EQ(server.reset_code(), 8);
}

// A server that compresses with an encoding the client never accepted
// (zstd): the message must not reach the decoder as if it were plain.
TEST(ReplyLimitsTest, ACompressedMessageIsRefused) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("zstd");
  {
    Channel channel = lazy_channel(server.uri());
    EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Zstd")))),
              "Internal:Compressed response message, but only the identity encoding is accepted");
  }
  (void)server.body_bytes_sent();
}

// TLS checks the server's certificate against the built-in web roots: a
// self-signed one is refused, and no request goes out.
TEST(TlsTest, RefusesACertificateOutsideTheWebRoots) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("tls");
  const std::string https = "https://127.0.0.1:" + server.uri().substr(server.uri().rfind(':') + 1);
  {
    auto result = run(*rt, unary(lazy_channel(https), request_for("/test.Service/Tls")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, StatusCode::kUnavailable);
  }
  EXPECT_EQ(server.body_bytes_sent(), 0u);
}

// What the connection writes is never dropped silently: TLS that cannot
// take it (here a session whose handshake is still to come, as during a
// server's renegotiation) fails the write, with the reason.
TEST(TlsTest, AWriteTlsCannotTakeFails) {
  auto session = detail::TlsSession::client("node.example");
  ASSERT_TRUE(session) << session.error();
  const std::vector<uint8_t> frames(64, 0);
  EXPECT_FALSE(session->write(frames));
  EXPECT_EQ(session->failure(), "TLS error: a handshake is under way, nothing can be sent");
}

// What the system's resolver says about `host` ("Name or service not
// known" where a resolver answers).
std::string resolver_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), "9000", &hints, &found);
  if (result == 0) ::freeaddrinfo(found);
  return result == 0 ? std::string("resolved") : std::string(::gai_strerror(result));
}

// Every way of failing to reach a node names its cause, with UNAVAILABLE.
TEST(ReachingANodeTest, FailuresNameTheirCause) {
  auto rt = make_runtime();
  RefusedPort refused;
  testing::Http1OnlyPort http1;
  testing::RawHttp2Server self_signed("tls");
  const std::string refused_at = "127.0.0.1:" + std::to_string(refused.port());
  const std::string tls_at = "127.0.0.1:" + std::to_string(self_signed.port());
  const std::string http1_at = "127.0.0.1:" + std::to_string(http1.port());
  struct Case {
    std::string uri;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://" + refused_at, "failed to connect to " + refused_at + ": Connection refused (" + refused_at + ")"},
      {"http://nonexistent.invalid:9000",
       "failed to connect to nonexistent.invalid:9000: cannot resolve host \"nonexistent.invalid\": " +
           resolver_text("nonexistent.invalid")},
      {"https://" + tls_at, "failed to connect to " + tls_at +
                                ": TLS handshake failed: certificate verify failed (self-signed certificate)"},
      {"http://" + http1_at, "failed to connect to " + http1_at +
                                 ": the server does not speak HTTP/2: it answered \"HTTP/1.1 400 Bad Request\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto result = run(*rt, unary(lazy_channel(c.uri), request_for("/test.Service/Any")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, StatusCode::kUnavailable);
    EXPECT_EQ(result.error().message, c.message);
  }
}

// A web server at the node's URL: its HTTP status becomes the status gRPC
// gives it, and the stream is reset.
TEST(ReachingANodeTest, AnHttpStatusInsteadOfAReply) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("http404");
  {
    Channel channel = lazy_channel(server.uri());
    EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Page")))),
              "Unimplemented:HTTP status 404 from the server instead of a gRPC reply");
  }
  (void)server.body_bytes_sent();
}

// An over-long message ends the call and resets the stream towards the
// server, which would otherwise go on sending.
TEST_F(CallTest, AnOverLongMessageResetsTheStream) {
  ScriptedReply huge_then_silence = reply({std::string(kLimit + 1, 'x')});
  huge_then_silence.hang = true;
  server_.script("/test.Service/Huge", huge_then_silence);
  EXPECT_EQ(outcome(run(*rt_, unary(channel_, request_for("/test.Service/Huge")))),
            "OutOfRange:Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  wait_until([&] { return server_.cancelled_calls() == 1 && server_.open_calls() == 0; },
             "the server to see the reset");
}

// A stream the server refuses without answering was never processed: the
// call goes out again, on the same connection, which still takes calls.
TEST(ReachingANodeTest, ARefusedStreamIsSentAgain) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("refuse-once");
  {
    Channel channel = lazy_channel(server.uri());
    EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Again")))), "ok:hello");
  }
  EXPECT_EQ(server.body_bytes_sent(), 5u);
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ChannelTest, NextCallConnectsAgainAfterALostConnection) {
  auto rt = make_runtime();
  auto server = std::make_unique<FakeServer>();
  const int port = server->port();
  server->script("/test.Service/Echo", reply({"first"}));
  Channel channel = lazy_channel(server->uri());
  EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Echo")))), "ok:first");
  auto first_connection = channel.prepare_call();
  ASSERT_TRUE(first_connection);

  server.reset();  // closes the connection
  wait_until([&] { return !(*first_connection)->accepts_calls(); }, "the channel to see the connection go");
  server = std::make_unique<FakeServer>(port);
  server->script("/test.Service/Echo", reply({"second"}));
  EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Echo")))), "ok:second");
}

// Keep-alive PINGs go out only while a call is open: an idle connection
// sends none (a default gRPC server ends one that does with GOAWAY
// "too_many_pings"), while a call the server holds gets them.
TEST(KeepAliveTest, PingsOnlyWhileACallIsOpen) {
  auto rt = make_runtime();
  LazyChannelOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(50);
  {
    SCOPED_TRACE("idle");
    testing::RawHttp2Server server("hello");
    {
      auto channel = Channel::open_lazy(*parse_http_uri(server.uri()), options);
      ASSERT_TRUE(channel);
      EXPECT_EQ(outcome(run(*rt, unary(*channel, request_for("/test.Service/Ping")))), "ok:hello");
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // twelve intervals, idle
    }
    (void)server.body_bytes_sent();
    EXPECT_EQ(server.pings(), 0);
  }
  {
    SCOPED_TRACE("a call held open");
    testing::RawHttp2Server server("hold");
    {
      auto channel = Channel::open_lazy(*parse_http_uri(server.uri()), options);
      ASSERT_TRUE(channel);
      auto held = rt->spawn(unary(*channel, request_for("/test.Service/Held")));
      ASSERT_EQ(server.value("held"), 1u);
      EXPECT_EQ(server.value("pinged"), 2u);  // waits for the second PING
      held.cancel();
      (void)finish(held);
    }
    (void)server.body_bytes_sent();
    EXPECT_GE(server.pings(), 2);
  }
}

// A connection on which nothing answers a PING is lost, and so is the call
// waiting on it.
TEST(KeepAliveTest, AConnectionThatStopsAnsweringIsLost) {
  auto rt = make_runtime();
  testing::RawHttp2Server server("mute");
  LazyChannelOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(50);
  options.keep_alive_timeout = std::chrono::milliseconds(200);
  {
    auto channel = Channel::open_lazy(*parse_http_uri(server.uri()), options);
    ASSERT_TRUE(channel);
    EXPECT_EQ(outcome(run(*rt, unary(*channel, request_for("/test.Service/Mute")))),
              "Unavailable:connection to 127.0.0.1:" + std::to_string(server.port()) +
                  " lost: no answer to a keep-alive ping within 200 ms");
  }
  (void)server.body_bytes_sent();
}

// The keep-alive's policy over times (interval 5 s, timeout 20 s, a budget
// of 3 PINGs, quiet interval 300 s): life is what arrives, and only that.
// A PING goes out once nothing has arrived for the interval while a call
// is open, however long ago that was; its timeout runs from when the
// socket took it (or from when it was handed over, while the socket has
// not); what arrives answers it; an unanswered PING is lost whether calls
// are still open or not. Past three PINGs since DATA or HEADERS last
// arrived (kData), the next is due the quiet interval after the last
// arrival: an ACK (kAcked) or any other frame (kHeard) is life but starts
// no new count, DATA or HEADERS do, and a PING whose ACK comes after them
// stays counted (it may have reached the server after it wrote them).
TEST(KeepAliveTest, LifeIsWhatArrives) {
  using Clock = detail::KeepAlive::Clock;
  using Step = detail::KeepAlive::Step;
  enum Event { kHeard, kPinged, kWritten, kData, kAcked };
  struct Look {
    double at;  // seconds
    Step::Kind kind;
    double wait = 0;  // seconds, for kWait and kPing
    bool calls_open = true;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Event, double>> events;  // in time order, each before the looks after it
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"silence", {{kHeard, 0}, {kPinged, 5}, {kWritten, 5}},
       {{4, Step::kWait, 1}, {5, Step::kPing, 5}, {24.5, Step::kWait, 0.5}, {25, Step::kLost}}},
      {"a call opened after a long silence leaves with a PING", {{kHeard, 0}}, {{60, Step::kPing, 5}}},
      {"idle: the timer rests", {{kHeard, 0}}, {{60, Step::kStop, 0, false}}},
      {"an unanswered PING is lost with no call open", {{kHeard, 0}, {kPinged, 5}, {kWritten, 5}},
       {{24, Step::kWait, 1, false}, {25, Step::kLost, 0, false}}},
      {"the timeout runs from when the socket took the PING", {{kHeard, 0}, {kPinged, 5}, {kWritten, 9}},
       {{20, Step::kWait, 5}, {28, Step::kWait, 1}, {29, Step::kLost}}},
      {"a PING the socket never takes", {{kHeard, 0}, {kPinged, 5}}, {{24, Step::kWait, 1}, {25, Step::kLost}}},
      {"an answer clears the PING", {{kHeard, 0}, {kPinged, 5}, {kWritten, 5}, {kHeard, 6}},
       {{10, Step::kWait, 1}, {26, Step::kPing, 5}}},
      {"a PING written after its answer", {{kHeard, 0}, {kPinged, 5}, {kHeard, 6}, {kWritten, 7}},
       {{10, Step::kWait, 1}, {11, Step::kPing, 5}}},
      {"three PINGs at the interval, the fourth after the quiet interval, then lost",
       {{kHeard, 0}, {kPinged, 5}, {kAcked, 5.1}, {kPinged, 10.1}, {kAcked, 10.2}, {kPinged, 15.2}, {kAcked, 15.3},
        {kPinged, 315.3}, {kWritten, 315.3}},
       {{10, Step::kWait, 0.1},
        {15, Step::kWait, 0.2},
        {20.3, Step::kWait, 295},
        {315.2, Step::kWait, 0.1},
        {315.3, Step::kPing, 5},
        {335.2, Step::kWait, 0.1},
        {335.3, Step::kLost}}},
      {"an idle gap keeps the count",
       {{kHeard, 0}, {kPinged, 5}, {kAcked, 5.1}, {kPinged, 10.1}, {kAcked, 10.2}, {kPinged, 15.2}, {kAcked, 15.3}},
       {{16, Step::kStop, 0, false}, {60, Step::kWait, 255.3}}},
      {"other frames are life but start no new count",
       {{kHeard, 0}, {kPinged, 5}, {kAcked, 5.1}, {kPinged, 10.1}, {kAcked, 10.2}, {kPinged, 15.2}, {kAcked, 15.3},
        {kHeard, 100}},
       {{105, Step::kWait, 295}, {400, Step::kPing, 5}}},
      {"DATA or HEADERS start a new count",
       {{kHeard, 0}, {kPinged, 5}, {kAcked, 5.1}, {kPinged, 10.1}, {kAcked, 10.2}, {kPinged, 15.2}, {kAcked, 15.3},
        {kData, 16}, {kPinged, 21}, {kAcked, 21.1}, {kPinged, 26.1}, {kAcked, 26.2}},
       {{21, Step::kPing, 5}, {26.1, Step::kPing, 5}, {31.2, Step::kPing, 5}}},
      {"a PING acknowledged after DATA stays counted",
       {{kHeard, 0}, {kPinged, 5}, {kData, 5.05}, {kAcked, 5.1}, {kPinged, 10.1}, {kAcked, 10.2}, {kPinged, 15.2},
        {kAcked, 15.3}},
       {{10.1, Step::kPing, 5}, {15.2, Step::kPing, 5}, {20.3, Step::kWait, 295}}},
  };
  const Clock::time_point start = Clock::now();
  auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::KeepAlive keep_alive(std::chrono::milliseconds(5000), std::chrono::milliseconds(20000), 3,
                                 std::chrono::milliseconds(300000));
    size_t next_event = 0;
    for (const Look& look : c.looks) {
      for (; next_event < c.events.size() && c.events[next_event].second < look.at; ++next_event) {
        const auto [event, when] = c.events[next_event];
        if (event == kHeard) keep_alive.heard(at(when));
        if (event == kPinged) keep_alive.pinged(at(when));
        if (event == kWritten) keep_alive.ping_written(at(when));
        if (event == kData || event == kAcked) keep_alive.heard(at(when));  // the bytes that held the frame
        if (event == kData) keep_alive.data_arrived();
        if (event == kAcked) keep_alive.ping_acknowledged();
      }
      const Step step = keep_alive.next(at(look.at), look.calls_open);
      EXPECT_EQ(step.kind, look.kind) << "at " << look.at << " s";
      if (look.kind == Step::kWait || look.kind == Step::kPing) {
        EXPECT_NEAR(std::chrono::duration<double>(step.wait).count(), look.wait, 1e-3) << "at " << look.at << " s";
      }
    }
  }
}

// After GOAWAY "too_many_pings", a target's new connections PING at twice
// the interval of the connection that got it, up to the quiet interval:
// 5 s doubles to 10, 20 ... 160 s, then 300 s, not 320. Connections opened
// together that get it together double it once, and a report from a
// connection opened before an earlier doubling lowers nothing.
TEST(KeepAliveTest, TooManyPingsDoublesTheIntervalUpToTheQuietInterval) {
  using std::chrono::milliseconds;
  struct Report {
    int64_t had_ms;   // the interval of the connection that got the GOAWAY
    int64_t then_ms;  // the interval new connections take afterwards
  };
  const std::vector<Report> reports = {
      {5000, 10000},   {10000, 20000},  {10000, 20000},   {5000, 20000},    {20000, 40000},
      {40000, 80000},  {80000, 160000}, {160000, 300000}, {300000, 300000},
  };
  detail::KeepAlivePace pace(milliseconds(5000), milliseconds(300000));
  EXPECT_EQ(pace.interval(), milliseconds(5000));
  for (const Report& report : reports) {
    pace.too_many_pings(milliseconds(report.had_ms));
    EXPECT_EQ(pace.interval(), milliseconds(report.then_ms)) << "after a report at " << report.had_ms << " ms";
  }
  // An interval configured past the quiet interval is never shortened.
  EXPECT_EQ(detail::backed_off(milliseconds(400000), milliseconds(300000)), milliseconds(400000));
}

// The inodes of this process's sockets that listen: TCP (IPv4, IPv6) and
// Unix sockets, abstract ones included.
std::vector<std::string> listening_sockets() {
  std::set<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && own.contains(inode)) out.push_back(std::string(table) + " " + local);
    }
  }
  std::ifstream unix_table("/proc/net/unix");
  std::string line;
  std::getline(unix_table, line);
  while (std::getline(unix_table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
    if (flags == "00010000" && own.contains(inode)) out.push_back("unix " + line);  // __SO_ACCEPTCON
  }
  return out;
}

// Calls, plain and over TLS, lazy and eager, open no listening socket in
// the process (the servers run in other processes).
TEST(ChannelTest, NoListeningSocket) {
  auto rt = make_runtime();
  testing::RawHttp2Server plain("hello");
  testing::RawHttp2Server tls("tls");
  const std::vector<std::string> before = listening_sockets();
  Channel channel = lazy_channel(plain.uri());
  EXPECT_EQ(outcome(run(*rt, unary(channel, request_for("/test.Service/Hello")))), "ok:hello");
  EXPECT_EQ(listening_sockets(), before);
  auto connect = [](std::string uri) -> asio::awaitable<std::expected<Channel, TransportError>> {
    co_return co_await Channel::connect(*parse_http_uri(uri));
  };
  EXPECT_FALSE(run(*rt, connect("https://127.0.0.1:" + std::to_string(tls.port()))));
  EXPECT_EQ(listening_sockets(), before);
  EXPECT_TRUE(before.empty()) << before.front();
}

// Returns once every worker of the process's runtime, which drives the
// connections, has finished the handler it was running: each worker takes
// one of the handlers posted here and holds it until all have one.
void quiesce_connection_workers() {
  runtime::Runtime& rt = **runtime::Runtime::global();
  const auto workers = static_cast<std::ptrdiff_t>(rt.worker_count());
  std::latch all_held(workers);
  std::latch all_left(workers);
  for (std::ptrdiff_t i = 0; i < workers; ++i) {
    asio::post(rt.executor(), [&] {
      all_held.arrive_and_wait();
      all_left.count_down();
    });
  }
  all_left.wait();
}

// Calls started on threads that are not runtime workers, each with an event
// loop of its own, share one channel's connection.
TEST_F(CallTest, CallsFromThreadsOutsideTheRuntime) {
  server_.script("/test.Service/Echo", reply({"pong"}));
  constexpr int kThreads = 6;
  constexpr int kCallsEach = 40;
  std::atomic<int> succeeded{0};
  // The loops outlive their threads: the runtime's workers post the ends of
  // calls into them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    asio::io_context& own_loop = *loops.emplace_back(std::make_unique<asio::io_context>());
    threads.emplace_back([&] {
      auto calls = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kCallsEach; ++i) {
          auto result = co_await unary(channel_, request_for("/test.Service/Echo"));
          if (result && result->message == "pong") ++succeeded;
        }
      };
      asio::co_spawn(own_loop, calls(), asio::detached);
      own_loop.run();
    });
  }
  for (auto& thread : threads) thread.join();
  // A worker that ended a call may still be inside its post() into a loop
  // (waking the loop's thread) after that thread has run the call's end.
  quiesce_connection_workers();
  EXPECT_EQ(succeeded.load(), kThreads * kCallsEach);
  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCallsEach));
  for (const auto& call : calls) EXPECT_EQ(call.peer, calls.front().peer);
}

TEST(HttpUriTest, Parsing) {
  struct Case {
    const char* text;
    std::string expected;  // "{scheme}|{host_port}|{authority}|{path}" or the error
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000", "http|127.0.0.1:9000|127.0.0.1:9000|"},
      {"HTTPS://Node.Example/api/v1?x=1#frag", "https|Node.Example:443|Node.Example|/api/v1?x=1"},
      {"127.0.0.1:9000", "|127.0.0.1:9000|127.0.0.1:9000|"},
      {"localhost", "|localhost:80|localhost|"},
      {"http://user:pw@host:81/", "http|host:81|host:81|/"},
      {"http://[::1]:8080", "http|[::1]:8080|[::1]:8080|"},
      {"http://host:", "http|host:80|host|"},
      {"https://:443", "https|:443|:443|"},
      {"", "empty URI"},
      {"http://exa mple.com", "invalid URI character"},
      {"http://host/a b", "invalid URI character"},
      {"http://host%zz", "invalid URI character"},
      {"http://h\xc3\xa9", "invalid URI character"},
      {"1http://host", "invalid URI scheme"},
      {"://host", "invalid URI scheme"},
      {"http://host:99999", "invalid URI port"},
      {"http://host:12a", "invalid URI port"},
      {"http://[::1", "invalid URI authority"},
      {"http://[zz]:1", "invalid URI authority"},
      {"http://a[b]", "invalid URI authority"},
      {"/only/a/path", "invalid URI authority"},
      {"host/path", "invalid URI authority"},
      {":9000", "invalid URI authority"},
  };
  for (const auto& c : cases) {
    auto uri = parse_http_uri(c.text);
    const std::string got =
        uri ? uri->scheme + "|" + uri->host_port() + "|" + uri->authority() + "|" + uri->path_and_query
            : uri.error();
    EXPECT_EQ(got, c.expected) << "input: " << c.text;
  }
}

TEST(StatusTest, TextForms) {
  Status plain(StatusCode::kUnavailable, "");
  EXPECT_EQ(node_status_text(plain), "status: Unavailable, message: \"\", details: [], metadata: {}");
  EXPECT_EQ(service_status_text(plain), "code: 'The service is currently unavailable'");

  Status internal(StatusCode::kInternal, "remaining input\n");
  EXPECT_EQ(service_status_text(internal), "code: 'Internal error', message: \"remaining input\\n\"");
  internal.source = "Cause(1)";
  EXPECT_EQ(service_status_text(internal), "code: 'Internal error', message: \"remaining input\\n\", source: Cause(1)");

  EXPECT_EQ(status_code_name(status_code_from_int(5)), "NotFound");
  EXPECT_EQ(status_code_from_int(17), StatusCode::kUnknown);
  EXPECT_EQ(status_code_from_int(-1), StatusCode::kUnknown);
  EXPECT_EQ(status_code_description(StatusCode::kOk), "The operation completed successfully");
  EXPECT_EQ(status_code_description(StatusCode::kUnauthenticated),
            "The request does not have valid authentication credentials");
}

}  // namespace
}  // namespace kelm::rpc::transport
