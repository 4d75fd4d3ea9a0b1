// Certified checkpoints from the node: a golden reply converted field by
// field, one table of faulty replies with the exact error text each must
// give (the order of the checks included), and a reply that libprotobuf
// writes from text format.
#include "kelm/rpc/convert/checkpoints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "case_tables.h"
#include "kelm/base/base58.h"
#include "key_fixtures.h"
#include "libprotobuf_reply.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;
using kelm::testing::bls_public_key;
using kelm::testing::bls_signature;
using kelm::testing::ed25519_public_key;

// Builds 32 bytes of one repeated value, the length every digest here has. digest_text
// Base58-encodes the same bytes, so the wire text and the expected record, which uses filled
// directly, name one digest.
std::array<uint8_t, 32> filled(uint8_t byte) {
  std::array<uint8_t, 32> out;
  out.fill(byte);
  return out;
}
std::string digest_text(uint8_t byte) { return base::base58_encode(filled(byte)); }

// Rebuilds a TryFromProtoError text exactly, because expect_failures compares whole messages.
// Errors nest by passing one result as another's description: invalid("summary", missing("epoch"))
// puts the complete inner text after "description: ".
std::string missing(const std::string& field) {
  return "error converting from protobuf: field: " + field + " reason: FIELD_MISSING";
}
std::string invalid(const std::string& field, const std::string& description) {
  return "error converting from protobuf: field: " + field + " reason: FIELD_INVALID description: " + description;
}
// Descriptions from the digest, integer-narrowing and key-decoding steps, copied word for word so
// that any change of wording in the converter fails these tests.
const std::string kBadDigest = "Unable to parse Digest (must be Base58 string of length 32)";
const std::string kNarrowing = "out of range integral type conversion attempted";
const std::string kBadKey = "Invalid value was given to the function";

// Wire member whose BLS key comes from seed. Every member gets the same address and the same
// Ed25519 key as both protocol and network key, so authority() must build the same values for the
// golden comparison to hold.
wire::ValidatorCommitteeMember member(uint8_t seed, uint64_t weight, std::string hostname = "validator") {
  wire::ValidatorCommitteeMember out;
  out.authority_key = bls_public_key(seed);
  out.weight = weight;
  out.network_metadata = wire::ValidatorNetworkMetadata{"/ip4/10.0.0.1/tcp/8080", std::move(hostname),
                                                        ed25519_public_key(), ed25519_public_key()};
  return out;
}

