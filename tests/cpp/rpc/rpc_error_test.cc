// RpcError: a status reduced to code, message and recognised details, and
// its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/api/rpc_error.h"
#include "scripted_node.h"

namespace kelm::rpc {
namespace {

using proto::google::protobuf::Any;
using proto::google::rpc::ErrorInfo;
using proto::google::rpc::RetryInfo;
using transport::Status;
using transport::StatusCode;

// Packs a message into an Any with the type URL exactly as given, so a case can choose a URL with
// a host or without one.
template <class M>
Any any_of(std::string type_url, const M& message) {
  return Any{.type_url = std::move(type_url), .value = proto::wire::encode_to_bytes(message)};
}

// Wraps the details in an encoded google.rpc.Status; its code 3 and its message never reach the
// result: the cases expect the code and message of the transport status instead.
std::vector<uint8_t> details_block(std::vector<Any> details) {
  return proto::wire::encode_to_bytes(
      proto::google::rpc::Status{.code = 3, .message = "ignored", .details = std::move(details)});
}

// The metadata and source set here have no place in the three-part RpcError each case expects, so
// every case also shows that from_status leaves them out.
Status status_with(StatusCode code, std::string message, std::vector<uint8_t> details = {}) {
  Status status(code, std::move(message));
  status.details = std::move(details);
  status.metadata.append("x-kept", "no");
  status.source = "dropped";
  return status;
}

const ErrorInfo kInfo{.reason = "OBJECT_LOCKED", .domain = "kelm", .metadata = {{"object", "0x1"}}};
const RetryInfo kRetryFirst{.retry_delay = proto::google::protobuf::Duration{.seconds = 1}};
const RetryInfo kRetrySecond{.retry_delay = proto::google::protobuf::Duration{.seconds = 2}};

TEST(RpcErrorTest, FromStatus) {
  struct Case {
    const char* name;
    Status status;
    RpcError expected;
    std::string text;
  };
  // An empty message becomes nullopt, and text() is then the code's description alone. Only the
  // type URL "/google.rpc.ErrorInfo" is recognised; the same URL with a host in front leaves
  // details at nullopt. Of two RetryInfo entries the second is kept. Detail bytes that do not
  // parse as a status give nullopt details instead of an error.
  const std::vector<Case> cases = {
      {"message kept",
       status_with(StatusCode::kNotFound, "server_version not found in service info response"),
       {StatusCode::kNotFound, "server_version not found in service info response", std::nullopt},
       "Some requested entity was not found: server_version not found in service info response"},
      {"empty message is no message", status_with(StatusCode::kUnavailable, ""),
       {StatusCode::kUnavailable, std::nullopt, std::nullopt}, "The service is currently unavailable"},
      {"error info recognised",
       status_with(StatusCode::kAborted, "locked", details_block({any_of("/google.rpc.ErrorInfo", kInfo)})),
       {StatusCode::kAborted, "locked", ErrorDetails{.error_info = kInfo}}, "The operation was aborted: locked"},
      {"type URL with a host is not recognised",
       status_with(StatusCode::kAborted, "locked",
                   details_block({any_of("type.googleapis.com/google.rpc.ErrorInfo", kInfo)})),
       {StatusCode::kAborted, "locked", std::nullopt}, "The operation was aborted: locked"},
      {"the later retry info wins",
       status_with(StatusCode::kResourceExhausted, "slow down",
                   details_block({any_of("/google.rpc.RetryInfo", kRetryFirst),
                                  any_of("/google.rpc.RetryInfo", kRetrySecond)})),
       {StatusCode::kResourceExhausted, "slow down", ErrorDetails{.retry_info = kRetrySecond}},
       "Some resource has been exhausted: slow down"},
      {"detail bytes that are no status", status_with(StatusCode::kInternal, "x", {0x0A, 0x05}),
       {StatusCode::kInternal, "x", std::nullopt}, "Internal error: x"},
  };
  for (const Case& c : cases) {
    // Tags any failure below with the case's name, since the loop reports from the same lines for
    // every case.
    SCOPED_TRACE(c.name);
    const RpcError error = RpcError::from_status(c.status);
    EXPECT_EQ(error, c.expected);
    // With a message, text() is the description, a colon and the message, e.g. "Internal error:
    // x".
    EXPECT_EQ(error.text(), c.text);
  }
}

// The details travel from the node's trailers into the RpcError.
TEST(RpcErrorTest, DetailsFromANodeStatus) {
  auto rt = runtime::testing::make_runtime();
  testing::FakeServer server;
  const std::vector<uint8_t> block = details_block({any_of("/google.rpc.ErrorInfo", kInfo)});
  testing::ScriptedReply reply;
  reply.send_headers = false;
  // The third argument carries the block to the client as the status details in the trailers.
  reply.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "epoch changed",
                              std::string(block.begin(), block.end()));
  server.script("/kelm.rpc.LedgerService/GetServiceInfo", reply);
  auto client = rpc_client::Client::create(server.uri());
  ASSERT_TRUE(client);
  // The client is taken by value, so the coroutine frame holds its own copy across the co_await.
  auto call = [](rpc_client::Client client) -> asio::awaitable<Status> {
    auto reply = co_await client.ledger_client().get_service_info({});
    // A success is turned into an OK status, so the coroutine yields a Status either way.
    co_return reply ? Status(StatusCode::kOk, "") : reply.error();
  };
  const RpcError error = RpcError::from_status(runtime::testing::run(*rt, call(*client)));
  // The trip through a real call keeps the mapped code, the message and the recognised ErrorInfo.
  EXPECT_EQ(error, (RpcError{StatusCode::kFailedPrecondition, "epoch changed", ErrorDetails{.error_info = kInfo}}));
  EXPECT_EQ(error.text(), "The system is not in a state required for the operation's execution: epoch changed");
}

}  // namespace
}  // namespace kelm::rpc
