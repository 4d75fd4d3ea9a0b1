/*
 * Converts checkpoint messages from the wire protobuf form into the client-facing records, and
 * from those into the chain's own types. certified_checkpoint_summary_try_from_proto drives the
 * whole path: it runs the wire-to-facing and facing-to-chain steps for the summary and then for
 * the quorum signature. Wire-level problems are TryFromProtoError values, either missing or
 * invalid with a field name. Key, address and committee problems are SdkTypeConversionError text.
 * Each function stops at the first failure it finds and returns it, so later fields are not
 * checked.
 */
#include "kelm/rpc/convert/checkpoints.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kelm/rpc/convert/objects_effects.h"
#include "kelm/types/authority_keys.h"
#include "kelm/types/multiaddr.h"
#include "kelm/types/roaring_bitmap.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace facing = ::kelm::rpc::types;
namespace wire = ::kelm::rpc::proto;

// Reported when an integer does not fit its target: a negative seconds or nanos value, or a
// millisecond total above the uint64 range.
constexpr std::string_view kNarrowingFailure = "out of range integral type conversion attempted";
// Reported when the signature bytes are not exactly the length of the fixed-size signature array.
constexpr std::string_view kSliceLengthFailure = "could not convert slice to array";

// Reads base58 text as a 32-byte digest. On failure it reports an invalid error under the given
// field name, wrapping the parse error.
std::expected<facing::Bytes32, TryFromProtoError> parse_digest(const std::string& text, const char* field) {
  auto bytes = facing::base58_digest_bytes(text);
  if (!bytes) return std::unexpected(TryFromProtoError::invalid(field, facing::DigestParseError{bytes.error()}));
  return *bytes;
}

