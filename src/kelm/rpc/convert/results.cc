/*
 * Turns the node's ExecutedTransaction into result records, checking fields in a fixed order and
 * stopping at the first failure. The execute and simulate replies both go through
 * execution_result, and the GetTransaction path has its own function. Both paths share two
 * helpers: required_effects, which wraps effect failures as "effects", and
 * balance_changes_try_from_proto, which passes balance-change failures through unwrapped.
 */
#include "kelm/rpc/convert/results.h"

#include <string>
#include <utility>

#include "kelm/rpc/convert/checkpoints.h"
#include "kelm/rpc/convert/objects_effects.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;

// Converts balance changes in wire order. An empty list gives an empty vector. The first bad
// change's own error ("address" or "amount") is returned without a list-level field around it.
std::expected<std::vector<chain::BalanceChange>, TryFromProtoError> balance_changes_try_from_proto(
    const std::vector<proto::BalanceChange>& wire) {
  std::vector<chain::BalanceChange> out;
  out.reserve(wire.size());
  for (const proto::BalanceChange& change : wire) {
    auto converted = balance_change_try_from_proto(change);
    if (!converted) return std::unexpected(std::move(converted.error()));  // unwrapped
    out.push_back(*converted);
  }
  return out;
}

// Absent effects are missing "effects". A failed conversion becomes invalid "effects" with the
// nested error, so the inner field's text stays visible under it.
std::expected<chain::TransactionEffects, TryFromProtoError> required_effects(
    const std::optional<proto::TransactionEffects>& effects) {
  if (!effects) return std::unexpected(TryFromProtoError::missing("effects"));
  auto converted = transaction_effects_try_from_proto(*effects);
  if (!converted) return std::unexpected(TryFromProtoError::invalid("effects", std::move(converted.error())));
  return std::move(*converted);
}

// Execution and simulation replies alike.
std::expected<ExecutionResult, TryFromProtoError> execution_result(
    const std::optional<proto::ExecutedTransaction>& transaction) {
  // 1. transaction
  if (!transaction) return std::unexpected(TryFromProtoError::missing("transaction"));
  ExecutionResult out;
  // 2, 3. effects
  auto effects = required_effects(transaction->effects);
  // Already shaped by required_effects; wrapping it again here would nest "effects" twice.
  if (!effects) return std::unexpected(std::move(effects.error()));
  out.effects = std::move(*effects);
  // 4. balance_changes
  auto changes = balance_changes_try_from_proto(transaction->balance_changes);
  if (!changes) return std::unexpected(std::move(changes.error()));
  out.balance_changes = std::move(*changes);
  // 5. objects
  if (transaction->objects) {
    auto objects = object_set_try_from_proto(*transaction->objects);
    if (!objects) return std::unexpected(TryFromProtoError::invalid("objects", std::move(objects.error())));
    out.objects = std::move(*objects);
  }
  return out;
}

}  // namespace

std::expected<ExecutionResult, TryFromProtoError> execute_transaction_response_try_from_proto(
    const proto::ExecuteTransactionResponse& response) {
  // Only the reply's transaction is read.
  return execution_result(response.transaction);
}

std::expected<SimulationResult, TryFromProtoError> simulation_result_try_from_proto(
    const proto::SimulateTransactionResponse& response) {
  return execution_result(response.transaction);
}

std::expected<TransactionQueryResult, TryFromProtoError> transaction_query_result_try_from_proto(
    const proto::ExecutedTransaction& transaction) {
  TransactionQueryResult out;
  // 1. digest, by the chain's own parser: exactly 32 bytes
  if (!transaction.digest) return std::unexpected(TryFromProtoError::missing("digest"));
  // Uses the chain parser rather than base58_digest_bytes, so short values are rejected instead of
  // padded.
  auto digest = chain::TransactionDigest::from_str(*transaction.digest);
  if (!digest) return std::unexpected(TryFromProtoError::invalid("digest", std::move(digest.error())));
  out.digest = *digest;
  // 2. effects
  auto effects = required_effects(transaction.effects);
  if (!effects) return std::unexpected(std::move(effects.error()));
  out.effects = std::move(*effects);
  // 3. balance_changes
  auto changes = balance_changes_try_from_proto(transaction.balance_changes);
  if (!changes) return std::unexpected(std::move(changes.error()));
  out.balance_changes = std::move(*changes);
  // 4. checkpoint
  out.checkpoint = transaction.checkpoint;
  // 5. timestamp
  if (transaction.timestamp) {
    auto ms = timestamp_ms_try_from_proto(*transaction.timestamp);
    // The timestamp error is returned as timestamp_ms_try_from_proto built it, with no "timestamp"
    // wrapper added here.
    if (!ms) return std::unexpected(std::move(ms.error()));
    out.timestamp_ms = *ms;
  }
  return out;
}

}  // namespace kelm::rpc::convert
