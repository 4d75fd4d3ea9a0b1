// Executing a transaction and waiting for its checkpoint, against a scripted
// node whose subscription and execute replies are ordered with gates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/proto/requests.h"
#include "scripted_node.h"

namespace kelm::rpc {
namespace {

using namespace std::chrono_literals;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;
using testing::encoded;
using testing::FakeServer;
using testing::hanging;
using testing::open_stream;
using testing::reply_with;
using testing::requests_on;
using testing::ScriptedReply;
using testing::status_only;

// The full gRPC method paths. The fake server is scripted on these paths, and recorded calls are
// matched against them.
constexpr const char* kSubscribe = "/kelm.rpc.SubscriptionService/SubscribeCheckpoints";
constexpr const char* kExecute = "/kelm.rpc.TransactionExecutionService/ExecuteTransaction";

// A checkpoint message listing these digests (nullopt: an entry without one).
std::string checkpoint(std::vector<std::optional<std::string>> digests) {
  // Each digest becomes one transaction entry, in the given order. The tests never check the
  // cursor value.
  proto::SubscribeCheckpointsResponse message;
  message.cursor = 7;
  message.checkpoint.emplace();
  for (auto& digest : digests) message.checkpoint->transactions.push_back({.digest = std::move(digest)});
  return encoded(message);
}

// A response that carries a cursor but no checkpoint, which the client has to skip.
std::string no_checkpoint() { return encoded(proto::SubscribeCheckpointsResponse{.cursor = 1}); }

// The execute call is scripted to return this reply. execute_and_wait compares the client's result
// against it, so digest "D1" and checkpoint 9 must come through untouched.
proto::ExecuteTransactionResponse executed_reply() {
  proto::ExecuteTransactionResponse reply;
  reply.transaction.emplace();
  reply.transaction->digest = "D1";
  reply.transaction->checkpoint = 9;
  return reply;
}

// A nullopt digest gives the transaction-without-digest case. The test compares the request the
// server receives with this one to show that the client forwards it as built.
proto::ExecuteTransactionRequest request_for(std::optional<std::string> digest) {
  proto::Transaction transaction;
  transaction.digest = std::move(digest);
  transaction.sender = "ab";
  return proto::with_read_mask(proto::execute_transaction_request(std::move(transaction)),
                               proto::execute_transaction_read_mask());
}

// "ok" or the error's text.
asio::awaitable<std::string> execute_and_wait(rpc_client::Client client, proto::ExecuteTransactionRequest request,
                                              std::chrono::steady_clock::duration timeout) {
  // On failure, the error's message becomes the outcome string that each case compares against.
  auto result = co_await client.execute_transaction_and_wait_for_checkpoint(std::move(request), timeout);
  if (!result) co_return result.error().message();
  EXPECT_EQ(result->message, executed_reply());
  co_return "ok";
}

// Each case scripts both methods. `executes` says whether the execute request must reach the
// server, and `outcome` is the expected return of execute_and_wait.
struct Case {
  const char* name;
  ScriptedReply subscription;
  ScriptedReply execute;
  std::optional<std::string> digest;
  std::chrono::steady_clock::duration timeout;
  std::string outcome;
  bool executes;
};

std::vector<Case> cases() {
  const std::string reply = encoded(executed_reply());
  std::vector<Case> out;
  {
    // The checkpoint is written before the execute call answers.
    Case c{"checkpoint before the execute reply", open_stream({checkpoint({"D0", "D1"})}), reply_with({reply}),
           "D1", 30s, "ok", true};
    // The subscription opens "checkpoint sent" once its first message has been written, and the
    // execute reply waits for that gate. The checkpoint therefore reaches the client before the
    // execute answer does.
    c.subscription.open_after[0] = "checkpoint sent";
    c.execute.wait_before[0] = "checkpoint sent";
    out.push_back(std::move(c));
  }
  {
    Case c{"checkpoint after the execute reply", open_stream({checkpoint({"D1"})}), reply_with({reply}), "D1", 30s,
           "ok", true};
    // The execute call opens "executed" only when the call is fully done. Here the subscription's
    // first message waits for it, so the checkpoint arrives after the client already has the
    // execute reply.
    c.subscription.wait_before[0] = "executed";
    c.execute.open_when_done = "executed";
    out.push_back(std::move(c));
  }
  // Only the last message lists exactly "D1". A response without a checkpoint, an empty
  // checkpoint, lowercase "d1", "D1 " with a trailing space and an entry without a digest must all
  // fail to match.
  out.push_back({"messages that do not list the digest are skipped",
                 open_stream({no_checkpoint(), checkpoint({}), checkpoint({"d1", "D1 ", std::nullopt}),
                              checkpoint({"D1"})}),
                 reply_with({reply}), "D1", 30s, "ok", true});
  // The request's digest is the empty string, and the single entry has no digest.
  out.push_back({"an entry without digest matches the empty digest", open_stream({checkpoint({std::nullopt})}),
                 reply_with({reply}), "", 30s, "ok", true});
  // The subscription is scripted with reply_with instead of open_stream, so the call ends after
  // its one non-matching checkpoint. The client reports this as Aborted, after the execution
  // succeeded.
  out.push_back({"the stream ends first", reply_with({checkpoint({"D0"})}), reply_with({reply}), "D1", 30s,
                 "Transaction executed but checkpoint stream had an error: status: Aborted, message: "
                 "\"checkpoint stream ended unexpectedly\", details: [], metadata: {}",
                 true});
  {
    Case c{"the stream fails first", reply_with({checkpoint({"D0"})}), reply_with({reply}), "D1", 30s,
           "Transaction executed but checkpoint stream had an error: status: DataLoss, message: \"lost\", "
           "details: [], metadata: {}",
           true};
    // After its message, the subscription finishes with this status, and the status text comes
    // back through the outcome.
    c.subscription.status = grpc::Status(grpc::StatusCode::DATA_LOSS, "lost");
    out.push_back(std::move(c));
  }
  // The two that time out wait 2 s, not less: the limit covers opening the
  // subscription too, which a busy machine may take a tenth of a second
  // for, and the node must have seen the subscription before it is given
  // up.
  out.push_back({"no checkpoint ever lists it", open_stream({checkpoint({"D0"})}), reply_with({reply}), "D1", 2s,
                 "Transaction executed but checkpoint wait timed out", true});
  {
    // The node takes the subscription but never opens the stream.
    ScriptedReply never_opens = hanging();
    // Without initial metadata and with a hanging call, the client never sees the stream open. It
    // gives up with DeadlineExceeded and never sends the execute request.
    never_opens.send_headers = false;
    out.push_back({"the subscription never opens", never_opens, reply_with({reply}), "D1", 2s,
                   "RPC error: status: DeadlineExceeded, message: \"the checkpoint subscription did not open "
                   "within 2 s\", details: [], metadata: {}",
                   false});
  }
  // A failed subscription stops the client before execution, which shows that subscribing comes
  // first.
  out.push_back({"subscribing fails", status_only(grpc::StatusCode::UNAVAILABLE, "no subscriptions"),
                 reply_with({reply}), "D1", 30s,
                 "RPC error: status: Unavailable, message: \"no subscriptions\", details: [], metadata: {}", false});
  // The inner quotes in the status message come back escaped inside the quoted message.
  out.push_back({"the execute call fails", open_stream({}),
                 status_only(grpc::StatusCode::INVALID_ARGUMENT, "bad \"signature\""), "D1", 30s,
                 "RPC error: status: InvalidArgument, message: \"bad \\\"signature\\\"\", details: [], metadata: {}",
                 true});
  // The subscription is still opened (the checks below expect exactly one), but the digest-less
  // transaction is rejected before any execute request is sent.
  out.push_back({"a transaction without digest", open_stream({}), reply_with({reply}), std::nullopt, 30s,
                 "Failed to convert transaction: error converting from protobuf: field: digest reason: FIELD_MISSING",
                 false});
  return out;
}

TEST(ExecuteAndWaitTest, Outcomes) {
  // One runtime serves every case. Each case gets its own server, so gates, recorded calls and
  // counters start fresh.
  auto rt = make_runtime();
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.script(kSubscribe, c.subscription);
    server.script(kExecute, c.execute);
    auto client = rpc_client::Client::create(server.uri());
    ASSERT_TRUE(client);
    const proto::ExecuteTransactionRequest request = request_for(c.digest);
    EXPECT_EQ(run(*rt, execute_and_wait(*client, request, c.timeout)), c.outcome);

    const auto calls = server.calls();
    ASSERT_FALSE(calls.empty());
    // The subscription must be the first call recorded. A checkpoint written before the execute
    // reply could otherwise be missed.
    EXPECT_EQ(calls[0].path, kSubscribe);
    const auto subscriptions = requests_on<proto::SubscribeCheckpointsRequest>(server, kSubscribe);
    ASSERT_EQ(subscriptions.size(), 1u);
    // The client must ask only for the digests and the sequence number.
    EXPECT_EQ(subscriptions[0].read_mask, (proto::FieldMask{.paths = {"transactions.digest", "sequence_number"}}));
    const auto executions = requests_on<proto::ExecuteTransactionRequest>(server, kExecute);
    if (c.executes) {
      ASSERT_EQ(executions.size(), 1u);
      EXPECT_EQ(executions[0], request);  // sent unchanged
    } else {
      EXPECT_TRUE(executions.empty());
    }
    // The subscription is closed on return, whatever the outcome.
    wait_until([&] { return server.open_calls() == 0; }, "every call to be closed");
  }
}

// A request with no transaction at all is refused after the subscription is opened. That
// subscription must then be cancelled, and no execute request may be sent.
TEST(ExecuteAndWaitTest, RequestWithoutTransaction) {
  auto rt = make_runtime();
  FakeServer server;
  server.script(kSubscribe, open_stream({}));
  auto client = rpc_client::Client::create(server.uri());
  ASSERT_TRUE(client);
  EXPECT_EQ(run(*rt, execute_and_wait(*client, proto::ExecuteTransactionRequest{}, 30s)),
            "Request is missing the required transaction field");
  EXPECT_TRUE(requests_on<proto::ExecuteTransactionRequest>(server, kExecute).empty());
  // Cancellation reaches the server asynchronously, so the test polls for OnCancel to be counted
  // instead of checking once.
  wait_until([&] { return server.cancelled_calls() == 1; }, "the subscription to be cancelled");
}

}  // namespace
}  // namespace kelm::rpc
