// Node replies to chain records: objects, owners, object sets, transaction
// effects (with their status, fee and object changes) and balance changes.
//
// Each conversion checks the wire message's fields in a fixed order and
// stops at the first failure, whose TryFromProtoError names the wire field
// ("missing" when absent, "invalid" with the cause's text otherwise). The
// order is part of the contract: it decides which text a caller sees.
//
// Objects and execution errors go through a wire-facing value
// (rpc::types::Object, rpc::types::ExecutionError: texts parsed, presence
// checked) before the chain record is built, which cannot fail. Owners use
// rpc::types::Owner. For the other effect parts the checked values already
// are the chain values (32 raw bytes, plain numbers), so they are built
// directly.
//
// Two rules callers notice:
//   - the owner conversion's error is returned as it is, never wrapped in a
//     field "owner", while object_try_from_proto wraps every failure of an
//     object as invalid "object" with the nested error (texts nest);
//   - hex addresses and ids are read with rpc::types::hex_address_bytes and
//     digests with rpc::types::base58_digest_bytes (short values padded),
//     except the balance-change address, which is a KelmAddress text.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/proto/effects.pb.h"
#include "kelm/rpc/proto/object.pb.h"
#include "kelm/rpc/types/wire_types.h"
#include "kelm/types/balance_change.h"
#include "kelm/types/effects.h"
#include "kelm/types/execution_status.h"
#include "kelm/types/object.h"

namespace kelm::rpc::types {

// An object as the node sent it, checked: every field present and parsed.
struct Object {
  Bytes32 object_id{};
  uint64_t version = 0;
  ObjectType object_type = ObjectType::kSystemState;
  Owner owner;
  Bytes32 previous_transaction{};
  std::vector<uint8_t> contents;  // the payload after the object id
  friend bool operator==(const Object&, const Object&) = default;
};

// An execution error as the node sent it, checked. `kind` is the wire kind,
// with absent, negative and too large ones (58 and above) folded into 0,
// which like 17 reads as an unknown error; `object_id` is set for the kinds that name an
// object (2, 3, 4); `text` is the text the chain variant carries, chosen by
// the kind's rule (see execution_failure_from_wire), empty for the others.
struct ExecutionError {
  uint32_t kind = 0;
  std::optional<Bytes32> object_id;
  std::string text;
  friend bool operator==(const ExecutionError&, const ExecutionError&) = default;
};

}  // namespace kelm::rpc::types

namespace kelm::rpc::convert {

// ---------------------------------------------------------------------------
// Owners and objects.

// kind 1: the address (absent reads as "") through hex_address_bytes, else
// invalid "address"; kind 2: shared since `version` (absent: 0); kind 3:
// immutable; any other kind or none: invalid "kind" ("unknown OwnerKind").
std::expected<rpc::types::Owner, TryFromProtoError> owner_try_from_proto(const proto::Owner& owner);
kelm::types::Owner owner_from_wire(const rpc::types::Owner& owner);

// object_id, version, object_type, owner (its error unchanged),
// previous_transaction, contents, in this order. The wire digest is never
// read: a chain object's digest comes from its bytes.
std::expected<rpc::types::Object, TryFromProtoError> wire_object_try_from_proto(const proto::Object& object);
// The contents become the id followed by the payload.
kelm::types::Object object_from_wire(rpc::types::Object object);
// Both steps; any failure becomes invalid "object" around the nested error.
std::expected<kelm::types::Object, TryFromProtoError> object_try_from_proto(const proto::Object& object);

// Each object in wire order through object_try_from_proto (its error, field
// "object", returned as it is). The later of two objects with the same id
// and version replaces the earlier.
std::expected<kelm::types::ObjectSet, TryFromProtoError> object_set_try_from_proto(const proto::ObjectSet& set);

// ---------------------------------------------------------------------------
// The parts of the effects.

// base_fee, operation_fee, value_fee, total_fee: the first absent one is
// missing by its name.
std::expected<kelm::types::TransactionFee, TryFromProtoError> transaction_fee_try_from_proto(
    const proto::TransactionFee& fee);

// The only failure: a kind naming an object (2, 3, 4) without an object id
// in error_details (missing "object_id for {Kind}"), or with one that does
// not parse (invalid "object_id").
std::expected<rpc::types::ExecutionError, TryFromProtoError> wire_execution_error_try_from_proto(
    const proto::ExecutionError& error);
// One table row per wire kind: the chain variant, with zeros for numbers
// and ids the wire does not carry. Unknown kinds, 24 and 46-51 and 53 give
// KelmError(GenericAuthorityError{text}).
kelm::types::ExecutionFailureStatus execution_failure_from_wire(rpc::types::ExecutionError error);

// success absent: missing "success"; success with an error, or failure
// without one: invalid "ExecutionStatus"; a failure's error converted above.
std::expected<kelm::types::ExecutionStatus, TryFromProtoError> execution_status_try_from_proto(
    const proto::ExecutionStatus& status);

// object_id, input_state with its version/digest/owner, output_state with
// its digest/owner, id_operation. Absent input_version is missing "version"
// and absent digests missing "digest", but digests that do not parse are
// invalid "input_digest" / "output_digest".
std::expected<std::pair<kelm::types::ObjectID, kelm::types::EffectsObjectChange>, TryFromProtoError>
changed_object_try_from_proto(const proto::ChangedObject& changed);

// object_id, then kind: read-only root needs version and digest, the other
// kinds only version.
std::expected<std::pair<kelm::types::ObjectID, kelm::types::UnchangedSharedKind>, TryFromProtoError>
unchanged_shared_object_try_from_proto(const proto::UnchangedSharedObject& unchanged);

// status, epoch, fee, transaction_digest, dependencies (the first bad one:
// invalid "dependencies"), lamport_version, changed objects, unchanged
// shared objects (their errors unchanged); gas_object_index is copied.
std::expected<kelm::types::TransactionEffects, TryFromProtoError> transaction_effects_try_from_proto(
    const proto::TransactionEffects& effects);

// ---------------------------------------------------------------------------
// Balance changes.

// address: a KelmAddress text ("0x" and up to 64 digits, or exactly 64),
// else invalid "address"; amount: a signed 128-bit decimal (one optional
// "+" or "-", then digits only), else invalid "amount" with the text of the
// failure ("cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small
// to fit in target type").
std::expected<kelm::types::BalanceChange, TryFromProtoError> balance_change_try_from_proto(
    const proto::BalanceChange& change);

}  // namespace kelm::rpc::convert
