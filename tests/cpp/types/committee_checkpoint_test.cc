// Committee::create and the checkpoint records: validation, debug texts and
// the rendered certified checkpoint summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "record_samples.h"
#include "support/render_access.h"
#include "kelm/base/hex.h"
#include "kelm/types/base64.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/committee.h"

namespace kelm::types {
namespace {

using samples::authority_of;
using samples::bls_key;
using samples::name_of;
const std::string kEd25519Base64 = samples::kEd25519Base64;

// Each case runs Committee::create on one voting-rights map, and the case order shows the order of
// the checks. An empty map is rejected first, then a map whose powers are all zero, then a total
// other than 10000, and only then an invalid member key. A bad key is therefore reported only when
// the powers themselves are acceptable.
TEST(Committee, CreateChecksVotingRightsInOrder) {
  const auto a = name_of(1), b = name_of(2);
  std::array<uint8_t, 96> not_a_key{};  // flag bit clear: would need 192 bytes
  const AuthorityPublicKeyBytes bad(not_a_key);
  // Adding this to 10001 would wrap to exactly 10000: max + 1 wraps to 0, and the remaining 10000
  // is left over. The total check must detect the overflow instead of summing naively.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Labels go into every assertion message, so a failing case can be told apart from the others in
  // the loop.
  struct Case {
    const char* label;
    Committee::VotingRights rights;
    std::optional<CommitteeError> error;  // nullopt: accepted
  };
  // Both accepted cases contain the member a. The loop relies on that when it looks up the
  // expanded key of a.
  const Case cases[] = {
      {"one member", {{a, 10000}}, std::nullopt},
      {"zero power beside a full one", {{a, 10000}, {b, 0}}, std::nullopt},
      {"empty", {}, CommitteeError{CommitteeErrorKind::kNoVotingRights, "committee has no voting rights"}},
      {"all zero",
       {{a, 0}},
       CommitteeError{CommitteeErrorKind::kNoNonZeroVotingRight, "committee has no non-zero voting right"}},
      {"all zero beats a bad key",
       {{bad, 0}},
       CommitteeError{CommitteeErrorKind::kNoNonZeroVotingRight, "committee has no non-zero voting right"}},
      {"short total",
       {{a, 5000}, {b, 4999}},
       CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower, "committee voting power totals 9999, not 10000"}},
      {"long total",
       {{a, 10000}, {b, 1}},
       CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower, "committee voting power totals 10001, not 10000"}},
      // Wrapping arithmetic would make this exactly 10000.
      {"overflowing total",
       {{a, max}, {b, 10001}},
       CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower, "committee voting power overflows 64 bits"}},
      {"wrong total beats a bad key",
       {{bad, 9999}},
       CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower, "committee voting power totals 9999, not 10000"}},
      {"bad key",
       {{bad, 10000}},
       CommitteeError{CommitteeErrorKind::kInvalidMemberKey,
                      "invalid committee member key " + bad.to_string() + ": Invalid value was given to the function"}},
  };
  for (const auto& c : cases) {
    // The epoch is fixed at 7 for every case, and the authorities map is left empty. This shows
    // that validation looks only at the voting rights.
    auto committee = Committee::create(7, c.rights, {});
    if (!c.error) {
      // ASSERT stops this case here, so the dereferences below never touch a committee that failed
      // to build.
      ASSERT_TRUE(committee.has_value()) << c.label << ": " << committee.error().message;
      EXPECT_EQ(committee->epoch(), 7u);
      // A zero-power member is still kept. In the "zero power beside a full one" case, the voting
      // rights, the index map and the expanded keys all count two entries.
      EXPECT_EQ(committee->voting_rights().size(), c.rights.size()) << c.label;
      EXPECT_EQ(committee->index_map().size(), c.rights.size()) << c.label;
      // Each accepted member's name is expanded into a BLS key, and that key must equal the sample
      // key for the same seed.
      EXPECT_EQ(committee->expanded_keys().at(a), bls_key(1)) << c.label;
    } else {
      ASSERT_FALSE(committee.has_value()) << c.label;
      // The comparison covers the error kind and the exact message text, including any formatted
      // totals and key text.
      EXPECT_EQ(committee.error(), *c.error) << c.label;
    }
  }
  // A one-member committee gives its only member index 0, even at epoch 0.
  EXPECT_EQ(Committee::create(0, {{a, 10000}}, {})->index_map().at(a), 0u);
}

