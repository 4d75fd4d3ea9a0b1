// Executing a signed transaction and waiting until a checkpoint of the node
// contains it: the error type of that wait and the reply it gives back.
//
// `rpc_client::Client::execute_transaction_and_wait_for_checkpoint` runs,
// in this order:
//   1. subscribes to checkpoints (read mask "transactions.digest,
//      sequence_number"); a failure is CallFailed and nothing is executed.
//      The stream must open (its response headers arrive) within `timeout`
//      too, or the call is CallFailed with DEADLINE_EXCEEDED "the checkpoint
//      subscription did not open within {seconds} s", nothing executed;
//   2. reads the target digest from the request's transaction: no
//      transaction is TransactionAbsent, no digest DigestUnreadable;
//   3. sends the request unchanged to ExecuteTransaction; a failure is
//      CallFailed. From here on the transaction has been executed, and
//      every outcome other than a match carries the execute reply;
//   4. starts one deadline, `timeout` after the execute reply arrived;
//   5. reads checkpoints until one lists the digest (compared byte for
//      byte; an entry without digest reads as ""), the deadline passes
//      (WaitTimedOut), the stream fails (SubscriptionFailed with its
//      status) or ends (SubscriptionFailed with ABORTED "checkpoint stream
//      ended unexpectedly"). Checkpoints that arrived while the execute
//      call was in flight are read first, in order. When the deadline and
//      a checkpoint are ready together, either may win: each wake-up checks
//      them in a random order.
// The subscription is closed on every return.
#pragma once

#include <string>
#include <variant>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::rpc_client {

// The execute call's reply: the message with the reply's metadata.
using ExecuteReply = transport::Response<proto::ExecuteTransactionResponse>;

struct ExecuteAndWaitError {
  // The subscribe call or the execute call failed.
  struct CallFailed {
    transport::Status status;
  };
  // The request has no transaction.
  struct TransactionAbsent {};
  // The request's transaction has no digest (missing "digest").
  struct DigestUnreadable {
    TryFromProtoError error;
  };
  // Executed, but the deadline passed before a checkpoint listed it.
  struct WaitTimedOut {
    ExecuteReply reply;
  };
  // Executed, but the checkpoint stream failed or ended first.
  struct SubscriptionFailed {
    ExecuteReply reply;
    transport::Status status;
  };

  std::variant<CallFailed, TransactionAbsent, DigestUnreadable, WaitTimedOut, SubscriptionFailed> value;

  // CallFailed          "RPC error: {status}"
  // TransactionAbsent   "Request is missing the required transaction field"
  // DigestUnreadable    "Failed to convert transaction: {error}"
  // WaitTimedOut        "Transaction executed but checkpoint wait timed out"
  // SubscriptionFailed  "Transaction executed but checkpoint stream had an error: {status}"
  // where {status} is the node form of a status (transport::node_status_text).
  std::string message() const;
};

}  // namespace kelm::rpc::rpc_client
