// client::Client: the typed client of the full node. Reads, executes,
// simulates and lists through the low-level client (rpc_client.h) and turns
// the replies into data-model values (rpc/convert).
//
// Every operation returns an awaitable that holds its own copy of the
// low-level client and of its arguments, so neither the typed client nor
// the arguments need outlive the `co_await`. Nothing here locks, retries,
// caches or waits, except the checkpoint wait of
// execute_transaction_and_wait. The SDK serialises calls with its own lock.
//
// Failures are gRPC statuses:
//   - a failed call: the status from the call, unchanged (code, message,
//     details, metadata);
//   - a reply without the wanted field: NOT_FOUND with a fixed text ("no
//     object returned", "balance not found in response", ...), no details,
//     empty metadata;
//   - a reply that does not convert: UNKNOWN with the conversion error's
//     text and the reply's metadata (rpc_client::status_from_error_with_
//     metadata); the system state instead gives INTERNAL "system_state
//     could not be converted to domain type: {}" with empty metadata;
//   - data the wire cannot carry (see convert/transaction_to_wire.h):
//     INVALID_ARGUMENT with the refusal's text, before anything is sent;
//   - execute_transaction_and_wait: every failure of the wait is INTERNAL
//     with the text of rpc_client::ExecuteAndWaitError (its reply dropped).
//
// Read masks, sent exactly in this order:
//   checkpoints      "summary", "signature"
//   objects          "object_id", "version", "digest", "object_type",
//                    "owner", "contents", "previous_transaction"
//   system state     "system_state", "epoch"
//   epoch            "epoch", "first_checkpoint", "last_checkpoint",
//                    "start", "end", "protocol_config.protocol_version"
//   protocol config  "epoch", "protocol_config"
//   transaction      "digest", "effects", "checkpoint", "timestamp",
//                    "balance_changes"
//   execute          "effects", "balance_changes", "objects"
//   simulate         "transaction.effects", "transaction.balance_changes",
//                    "transaction.objects"
// GetBalance, GetServiceInfo and ListTargets carry no mask.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/convert/results.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/transport/status.h"
#include "kelm/types/address.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/digest.h"
#include "kelm/types/object.h"
#include "kelm/types/signed_transaction.h"
#include "kelm/types/system_state.h"
#include "kelm/types/transaction.h"

namespace kelm::rpc::client {

// The chain data model (not the wire-facing rpc::types).
namespace chain = ::kelm::types;

using transport::Status;

template <class T>
using Result = std::expected<T, Status>;

using convert::ExecutionResult;
using convert::SimulationResult;
using convert::TransactionQueryResult;

// The owned-object listing of rpc_client::OwnedObjectPages with every object
// converted into the data model. For each wire object it first emits the
// event "Getting object (gas) : {wire object's debug text}" (INFO, target
// "rpc::api::client"). A status passes through unchanged and ends the
// stream; an object that does not convert becomes a status UNKNOWN with the
// conversion error's text, and the stream goes on with the next object.
// Owns its pages, so it may be moved to another task (not while a `next()`
// is pending) and outlives the client that opened it.
class OwnedObjectStream {
 public:
  using Item = std::expected<chain::Object, Status>;

  explicit OwnedObjectStream(rpc_client::OwnedObjectPages pages) : pages_(std::move(pages)) {}

  // The next object or status; nullopt once the stream has ended.
  asio::awaitable<std::optional<Item>> next();

 private:
  rpc_client::OwnedObjectPages pages_;
};

class Client {
 public:
  explicit Client(rpc_client::Client inner) : inner_(std::move(inner)) {}

  const rpc_client::Client& inner() const { return inner_; }

  // Reads. Each is one unary call; the missing-field texts are given per
  // operation.