// Members are handed over in a map, but the committee stores them as a vector sorted by the raw
// bytes of their names. Their indices follow that sorted position.
TEST(Committee, MembersAreOrderedByNameBytes) {
  std::vector<AuthorityPublicKeyBytes> names;
  Committee::VotingRights rights;
  Committee::Authorities authorities;
  // Five members at 2000 each add up to exactly 10000, so create accepts the committee.
  for (uint8_t seed = 10; seed < 15; ++seed) {
    names.push_back(name_of(seed));
    rights.emplace(names.back(), 2000);
  }
  // The authorities are kept as given, even a member without voting rights.
  authorities.emplace(name_of(99), authority_of(99, 5));
  // The authorities map holds only name_of(99), which has no voting rights. create still succeeds,
  // so the two maps are not cross-checked.
  auto committee = Committee::create(1, rights, authorities);
  ASSERT_TRUE(committee.has_value());

  // Sorting the expected names with a byte-wise lexicographic compare gives the order the
  // committee must have produced.
  std::sort(names.begin(), names.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.bytes().begin(), x.bytes().end(), y.bytes().begin(), y.bytes().end());
  });
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(committee->voting_rights()[i].first, names[i]);
    // The index map must agree with vector positions. For example, the name that sorts first must
    // map to 0.
    EXPECT_EQ(committee->index_map().at(names[i]), i);
    // Compressing an expanded key must give back the name's bytes exactly. This shows the name is
    // the compressed form of the key.
    EXPECT_EQ(committee->expanded_keys().at(names[i]).compressed(), names[i].bytes());
  }
  // The authorities come back unchanged, including the member that has no voting rights.
  EXPECT_EQ(committee->authorities(), authorities);
}

TEST(Committee, DebugText) {
  const auto name = name_of(1);
  const std::string k = name.to_string();
  // Authority keys and expanded keys are written as base64 of the name bytes. Voting rights,
  // index-map keys and authorities-map keys use the name's to_string form instead.
  const std::string key_b64 = base64_encode(name.bytes());
  const auto committee = *Committee::create(3, {{name, 10000}}, {{name, authority_of(1, 10000)}});
  // The debug text of an authority quotes the hostname and wraps the protocol and network keys in
  // their type names.
  const std::string authority_text =
      "Authority { stake: 10000, address: Multiaddr(/ip4/127.0.0.1/tcp/8080), hostname: \"host\", "
      "protocol_key: ProtocolPublicKey(" +
      kEd25519Base64 + "), network_key: NetworkPublicKey(" + kEd25519Base64 + "), authority_key: " + key_b64 + " }";
  EXPECT_EQ(base::debug_text(authority_of(1, 10000)), authority_text);
  // The committee's debug text lists its five fields in a fixed order. A single member at 10000
  // has index 0, and the full authority text is nested under the authorities map.
  EXPECT_EQ(base::debug_text(committee), "Committee { epoch: 3, voting_rights: [(" + k + ", 10000)], expanded_keys: {" +
                                             k + ": " + key_b64 + "}, index_map: {" + k + ": 0}, authorities: {" + k +
                                             ": " + authority_text + "} }");
}

using testing::field;
using testing::field_names;
using testing::list;
using testing::text;
// Wraps an integer as a render value, so expected numbers can be compared directly with rendered
// fields.
base::Render number(uint64_t n) { return {n}; }