// Every field set; the fields the conversion never reads hold texts that
// would not parse.
wire::Checkpoint golden_checkpoint() {
  wire::Checkpoint checkpoint;
  checkpoint.sequence_number = 42;
  checkpoint.digest = "0OIl";
  auto& summary = checkpoint.summary.emplace();
  summary.digest = "0OIl";
  summary.epoch = 3;
  summary.sequence_number = 42;
  summary.total_network_transactions = 1000;
  summary.content_digest = digest_text(0x11);
  summary.previous_digest = digest_text(0x22);
  summary.epoch_rolling_transaction_fees = wire::TransactionFee{1, 2, 3, 6};
  // 5 s and 1'500'000'000 ns: 5 * 1000 + 1500 = 6500 ms, so the carried second must be added
  // rather than rejected.
  summary.timestamp = wire::google::protobuf::Timestamp{5, 1'500'000'000};
  // Kind 1 with a digest and kind 2 without one; expected_golden maps them to a live-object-set
  // commitment and an artifacts commitment.
  summary.commitments = {wire::CheckpointCommitment{1, digest_text(0x33)}, wire::CheckpointCommitment{2, std::nullopt}};
  auto& end = summary.end_of_epoch_data.emplace();
  end.next_epoch_protocol_version = 7;
  // Committee for epoch 4 whose weights sum to 6000 + 4000 = 10000, the total the chain step
  // demands. The weight cases below change members[1] (seed 2, weight 4000).
  end.next_epoch_validator_committee = wire::ValidatorCommittee{4, {member(1, 6000), member(2, 4000)}};
  end.epoch_commitments = {wire::CheckpointCommitment{2, digest_text(0x44)}};
  auto& signature = checkpoint.signature.emplace();
  signature.epoch = 3;
  signature.signature = bls_signature(9);
  // Unsorted and with 3 repeated; the converted signer set must come out as {1, 3}.
  signature.bitmap = {3, 1, 3};
  return checkpoint;
}

// Chain-side counterpart of member(): stake, parsed address, hostname and keys decoded from the
// same fixture bytes. Each from_... result is dereferenced, so the fixture bytes must decode.
chain::Authority authority(uint8_t seed, uint64_t stake, std::string hostname = "validator") {
  const auto ed = *chain::Ed25519VerifyingKey::from_bytes(ed25519_public_key());
  return chain::Authority{stake,
                          *chain::Multiaddr::from_str("/ip4/10.0.0.1/tcp/8080"),
                          std::move(hostname),
                          chain::ProtocolPublicKey{ed},
                          chain::NetworkPublicKey{ed},
                          *chain::Bls12381PublicKey::from_bytes(bls_public_key(seed))};
}
// Key under which the committee files the member of seed, built from the decoded BLS public key.
chain::AuthorityPublicKeyBytes name_of(uint8_t seed) {
  return chain::AuthorityPublicKeyBytes(*chain::Bls12381PublicKey::from_bytes(bls_public_key(seed)));
}

chain::CertifiedCheckpointSummary expected_golden() {
  chain::CheckpointSummary summary;
  summary.epoch = 3;
  summary.sequence_number = 42;
  summary.network_total_transactions = 1000;
  summary.content_digest = chain::CheckpointContentsDigest(filled(0x11));
  summary.previous_digest = chain::CheckpointDigest(filled(0x22));
  summary.epoch_rolling_transaction_fees = chain::TransactionFee{1, 2, 3, 6};
  summary.timestamp_ms = 6500;  // 1.5e9 ns carry one whole second
  summary.checkpoint_commitments = {
      {chain::LiveObjectSetCommitment{chain::ECMHLiveObjectSetDigest{chain::Digest(filled(0x33))}}},
      {chain::ArtifactsCommitment{chain::CheckpointArtifactsDigest(filled(0))}},  // absent digest: zeros
  };
  // Committee::create takes the epoch, the voting rights and the authorities, keyed alike. Its
  // result is dereferenced, so these weights must form a valid committee.
  auto committee = chain::Committee::create(4, {{name_of(1), 6000}, {name_of(2), 4000}},
                                            {{name_of(1), authority(1, 6000)}, {name_of(2), authority(2, 4000)}});
  summary.end_of_epoch_data = chain::EndOfEpochData{
      *committee, 7, {{chain::ArtifactsCommitment{chain::CheckpointArtifactsDigest(filled(0x44))}}}};
  // Signers 1 and 3, the distinct entries of the wire bitmap {3, 1, 3}.
  const uint32_t signers[] = {1, 3};
  return {summary, chain::AuthorityQuorumSignInfo{3, *chain::Bls12381Signature::from_bytes(bls_signature(9)),
                                                  chain::RoaringBitmap::from_values(signers)}};
}

TEST(CheckpointConversion, GoldenReplyConvertsFieldByField) {
  auto converted = certified_checkpoint_summary_try_from_proto(golden_checkpoint());
  ASSERT_TRUE(converted.has_value()) << converted.error().message();
  EXPECT_EQ(*converted, expected_golden());
  // Pins the signer list on its own: ascending and without the repeated 3, as values() reports it.
  EXPECT_EQ(converted->auth_signature.signers_map.values(), (std::vector<uint32_t>{1, 3}));
}

using FailureCase = kelm::testing::FailureCase<wire::Checkpoint>;
using AcceptedCase = kelm::testing::AcceptedCase<wire::Checkpoint, chain::CertifiedCheckpointSummary>;

// These accessors dereference optionals unchecked, so they only work on copies of the golden
// message where those parts are set. member_of picks members[1] (seed 2, weight 4000), and
// metadata_of picks that member's metadata.
wire::CheckpointSummary& summary_of(wire::Checkpoint& c) { return *c.summary; }
wire::EndOfEpochData& end_of(wire::Checkpoint& c) { return *c.summary->end_of_epoch_data; }
wire::ValidatorCommittee& committee_of(wire::Checkpoint& c) { return *end_of(c).next_epoch_validator_committee; }
wire::ValidatorCommitteeMember& member_of(wire::Checkpoint& c) { return committee_of(c).members[1]; }
wire::ValidatorNetworkMetadata& metadata_of(wire::Checkpoint& c) { return *member_of(c).network_metadata; }

TEST(CheckpointConversion, FaultyRepliesNameTheFirstFailingField) {
  // With max = 18446744073709551615, max_seconds * 1000 = 18446744073709551000, which leaves 615
  // ms of room. Adding 616'000'000 ns (616 ms) exceeds max by one, and 1'000'000'000 ns carries a
  // full 1000 ms.
  const uint64_t max_seconds = std::numeric_limits<uint64_t>::max() / 1000;  // 18446744073709551
  // Read top down, the table follows the converter's order. Summary presence comes first, then the
  // summary fields, fees, timestamp, commitments, end-of-epoch data and committee members. After
  // that come key, address and voting-rights checks of the chain step, and last the signature.
  // Errors inside the summary are wrapped under "summary", and member errors are wrapped again
  // under the committee.
  const FailureCase cases[] = {
      {"no summary", [](auto& c) { c.summary.reset(); }, missing("summary")},
      {"no epoch", [](auto& c) { summary_of(c).epoch.reset(); }, invalid("summary", missing("epoch"))},
      {"no sequence number", [](auto& c) { summary_of(c).sequence_number.reset(); },
       invalid("summary", missing("sequence_number"))},
      {"no transaction count", [](auto& c) { summary_of(c).total_network_transactions.reset(); },
       invalid("summary", missing("total_network_transactions"))},
      {"no content digest", [](auto& c) { summary_of(c).content_digest.reset(); },
       invalid("summary", missing("content_digest"))},
      {"content digest outside the alphabet", [](auto& c) { summary_of(c).content_digest = "0"; },
       invalid("summary", invalid("content_digest", kBadDigest))},
      {"content digest of 33 bytes",
       [](auto& c) { summary_of(c).content_digest = base::base58_encode(std::vector<uint8_t>(33, 0xff)); },
       invalid("summary", invalid("content_digest", kBadDigest))},
      {"bad previous digest", [](auto& c) { summary_of(c).previous_digest = "I"; },
       invalid("summary", invalid("previous_digest", kBadDigest))},
      {"no fees", [](auto& c) { summary_of(c).epoch_rolling_transaction_fees.reset(); },
       invalid("summary", missing("epoch_rolling_transaction_fees"))},
      {"fees without value fee nor total",
       [](auto& c) {
         // Both fees are removed, yet only value_fee is named, so value_fee is checked before
         // total_fee.
         summary_of(c).epoch_rolling_transaction_fees->value_fee.reset();
         summary_of(c).epoch_rolling_transaction_fees->total_fee.reset();
       },
       invalid("summary", missing("value_fee"))},
      {"no timestamp", [](auto& c) { summary_of(c).timestamp.reset(); }, invalid("summary", missing("timestamp_ms"))},
      {"negative seconds", [](auto& c) { summary_of(c).timestamp->seconds = -1; },
       invalid("summary", invalid("seconds", kNarrowing))},
      {"negative nanos", [](auto& c) { summary_of(c).timestamp->nanos = -1; },
       invalid("summary", invalid("nanos", kNarrowing))},
      {"milliseconds one past 64 bits",
       [&](auto& c) { summary_of(c).timestamp = {static_cast<int64_t>(max_seconds), 616'000'000}; },
       invalid("summary", invalid("seconds + nanos", kNarrowing))},
      {"carried nanos overflow",
       [&](auto& c) { summary_of(c).timestamp = {static_cast<int64_t>(max_seconds), 1'000'000'000}; },
       invalid("summary", invalid("seconds + nanos", kNarrowing))},
      {"largest seconds", [](auto& c) { summary_of(c).timestamp->seconds = std::numeric_limits<int64_t>::max(); },
       invalid("summary", invalid("seconds + nanos", kNarrowing))},
      {"commitment of kind 0", [](auto& c) { summary_of(c).commitments[1].kind = 0; },
       invalid("summary", invalid("kind", "unknown CheckpointCommitmentKind"))},
      {"commitment of kind 3", [](auto& c) { summary_of(c).commitments[1].kind = 3; },
       invalid("summary", invalid("kind", "unknown CheckpointCommitmentKind"))},
      {"commitment without kind", [](auto& c) { summary_of(c).commitments[0].kind.reset(); },
       invalid("summary", invalid("kind", "unknown CheckpointCommitmentKind"))},
      {"commitment with a bad digest", [](auto& c) { summary_of(c).commitments[0].digest = "l"; },
       invalid("summary", invalid("digest", kBadDigest))},
      {"end of epoch without protocol version nor committee",
       [](auto& c) {
         // Both are removed and the protocol version is named, so it is checked before the
         // committee.
         end_of(c).next_epoch_protocol_version.reset();
         end_of(c).next_epoch_validator_committee.reset();
       },
       invalid("summary", missing("next_epoch_protocol_version"))},
      {"end of epoch without committee", [](auto& c) { end_of(c).next_epoch_validator_committee.reset(); },
       invalid("summary", missing("next_epoch_validator_committee"))},
      {"epoch commitment of kind 5", [](auto& c) { end_of(c).epoch_commitments[0].kind = 5; },
       invalid("summary", invalid("kind", "unknown CheckpointCommitmentKind"))},
      {"committee without epoch", [](auto& c) { committee_of(c).epoch.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("epoch")))},
      {"member without authority key", [](auto& c) { member_of(c).authority_key.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("authority_key")))},
      {"member without weight", [](auto& c) { member_of(c).weight.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("weight")))},
      {"member without metadata", [](auto& c) { member_of(c).network_metadata.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("network_metadata")))},
      {"metadata without consensus address", [](auto& c) { metadata_of(c).consensus_address.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("consensus_address")))},
      {"metadata without hostname", [](auto& c) { metadata_of(c).hostname.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("hostname")))},
      {"metadata without protocol key", [](auto& c) { metadata_of(c).protocol_key.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("protocol_key")))},
      {"metadata without network key", [](auto& c) { metadata_of(c).network_key.reset(); },
       invalid("summary", invalid("next_epoch_validator_committee", missing("network_key")))},
      // The chain step: decoding keys and addresses, then the voting rights.
      {"authority key of 95 bytes", [](auto& c) { member_of(c).authority_key->pop_back(); },
       invalid("summary", "Invalid authority key: " + kBadKey)},
      {"authority key that is a G1 point", [](auto& c) { member_of(c).authority_key = bls_signature(1); },
       invalid("summary", "Invalid authority key: " + kBadKey)},
      {"consensus address without a slash", [](auto& c) { metadata_of(c).consensus_address = "ip4/10.0.0.1"; },
       invalid("summary", "Invalid multiaddr: invalid multiaddr")},
      {"protocol key of 31 bytes", [](auto& c) { metadata_of(c).protocol_key->pop_back(); },
       invalid("summary", "Invalid protocol key: " + kBadKey)},
      {"network key of 33 bytes", [](auto& c) { metadata_of(c).network_key->push_back(0); },
       invalid("summary", "Invalid network key: " + kBadKey)},
      {"committee without members", [](auto& c) { committee_of(c).members.clear(); },
       invalid("summary", "committee has no voting rights")},
      {"committee of zero weights",
       [](auto& c) {
         // Members remain, so "no voting rights" is not reported. The zero-weight check fires
         // before any total is compared with 10000.
         committee_of(c).members[0].weight = 0;
         committee_of(c).members[1].weight = 0;
       },
       invalid("summary", "committee has no non-zero voting right")},
      {"weights totalling 9999", [](auto& c) { member_of(c).weight = 3999; },
       invalid("summary", "committee voting power totals 9999, not 10000")},
      {"weights overflowing 64 bits",
       [](auto& c) {
         // u64 max plus 10001 would wrap. The converter must report overflow instead of a wrapped
         // total.
         committee_of(c).members[0].weight = std::numeric_limits<uint64_t>::max();
         committee_of(c).members[1].weight = 10001;
       },
       invalid("summary", "committee voting power overflows 64 bits")},
      // The signature comes after the whole summary.
      {"no signature", [](auto& c) { c.signature.reset(); }, missing("signature")},
      {"signature without epoch", [](auto& c) { c.signature->epoch.reset(); }, missing("epoch")},
      {"signature without bytes", [](auto& c) { c.signature->signature.reset(); }, missing("signature")},
      {"signature of 47 bytes", [](auto& c) { c.signature->signature->pop_back(); },
       invalid("signature", "could not convert slice to array")},
      {"signature of 49 bytes", [](auto& c) { c.signature->signature->push_back(0); },
       invalid("signature", "could not convert slice to array")},
      {"uncompressed signature of 96 bytes",
       [](auto& c) { c.signature->signature = bls_signature(9, /*compressed=*/false); },
       invalid("signature", "could not convert slice to array")},
      {"48 bytes that are no point", [](auto& c) { c.signature->signature = std::vector<uint8_t>(48, 0xff); },
       invalid("signature", kBadKey)},
      {"48 bytes without the compression flag", [](auto& c) { c.signature->signature = std::vector<uint8_t>(48, 0); },
       invalid("signature", kBadKey)},
      // Wire presence before chain decoding, the summary before the signature.
      {"bad protocol key and no timestamp",
       [](auto& c) {
         // A key fault from the chain step meets a missing timestamp from the wire pass, and the
         // timestamp wins. So every presence check in the summary runs before any key is decoded.
         metadata_of(c).protocol_key->pop_back();
         summary_of(c).timestamp.reset();
       },
       invalid("summary", missing("timestamp_ms"))},
      {"bad protocol key and no signature",
       [](auto& c) {
         // The signature is only examined after the whole summary, chain step included, has
         // converted.
         metadata_of(c).protocol_key->pop_back();
         c.signature.reset();
       },
       invalid("summary", "Invalid protocol key: " + kBadKey)},
      {"signature of 47 bytes without epoch",
       [](auto& c) {
         // Epoch presence is checked before the signature's byte length.
         c.signature->signature->pop_back();
         c.signature->epoch.reset();
       },
       missing("epoch")},
  };
  // expect_failures converts a fresh copy of the golden message for each case, so the changes
  // never add up from one case to the next.
  kelm::testing::expect_failures(golden_checkpoint(), certified_checkpoint_summary_try_from_proto, cases);
}

