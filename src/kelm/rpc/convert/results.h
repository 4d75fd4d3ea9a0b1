// The node's account of an executed transaction (kelm.rpc.ExecutedTransaction)
// turned into result records: the reply of ExecuteTransaction and of
// SimulateTransaction (ExecutionResult, one conversion for both) and the
// reply of GetTransaction (TransactionQueryResult).
//
// Failures are TryFromProtoError values and stop at the first one, in the
// order each function lists. Effects and object-set failures are wrapped as
// invalid "effects" / "objects" around the nested error; a balance-change
// failure is returned unwrapped. Nothing here aborts: negative or
// overflowing timestamps are invalid fields, not undefined results.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/proto/effects.pb.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"
#include "kelm/types/balance_change.h"
#include "kelm/types/digest.h"
#include "kelm/types/effects.h"
#include "kelm/types/object.h"

namespace kelm::rpc::convert {

// What an execution (or a simulation) did.
struct ExecutionResult {
  kelm::types::TransactionEffects effects;
  std::vector<kelm::types::BalanceChange> balance_changes;  // wire order
  kelm::types::ObjectSet objects;                           // empty when the node sent none
};

// A simulation reports the same fields, converted the same way.
using SimulationResult = ExecutionResult;

// A transaction looked up by digest.
struct TransactionQueryResult {
  kelm::types::TransactionDigest digest;
  kelm::types::TransactionEffects effects;
  std::vector<kelm::types::BalanceChange> balance_changes;  // wire order
  std::optional<uint64_t> checkpoint;                       // its sequence number
  std::optional<uint64_t> timestamp_ms;                     // since the Unix epoch
};

// transaction (missing "transaction"), its effects (missing "effects",
// invalid "effects"), balance_changes, objects (absent: empty; invalid
// "objects"). The reply's digest, signatures, checkpoint and timestamp are
// not read.
std::expected<ExecutionResult, TryFromProtoError> execute_transaction_response_try_from_proto(
    const proto::ExecuteTransactionResponse& response);
std::expected<SimulationResult, TryFromProtoError> simulation_result_try_from_proto(
    const proto::SimulateTransactionResponse& response);

// The transaction of a GetTransaction reply (the caller has checked it is
// there): digest (missing or invalid "digest"; exactly 32 bytes of Base58,
// so a short value fails with "Invalid digest length. Expected 32 bytes"),
// effects, balance_changes, checkpoint (copied), timestamp (absent: none;
// read as timestamp_ms_try_from_proto in checkpoints.h reads it).
std::expected<TransactionQueryResult, TryFromProtoError> transaction_query_result_try_from_proto(
    const proto::ExecutedTransaction& transaction);

}  // namespace kelm::rpc::convert