TEST(CertifiedCheckpointSummary, Rendering) {
  const auto name = name_of(1);
  // The three digests differ only in their first byte. That is enough to tell which field each one
  // ended up in.
  Bytes32 d1{}, d2{}, d3{};
  d1[0] = 1;
  d2[0] = 2;
  d3[0] = 3;
  const auto signature = *Bls12381Signature::from_bytes(*base::from_hex(
      "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"));
  // Signers 0 and 2 are stored in a roaring bitmap, and the bitmap is rendered below as its
  // serialized bytes.
  const std::vector<uint32_t> signers = {0, 2};

  CheckpointSummary summary;
  summary.epoch = 4;
  summary.sequence_number = 99;
  summary.network_total_transactions = 1000;
  summary.content_digest = CheckpointContentsDigest(d1);
  // The fee fields are, in order, base, operation, value and total; here the total of 6 is the sum
  // of the other three.
  summary.epoch_rolling_transaction_fees = {1, 2, 3, 6};
  summary.timestamp_ms = 1700000000000;
  // previous_digest is never set, so it renders as null below.
  summary.checkpoint_commitments = {CheckpointCommitment{LiveObjectSetCommitment{{Digest(d2)}}}};
  // The end-of-epoch data carries the committee for epoch 5, protocol version 8 and one artifacts
  // commitment.
  summary.end_of_epoch_data =
      EndOfEpochData{*Committee::create(5, {{name, 10000}}, {{name, authority_of(1, 10000)}}),
                     8,
                     {CheckpointCommitment{ArtifactsCommitment{CheckpointArtifactsDigest(d3)}}}};
  summary.version_specific_data = {7, 8};
  const CertifiedCheckpointSummary certified{
      summary, AuthorityQuorumSignInfo{4, signature, RoaringBitmap::from_values(signers)}};

  // The certified summary renders as two fields: the summary itself and the quorum signature info.
  const base::Render r = base::render(certified);
  EXPECT_EQ(field_names(r), (std::vector<std::string>{"data", "auth_signature"}));
  const auto& data = field(r, "data");
  // The data fields keep declaration order, and unset optional fields still appear in that list.
  EXPECT_EQ(field_names(data),
            (std::vector<std::string>{"epoch", "sequence_number", "network_total_transactions", "content_digest",
                                      "previous_digest", "epoch_rolling_transaction_fees", "timestamp_ms",
                                      "checkpoint_commitments", "end_of_epoch_data", "version_specific_data"}));
  EXPECT_EQ(field(data, "content_digest"), text(Digest(d1).to_string()));
  // An absent previous digest renders as an explicit null, not as a missing field.
  EXPECT_EQ(field(data, "previous_digest"), base::Render::null());
  EXPECT_EQ(field_names(field(data, "epoch_rolling_transaction_fees")),
            (std::vector<std::string>{"base_fee", "operation_fee", "value_fee", "total_fee"}));
  EXPECT_EQ(field(field(data, "epoch_rolling_transaction_fees"), "total_fee"), number(6));

  // A commitment is a one-entry mapping from its variant's name.
  const auto& commitments = std::get<base::RenderList>(field(data, "checkpoint_commitments").value).items;
  ASSERT_EQ(commitments.size(), 1u);
  const auto& live = std::get<base::RenderMap>(commitments[0].value).entries;
  ASSERT_EQ(live.size(), 1u);
  // The key of the single entry is the variant's rendered name, which differs from the C++ type
  // name LiveObjectSetCommitment.
  EXPECT_EQ(live[0].first, base::RenderKey(std::string("ECMHLiveObjectSetDigest")));
  EXPECT_EQ(field(live[0].second, "digest"), text(Digest(d2).to_string()));

  const auto& end = field(data, "end_of_epoch_data");
  // Unlike the other records, end-of-epoch data renders with camelCase field names.
  EXPECT_EQ(field_names(end),
            (std::vector<std::string>{"nextEpochValidatorCommittee", "nextEpochProtocolVersion", "epochCommitments"}));
  const auto& committee = field(end, "nextEpochValidatorCommittee");
  EXPECT_EQ(field_names(committee),
            (std::vector<std::string>{"epoch", "voting_rights", "expanded_keys", "index_map", "authorities"}));
  const std::string name_b64 = base64_encode(name.bytes());
  // Voting rights render as a list of (key, power) tuples, with the key in base64 text.
  EXPECT_EQ(field(committee, "voting_rights"),
            (base::Render{base::RenderList{{base::Render{base::RenderTuple{{text(name_b64), number(10000)}}}}}}));
  EXPECT_EQ(field(committee, "index_map"), (base::Render{base::RenderMap{{{name_b64, number(0)}}}}));
  // The authorities map has a single entry, so entry 0 is the only member.
  const auto& member = std::get<base::RenderMap>(field(committee, "authorities").value).entries.at(0).second;
  EXPECT_EQ(field(member, "address"), text("/ip4/127.0.0.1/tcp/8080"));
  EXPECT_EQ(field(member, "protocol_key"), text(kEd25519Base64));
  EXPECT_EQ(field(member, "authority_key"), text(name_b64));
  // A commitment whose variant holds one value renders it directly as text under the variant name,
  // not as a nested record.
  const auto& epoch_commitment = std::get<base::RenderList>(field(end, "epochCommitments").value).items.at(0);
  EXPECT_EQ(
      epoch_commitment,
      (base::Render{base::RenderMap{{{std::string("CheckpointArtifactsDigest"), text(Digest(d3).to_string())}}}}));
  EXPECT_EQ(field(data, "version_specific_data"), (base::Render{base::RenderList{{number(7), number(8)}}}));

  const auto& sign_info = field(r, "auth_signature");
  EXPECT_EQ(field_names(sign_info), (std::vector<std::string>{"epoch", "signature", "signers_map"}));
  // The signature renders as base64 of its compressed bytes.
  EXPECT_EQ(field(sign_info, "signature"), text(base64_encode(signature.compressed())));
  // 48 compressed bytes become 48 / 3 × 4 = 64 base64 characters, with no padding.
  EXPECT_EQ(std::get<std::string>(field(sign_info, "signature").value).size(), 64u);
  // The signers map renders as the bitmap's serialized bytes, not as a list of indices.
  EXPECT_EQ(field(sign_info, "signers_map"),
            (base::Render{base::RenderBytes{*base::from_hex("3a30000001000000000001001000000000000200")}}));
}

// A default-constructed summary has no end-of-epoch data, no previous digest and no commitments.
TEST(CheckpointSummary, WithoutEndOfEpochDataOrPreviousDigest) {
  const CheckpointSummary summary;
  EXPECT_FALSE(summary.end_of_epoch_data.has_value());
  const auto r = base::render(summary);
  EXPECT_EQ(field(r, "end_of_epoch_data"), base::Render::null());
  EXPECT_EQ(field(r, "previous_digest"), base::Render::null());
  // An empty commitment list still renders as an empty list, whereas the missing optional fields
  // render as null.
  EXPECT_EQ(field(r, "checkpoint_commitments"), base::Render{base::RenderList{}});
}

}  // namespace
}  // namespace kelm::types