TEST(CheckpointConversion, AcceptedVariants) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const AcceptedCase cases[] = {
      {"largest timestamp",
       [&](auto& c) {
         // 18446744073709551000 ms plus the 615 whole ms in 615'999'999 ns gives exactly u64 max.
         // The leftover 999'999 ns are dropped, not rounded up, or the sum would overflow.
         summary_of(c).timestamp = {static_cast<int64_t>(max / 1000), 615'999'999};
       },
       [&](const auto& s) { EXPECT_EQ(s.data.timestamp_ms, max); }},
      {"no previous digest, commitments or end of epoch",
       [](auto& c) {
         // Previous digest, commitments and end-of-epoch data are optional. When absent they
         // become nullopt or an empty list instead of an error.
         summary_of(c).previous_digest.reset();
         summary_of(c).commitments.clear();
         summary_of(c).end_of_epoch_data.reset();
       },
       [](const auto& s) {
         EXPECT_FALSE(s.data.previous_digest.has_value());
         EXPECT_TRUE(s.data.checkpoint_commitments.empty());
         EXPECT_FALSE(s.data.end_of_epoch_data.has_value());
       }},
      {"empty digest texts are 32 zero bytes",
       [](auto& c) {
         // Both texts are accepted as 32 zero bytes, unlike the 33-byte text in the failure table.
         summary_of(c).content_digest = "";
         summary_of(c).previous_digest = "1";
       },
       [](const auto& s) {
         EXPECT_EQ(s.data.content_digest.bytes(), filled(0));
         EXPECT_EQ(s.data.previous_digest->bytes(), filled(0));
       }},
      {"uncompressed authority key",
       [](auto& c) { member_of(c).authority_key = bls_public_key(2, /*compressed=*/false); },
       [](const auto& s) {
         // The uncompressed key is accepted and yields the same authority as the compressed key of
         // seed 2.
         const auto& committee = s.data.end_of_epoch_data->nextEpochValidatorCommittee;
         EXPECT_EQ(committee.authorities().at(name_of(2)), authority(2, 4000));
       }},
      {"a repeated member keeps the later weight and authority",
       [](auto& c) {
         // Seed 1 appears twice. The later entry replaces both weight and authority, and the total
         // is 0 + 10000 = 10000. Summing every entry would give 10001 and fail, so the discarded
         // weight 1 must not be counted.
         committee_of(c).members = {member(1, 1, "first"), member(2, 0), member(1, 10000, "second")};
       },
       [](const auto& s) {
         const auto& committee = s.data.end_of_epoch_data->nextEpochValidatorCommittee;
         // Only two distinct keys remain in both maps.
         EXPECT_EQ(committee.voting_rights().size(), 2u);
         EXPECT_EQ(committee.authorities().at(name_of(1)), authority(1, 10000, "second"));
         EXPECT_EQ(committee.authorities().size(), 2u);
       }},
      {"empty consensus address", [](auto& c) { metadata_of(c).consensus_address = ""; },
       [](const auto& s) {
         const auto& committee = s.data.end_of_epoch_data->nextEpochValidatorCommittee;
         // An empty address is accepted as an empty multiaddr, while a non-empty address without a
         // leading slash fails.
         EXPECT_TRUE(committee.authorities().at(name_of(2)).address.is_empty());
       }},
      {"empty and large bitmap entries",
       [](auto& c) {
         // Repeated zeros, a value above 16 bits and the largest u32. The converted set keeps each
         // value once, in ascending order.
         c.signature->bitmap = {std::numeric_limits<uint32_t>::max(), 0, 70000, 0};
       },
       [](const auto& s) {
         EXPECT_EQ(s.auth_signature.signers_map.values(),
                   (std::vector<uint32_t>{0, 70000, std::numeric_limits<uint32_t>::max()}));
       }},
  };
  // Each accepted case runs its check on the record converted from its own modified copy.
  kelm::testing::expect_accepted(golden_checkpoint(), certified_checkpoint_summary_try_from_proto, cases);
}

