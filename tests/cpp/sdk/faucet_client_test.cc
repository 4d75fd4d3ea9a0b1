// The faucet client against an in-process fake faucet: the canonical
// request and reply bytes, the statuses users see, and when TLS is used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rpc/fake_server.h"
#include "../rpc/scripted_node.h"
#include "../runtime/runtime_test_support.h"
#include "kelm/sdk/faucet_client.h"

namespace kelm::sdk {
namespace {

using rpc::testing::bytes_of;
using rpc::testing::FakeServer;
using rpc::testing::RefusedPort;
using rpc::testing::reply_with;
using rpc::testing::ScriptedReply;
using rpc::testing::status_only;
using rpc::transport::Status;
using rpc::transport::StatusCode;
using runtime::testing::make_runtime;
using runtime::testing::run;

constexpr const char* kPath = "/faucet.Faucet/RequestGas";

// "ok", one coin {amount 5, id "0x1", digest "D"}.
constexpr const char* kOneCoinReply = "02 6f6b 01 0500000000000000 03 307831 01 44";

// Returns a connected client or ends the run. gtest's ASSERT macros only work in functions
// returning void, so a failed connect is reported with ADD_FAILURE and then aborts, since there is
// no FaucetClient to return.
FaucetClient connected(runtime::Runtime& rt, const std::string& url) {
  auto client = run(rt, FaucetClient::connect(url));
  if (!client) {
    ADD_FAILURE() << client.error().message;
    std::abort();
  }
  return *client;
}

// Takes the client and the recipient by value, so the coroutine frame holds its own copies for as
// long as the request is suspended.
asio::awaitable<std::expected<GasResponse, Status>> ask(FaucetClient client, std::string recipient) {
  co_return co_await client.request_gas(std::move(recipient));
}

class FaucetClientTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and client_ uses rt_ and server_.uri(), so those
  // two must stay declared above it.
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
  FaucetClient client_ = connected(*rt_, server_.uri());
};

TEST_F(FaucetClientTest, SendsTheRecipientUncheckedAndDecodesTheReply) {
  server_.script(kPath, reply_with({bytes_of(kOneCoinReply)}));
  auto reply = run(*rt_, ask(client_, "abc"));
  ASSERT_TRUE(reply) << rpc::transport::node_status_text(reply.error());
  EXPECT_EQ(*reply, (GasResponse{"ok", {GasCoinInfo{5, "0x1", "D"}}}));

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, kPath);
  // The exact request bytes are compared, so the recipient "abc", which is no address, must go out
  // as given with no check on the client side.
  EXPECT_EQ(calls[0].request, bytes_of("03 61 62 63"));
}

TEST_F(FaucetClientTest, RepliesAndTheirOutcomes) {
  // A default-constructed ScriptedReply, which the table below expects to end exactly as an empty
  // message does.
  ScriptedReply no_message;
  const ScriptedReply refused = status_only(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many requests");
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string outcome;  // the decoded status text, or the node form of the status
  };
  // A complete reply with a trailing byte, and a prefix of kOneCoinReply, both become Internal
  // errors carrying the decoder's message. The faucet's own status passes through with its code
  // and message unchanged.
  const std::vector<Case> cases = {
      {"empty coin list", reply_with({bytes_of("02 6f6b 00")}), "ok, 0 coins"},
      {"empty message", reply_with({""}),
       R"(status: Internal, message: "Missing response message.", details: [], metadata: {})"},
      {"no message", no_message,
       R"(status: Internal, message: "Missing response message.", details: [], metadata: {})"},
      {"one byte too many", reply_with({bytes_of(std::string(kOneCoinReply) + " 00")}),
       R"(status: Internal, message: "remaining input", details: [], metadata: {})"},
      {"truncated", reply_with({bytes_of("02 6f6b 01 05")}),
       R"(status: Internal, message: "unexpected end of input", details: [], metadata: {})"},
      {"faucet status", refused,
       R"(status: ResourceExhausted, message: "too many requests", details: [], metadata: {})"},
  };
  for (const auto& c : cases) {
    // Scripts kPath anew for each case and reuses the fixture's single client for all of them.
    server_.script(kPath, c.reply);
    auto reply = run(*rt_, ask(client_, "0x2"));
    // Folds success and failure into one string. A decoded reply becomes its status and coin
    // count, e.g. "ok, 0 coins" for the empty list. A failure becomes node_status_text's rendering
    // of the Status.
    const std::string outcome =
        reply ? reply->status + ", " + std::to_string(reply->coins_sent.size()) + " coins"
              : rpc::transport::node_status_text(reply.error());
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// Only the eight lowercase bytes "https://" ask for TLS: against the
// plain-text fake server a TLS handshake fails, while "HTTPS://" talks
// plain HTTP/2 and gets its answer.
TEST(FaucetConnectTest, TlsOnlyForALowercaseHttpsPrefix) {
  auto rt = make_runtime();
  FakeServer server;
  server.script(kPath, reply_with({bytes_of(kOneCoinReply)}));
  // Both connects below target this one server; only the case of the scheme differs.
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());

  auto tls = run(*rt, FaucetClient::connect("https://" + authority));
  ASSERT_FALSE(tls);
  // OpenSSL's reason follows.
  EXPECT_TRUE(tls.error().message.starts_with("transport error: failed to connect to " + authority +
                                              ": TLS handshake failed: "))
      << tls.error().message;

  FaucetClient plain = connected(*rt, "HTTPS://" + authority);
  auto reply = run(*rt, ask(plain, "abc"));
  ASSERT_TRUE(reply) << rpc::transport::node_status_text(reply.error());
  EXPECT_EQ(reply->status, "ok");
}

TEST(FaucetConnectTest, FailuresNameTheirKind) {
  auto rt = make_runtime();
  // RefusedPort supplies a port whose connects are refused, which leads to the "Connection
  // refused" form of the message.
  RefusedPort refused;
  const std::string at = "127.0.0.1:" + std::to_string(refused.port());
  auto down = run(*rt, FaucetClient::connect(refused.uri()));
  ASSERT_FALSE(down);
  // The authority appears twice: once after "failed to connect to", and again in parentheses after
  // the system's reason.
  EXPECT_EQ(down.error().message, "transport error: failed to connect to " + at + ": Connection refused (" + at + ")");
  auto bad = run(*rt, FaucetClient::connect("http://bad host"));
  ASSERT_FALSE(bad);
  // The space in the host makes the URL unparsable, so the text is just "invalid URI", with no
  // transport prefix and no address.
  EXPECT_EQ(bad.error().message, "invalid URI");
}

}  // namespace
}  // namespace kelm::sdk
