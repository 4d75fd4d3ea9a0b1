/*
 * Builds the request messages for node calls and the field masks sent with them. The builders
 * start from a default-constructed request and set one field. The with_* setters take the request
 * by value, overwrite one field with a moved argument and return it, so chained calls on
 * temporaries move rather than copy. Every with_read_mask overload forwards to one template that
 * assigns read_mask. Each *_read_mask function builds a fresh FieldMask from a fixed path list
 * through the local mask helper.
 */
#include "kelm/rpc/proto/requests.h"

#include <initializer_list>
#include <utility>

#include "kelm/base/hex.h"

namespace kelm::rpc::proto {

namespace {

// Copies each path into the mask in the order given and keeps duplicates; an empty list gives a
// mask with no paths.
FieldMask mask(std::initializer_list<const char*> paths) {
  FieldMask m;
  for (const char* path : paths) m.paths.emplace_back(path);
  return m;
}

template <class Request>
Request replace_read_mask(Request request, FieldMask mask) {
  // Assignment replaces the old mask whole, so paths from an earlier call are dropped rather than
  // merged.
  request.read_mask = std::move(mask);
  return request;
}

}  // namespace

GetObjectRequest get_object_request(const std::array<uint8_t, 32>& object_id) {
  GetObjectRequest request;
  // Each of the 32 bytes becomes two hex digits, so with the prefix the id string is 66
  // characters.
  request.object_id = "0x" + base::to_hex(object_id);
  return request;
}

ExecuteTransactionRequest execute_transaction_request(Transaction transaction) {
  ExecuteTransactionRequest request;
  request.transaction = std::move(transaction);
  return request;
}

ExecuteTransactionRequest with_signatures(ExecuteTransactionRequest request,
                                          std::vector<UserSignature> signatures) {
  request.signatures = std::move(signatures);
  return request;
}

ExecuteTransactionRequest with_read_mask(ExecuteTransactionRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

SimulateTransactionRequest with_transaction(SimulateTransactionRequest request,
                                            Transaction transaction) {
  request.transaction = std::move(transaction);
  return request;
}

SimulateTransactionRequest with_read_mask(SimulateTransactionRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

GetEpochRequest with_read_mask(GetEpochRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

GetCheckpointRequest with_read_mask(GetCheckpointRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

GetTransactionRequest with_digest(GetTransactionRequest request, std::string digest) {
  // The digest is stored as given, with no check or conversion, unlike the id in
  // get_object_request.
  request.digest = std::move(digest);
  return request;
}

GetTransactionRequest with_read_mask(GetTransactionRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

SubscribeCheckpointsRequest with_read_mask(SubscribeCheckpointsRequest request, FieldMask mask) {
  return replace_read_mask(std::move(request), std::move(mask));
}

FieldMask object_read_mask() {
  return mask({"object_id", "version", "digest", "object_type", "owner", "contents",
               "previous_transaction"});
}

FieldMask checkpoint_read_mask() { return mask({"summary", "signature"}); }

FieldMask epoch_read_mask() {
  // The dotted path asks for only the version inside protocol_config, where
  // epoch_protocol_config_read_mask asks for all of it.
  return mask({"epoch", "first_checkpoint", "last_checkpoint", "start", "end",
               "protocol_config.protocol_version"});
}

FieldMask epoch_system_state_read_mask() { return mask({"system_state", "epoch"}); }

FieldMask epoch_protocol_config_read_mask() { return mask({"epoch", "protocol_config"}); }

FieldMask get_transaction_read_mask() {
  return mask({"digest", "effects", "checkpoint", "timestamp", "balance_changes"});
}

FieldMask execute_transaction_read_mask() {
  return mask({"effects", "balance_changes", "objects"});
}

FieldMask simulate_transaction_read_mask() {
  return mask({"transaction.effects", "transaction.balance_changes", "transaction.objects"});
}

FieldMask subscribe_checkpoints_read_mask() {
  return mask({"transactions.digest", "sequence_number"});
}

}  // namespace kelm::rpc::proto