// Converts the items in order and returns the first error as it stands. An empty input gives an
// empty vector.
template <class Out, class In, class Convert>
std::expected<std::vector<Out>, TryFromProtoError> convert_each(const std::vector<In>& items, Convert convert) {
  std::vector<Out> out;
  for (const In& item : items) {
    auto converted = convert(item);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Only kEcmhLiveObjectSet becomes a live-object-set commitment. Every other kind becomes an
// artifacts commitment carrying the same 32 bytes.
chain::CheckpointCommitment commitment_to_chain(const facing::CheckpointCommitment& commitment) {
  if (commitment.kind == facing::CheckpointCommitment::Kind::kEcmhLiveObjectSet) {
    return {chain::LiveObjectSetCommitment{chain::ECMHLiveObjectSetDigest{chain::Digest(commitment.digest)}}};
  }
  return {chain::ArtifactsCommitment{chain::CheckpointArtifactsDigest(commitment.digest)}};
}

// Keeps the input's order, one chain commitment per facing commitment.
std::vector<chain::CheckpointCommitment> commitments_to_chain(const std::vector<facing::CheckpointCommitment>& in) {
  std::vector<chain::CheckpointCommitment> out;
  out.reserve(in.size());
  for (const auto& commitment : in) out.push_back(commitment_to_chain(commitment));
  return out;
}

// Only the ConversionError's message text is kept in the SdkTypeConversionError.
std::unexpected<SdkTypeConversionError> conversion_failure(ConversionError::Kind kind, std::string detail) {
  return std::unexpected(SdkTypeConversionError{ConversionError{kind, std::move(detail)}.message()});
}

}  // namespace

// Rejects negative seconds or nanos, then adds them in 128-bit arithmetic so the product cannot
// wrap. Nanos of one second or more carry into whole seconds, and sub-millisecond nanos are
// dropped. For example, seconds 5 and nanos 2'500'000'000 give (5 + 2) * 1000 + 500'000'000 /
// 1'000'000 = 7500 ms.
std::expected<uint64_t, TryFromProtoError> timestamp_ms_try_from_proto(const proto::google::protobuf::Timestamp& time) {
  if (time.seconds < 0) return std::unexpected(TryFromProtoError::invalid("seconds", kNarrowingFailure));
  if (time.nanos < 0) return std::unexpected(TryFromProtoError::invalid("nanos", kNarrowingFailure));
  constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;
  const auto seconds = static_cast<unsigned __int128>(time.seconds);
  const auto nanos = static_cast<unsigned __int128>(time.nanos);
  const unsigned __int128 ms = (seconds + nanos / kNanosPerSecond) * 1000 + nanos % kNanosPerSecond / 1'000'000;
  // Seconds near the int64 maximum times 1000 exceed the uint64 range, so this check is reachable.
  if (ms > std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(TryFromProtoError::invalid("seconds + nanos", kNarrowingFailure));
  }
  return static_cast<uint64_t>(ms);
}

// Summary failures are wrapped as invalid "summary". Signature failures come back unwrapped,
// carrying the inner field names such as "epoch" or "signature".
std::expected<chain::CertifiedCheckpointSummary, TryFromProtoError> certified_checkpoint_summary_try_from_proto(
    const wire::Checkpoint& checkpoint) {
  // 1-3: the summary, wire fields first and then the chain record.
  if (!checkpoint.summary) return std::unexpected(TryFromProtoError::missing("summary"));
  auto facing_summary = checkpoint_summary_try_from_proto(*checkpoint.summary);
  if (!facing_summary) return std::unexpected(TryFromProtoError::invalid("summary", std::move(facing_summary.error())));
  auto summary = checkpoint_summary_to_chain(*facing_summary);
  if (!summary) return std::unexpected(TryFromProtoError::invalid("summary", std::move(summary.error())));

  // 4-6: the quorum signature.
  if (!checkpoint.signature) return std::unexpected(TryFromProtoError::missing("signature"));
  auto facing_signature = validator_aggregated_signature_try_from_proto(*checkpoint.signature);
  if (!facing_signature) return std::unexpected(std::move(facing_signature.error()));
  auto sign_info = quorum_sign_info_to_chain(*facing_signature);
  if (!sign_info) return std::unexpected(std::move(sign_info.error()));

  return chain::CertifiedCheckpointSummary{std::move(*summary), std::move(*sign_info)};
}

// Required fields are checked in this order: epoch, sequence_number, total_network_transactions,
// content_digest, the rolling fees and the timestamp. The first one missing names the error.
// previous_digest and end_of_epoch_data may be absent; when present, they must convert.
std::expected<facing::CheckpointSummary, TryFromProtoError> checkpoint_summary_try_from_proto(
    const wire::CheckpointSummary& summary) {
  facing::CheckpointSummary out;
  if (!summary.epoch) return std::unexpected(TryFromProtoError::missing("epoch"));
  out.epoch = *summary.epoch;
  if (!summary.sequence_number) return std::unexpected(TryFromProtoError::missing("sequence_number"));
  out.sequence_number = *summary.sequence_number;
  if (!summary.total_network_transactions) {
    return std::unexpected(TryFromProtoError::missing("total_network_transactions"));
  }
  // The wire field total_network_transactions fills the record's network_total_transactions.
  out.network_total_transactions = *summary.total_network_transactions;

  if (!summary.content_digest) return std::unexpected(TryFromProtoError::missing("content_digest"));
  auto content_digest = parse_digest(*summary.content_digest, "content_digest");
  if (!content_digest) return std::unexpected(std::move(content_digest.error()));
  out.content_digest = *content_digest;

  if (summary.previous_digest) {
    auto previous_digest = parse_digest(*summary.previous_digest, "previous_digest");
    if (!previous_digest) return std::unexpected(std::move(previous_digest.error()));
    out.previous_digest = *previous_digest;
  }

  if (!summary.epoch_rolling_transaction_fees) {
    return std::unexpected(TryFromProtoError::missing("epoch_rolling_transaction_fees"));
  }
  auto fees = transaction_fee_try_from_proto(*summary.epoch_rolling_transaction_fees);
  if (!fees) return std::unexpected(std::move(fees.error()));
  out.epoch_rolling_transaction_fees = *fees;

  // The missing-field name reported here is "timestamp_ms", not the wire field's name.
  if (!summary.timestamp) return std::unexpected(TryFromProtoError::missing("timestamp_ms"));
  auto timestamp_ms = timestamp_ms_try_from_proto(*summary.timestamp);
  if (!timestamp_ms) return std::unexpected(std::move(timestamp_ms.error()));
  out.timestamp_ms = *timestamp_ms;

  // Any commitment that fails to convert fails the whole summary. An empty list is accepted.
  auto commitments =
      convert_each<facing::CheckpointCommitment>(summary.commitments, checkpoint_commitment_try_from_proto);
  if (!commitments) return std::unexpected(std::move(commitments.error()));
  out.checkpoint_commitments = std::move(*commitments);

  if (summary.end_of_epoch_data) {
    auto data = end_of_epoch_data_try_from_proto(*summary.end_of_epoch_data);
    if (!data) return std::unexpected(std::move(data.error()));
    out.end_of_epoch_data = std::move(*data);
  }
  return out;
}

// Kind 1 and kind 2 are the only kinds accepted; 0 and every other value are invalid "kind".
std::expected<facing::CheckpointCommitment, TryFromProtoError> checkpoint_commitment_try_from_proto(
    const wire::CheckpointCommitment& commitment) {
  facing::CheckpointCommitment out;
  if (commitment.kind == 1) {
    out.kind = facing::CheckpointCommitment::Kind::kEcmhLiveObjectSet;
  } else if (commitment.kind == 2) {
    out.kind = facing::CheckpointCommitment::Kind::kCheckpointArtifacts;
  } else {
    return std::unexpected(TryFromProtoError::invalid("kind", "unknown CheckpointCommitmentKind"));
  }
  // An absent digest is not reported as missing. It goes through the same base58 parse as empty
  // text and reports under "digest".
  auto digest = parse_digest(commitment.digest.value_or(""), "digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  out.digest = *digest;
  return out;
}

// The protocol version and the committee are required. Committee errors are wrapped as invalid
// "next_epoch_validator_committee", while commitment errors pass through unwrapped.
std::expected<facing::EndOfEpochData, TryFromProtoError> end_of_epoch_data_try_from_proto(
    const wire::EndOfEpochData& data) {
  facing::EndOfEpochData out;
  if (!data.next_epoch_protocol_version) {
    return std::unexpected(TryFromProtoError::missing("next_epoch_protocol_version"));
  }
  out.next_epoch_protocol_version = *data.next_epoch_protocol_version;

  if (!data.next_epoch_validator_committee) {
    return std::unexpected(TryFromProtoError::missing("next_epoch_validator_committee"));
  }
  auto committee = validator_committee_try_from_proto(*data.next_epoch_validator_committee);
  if (!committee) {
    return std::unexpected(TryFromProtoError::invalid("next_epoch_validator_committee", std::move(committee.error())));
  }
  out.next_epoch_validator_committee = std::move(*committee);

  auto commitments =
      convert_each<facing::CheckpointCommitment>(data.epoch_commitments, checkpoint_commitment_try_from_proto);
  if (!commitments) return std::unexpected(std::move(commitments.error()));
  out.epoch_commitments = std::move(*commitments);
  return out;
}

// Members are converted in order, and any missing field fails the whole committee. The error names
// only the field, not which member lacked it. An empty member list passes here; it is
// Committee::create that refuses it later.
std::expected<facing::ValidatorCommittee, TryFromProtoError> validator_committee_try_from_proto(
    const wire::ValidatorCommittee& committee) {
  facing::ValidatorCommittee out;
  if (!committee.epoch) return std::unexpected(TryFromProtoError::missing("epoch"));
  out.epoch = *committee.epoch;

  for (const wire::ValidatorCommitteeMember& member : committee.members) {
    facing::ValidatorCommitteeMember converted;
    if (!member.authority_key) return std::unexpected(TryFromProtoError::missing("authority_key"));
    converted.authority_key = *member.authority_key;
    if (!member.weight) return std::unexpected(TryFromProtoError::missing("weight"));
    converted.weight = *member.weight;

    // Every network metadata field is required here, and all of them are copied as raw values.
    // Parsing them happens in committee_to_chain.
    if (!member.network_metadata) return std::unexpected(TryFromProtoError::missing("network_metadata"));
    const wire::ValidatorNetworkMetadata& metadata = *member.network_metadata;
    if (!metadata.consensus_address) return std::unexpected(TryFromProtoError::missing("consensus_address"));
    converted.network_metadata.consensus_address = *metadata.consensus_address;
    if (!metadata.hostname) return std::unexpected(TryFromProtoError::missing("hostname"));
    converted.network_metadata.hostname = *metadata.hostname;
    if (!metadata.protocol_key) return std::unexpected(TryFromProtoError::missing("protocol_key"));
    converted.network_metadata.protocol_key = *metadata.protocol_key;
    if (!metadata.network_key) return std::unexpected(TryFromProtoError::missing("network_key"));
    converted.network_metadata.network_key = *metadata.network_key;

    out.members.push_back(std::move(converted));
  }
  return out;
}

// The epoch and the signature bytes are required, and the bytes must match the fixed signature
// length exactly. The bitmap may be empty.
std::expected<facing::ValidatorAggregatedSignature, TryFromProtoError> validator_aggregated_signature_try_from_proto(
    const wire::ValidatorAggregatedSignature& signature) {
  facing::ValidatorAggregatedSignature out;
  if (!signature.epoch) return std::unexpected(TryFromProtoError::missing("epoch"));
  out.epoch = *signature.epoch;
  if (!signature.signature) return std::unexpected(TryFromProtoError::missing("signature"));
  if (signature.signature->size() != out.signature.size()) {
    return std::unexpected(TryFromProtoError::invalid("signature", kSliceLengthFailure));
  }
  std::copy(signature.signature->begin(), signature.signature->end(), out.signature.begin());
  out.bitmap.insert(signature.bitmap.begin(), signature.bitmap.end());
  return out;
}

// Digests are only re-wrapped in their chain types. The one step that can fail is building the
// committee of the end-of-epoch data.
std::expected<chain::CheckpointSummary, SdkTypeConversionError> checkpoint_summary_to_chain(
    const facing::CheckpointSummary& summary) {
  chain::CheckpointSummary out;
  out.epoch = summary.epoch;
  out.sequence_number = summary.sequence_number;
  out.network_total_transactions = summary.network_total_transactions;
  out.content_digest = chain::CheckpointContentsDigest(summary.content_digest);
  if (summary.previous_digest) out.previous_digest = chain::CheckpointDigest(*summary.previous_digest);
  out.epoch_rolling_transaction_fees = summary.epoch_rolling_transaction_fees;
  out.timestamp_ms = summary.timestamp_ms;
  out.checkpoint_commitments = commitments_to_chain(summary.checkpoint_commitments);
  if (summary.end_of_epoch_data) {
    const facing::EndOfEpochData& data = *summary.end_of_epoch_data;
    auto committee = committee_to_chain(data.next_epoch_validator_committee);
    if (!committee) return std::unexpected(std::move(committee.error()));
    out.end_of_epoch_data = chain::EndOfEpochData{std::move(*committee), data.next_epoch_protocol_version,
                                                  commitments_to_chain(data.epoch_commitments)};
  }
  out.version_specific_data = summary.version_specific_data;
  return out;
}

// For each member this parses the BLS authority key, the consensus multiaddr, the protocol key and
// then the network key, and the first failure returns with its kind. Both maps are keyed by the
// authority key with insert_or_assign, so a repeated key keeps the later member's weight and
// authority.
std::expected<chain::Committee, SdkTypeConversionError> committee_to_chain(
    const facing::ValidatorCommittee& committee) {
  chain::Committee::VotingRights voting_rights;
  chain::Committee::Authorities authorities;
  for (const facing::ValidatorCommitteeMember& member : committee.members) {
    auto authority_key = chain::Bls12381PublicKey::from_bytes(member.authority_key);
    if (!authority_key) {
      return conversion_failure(ConversionError::Kind::kAuthorityKey, std::move(authority_key.error().message));
    }
    // The same name keys both voting_rights and authorities, so the two maps always hold the same
    // set of keys.
    const chain::AuthorityPublicKeyBytes name(*authority_key);
    voting_rights.insert_or_assign(name, member.weight);

    const facing::ValidatorNetworkMetadata& metadata = member.network_metadata;
    auto address = chain::Multiaddr::from_str(metadata.consensus_address);
    if (!address) return conversion_failure(ConversionError::Kind::kMultiaddr, std::move(address.error().message));
    auto protocol_key = chain::Ed25519VerifyingKey::from_bytes(metadata.protocol_key);
    if (!protocol_key) {
      return conversion_failure(ConversionError::Kind::kProtocolKey, std::move(protocol_key.error().message));
    }
    auto network_key = chain::Ed25519VerifyingKey::from_bytes(metadata.network_key);
    if (!network_key) {
      return conversion_failure(ConversionError::Kind::kNetworkKey, std::move(network_key.error().message));
    }
    authorities.insert_or_assign(name, chain::Authority{member.weight, std::move(*address), metadata.hostname,
                                                        chain::ProtocolPublicKey{*protocol_key},
                                                        chain::NetworkPublicKey{*network_key}, *authority_key});
  }
  // Committee::create refuses voting rights that are empty, all zero or do
  // not total 10000 before it builds anything; its text is the failure's.
  auto built = chain::Committee::create(committee.epoch, std::move(voting_rights), std::move(authorities));
  if (!built) return std::unexpected(SdkTypeConversionError{std::move(built.error().message)});
  return std::move(*built);
}

// A bad aggregate signature is reported as invalid "signature" with the decoder's text. The signer
// indices are copied in the bitmap's iteration order and rebuilt as a RoaringBitmap.
std::expected<chain::AuthorityQuorumSignInfo, TryFromProtoError> quorum_sign_info_to_chain(
    const facing::ValidatorAggregatedSignature& signature) {
  auto decoded = chain::Bls12381AggregateSignature::from_bytes(signature.signature);
  if (!decoded) return std::unexpected(TryFromProtoError::invalid("signature", std::move(decoded.error().message)));
  std::vector<uint32_t> signers(signature.bitmap.begin(), signature.bitmap.end());
  return chain::AuthorityQuorumSignInfo{signature.epoch, *decoded, chain::RoaringBitmap::from_values(signers)};
}

}  // namespace kelm::rpc::convert