  // get_checkpoint_internal without a sequence number (the request carries
  // no checkpoint id). "no checkpoint returned".
  asio::awaitable<Result<chain::CertifiedCheckpointSummary>> get_latest_checkpoint() const;
  // The sequence number is always sent, 0 included.
  asio::awaitable<Result<chain::CertifiedCheckpointSummary>> get_checkpoint_summary(uint64_t sequence_number) const;
  asio::awaitable<Result<chain::CertifiedCheckpointSummary>> get_checkpoint_internal(
      std::optional<uint64_t> sequence_number) const;

  // The id goes out as "0x" and 64 lowercase hex digits; get_object sends no
  // version at all. "no object returned".
  asio::awaitable<Result<chain::Object>> get_object(const chain::ObjectID& id) const;
  asio::awaitable<Result<chain::Object>> get_object_with_version(const chain::ObjectID& id, uint64_t version) const;
  asio::awaitable<Result<chain::Object>> get_object_internal(const chain::ObjectID& id,
                                                             std::optional<uint64_t> version) const;

  // The current epoch's system state. "epoch not found in get system state
  // response", then "system_state not found in get system state response".
  asio::awaitable<Result<chain::SystemState>> get_latest_system_state() const;

  // The owner goes out as 64 lowercase hex digits without "0x"; the balance
  // in shannons. "balance not found in response".
  asio::awaitable<Result<uint64_t>> get_balance(const chain::KelmAddress& owner) const;

  // From GetServiceInfo: "chain not found in service info response",
  // "server_version not found in service info response".
  asio::awaitable<Result<std::string>> get_chain_name() const;
  asio::awaitable<Result<std::string>> get_server_version() const;

  // The reply as received (absent epoch: the current one). Never fails for
  // a missing field.
  asio::awaitable<Result<proto::GetEpochResponse>> get_epoch(std::optional<uint64_t> epoch) const;
  // The current epoch's protocol version, through get_epoch. "protocol
  // version not found" when the epoch, its configuration or the version is
  // missing.
  asio::awaitable<Result<uint64_t>> get_protocol_version() const;
  // The current epoch's protocol configuration as received (its own call
  // and mask). "protocol config not found".
  asio::awaitable<Result<proto::ProtocolConfig>> get_protocol_config() const;
  // The attribute "model_architecture_version" of that configuration as an
  // unsigned 64-bit decimal (an optional "+", then digits only). Missing or
  // not such a number: "model_architecture_version not found in protocol
  // config".
  asio::awaitable<Result<uint64_t>> get_architecture_version() const;

  // The digest goes out as Base58. "transaction not found".
  asio::awaitable<Result<TransactionQueryResult>> get_transaction(const chain::TransactionDigest& digest) const;

  // Transactions.

  // Subscribes, executes and waits at most `timeout` after the execute reply
  // for a checkpoint listing the transaction (rpc_client's
  // execute_transaction_and_wait_for_checkpoint), then converts the reply.
  asio::awaitable<Result<ExecutionResult>> execute_transaction_and_wait(
      const chain::SignedTransaction& transaction, std::chrono::steady_clock::duration timeout) const;
  // Executes without waiting; a failed call's status comes back unchanged.
  asio::awaitable<Result<ExecutionResult>> execute_transaction(const chain::SignedTransaction& transaction) const;
  // Simulates unsigned transaction data.
  asio::awaitable<Result<SimulationResult>> simulate_transaction(const chain::TransactionData& data) const;

  // Listings.

  // Opens the owned-object stream on a copy of the low-level client; sends
  // nothing until it is read (see rpc/api/lists.h for the paging rules).
  OwnedObjectStream list_owned_objects(proto::ListOwnedObjectsRequest request) const {
    return OwnedObjectStream(inner_.list_owned_objects(std::move(request)));
  }
  // One page of targets: the request as given, the reply as received.
  asio::awaitable<Result<proto::ListTargetsResponse>> list_targets(proto::ListTargetsRequest request) const;

 private:
  rpc_client::Client inner_;
};

}  // namespace kelm::rpc::client
