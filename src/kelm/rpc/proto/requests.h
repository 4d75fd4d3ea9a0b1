// Builders of node requests and the read masks the node client sends.
//
// The setters take a request by value, replace one field (dropping what it
// held) and return the request, so they chain:
//   auto request = with_read_mask(GetEpochRequest{}, epoch_system_state_read_mask());
// Every other field is set directly on the struct.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelm/rpc/proto/google/protobuf/field_mask.pb.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/subscription_service.pb.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"

namespace kelm::rpc::proto {

using FieldMask = google::protobuf::FieldMask;

// `object_id` is "0x" and the 64 lowercase hex digits of the id; version and
// read mask absent.
GetObjectRequest get_object_request(const std::array<uint8_t, 32>& object_id);

// The transaction, no signatures, no read mask.
ExecuteTransactionRequest execute_transaction_request(Transaction transaction);

ExecuteTransactionRequest with_signatures(ExecuteTransactionRequest request,
                                          std::vector<UserSignature> signatures);
ExecuteTransactionRequest with_read_mask(ExecuteTransactionRequest request, FieldMask mask);
SimulateTransactionRequest with_transaction(SimulateTransactionRequest request,
                                            Transaction transaction);
SimulateTransactionRequest with_read_mask(SimulateTransactionRequest request, FieldMask mask);
GetEpochRequest with_read_mask(GetEpochRequest request, FieldMask mask);
GetCheckpointRequest with_read_mask(GetCheckpointRequest request, FieldMask mask);
GetTransactionRequest with_digest(GetTransactionRequest request, std::string digest);
GetTransactionRequest with_read_mask(GetTransactionRequest request, FieldMask mask);
SubscribeCheckpointsRequest with_read_mask(SubscribeCheckpointsRequest request, FieldMask mask);

// Read masks, paths in the order written.

// GetObject, and ListOwnedObjects when its caller gives no mask: "object_id",
// "version", "digest", "object_type", "owner", "contents",
// "previous_transaction".
FieldMask object_read_mask();
// GetCheckpoint: "summary", "signature".
FieldMask checkpoint_read_mask();
// GetEpoch for the epoch record and its protocol version: "epoch",
// "first_checkpoint", "last_checkpoint", "start", "end",
// "protocol_config.protocol_version". The epoch's range and times are asked
// for because callers build the epoch record from them.
FieldMask epoch_read_mask();
// GetEpoch for the system state: "system_state", "epoch".
FieldMask epoch_system_state_read_mask();
// GetEpoch for the protocol configuration: "epoch", "protocol_config".
FieldMask epoch_protocol_config_read_mask();
// GetTransaction: "digest", "effects", "checkpoint", "timestamp",
// "balance_changes".
FieldMask get_transaction_read_mask();
// ExecuteTransaction: "effects", "balance_changes", "objects".
FieldMask execute_transaction_read_mask();
// SimulateTransaction: the same fields below the response's `transaction`:
// "transaction.effects", "transaction.balance_changes", "transaction.objects".
FieldMask simulate_transaction_read_mask();
// SubscribeCheckpoints: "transactions.digest", "sequence_number".
FieldMask subscribe_checkpoints_read_mask();

}  // namespace kelm::rpc::proto
