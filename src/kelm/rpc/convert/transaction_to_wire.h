// Chain values onto the wire: transaction data with all 27 kinds and their
// argument records, objects, object references, manifests, and simple and
// multisig user signatures, as the node's execute and simulate requests
// carry them.
//
// Every conversion starts from a default message (all fields absent) and
// merges the chain value into it under the match-all FieldMaskTree; a merge
// asks the tree once per wire field by its plain name and writes the field
// only on true. So with the match-all tree every field listed is written,
// and a chain value that is absent (an optional amount, an optional
// validator metadata field) leaves its wire field absent, never zero.
//
// Text forms written:
//   KelmAddress, and the object id of an object reference or object:
//       64 lowercase hex digits, no "0x"
//   plain ObjectID fields of a kind (model_id, target_id): "0x" + 64 digits
//   digests (transaction, object, reference, previous transaction): Base58
// Wire members are chosen by kind; ReportSubmission and UndoReportSubmission
// go to tags 28 and 29, and the challenge members (26, 30-32) are never
// written.
//
// The one input the wire cannot carry is a SubmitData whose distance_score
// is not a one-value tensor of shape [1]; such transaction data can come
// from user bytes, so the transaction and kind conversions refuse it with an
// error before converting anything. (Object contents always hold the 32-byte
// id: the data model guarantees it.) Everything else cannot fail.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "kelm/base/error.h"
#include "kelm/rpc/convert/field_mask.h"
#include "kelm/rpc/proto/google/protobuf/timestamp.pb.h"
#include "kelm/rpc/proto/object.pb.h"
#include "kelm/rpc/proto/transaction.pb.h"
#include "kelm/rpc/proto/transaction_kind.pb.h"
#include "kelm/types/arguments.h"
#include "kelm/types/manifest.h"
#include "kelm/types/multisig.h"
#include "kelm/types/object.h"
#include "kelm/types/transaction.h"
#include "kelm/types/transaction_kind.h"

namespace kelm::rpc::types {

// The wire-facing argument records hold exactly the chain records' fields
// and convert the same way, so they are the chain records.
using AddValidatorArgs = ::kelm::types::AddValidatorArgs;
using UpdateValidatorMetadataArgs = ::kelm::types::UpdateValidatorMetadataArgs;

}  // namespace kelm::rpc::types

namespace kelm::rpc::convert {

// Refuses what the wire cannot carry: "Invalid SubmitData distance_score:
// KelmTensor is not a scalar: shape {shape}".
std::expected<void, base::Error> check_wire_convertible(const kelm::types::TransactionKind& kind);

// digest (of exactly this data), kind, sender, gas_payment, in this order.
std::expected<proto::Transaction, base::Error> transaction_data_to_proto(const kelm::types::TransactionData& data);
std::expected<proto::TransactionKind, base::Error> transaction_kind_to_proto(const kelm::types::TransactionKind& kind);

// Asks "digest", "object_id", "version", "owner", "previous_transaction",
// "object_type", "contents" in this order. Owner kinds on the wire: 1
// address, 2 shared (with version), 3 immutable; the owner is replaced
// whole. `contents` is the payload after the 32-byte id.
void merge_object(const kelm::types::Object& object, const FieldMaskTree& tree, proto::Object& wire);
proto::Object object_to_proto(const kelm::types::Object& object);

// {object_id in address form, version, digest}.
proto::ObjectReference object_reference_to_proto(const kelm::types::ObjectRef& reference);

// V1 {url text, metadata V1 {checksum: its 32 bytes, size}}.
proto::Manifest manifest_to_proto(const kelm::types::Manifest& manifest);

// Each byte string into the wire field of the same name; optional ones only
// when present.
proto::AddValidator add_validator_to_proto(const kelm::types::AddValidatorArgs& args);
proto::UpdateValidatorMetadata update_validator_metadata_to_proto(const kelm::types::UpdateValidatorMetadataArgs& args);

// {seconds = ms / 1000, nanos = (ms mod 1000) × 1,000,000}.
proto::google::protobuf::Timestamp timestamp_from_ms(uint64_t ms);

// Asks "simple" or "multisig" (the member for the signature's kind), then
// "scheme": 0 for a simple signature, 2 for a multisig. An existing member
// is replaced.
void merge_user_signature(const kelm::types::GenericSignature& signature, const FieldMaskTree& tree,
                          proto::UserSignature& wire);
proto::UserSignature user_signature_to_proto(const kelm::types::GenericSignature& signature);
// The same order; the signatures of one ExecuteTransaction request.
std::vector<proto::UserSignature> user_signatures_to_proto(
    const std::vector<kelm::types::GenericSignature>& signatures);

// {scheme 0 (whatever the flag byte), the 64 signature bytes, the 32 key
// bytes}.
proto::SimpleSignature simple_signature_to_proto(const kelm::types::Signature& signature);

// Member signatures {scheme 0, 64 bytes}, the bitmap, and the committee
// {members {public key {scheme 0, 32 bytes}, weight}, threshold}, numbers
// widened to 32 bits.
proto::MultisigAggregatedSignature multisig_to_proto(const kelm::types::MultiSig& multisig);

}  // namespace kelm::rpc::convert
