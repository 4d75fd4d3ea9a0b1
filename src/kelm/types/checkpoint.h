// Checkpoint records: the summary a committee certifies, its fee record,
// commitments and end-of-epoch data, and the quorum signature that
// certifies it.
//
// The node computes and signs all of this; these records only carry what it
// reports. No digest is recomputed and no signature verified, so none of
// them has a canonical form here. Rendered forms: digests as Base58, keys
// and signatures as Base64, the signers as the bitmap's serialized bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/authority_keys.h"
#include "kelm/types/committee.h"
#include "kelm/types/digest.h"
#include "kelm/types/envelope.h"
#include "kelm/types/roaring_bitmap.h"

namespace kelm::types {

// Amounts in shannons, as reported; total_fee is never recomputed.
struct TransactionFee {
  uint64_t base_fee = 0;
  uint64_t operation_fee = 0;
  uint64_t value_fee = 0;
  uint64_t total_fee = 0;

  static constexpr auto describe() {
    return base::record("TransactionFee", base::field("base_fee", &TransactionFee::base_fee),
                        base::field("operation_fee", &TransactionFee::operation_fee),
                        base::field("value_fee", &TransactionFee::value_fee),
                        base::field("total_fee", &TransactionFee::total_fee));
  }
  friend bool operator==(const TransactionFee&, const TransactionFee&) = default;
};

struct ECMHLiveObjectSetDigest {
  Digest digest;
  static constexpr auto describe() {
    return base::record("ECMHLiveObjectSetDigest", base::field("digest", &ECMHLiveObjectSetDigest::digest));
  }
  friend bool operator==(const ECMHLiveObjectSetDigest&, const ECMHLiveObjectSetDigest&) = default;
};

// Variant 0: the digest of the live object set.
struct LiveObjectSetCommitment {
  ECMHLiveObjectSetDigest value;
  static constexpr auto describe() {
    return base::variant_tuple("ECMHLiveObjectSetDigest", base::field(&LiveObjectSetCommitment::value));
  }
  friend bool operator==(const LiveObjectSetCommitment&, const LiveObjectSetCommitment&) = default;
};
// Variant 1: the digest of the checkpoint's artifacts.
struct ArtifactsCommitment {
  CheckpointArtifactsDigest value;
  static constexpr auto describe() {
    return base::variant_tuple("CheckpointArtifactsDigest", base::field(&ArtifactsCommitment::value));
  }
  friend bool operator==(const ArtifactsCommitment&, const ArtifactsCommitment&) = default;
};

// Rendered as a one-entry mapping from the variant's name to its content.
struct CheckpointCommitment {
  std::variant<LiveObjectSetCommitment, ArtifactsCommitment> value;
  static constexpr auto describe() { return base::enumeration("CheckpointCommitment", &CheckpointCommitment::value); }
  friend bool operator==(const CheckpointCommitment&, const CheckpointCommitment&) = default;
};

// Present on the last checkpoint of an epoch. Its field names are
// camel-case, unlike every other record.
struct EndOfEpochData {
  Committee nextEpochValidatorCommittee;
  uint64_t nextEpochProtocolVersion = 0;
  std::vector<CheckpointCommitment> epochCommitments;

  static constexpr auto describe() {
    return base::record("EndOfEpochData",
                        base::field("nextEpochValidatorCommittee", &EndOfEpochData::nextEpochValidatorCommittee),
                        base::field("nextEpochProtocolVersion", &EndOfEpochData::nextEpochProtocolVersion),
                        base::field("epochCommitments", &EndOfEpochData::epochCommitments));
  }
  friend bool operator==(const EndOfEpochData&, const EndOfEpochData&) = default;
};

struct CheckpointSummary {
  uint64_t epoch = 0;
  uint64_t sequence_number = 0;
  uint64_t network_total_transactions = 0;
  CheckpointContentsDigest content_digest;
  std::optional<CheckpointDigest> previous_digest;
  TransactionFee epoch_rolling_transaction_fees;
  uint64_t timestamp_ms = 0;
  std::vector<CheckpointCommitment> checkpoint_commitments;
  std::optional<EndOfEpochData> end_of_epoch_data;
  std::vector<uint8_t> version_specific_data;  // carried unread

  static constexpr auto describe() {
    using S = CheckpointSummary;
    return base::record(
        "CheckpointSummary", base::field("epoch", &S::epoch), base::field("sequence_number", &S::sequence_number),
        base::field("network_total_transactions", &S::network_total_transactions),
        base::field("content_digest", &S::content_digest), base::field("previous_digest", &S::previous_digest),
        base::field("epoch_rolling_transaction_fees", &S::epoch_rolling_transaction_fees),
        base::field("timestamp_ms", &S::timestamp_ms),
        base::field("checkpoint_commitments", &S::checkpoint_commitments),
        base::field("end_of_epoch_data", &S::end_of_epoch_data),
        base::field("version_specific_data", &S::version_specific_data));
  }
  friend bool operator==(const CheckpointSummary&, const CheckpointSummary&) = default;
};

// The quorum signature of a checkpoint summary.
struct AuthorityQuorumSignInfo {
  uint64_t epoch = 0;                    // of the signing committee
  Bls12381AggregateSignature signature;  // aggregated from the signers'
  RoaringBitmap signers_map;             // the signers' committee indices

  static constexpr auto describe() {
    return base::record("AuthorityQuorumSignInfo", base::field("epoch", &AuthorityQuorumSignInfo::epoch),
                        base::field("signature", &AuthorityQuorumSignInfo::signature),
                        base::field("signers_map", &AuthorityQuorumSignInfo::signers_map));
  }
  friend bool operator==(const AuthorityQuorumSignInfo&, const AuthorityQuorumSignInfo&) = default;
};

using CertifiedCheckpointSummary = Envelope<CheckpointSummary, AuthorityQuorumSignInfo>;

}  // namespace kelm::types
