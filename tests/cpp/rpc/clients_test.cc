// The node client and the scoring and admin clients against an in-process
// fake server: paths, request bytes, decoding and the statuses users see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/auxiliary/clients.h"
#include "kelm/rpc/proto/requests.h"
#include "scripted_node.h"
#include "test_util.h"

namespace kelm::rpc {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::run;
using testing::bytes_of;
using testing::FakeServer;
using testing::encoded;
using testing::RefusedPort;
using testing::reply_with;
using testing::ScriptedReply;
using transport::Status;
using transport::StatusCode;

// Builds a node client for the given URI and records a non-fatal test failure carrying the error's
// message when creation fails.
rpc_client::Client node_client(const std::string& uri) {
  auto client = rpc_client::Client::create(uri);
  EXPECT_TRUE(client) << client.error().message;
  return *client;
}

// Members initialise in declaration order, so the runtime and fake server exist before client_ is
// built from server_.uri(); moving client_ above server_ would read the URI of a server not yet
// constructed.
class NodeClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
  rpc_client::Client client_ = node_client(server_.uri());
};

// Scripts one encoded reply on the GetServiceInfo path, then checks that the decoded message
// equals what was encoded and that the server saw exactly one call on that path.
TEST_F(NodeClientTest, UnaryCallDecodesTheReply) {
  proto::GetServiceInfoResponse info;
  info.chain = "kelm";
  info.server = "kelm-node/0.1.9";
  server_.script("/kelm.rpc.LedgerService/GetServiceInfo", reply_with({encoded(info)}));

  // The coroutine takes the client by value, so its frame holds its own copy while run drives it;
  // an error is passed through unchanged, and on success only the reply's message is kept.
  auto call = [](rpc_client::Client client) -> asio::awaitable<std::expected<proto::GetServiceInfoResponse, Status>> {
    auto reply = co_await client.ledger_client().get_service_info({});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->message);
  };
  auto got = run(*rt_, call(client_));
  ASSERT_TRUE(got) << transport::node_status_text(got.error());
  EXPECT_EQ(*got, info);

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/kelm.rpc.LedgerService/GetServiceInfo");
  EXPECT_EQ(calls[0].request, "");  // the empty request is a message of length 0
}

// The bytes the server receives must equal encoded(request) exactly, read mask included, so any
// change in how the client serialises a request fails here.
TEST_F(NodeClientTest, RequestBytesAreTheEncodedRequest) {
  proto::GetObjectResponse empty_reply;
  server_.script("/kelm.rpc.LedgerService/GetObject", reply_with({encoded(empty_reply)}));
  // The id is 32 bytes, all zero except the last, so it is not an all-zero id.
  std::array<uint8_t, 32> id{};
  id[31] = 0xab;
  proto::GetObjectRequest request = proto::get_object_request(id);
  request.read_mask = proto::object_read_mask();

  // Only success matters here; the empty scripted reply just has to decode.
  auto call = [](rpc_client::Client client, proto::GetObjectRequest request) -> asio::awaitable<bool> {
    auto reply = co_await client.ledger_client().get_object(std::move(request));
    co_return reply.has_value();
  };
  EXPECT_TRUE(run(*rt_, call(client_, request)));
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(server_.calls()[0].request, encoded(request));
}

// Each case scripts a malformed body on one path; the call must fail with kInternal, and the
// message must be the decoder's text, including the message and field name when the decoder
// reports them.
TEST_F(NodeClientTest, UndecodableReplyGivesTheDecoderText) {
  struct Case {
    const char* body_hex;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"10 01",
       "failed to decode Protobuf message: GetServiceInfoResponse.chain: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"00", "failed to decode Protobuf message: invalid tag value: 0"},
  };
  // The same path is scripted again for each case, while the fixture's server and client are
  // reused across iterations.
  for (const auto& c : cases) {
    server_.script("/kelm.rpc.LedgerService/GetServiceInfo", reply_with({bytes_of(c.body_hex)}));
    auto call = [](rpc_client::Client client) -> asio::awaitable<Status> {
      auto reply = co_await client.ledger_client().get_service_info({});
      // Success is mapped to an OK status so both outcomes fit one return type.
      co_return reply ? Status(StatusCode::kOk, "") : reply.error();
    };
    const Status status = run(*rt_, call(client_));
    EXPECT_EQ(status.code, StatusCode::kInternal);
    EXPECT_EQ(status.message, c.message);
  }
}