TEST(CheckpointConversion, WireFacingStepsKeepTheWireValues) {
  const wire::Checkpoint checkpoint = golden_checkpoint();
  // The wire-facing step keeps wire shapes: the timestamp is already in milliseconds and committee
  // members hold raw key bytes and weights.
  auto summary = checkpoint_summary_try_from_proto(*checkpoint.summary);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->timestamp_ms, 6500u);
  // The golden message supplies no version-specific data, so this stays empty.
  EXPECT_TRUE(summary->version_specific_data.empty());
  ASSERT_TRUE(summary->end_of_epoch_data.has_value());
  const auto& committee = summary->end_of_epoch_data->next_epoch_validator_committee;
  ASSERT_EQ(committee.members.size(), 2u);
  EXPECT_EQ(committee.members[0].authority_key, bls_public_key(1));
  EXPECT_EQ(committee.members[1].weight, 4000u);

  // The wire-facing signature holds the bitmap as a std::set, which turns {3, 1, 3} into {1, 3}.
  auto signature = validator_aggregated_signature_try_from_proto(*checkpoint.signature);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->bitmap, (std::set<uint32_t>{1, 3}));

  // A committee member's key bytes are not looked at before the chain step.
  wire::ValidatorCommittee odd = *checkpoint.summary->end_of_epoch_data->next_epoch_validator_committee;
  // Three bytes cannot be a BLS key, yet the wire-facing committee conversion accepts them; only
  // committee_to_chain decodes keys and fails.
  odd.members[0].authority_key = std::vector<uint8_t>{1, 2, 3};
  auto facing = validator_committee_try_from_proto(odd);
  ASSERT_TRUE(facing.has_value());
  auto built = committee_to_chain(*facing);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "Invalid authority key: " + kBadKey);
}

