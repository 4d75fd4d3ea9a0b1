// Certified checkpoints from the node: kelm.rpc.Checkpoint into the chain's
// CertifiedCheckpointSummary (the summary with its quorum signature).
//
// Each message goes in two steps, as every node reply does: first into a
// wire-facing value (rpc::types below; presence checked, digests parsed,
// commitment kinds checked), failing with a TryFromProtoError that names the
// field; then into the chain record, where keys and network addresses are
// decoded and the committee is built, failing with an SdkTypeConversionError.
//
// certified_checkpoint_summary_try_from_proto is the entry point and checks,
// stopping at the first failure:
//   1. the summary's presence, then its wire fields (missing or invalid
//      "summary" around the nested error);
//   2. the summary's chain step: committee keys, multiaddrs and voting
//      rights (invalid "summary" with the SdkTypeConversionError's text);
//   3. the signature's presence and wire fields (its error unchanged:
//      "epoch", "signature" must be 48 bytes);
//   4. the 48 bytes as a BLS12-381 G1 point (invalid "signature").
// So a bad committee key is reported before a missing signature, and a
// missing timestamp before a bad committee key. No signature is verified
// and no digest recomputed. Nothing here aborts on node data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/proto/checkpoint.pb.h"
#include "kelm/rpc/proto/google/protobuf/timestamp.pb.h"
#include "kelm/rpc/types/wire_types.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/committee.h"

namespace kelm::rpc::types {

struct CheckpointCommitment {
  enum class Kind : uint8_t { kEcmhLiveObjectSet, kCheckpointArtifacts };
  Kind kind = Kind::kEcmhLiveObjectSet;
  Bytes32 digest{};
  friend bool operator==(const CheckpointCommitment&, const CheckpointCommitment&) = default;
};

// Copied from the wire unchecked; decoded in the chain step.
struct ValidatorNetworkMetadata {
  std::string consensus_address;
  std::string hostname;
  std::vector<uint8_t> protocol_key;
  std::vector<uint8_t> network_key;
  friend bool operator==(const ValidatorNetworkMetadata&, const ValidatorNetworkMetadata&) = default;
};

struct ValidatorCommitteeMember {
  std::vector<uint8_t> authority_key;  // any length until the chain step
  uint64_t weight = 0;
  ValidatorNetworkMetadata network_metadata;
  friend bool operator==(const ValidatorCommitteeMember&, const ValidatorCommitteeMember&) = default;
};

struct ValidatorCommittee {
  uint64_t epoch = 0;
  std::vector<ValidatorCommitteeMember> members;  // in wire order
  friend bool operator==(const ValidatorCommittee&, const ValidatorCommittee&) = default;
};

struct EndOfEpochData {
  ValidatorCommittee next_epoch_validator_committee;
  uint64_t next_epoch_protocol_version = 0;
  std::vector<CheckpointCommitment> epoch_commitments;
  friend bool operator==(const EndOfEpochData&, const EndOfEpochData&) = default;
};

struct CheckpointSummary {
  uint64_t epoch = 0;
  uint64_t sequence_number = 0;
  uint64_t network_total_transactions = 0;
  Bytes32 content_digest{};
  std::optional<Bytes32> previous_digest;
  // The four fee amounts; the wire-facing and chain records are the same.
  ::kelm::types::TransactionFee epoch_rolling_transaction_fees;
  uint64_t timestamp_ms = 0;
  std::vector<CheckpointCommitment> checkpoint_commitments;
  std::optional<EndOfEpochData> end_of_epoch_data;
  std::vector<uint8_t> version_specific_data;  // always empty
  friend bool operator==(const CheckpointSummary&, const CheckpointSummary&) = default;
};

struct ValidatorAggregatedSignature {
  uint64_t epoch = 0;
  std::array<uint8_t, 48> signature{};  // not yet decoded
  std::set<uint32_t> bitmap;            // committee indices of the signers
  friend bool operator==(const ValidatorAggregatedSignature&, const ValidatorAggregatedSignature&) = default;
};

}  // namespace kelm::rpc::types