// The stream sends a good item, an undecodable one, then another good one; the expected list shows
// the stream ends after the decode error, so the second cursor is never yielded.
TEST_F(NodeClientTest, CheckpointSubscriptionStreams) {
  proto::SubscribeCheckpointsResponse first, second;
  first.cursor = 1;
  second.cursor = 2;
  ScriptedReply stream = reply_with({encoded(first), bytes_of("08"), encoded(second)});
  server_.script("/kelm.rpc.SubscriptionService/SubscribeCheckpoints", stream);

  auto subscribe = [](rpc_client::Client client) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> items;
    auto opened = co_await client.subscription_client().subscribe_checkpoints(
        proto::with_read_mask(proto::SubscribeCheckpointsRequest{}, proto::subscribe_checkpoints_read_mask()));
    if (!opened) co_return std::vector<std::string>{"open failed"};
    // next() yields an optional: empty ends the loop, and otherwise it holds an expected with
    // either a message or a decode error, both recorded as text.
    while (auto item = co_await opened->next()) {
      // An item with no cursor would read as "cursor 0" through value_or.
      items.push_back(*item ? "cursor " + std::to_string((*item)->cursor.value_or(0)) : (*item).error().message);
    }
    co_return items;
  };
  EXPECT_EQ(run(*rt_, subscribe(client_)),
            (std::vector<std::string>{
                "cursor 1", "failed to decode Protobuf message: SubscribeCheckpointsResponse.cursor: invalid varint"}));
}

// A copied client must reach the server from the same peer address as the original, which is how
// the test sees that both use one connection.
TEST_F(NodeClientTest, CopiesShareOneConnection) {
  server_.script("/kelm.rpc.StateService/GetBalance", reply_with({bytes_of("08 05")}));
  rpc_client::Client copy = client_;
  // A failed call and an absent balance both give 0, so only a 5 shows that the scripted reply was
  // decoded.
  auto balance = [](rpc_client::Client client) -> asio::awaitable<uint64_t> {
    auto reply = co_await client.state_client().get_balance({});
    co_return reply ? reply->message.balance.value_or(0) : 0;
  };
  EXPECT_EQ(run(*rt_, balance(client_)), 5u);
  EXPECT_EQ(run(*rt_, balance(copy)), 5u);
  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer, calls[1].peer);
}

// Each creation failure comes back as kUnknown with a fixed message for its cause; the second loop
// checks that a scheme-less host:port and an https URI without a port are accepted.
TEST(NodeClientCreateTest, UriFailuresAreUnknownStatuses) {
  struct Case {
    const char* uri;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty URI"},
      {"http://exa mple.com:9000", "invalid URI character"},
      {"https://:443", "TLS setup failed: the URI has no host"},
  };
  for (const auto& c : cases) {
    auto client = rpc_client::Client::create(c.uri);
    ASSERT_FALSE(client) << c.uri;
    EXPECT_EQ(client.error().code, StatusCode::kUnknown);
    EXPECT_EQ(client.error().message, c.message);
  }
  for (const char* uri : {"http://127.0.0.1:9000", "127.0.0.1:9000", "https://node.example"}) {
    EXPECT_TRUE(rpc_client::Client::create(uri)) << uri;
  }
}

// Creation succeeds against a port that refuses connections, so the failure shows up only when a
// call is made, and then as kUnavailable.
TEST(NodeClientCreateTest, UnreachableNodeFailsOnlyTheCall) {
  auto rt = make_runtime();
  RefusedPort refused;
  rpc_client::Client client = node_client(refused.uri());
  auto call = [](rpc_client::Client client) -> asio::awaitable<Status> {
    auto reply = co_await client.ledger_client().get_epoch({});
    co_return reply ? Status(StatusCode::kOk, "") : reply.error();
  };
  EXPECT_EQ(run(*rt, call(client)).code, StatusCode::kUnavailable);
}

// A nested conversion error is flattened into one message, with the inner error's text after
// "description:"; the reply metadata is carried onto the status, and a source is attached.
TEST(NodeClientCreateTest, ConversionFailureAsStatus) {
  transport::Metadata reply_metadata{{"x-node", "1"}};
  const auto error = TryFromProtoError::invalid("object", TryFromProtoError::missing("owner"));
  const Status status = rpc_client::status_from_error_with_metadata(error, reply_metadata);
  EXPECT_EQ(status.code, StatusCode::kUnknown);
  EXPECT_EQ(status.message,
            "error converting from protobuf: field: object reason: FIELD_INVALID description: error converting "
            "from protobuf: field: owner reason: FIELD_MISSING");
  EXPECT_EQ(status.metadata, reply_metadata);
  EXPECT_TRUE(status.source.has_value());
}

// An empty header map leaves the metadata equal to the request's; a non-empty one replaces the
// value of a key already present instead of adding a second entry, and keys absent from the map
// stay.
TEST(HeadersInterceptorTest, MergesTheMapIntoTheRequest) {
  transport::CallRequest request;
  request.metadata.append("x-a", "old");
  request.metadata.append("x-b", "kept");
  const auto unchanged = rpc_client::HeadersInterceptor(std::make_shared<const rpc_client::HeaderMap>()).call(request);
  EXPECT_EQ(unchanged.metadata, request.metadata);

  auto headers = std::make_shared<rpc_client::HeaderMap>();
  headers->append("x-a", "new");
  const auto merged = rpc_client::HeadersInterceptor(headers).call(request);
  EXPECT_EQ(merged.metadata.find("x-a"), "new");
  EXPECT_EQ(merged.metadata.find("x-b"), "kept");
  EXPECT_EQ(merged.metadata.entries().size(), 2u);
}

// Scoring and admin: canonical-encoded bodies.