TEST(CheckpointConversion, ReplyWrittenByLibprotobuf) {
  using kelm::testing::text_format_bytes;
  // Each ${name} placeholder is replaced by fill_in, with byte fields written through
  // text_format_bytes. The text mirrors golden_checkpoint field for field, so the decoded reply
  // must convert to expected_golden. The nanos stay above one second, so libprotobuf-decoded bytes
  // reach the converter's carry too.
  const char* const kText = R"(
    sequence_number: 42 digest: "0OIl"
    summary {
      digest: "0OIl" epoch: 3 sequence_number: 42 total_network_transactions: 1000
      content_digest: "${content}" previous_digest: "${previous}"
      epoch_rolling_transaction_fees { base_fee: 1 operation_fee: 2 value_fee: 3 total_fee: 6 }
      timestamp { seconds: 5 nanos: 1500000000 }
      commitments { kind: 1 digest: "${live_objects}" }
      commitments { kind: 2 }
      end_of_epoch_data {
        next_epoch_validator_committee {
          epoch: 4
          members {
            authority_key: "${authority_1}" weight: 6000
            network_metadata {
              consensus_address: "/ip4/10.0.0.1/tcp/8080" hostname: "validator"
              protocol_key: "${ed25519}" network_key: "${ed25519}"
            }
          }
          members {
            authority_key: "${authority_2}" weight: 4000
            network_metadata {
              consensus_address: "/ip4/10.0.0.1/tcp/8080" hostname: "validator"
              protocol_key: "${ed25519}" network_key: "${ed25519}"
            }
          }
        }
        next_epoch_protocol_version: 7
        epoch_commitments { kind: 2 digest: "${artifacts}" }
      }
    }
    signature { epoch: 3 signature: "${signature}" bitmap: [3, 1, 3] }
  )";
  const std::string text = kelm::testing::fill_in(kText, {
                                                             {"content", digest_text(0x11)},
                                                             {"previous", digest_text(0x22)},
                                                             {"live_objects", digest_text(0x33)},
                                                             {"artifacts", digest_text(0x44)},
                                                             {"authority_1", text_format_bytes(bls_public_key(1))},
                                                             {"authority_2", text_format_bytes(bls_public_key(2))},
                                                             {"ed25519", text_format_bytes(ed25519_public_key())},
                                                             {"signature", text_format_bytes(bls_signature(9))},
                                                         });
  // Parses the text with libprotobuf into a wire::Checkpoint. An empty result means the text did
  // not parse, and the test stops there.
  kelm::testing::LibprotobufReplies replies;
  auto checkpoint = replies.decode<wire::Checkpoint>(text);
  ASSERT_TRUE(checkpoint.has_value());
  auto converted = certified_checkpoint_summary_try_from_proto(*checkpoint);
  ASSERT_TRUE(converted.has_value()) << converted.error().message();
  // Equality with the hand-built record shows the decoded reply and golden_checkpoint() agree in
  // every field the conversion reads.
  EXPECT_EQ(*converted, expected_golden());
}

}  // namespace
}  // namespace kelm::rpc::convert
