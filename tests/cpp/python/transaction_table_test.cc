// The rows of the transaction methods: their parameters against their text
// signatures, the order in which bad arguments are reported, and the kinds
// built from parsed arguments and fetched inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "kelm/base/base58.h"
#include "kelm/base/blake2b.h"
#include "kelm/base/debug_text.h"
#include "kelm/bcs/bcs.h"
#include "kelm/python/transaction_table.h"

namespace kelm::python {
namespace {

namespace k = types::kind;
using types::KelmAddress;
using types::ObjectID;

// Finds a method row by name; an unknown name records a failure and falls back to the first row,
// so the loop carries on.
const TransactionMethod& method(std::string_view name) {
  for (const auto& m : transaction_methods()) {
    if (m.name == name) return m;
  }
  ADD_FAILURE() << "no method " << name;
  return transaction_methods()[0];
}

// Parses the arguments only. "ok" on success; otherwise the message, after checking that every
// argument error is a ValueError.
std::string error_of(const TransactionMethod& m, Slots slots) {
  auto parsed = parse_arguments(m, slots);
  if (parsed) return "ok";
  EXPECT_EQ(parsed.error().kind, ExceptionKind::kValueError);
  return parsed.error().message;
}

// A short address accepted in its one-digit form, used both as an address and as an object id.
const std::string kAddr1 = "0x1";
// A full 64-digit hex form with no 0x prefix, accepted wherever an address or object id is parsed.
const std::string kAddr2 = std::string(62, '0') + "ab";
const std::string kBadAddress = "0xzz";
// The expected messages, matched verbatim, so a change to their wording has to change here too.
const std::string kAddressError = "Unable to parse AccountAddress (must be hex string of length 32)";
const std::string kIdError = "ObjectID hex literal must start with 0x";
// Five weight bytes: both the manifest checksum and size and the weights commitment below are
// derived from exactly these.
const std::vector<uint8_t> kWeights = {1, 2, 3, 4, 5};
const std::span<const uint8_t> kWeightsView(kWeights);

// Base58 text of a 32-byte key with every byte set to fill, so key_text(7) decodes to 32 sevens.
std::string key_text(uint8_t fill) {
  types::Bytes32 key;
  key.fill(fill);
  return base::base58_encode(key);
}

KelmAddress address(std::string_view text) { return *KelmAddress::from_str(text); }
ObjectID object_id(std::string_view text) { return *ObjectID::from_str(text); }

// A reference in which the id, the version and every digest byte all equal n, so distinct n give
// references that cannot be confused when lists are compared in order.
types::ObjectRef ref(uint8_t n) {
  types::Bytes32 digest;
  digest.fill(n);
  return {object_id("0x" + std::to_string(n)), types::Version(n), types::ObjectDigest(digest)};
}

// Each row's parameters are the names of its text signature, in order, and
// exactly those with "=None" are optional: binding goes by these rows.
TEST(TransactionTable, ParametersFollowTheTextSignatures) {
  // The row count is pinned; the kind test below checks it covers exactly this many methods.
  ASSERT_EQ(transaction_methods().size(), 24u);
  for (const auto& m : transaction_methods()) {
    const std::string_view doc = m.doc;
    // Each doc starts with the CPython text-signature form "name($self, ...)" followed by
    // "\n--\n\n".
    const std::string prefix = std::string(m.name) + "($self, ";
    ASSERT_TRUE(doc.starts_with(prefix)) << m.name;
    // The parameter list is the text between the prefix and the signature's closing ")\n--\n\n".
    const std::string_view list = doc.substr(prefix.size(), doc.find(")\n--\n\n") - prefix.size());
    std::vector<std::string_view> names;
    // Splits on ", "; the piece after the last separator is pushed before the loop stops, so a
    // list without commas gives a single name.
    for (size_t start = 0;;) {
      const size_t end = list.find(", ", start);
      names.push_back(list.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
    ASSERT_EQ(names.size(), m.params.count) << m.name;
    for (size_t i = 0; i < names.size(); ++i) {
      const Param& p = m.params.items[i];
      const bool optional = names[i].ends_with("=None");
      // The name is compared up to any "=", so "amount=None" matches the parameter named amount.
      EXPECT_EQ(names[i].substr(0, names[i].find('=')), p.name) << m.name;
      EXPECT_EQ(optional, is_optional(p.form)) << m.name << " " << p.name;
      // The signer form is found in slot 0, and only there.
      EXPECT_EQ(p.form == Form::kSigner, i == 0) << m.name << " " << p.name;
    }
  }
}

// Two bad arguments at once: the one parsed first is reported.
TEST(TransactionTable, ParseOrderDecidesWhichErrorWins) {
  // A full 32-byte key, and a 31-byte one that decodes but fails the length check.
  const std::string key = key_text(7);
  const std::string short_key = base::base58_encode(std::vector<uint8_t>(31, 7));
  const std::vector<float> embedding = {0.5f, 1.5f};
  struct Case {
    std::string_view method;
    Slots slots;
    std::string error;
  };
  // Each case pairs two faults, and the expected message names the one parsed first. Slot 0 is
  // left empty because it is the signer's.
  const Case cases[] = {
      {"transfer_coin", {{}, kBadAddress, -1.0}, kAddressError},
      {"transfer_coin", {{}, kAddr1, -1.0}, "amount must not be negative or NaN, got -1.0"},
      {"transfer_coin", {{}, kAddr1, std::nan("")}, "amount must not be negative or NaN, got nan"},
      {"transfer_coin", {{}, kAddr1, -2.5e-05}, "amount must not be negative or NaN, got -2.5e-05"},
      {"add_stake", {{}, kBadAddress, -1.0}, kAddressError},
      {"add_stake_to_model", {{}, std::string("1"), -1.0}, kIdError},
      {"transfer_objects",
       {{}, kBadAddress, std::vector<std::string>{"bad"}},
       kAddressError},
      // The first bad id is reported; the ids before it were fine.
      {"transfer_objects",
       {{}, kAddr1, std::vector<std::string>{"0x1", "0xq", "zz"}},
       kIdError},
      {"pay_coins",
       {{}, std::vector<std::string>{kAddr1, kBadAddress}, std::vector<double>{-1.0}},
       kAddressError},
      {"pay_coins",
       {{}, std::vector<std::string>{kAddr1}, std::vector<double>{1.0, -0.0, -3.0}},
       "amounts[2] must not be negative or NaN, got -3.0"},
      // commit_model: URL, then embedding, then key, then stake, whatever
      // their places in the signature.
      {"commit_model",
       {{}, std::string("weights.bin"), kWeightsView, std::string("0"), std::vector<float>{}, uint64_t{1}, -1.0},
       "Invalid URL: "},
      {"commit_model",
       {{}, std::string("http://w/"), kWeightsView, std::string("0"), std::vector<float>{}, uint64_t{1}, -1.0},
       "Embedding cannot be empty"},
      {"commit_model",
       {{}, std::string("http://w/"), kWeightsView, short_key, embedding, uint64_t{1}, -1.0},
       "decryption-key must be exactly 32 bytes"},
      {"commit_model",
       {{}, std::string("http://w/"), kWeightsView, std::string("0"), embedding, uint64_t{1}, -1.0},
       "Invalid base58 for decryption-key: Invalid value was given to the function"},
      {"commit_model",
       {{}, std::string("http://w/"), kWeightsView, key, embedding, uint64_t{1}, -1.0},
       "stake_amount must not be negative or NaN, got -1.0"},
      {"commit_model_update",
       {{}, std::string("x"), std::string("weights.bin"), kWeightsView, key, embedding},
       kIdError},
      {"commit_model_update",
       {{}, kAddr1, std::string("weights.bin"), kWeightsView, key, std::vector<float>{}},
       "Invalid URL: "},
      // reveal: id, then key, then embedding (signature order).
      {"reveal_model", {{}, std::string("x"), short_key, std::vector<float>{}}, kIdError},
      {"reveal_model", {{}, kAddr1, short_key, std::vector<float>{}}, "decryption-key must be exactly 32 bytes"},
      {"reveal_model_update", {{}, kAddr1, key, std::vector<float>{}}, "Embedding cannot be empty"},
      // submit_data: both ids first, then the URL, then the embedding.
      {"submit_data",
       {{}, kAddr1, kWeightsView, std::string("nope"), std::string("x"), std::vector<float>{}, 0.5f,
        std::vector<float>{}},
       kIdError},
      {"submit_data",
       {{}, kAddr1, kWeightsView, std::string("nope"), kAddr1, std::vector<float>{}, 0.5f, std::vector<float>{}},
       "Invalid URL: "},
      {"submit_data",
       {{}, kAddr1, kWeightsView, std::string("http://d/"), kAddr1, std::vector<float>{}, 0.5f, std::vector<float>{}},
       "Embedding cannot be empty"},
      {"report_validator", {{}, std::string("")}, kAddressError},
      {"withdraw_stake", {{}, std::string("0x1")}, "ok"},
  };
  // An expected message ending in ": " is matched as a prefix, since the URL parser adds its own
  // detail after it; every other message must match exactly.
  for (const auto& c : cases) {
    const std::string error = error_of(method(c.method), c.slots);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.method << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.method;
    }
  }
}

// Each helper fills only the fields its method's fetch yields, leaving the rest at their defaults.
Fetched with_coin(types::ObjectRef coin) {
  Fetched fetched;
  fetched.coin = coin;
  return fetched;
}
Fetched with_refs(std::vector<types::ObjectRef> refs) {
  Fetched fetched;
  fetched.refs = std::move(refs);
  return fetched;
}
// A min_stake of nullopt stands for the case where a stake was given and the system state was
// never read.
Fetched with_model_inputs(uint64_t architecture_version, std::optional<uint64_t> min_stake) {
  Fetched fetched;
  fetched.architecture_version = architecture_version;
  fetched.min_stake = min_stake;
  return fetched;
}

// One method's arguments and fetched inputs, paired with the kind they must build.
struct KindCase {
  std::string_view method;
  Slots slots;
  Fetched fetched;
  types::TransactionKind expected;
};

// The manifest holds the parsed URL and metadata made of the Blake2b-256 digest of the bytes and
// their length: 5 for kWeights.
types::Manifest manifest(std::string url, std::span<const uint8_t> bytes) {
  return types::Manifest(types::ManifestV1{
      .url = *types::ManifestUrl::parse(url),
      .metadata = types::Metadata(
          types::MetadataV1{.checksum = types::Checksum(base::Blake2b256::digest(bytes)), .size = bytes.size()})});
}

// A one-dimensional tensor whose shape is the value count, so an empty vector gives shape {0}.
protocol_config::KelmTensor vector_tensor(std::vector<float> values) {
  return *protocol_config::KelmTensor::create(values, {values.size()});
}

// Every member's kind, from parsed arguments and fetched inputs, with the
// commitments computed here from their definitions.
TEST(TransactionTable, KindsFromArguments) {
  // The embedding commitment hashes the BCS bytes of the tensor, not the raw floats. The key
  // commitment hashes the 32 raw key bytes.
  const std::vector<float> embedding = {0.25f, -1.0f};
  types::Bytes32 key_bytes;
  key_bytes.fill(7);
  const auto embedding_commitment =
      types::EmbeddingCommitment(base::Blake2b256::digest(*bcs::to_bcs_bytes(vector_tensor(embedding))));
  const auto key_commitment = types::DecryptionKeyCommitment(base::Blake2b256::digest(key_bytes));
  const auto weights_commitment = types::ModelWeightsCommitment(base::Blake2b256::digest(kWeights));
  // Eight distinct byte strings, one of them empty, so any mix-up between two validator fields
  // changes the expected kind.
  const types::ByteString b1 = {1}, b2 = {2, 2}, b3 = {}, b4 = {4}, b5 = {'/', 'a'}, b6 = {6}, b7 = {7}, b8 = {8};

  // The fetched inputs are given directly, so this test exercises building alone, with no node.
  // Amounts convert at 1e9 base units per unit: 0.25 becomes 250000000.
  const KindCase cases[] = {
      {"commit_model",
       {{}, std::string("HTTP://W.example/a/../w"), kWeightsView, key_text(7), embedding, uint64_t{250},
        std::monostate{}},
       with_model_inputs(3, 1000),
       {k::CommitModel{{.manifest = manifest("http://w.example/w", kWeights),
                        .weights_commitment = weights_commitment,
                        .architecture_version = 3,
                        .embedding_commitment = embedding_commitment,
                        .decryption_key_commitment = key_commitment,
                        .stake_amount = 1000,
                        .commission_rate = 250}}}},
      // A given stake wins over the minimum, zero included.
      {"commit_model",
       {{}, std::string("http://w/"), kWeightsView, key_text(7), embedding, uint64_t{0}, 0.0},
       with_model_inputs(1, std::nullopt),
       {k::CommitModel{{.manifest = manifest("http://w/", kWeights),
                        .weights_commitment = weights_commitment,
                        .architecture_version = 1,
                        .embedding_commitment = embedding_commitment,
                        .decryption_key_commitment = key_commitment,
                        .stake_amount = 0,
                        .commission_rate = 0}}}},
      {"commit_model_update",
       {{}, kAddr2, std::string("http://w/"), kWeightsView, key_text(7), embedding},
       {},
       {k::CommitModelUpdate{{.model_id = object_id(kAddr2),
                              .manifest = manifest("http://w/", kWeights),
                              .weights_commitment = weights_commitment,
                              .embedding_commitment = embedding_commitment,
                              .decryption_key_commitment = key_commitment}}}},
      {"reveal_model",
       {{}, kAddr2, key_text(7), embedding},
       {},
       {k::RevealModel{{.model_id = object_id(kAddr2),
                        .decryption_key = types::DecryptionKey(key_bytes),
                        .embedding = vector_tensor(embedding)}}}},
      {"reveal_model_update",
       {{}, kAddr2, key_text(7), embedding},
       {},
       {k::RevealModelUpdate{{.model_id = object_id(kAddr2),
                              .decryption_key = types::DecryptionKey(key_bytes),
                              .embedding = vector_tensor(embedding)}}}},
      {"submit_data",
       {{}, kAddr1, kWeightsView, std::string("http://d/x"), kAddr2, embedding, 0.75f, std::vector<float>{}},
       with_coin(ref(4)),
       {k::SubmitData{{.target_id = object_id(kAddr1),
                       .data_manifest = {manifest("http://d/x", kWeights)},
                       .model_id = object_id(kAddr2),
                       .embedding = vector_tensor(embedding),
                       .distance_score = protocol_config::KelmTensor::scalar(0.75f),
                       .loss_score = vector_tensor({}),
                       .bond_coin = ref(4)}}}},
      {"claim_rewards", {{}, kAddr1}, {}, {k::ClaimRewards{{.target_id = object_id(kAddr1)}}}},
      {"transfer_coin",
       {{}, kAddr2, 1e30},
       with_coin(ref(5)),
       {k::TransferCoin{.coin = ref(5), .amount = 18446744073709551615u, .recipient = address(kAddr2)}}},
      {"transfer_objects",
       {{}, kAddr1, std::vector<std::string>{"0x2", "0x1"}},
       with_refs({ref(2), ref(1)}),
       {k::TransferObjects{.objects = {ref(2), ref(1)}, .recipient = address(kAddr1)}}},
      {"transfer_objects",
       {{}, kAddr1, std::vector<std::string>{}},
       {},
       {k::TransferObjects{.objects = {}, .recipient = address(kAddr1)}}},
      // Mismatched lengths go to the network as they are, with one coin.
      {"pay_coins",
       {{}, std::vector<std::string>{kAddr1, kAddr2}, std::vector<double>{0.25, 0.5, 1.0}},
       with_coin(ref(6)),
       {k::PayCoins{.coins = {ref(6)},
                    .amounts = std::vector<uint64_t>{250000000, 500000000, 1000000000},
                    .recipients = {address(kAddr1), address(kAddr2)}}}},
      {"pay_coins",
       {{}, std::vector<std::string>{}, std::vector<double>{}},
       with_coin(ref(6)),
       {k::PayCoins{.coins = {ref(6)}, .amounts = std::vector<uint64_t>{}, .recipients = {}}}},
      // An omitted or None amount is absent; 0.0 is present.
      {"add_stake",
       {{}, kAddr1, std::monostate{}},
       with_coin(ref(9)),
       {k::AddStake{.address = address(kAddr1), .coin_ref = ref(9), .amount = std::nullopt}}},
      {"add_stake",
       {{}, kAddr1, 0.0},
       with_coin(ref(9)),
       {k::AddStake{.address = address(kAddr1), .coin_ref = ref(9), .amount = 0}}},
      {"add_stake_to_model",
       {{}, kAddr2, std::monostate{}},
       with_coin(ref(3)),
       {k::AddStakeToModel{.model_id = object_id(kAddr2), .coin_ref = ref(3), .amount = std::nullopt}}},
      {"add_stake_to_model",
       {{}, kAddr2, 0.5},
       with_coin(ref(3)),
       {k::AddStakeToModel{.model_id = object_id(kAddr2), .coin_ref = ref(3), .amount = 500000000}}},
      {"withdraw_stake", {{}, kAddr1}, with_refs({ref(8)}), {k::WithdrawStake{.staked_kelm = ref(8)}}},
      {"deactivate_model", {{}, kAddr1}, {}, {k::DeactivateModel{object_id(kAddr1)}}},
      {"set_model_commission_rate",
       {{}, kAddr1, uint64_t{10001}},
       {},
       {k::SetModelCommissionRate{.model_id = object_id(kAddr1), .new_rate = 10001}}},
      {"report_model", {{}, kAddr1}, {}, {k::ReportModel{object_id(kAddr1)}}},
      {"undo_report_model", {{}, kAddr1}, {}, {k::UndoReportModel{object_id(kAddr1)}}},
      {"report_submission", {{}, kAddr2}, {}, {k::ReportSubmission{object_id(kAddr2)}}},
      {"undo_report_submission", {{}, kAddr2}, {}, {k::UndoReportSubmission{object_id(kAddr2)}}},
      {"add_validator",
       {{}, b1, b2, b3, b4, b5, b6, b7, b8},
       {},
       {k::AddValidator{{.pubkey_bytes = b1,
                         .network_pubkey_bytes = b2,
                         .worker_pubkey_bytes = b3,
                         .proof_of_possession = b4,
                         .net_address = b5,
                         .p2p_address = b6,
                         .primary_address = b7,
                         .proxy_address = b8}}}},
      {"remove_validator", {{}, b2}, {}, {k::RemoveValidator{{.pubkey_bytes = b2}}}},
      {"update_validator_metadata",
       {{}, {}, {}, {}, {}, {}, {}, {}, {}},
       {},
       {k::UpdateValidatorMetadata{{}}}},
      {"update_validator_metadata",
       {{}, b1, {}, b3, {}, {}, {}, {}, b8},
       {},
       {k::UpdateValidatorMetadata{[&] {
         // Slots 1, 3 and 8 map to the next-epoch network address, primary address and proof of
         // possession; the fields of every empty slot stay unset.
         types::UpdateValidatorMetadataArgs args;
         args.next_epoch_network_address = b1;
         args.next_epoch_primary_address = b3;
         args.next_epoch_proof_of_possession = b8;
         return args;
       }()}}},
      {"set_validator_commission_rate",
       {{}, uint64_t{18446744073709551615u}},
       {},
       {k::SetCommissionRate{.new_rate = 18446744073709551615u}}},
      {"report_validator", {{}, kAddr2}, {}, {k::ReportValidator{address(kAddr2)}}},
      {"undo_report_validator", {{}, kAddr2}, {}, {k::UndoReportValidator{address(kAddr2)}}},
  };
  // Every method must appear in some case, so a newly added row without a case fails the count
  // check.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    const auto& m = method(c.method);
    covered.insert(c.method);
    // The case's slots are copied, so cases stays const, and that same copy is parsed and then
    // passed to build_kind.
    Slots slots = c.slots;
    auto parsed = parse_arguments(m, slots);
    ASSERT_TRUE(parsed.has_value()) << c.method << ": " << parsed.error().message;
    Fetched fetched = c.fetched;
    const auto kind = build_kind(m, slots, fetched);
    // Kinds are compared through their debug text, so a failure shows both sides in full.
    EXPECT_EQ(base::debug_text(kind), base::debug_text(c.expected)) << c.method;
  }
  // Equal to 24 when each method has at least one case.
  EXPECT_EQ(covered.size(), transaction_methods().size());
}

// The label is the kind's name, which is not always the method's name.
TEST(TransactionTable, LabelIsTheKindName) {
  // The method name and the kind name differ here, so the label has to come from the kind.
  const auto& m = method("set_validator_commission_rate");
  Slots slots = {{}, uint64_t{5}};
  ASSERT_TRUE(parse_arguments(m, slots).has_value());
  Fetched fetched;
  EXPECT_EQ(build_kind(m, slots, fetched).name(), "SetCommissionRate");
}

}  // namespace
}  // namespace kelm::python