class AuxiliaryClientTest : public ::testing::Test {
 protected:
  // Runs the client type's static connect to completion on the fixture runtime and records a
  // non-fatal failure with the message when it fails.
  template <class Client>
  Client connect() {
    auto client = run(*rt_, Client::connect(server_.uri()));
    EXPECT_TRUE(client) << client.error().message;
    return *client;
  }

  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
};

// The scripted body must decode to the expected response, and the request the client sends must
// match the expected bytes exactly, which pins field order and widths in the encoding.
TEST_F(AuxiliaryClientTest, ScoreRoundTrip) {
  server_.script("/scoring.Scoring/Score", reply_with({bytes_of("02 00 00 00 00 00 00 00 01 00 00 00 3F 00 00")}));
  auto scoring = connect<auxiliary::ScoringClient>();

  codec::ScoreRequest request;
  request.data_url = "u";
  request.data_checksum = "c";
  request.data_size = 3;
  // A single manifest whose last field is left empty.
  request.model_manifests = {codec::ManifestInput{"w", "c", 7, std::nullopt}};
  request.seed = 9;
  auto reply = run(*rt_, scoring.score(request));
  ASSERT_TRUE(reply) << transport::service_status_text(reply.error());
  EXPECT_EQ(*reply, (codec::ScoreResponse{2, {0.5f}, {}, {}}));

  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(server_.calls()[0].request,
            bytes_of("01 75 01 63 03 00 00 00 00 00 00 00 01 01 77 01 63 07 00 00 00 00 00 00 00 00 00 09 00 00 00 "
                     "00 00 00 00"));
}

// Each case gives Health a different body and compares what a user reads; a zero-length body and a
// reply with no message both give "Missing response message.", while extra or invalid bytes give
// the decoder's own message.
TEST_F(AuxiliaryClientTest, ReplyFailuresAsUsersReadThem) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"healthy", reply_with({bytes_of("01")}), "healthy"},
      {"empty body", reply_with({""}), "code: 'Internal error', message: \"Missing response message.\""},
      {"no message", reply_with({}), "code: 'Internal error', message: \"Missing response message.\""},
      {"trailing byte", reply_with({bytes_of("01 00")}), "code: 'Internal error', message: \"remaining input\""},
      {"not a boolean", reply_with({bytes_of("02")}), "code: 'Internal error', message: \"expected boolean\""},
  };
  auto scoring = connect<auxiliary::ScoringClient>();
  for (const auto& c : cases) {
    server_.script("/scoring.Scoring/Health", c.reply);
    auto reply = run(*rt_, scoring.health());
    // Success and failure both become a string, so one table covers every case.
    const std::string got = reply ? (reply->healthy ? "healthy" : "unhealthy") : transport::service_status_text(reply.error());
    EXPECT_EQ(got, c.text) << c.name;
  }
  // Checked over every recorded call, so each case must have sent the zero-length request.
  for (const auto& call : server_.calls()) EXPECT_EQ(call.request, "");  // HealthRequest: zero bytes
}

// Covers a good reply, a body one byte shorter that fails as end of input, and a server that
// answers with a gRPC status, whose code description and message appear in the status text.
TEST_F(AuxiliaryClientTest, AdvanceEpoch) {
  auto admin = connect<auxiliary::AdminClient>();
  server_.script("/admin.Admin/AdvanceEpoch", reply_with({bytes_of("05 00 00 00 00 00 00 00")}));
  auto advanced = run(*rt_, admin.advance_epoch());
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->epoch, 5u);

  server_.script("/admin.Admin/AdvanceEpoch", reply_with({bytes_of("05 00 00 00 00 00 00")}));
  auto short_reply = run(*rt_, admin.advance_epoch());
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(transport::service_status_text(short_reply.error()),
            "code: 'Internal error', message: \"unexpected end of input\"");

  // This reply carries no messages and sets a failing status instead.
  ScriptedReply refused;
  refused.send_headers = false;
  refused.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not a local network");
  server_.script("/admin.Admin/AdvanceEpoch", refused);
  auto failed = run(*rt_, admin.advance_epoch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(transport::service_status_text(failed.error()),
            "code: 'The system is not in a state required for the operation's execution', message: \"not a local "
            "network\"");
}

// A refused connection names the address twice in its message; the address is built from the
// refused port so the expected text is exact.
TEST(AuxiliaryConnectTest, ConnectFailures) {
  auto rt = make_runtime();
  RefusedPort refused;
  const std::string at = "127.0.0.1:" + std::to_string(refused.port());
  auto down = run(*rt, auxiliary::AdminClient::connect(refused.uri()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "transport error: failed to connect to " + at + ": Connection refused (" + at + ")");
  // A URL that does not parse is named only as such, whatever the parser found.
  for (const char* bad_uri : {"http://bad host", "", "http://host:99999", "1http://x"}) {
    // Every malformed input, whatever is wrong with it, must give the same "invalid URI" message.
    auto bad = run(*rt, auxiliary::ScoringClient::connect(bad_uri));
    ASSERT_FALSE(bad) << bad_uri;
    EXPECT_EQ(bad.error().message, "invalid URI") << bad_uri;
  }
}

}  // namespace
}  // namespace kelm::rpc