namespace kelm::rpc::convert {

// The whole certified summary; see the file comment for the order of checks.
std::expected<::kelm::types::CertifiedCheckpointSummary, TryFromProtoError> certified_checkpoint_summary_try_from_proto(
    const ::kelm::rpc::proto::Checkpoint& checkpoint);

// Wire step of the summary, in field order: epoch, sequence_number,
// total_network_transactions, content_digest, previous_digest (optional),
// epoch_rolling_transaction_fees, timestamp (reported as "timestamp_ms";
// negative "seconds" or "nanos", or more milliseconds than 64 bits hold,
// "seconds + nanos"), commitments, end_of_epoch_data (optional). The wire
// digest is not read.
std::expected<::kelm::rpc::types::CheckpointSummary, TryFromProtoError> checkpoint_summary_try_from_proto(
    const ::kelm::rpc::proto::CheckpointSummary& summary);

// Whole milliseconds since the Unix epoch: seconds × 1000 + nanos ÷
// 1,000,000, the nanos carrying into whole seconds ({5 s, 1.5e9 ns} is
// 6,500 ms) and the sub-millisecond part dropped. Negative seconds are
// invalid "seconds", negative nanos invalid "nanos", more than 64 bits hold
// invalid "seconds + nanos", each with "out of range integral type
// conversion attempted". Transaction-query results read their timestamp the
// same way.
std::expected<uint64_t, TryFromProtoError> timestamp_ms_try_from_proto(
    const ::kelm::rpc::proto::google::protobuf::Timestamp& timestamp);

// Kind 1 is the live-object-set digest, kind 2 the artifacts digest; any
// other or none is invalid "kind". An absent digest is the empty text, so 32
// zero bytes.
std::expected<::kelm::rpc::types::CheckpointCommitment, TryFromProtoError> checkpoint_commitment_try_from_proto(
    const ::kelm::rpc::proto::CheckpointCommitment& commitment);

// next_epoch_protocol_version, then next_epoch_validator_committee (its
// failure nested as invalid "next_epoch_validator_committee"), then the
// epoch commitments.
std::expected<::kelm::rpc::types::EndOfEpochData, TryFromProtoError> end_of_epoch_data_try_from_proto(
    const ::kelm::rpc::proto::EndOfEpochData& data);

// epoch, then each member: authority_key, weight, network_metadata and its
// consensus_address, hostname, protocol_key, network_key (all copied).
std::expected<::kelm::rpc::types::ValidatorCommittee, TryFromProtoError> validator_committee_try_from_proto(
    const ::kelm::rpc::proto::ValidatorCommittee& committee);

// epoch, then the signature ("could not convert slice to array" unless it
// is 48 bytes); the bitmap's duplicates collapse.
std::expected<::kelm::rpc::types::ValidatorAggregatedSignature, TryFromProtoError>
validator_aggregated_signature_try_from_proto(const ::kelm::rpc::proto::ValidatorAggregatedSignature& signature);

// Chain step of the summary: moves every field across and builds the
// end-of-epoch committee.
std::expected<::kelm::types::CheckpointSummary, SdkTypeConversionError> checkpoint_summary_to_chain(
    const ::kelm::rpc::types::CheckpointSummary& summary);

// Decodes each member in order (authority key as a 96- or 192-byte G2 point,
// consensus address as a multiaddr, protocol and network keys as Ed25519
// keys; failures are ConversionError texts such as "Invalid protocol key:
// ..."), keys the members by their compressed authority key (a repeated key
// keeps the later member), then builds the committee, whose voting rights
// must be non-empty, not all zero and total exactly 10000.
std::expected<::kelm::types::Committee, SdkTypeConversionError> committee_to_chain(
    const ::kelm::rpc::types::ValidatorCommittee& committee);

// The 48 signature bytes decoded as a compressed G1 point; a failure is
// invalid "signature" with the decoder's text.
std::expected<::kelm::types::AuthorityQuorumSignInfo, TryFromProtoError> quorum_sign_info_to_chain(
    const ::kelm::rpc::types::ValidatorAggregatedSignature& signature);

}  // namespace kelm::rpc::convert
