// Transaction data, objects and signatures onto the wire, checked by an
// independent reader: what the conversion produces is encoded with our
// codec, parsed by libprotobuf and compared field by field (presence
// included) with the message the data-model value must give, written in
// text format from the value's own fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelm/base/base58.h"
#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/rpc/convert/transaction_to_wire.h"
#include "kelm/rpc/proto/requests.h"
#include "libprotobuf_reply.h"
#include "support/python_oracle.h"
#include "types/kind_samples.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace samples = ::kelm::types::samples;
using samples::filled;

// Tests converting chain transaction data, kinds, objects, references, manifests, timestamps,
// validator arguments and signatures into wire messages. Each result is checked with equals_text
// against a text-format message built from the same byte patterns the samples use, so expected and
// actual values share one source of truth. kind_cases pairs every kind with its oneof field number
// and expected member text. The first test checks the whole TransactionData, then asks
// libprotobuf's reflection which oneof member it parsed. The digest test sends the canonical BCS
// bytes to Python's hashlib for an independent hash. The shared replies object is allocated once
// and never deleted, so it is not destroyed during static teardown.
kelm::testing::LibprotobufReplies& libprotobuf() {
  static kelm::testing::LibprotobufReplies* replies = new kelm::testing::LibprotobufReplies();
  return *replies;
}
template <class M>
::testing::AssertionResult equals_text(const M& ours, std::string_view text) {
  // Forwards to the single shared LibprotobufReplies, so every test parses and compares with the
  // same descriptors.
  return libprotobuf().equals_text(ours, text);
}

// Text-format pieces, built from bytes.
std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }
// Addresses are written as bare hex of the 32 filled bytes, with no "0x" prefix.
std::string address_of(uint8_t b) { return q(base::to_hex(filled(b))); }
// Object ids such as model and target ids carry a "0x" prefix, unlike address_of; the two must not
// be swapped in expected text.
std::string object_id_of(uint8_t b) { return q("0x" + base::to_hex(filled(b))); }
// Digests appear on the wire as base58 text of the filled bytes.
std::string b58_of(uint8_t b) { return q(base::base58_encode(filled(b))); }
// Raw byte fields are escaped with the text-format byte escaper and then quoted.
std::string bytes_of(uint8_t b) { return q(testing::text_format_bytes(filled(b))); }
std::string bytes_text(std::vector<uint8_t> bytes) { return q(testing::text_format_bytes(bytes)); }
// Builds a braced object-reference submessage. Its object_id uses address_of, so it has no "0x",
// while model ids in kinds use object_id_of.
std::string reference(uint8_t id, int version, uint8_t digest) {
  return "{ object_id: " + address_of(id) + " version: " + std::to_string(version) + " digest: " + b58_of(digest) +
         " }";
}
const std::string kCoin = reference(0x01, 3, 0x0d);
const std::string kOtherCoin = reference(0x02, 4, 0x0e);
// Manifest text with a fixed checksum of filled(0xcc) and size 5, wrapped in braces. Callers
// comparing a bare message strip the first and last character.
std::string manifest(std::string_view url) {
  return "{ manifest_v1 { url: " + q(url) + " metadata { metadata_v1 { checksum: " + bytes_of(0xcc) +
         " size: 5 } } } }";
}

// One row per conversion: the chain kind, the oneof field number libprotobuf must report, and the
// member's expected text.
struct KindCase {
  chain::TransactionKind kind;
  uint32_t tag;           // the wire member's field number
  std::string expected;   // the member, in text format
};

// The 27 sample kinds (distinct byte patterns per field), then the cases
// where absent chain values must stay absent on the wire.
std::vector<KindCase> kind_cases() {
  // The kinds are indexed by position, and each row below assumes that order. kinds[25] maps to
  // field 28, so field numbers 26 and 27 do not appear in this table.
  const std::vector<chain::TransactionKind> kinds = samples::one_of_each_kind();
  const chain::Object genesis = samples::genesis_object();
  // The ConsensusCommitPrologue row shows the millisecond timestamp turning into nanos: 4 ms gives
  // nanos 4000000, with seconds omitted because they are zero.
  std::vector<KindCase> cases = {
      {kinds[0], 1,
       "genesis_transaction { objects { digest: " + q(genesis->digest().to_string()) + " object_id: " +
           address_of(0x55) + " version: 1 owner { kind: 3 } previous_transaction: " + b58_of(0x66) +
           " object_type: \"Coin\" contents: \"\\x01\\x02\" } }"},
      // sub_dag_index and the two digests are not sent; 4 ms
      {kinds[1], 2, "consensus_commit_prologue { epoch: 1 round: 2 commit_timestamp { nanos: 4000000 } }"},
      {kinds[2], 3,
       "change_epoch { epoch: 5 epoch_start_timestamp { nanos: 6000000 } protocol_version: 7 fees: 8 "
       "epoch_randomness: \"\\x09\\x0a\" }"},
      {kinds[3], 4,
       "add_validator { pubkey_bytes: \"\\x01\" network_pubkey_bytes: \"\\x02\" worker_pubkey_bytes: \"\\x03\" "
       "net_address: \"\\x05\" p2p_address: \"\\x06\" primary_address: \"\\x07\" proxy_address: \"\\x08\" "
       "proof_of_possession: \"\\x04\" }"},
      {kinds[4], 5, "remove_validator { pubkey_bytes: \"\\x01\\x02\" }"},
      {kinds[5], 6, "report_validator { reportee: " + address_of(0xaa) + " }"},
      {kinds[6], 7, "undo_report_validator { reportee: " + address_of(0xaa) + " }"},
      // present fields only, an empty one included
      {kinds[7], 8,
       "update_validator_metadata { next_epoch_network_address: \"\\x01\" next_epoch_primary_address: \"\\x03\" "
       "next_epoch_protocol_pubkey: \"\" next_epoch_network_pubkey: \"\\x07\" }"},
      {kinds[8], 9, "set_commission_rate { new_rate: 1 }"},
      {kinds[9], 10, "transfer_coin { coin " + kCoin + " amount: 5 recipient: " + address_of(0xaa) + " }"},
      {kinds[10], 11,
       "pay_coins { coins " + kCoin + " coins " + kOtherCoin + " amounts: 5 amounts: 6 recipients: " +
           address_of(0xaa) + " }"},
      {kinds[11], 12,
       "transfer_objects { objects " + kCoin + " objects " + kOtherCoin + " recipient: " + address_of(0xaa) + " }"},
      {kinds[12], 13, "add_stake { address: " + address_of(0xaa) + " coin_ref " + kCoin + " }"},
      {kinds[13], 14, "withdraw_stake { staked_kelm " + kCoin + " }"},
      {kinds[14], 15,
       "commit_model { manifest " + manifest("http://a/") + " weights_commitment: " + bytes_of(0x91) +
           " architecture_version: 2 embedding_commitment: " + bytes_of(0x92) +
           " decryption_key_commitment: " + bytes_of(0x93) + " stake_amount: 1000 commission_rate: 25 }"},
      {kinds[15], 16,
       "reveal_model { model_id: " + object_id_of(0x33) + " decryption_key: " + bytes_of(0x97) +
           " embedding: 0.5 embedding: -1 }"},
      {kinds[16], 17,
       "commit_model_update { model_id: " + object_id_of(0x33) + " manifest " + manifest("https://b.example/w") +
           " weights_commitment: " + bytes_of(0x94) + " embedding_commitment: " + bytes_of(0x95) +
           " decryption_key_commitment: " + bytes_of(0x96) + " }"},
      {kinds[17], 18,
       "reveal_model_update { model_id: " + object_id_of(0x33) + " decryption_key: " + bytes_of(0x97) +
           " embedding: 0.5 embedding: -1 }"},
      {kinds[18], 19,
       "add_stake_to_model { model_id: " + object_id_of(0x33) + " coin_ref " + kCoin + " amount: 9 }"},
      {kinds[19], 20, "set_model_commission_rate { model_id: " + object_id_of(0x33) + " new_rate: 11 }"},
      {kinds[20], 21, "deactivate_model { model_id: " + object_id_of(0x33) + " }"},
      {kinds[21], 22, "report_model { model_id: " + object_id_of(0x33) + " }"},
      {kinds[22], 23, "undo_report_model { model_id: " + object_id_of(0x33) + " }"},
      {kinds[23], 24,
       "submit_data { target_id: " + object_id_of(0x44) + " data_manifest { manifest " + manifest("http://a/") +
           " } model_id: " + object_id_of(0x33) + " embedding: 0.5 embedding: -1 distance_score: 0.25 bond_coin " +
           kCoin + " }"},
      {kinds[24], 25, "claim_rewards { target_id: " + object_id_of(0x44) + " }"},
      {kinds[25], 28, "report_submission { target_id: " + object_id_of(0x44) + " }"},
      {kinds[26], 29, "undo_report_submission { target_id: " + object_id_of(0x44) + " }"},
  };
  // A fixed coin reference and model id reused by the presence cases below. Their text forms are
  // kCoin and object_id_of(0x33).
  const chain::ObjectRef coin = samples::kCoin;
  const chain::ObjectID model = samples::kModel;
  chain::UpdateValidatorMetadataArgs p2p_only;
  // Only the p2p address is set, so only next_epoch_p2p_address may appear in the wire member.
  p2p_only.next_epoch_p2p_address = std::vector<uint8_t>{0x2a};
  // An absent optional must produce no field, while an explicit 0 must produce "amount: 0".
  // Libprotobuf's presence check in equals_text tells the two apart. The prologue row traces
  // 1'234'567 ms to seconds 1234 and nanos 567000000.
  const std::vector<KindCase> absent = {
      {{chain::kind::TransferCoin{coin, std::nullopt, samples::kAddress}}, 10,
       "transfer_coin { coin " + kCoin + " recipient: " + address_of(0xaa) + " }"},  // no amount, not 0
      {{chain::kind::TransferCoin{coin, 0, samples::kAddress}}, 10,
       "transfer_coin { coin " + kCoin + " amount: 0 recipient: " + address_of(0xaa) + " }"},
      {{chain::kind::PayCoins{{coin}, std::nullopt, {}}}, 11, "pay_coins { coins " + kCoin + " }"},
      {{chain::kind::AddStakeToModel{model, coin, std::nullopt}}, 19,
       "add_stake_to_model { model_id: " + object_id_of(0x33) + " coin_ref " + kCoin + " }"},
      {{chain::kind::AddStake{samples::kAddress, coin, 0}}, 13,
       "add_stake { address: " + address_of(0xaa) + " coin_ref " + kCoin + " amount: 0 }"},
      {{chain::kind::ConsensusCommitPrologue{{7, 8, 9, 1'234'567, chain::ConsensusCommitDigest(filled(1)),
                                              chain::AdditionalConsensusStateDigest(filled(2))}}},
       2, "consensus_commit_prologue { epoch: 7 round: 8 commit_timestamp { seconds: 1234 nanos: 567000000 } }"},
      {{chain::kind::UpdateValidatorMetadata{p2p_only}}, 8,
       "update_validator_metadata { next_epoch_p2p_address: \"\\x2a\" }"},
      {{chain::kind::UpdateValidatorMetadata{{}}}, 8, "update_validator_metadata { }"},
  };
  // The presence cases are appended after the per-kind samples, so they run through the same
  // checks.
  cases.insert(cases.end(), absent.begin(), absent.end());
  return cases;
}

// Wraps a kind with sender filled(0xbb) and gas payment ordered kOtherCoin then kCoin. Expected
// texts in later tests rely on this exact order.
chain::TransactionData transaction_with(chain::TransactionKind kind) {
  return chain::TransactionData(chain::TransactionDataV1{std::move(kind), chain::KelmAddress(filled(0xbb)),
                                                         {samples::kOtherCoin, samples::kCoin}});
}

TEST(TransactionToWireTest, EveryKindAsLibprotobufReadsIt) {
  // Every row goes through both the full-transaction comparison and the oneof field-number check.
  for (const KindCase& c : kind_cases()) {
    // Labels any failure with the expected member text, so the failing row can be identified.
    SCOPED_TRACE(c.expected);
    // The digest in the expected text comes from this same data value, so it must match what the
    // conversion writes.
    const chain::TransactionData data = transaction_with(c.kind);
    // The conversion returns an expected-like result. On failure, its error message is printed
    // before the case stops.
    const auto wire = transaction_data_to_proto(data);
    ASSERT_TRUE(wire) << wire.error().message;
    // The expected message lists digest, kind, sender and two gas payments, the same fields
    // transaction_with sets. Any extra or missing field fails the comparison.
    EXPECT_TRUE(equals_text(*wire, "digest: " + q(data.digest().to_string()) + " kind { " + c.expected +
                                       " } sender: " + address_of(0xbb) + " gas_payment " + kOtherCoin +
                                       " gas_payment " + kCoin));

    // The member's field number, as libprotobuf's descriptor names it.
    const auto kind = transaction_kind_to_proto(c.kind);
    ASSERT_TRUE(kind);
    // The kind is encoded with our own codec. Libprotobuf then parses those bytes, which checks
    // the encoding independently of the text comparison.
    const auto bytes = proto::wire::encode_to_bytes(*kind);
    const auto parsed = libprotobuf().make("kelm.rpc.TransactionKind");
    // ParseFromArray takes an int size, hence the cast. A parse failure means the bytes are not a
    // valid TransactionKind.
    ASSERT_TRUE(parsed->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    const google::protobuf::OneofDescriptor* oneof = parsed->GetDescriptor()->FindOneofByName("kind");
    // GetOneofFieldDescriptor gives null when no member of the oneof is set, which the next
    // assertion catches.
    const google::protobuf::FieldDescriptor* member = parsed->GetReflection()->GetOneofFieldDescriptor(*parsed, oneof);
    ASSERT_NE(member, nullptr);
    // The field number actually parsed must equal the row's tag, so a member written under the
    // wrong number fails here even if its text matched.
    EXPECT_EQ(member->number(), static_cast<int>(c.tag));
  }
}

// Blake2b-256 over "TransactionData::" and the canonical bytes, by Python's
// hashlib; the digest written is that of exactly the data converted.
TEST(TransactionToWireTest, DigestOfExactlyTheDataConverted) {
  // Inputs holds the hex of each value's BCS bytes; written holds the hex of the digest that
  // conversion put on the wire, decoded back from base58.
  std::vector<std::string> inputs;
  std::vector<std::string> written;
  // The two values differ only in the order of their gas payments.
  for (chain::TransactionData data : {transaction_with(samples::one_of_each_kind()[9]),
                                      chain::TransactionData(chain::TransactionDataV1{
                                          samples::one_of_each_kind()[9], chain::KelmAddress(filled(0xbb)),
                                          {samples::kCoin, samples::kOtherCoin}})}) {
    // The BCS result is dereferenced without a check, assuming these samples always serialize.
    inputs.push_back(base::to_hex(*bcs::to_bcs_bytes(data)));
    const auto wire = transaction_data_to_proto(data);
    // The digest field is optional on the wire, so its presence is asserted before decoding.
    ASSERT_TRUE(wire && wire->digest);
    written.push_back(base::to_hex(*base::base58_decode(*wire->digest)));
  }
  // The script reads one hex line per input, prepends the "TransactionData::" prefix, and prints a
  // 32-byte Blake2b digest per line. The output order therefore follows the input order.
  const auto digests = kelm::testing::run_python(
      "import hashlib, sys\n"
      "for line in sys.stdin:\n"
      "    data = b'TransactionData::' + bytes.fromhex(line.strip())\n"
      "    print(hashlib.blake2b(data, digest_size=32).hexdigest())\n",
      inputs);
  // Each written digest must match Python's hash of the same bytes, position by position.
  EXPECT_EQ(written, digests);
  EXPECT_NE(written[0], written[1]);  // the gas order is part of the digest
}

// The distance score must be a tensor of shape [1] holding one value. Every other shape, including
// the scalar-looking [] and [1, 1], is rejected with the shape printed in the message.
TEST(TransactionToWireTest, SubmitDataNeedsAOneValueScoreOfShape1) {
  struct Case {
    std::vector<float> values;
    std::vector<uint64_t> shape;
    std::string error;  // empty: converts
  };
  // An empty error string marks a row that must convert. For example, shape [1, 1] holds one value
  // yet is still rejected.
  const std::vector<Case> cases = {
      {{0.5f}, {1}, ""},
      {{0.5f}, {}, "Invalid SubmitData distance_score: KelmTensor is not a scalar: shape []"},
      {{0.5f}, {1, 1}, "Invalid SubmitData distance_score: KelmTensor is not a scalar: shape [1, 1]"},
      {{0.5f, 1.0f}, {2}, "Invalid SubmitData distance_score: KelmTensor is not a scalar: shape [2]"},
      {{}, {0}, "Invalid SubmitData distance_score: KelmTensor is not a scalar: shape [0]"},
  };
  for (const Case& c : cases) {
    // Index 23 is the SubmitData sample, whose distance_score is replaced for each row.
    chain::TransactionKind kind = samples::one_of_each_kind()[23];
    std::get<chain::kind::SubmitData>(kind.value).args.distance_score = *chain::KelmTensor::create(c.values, c.shape);
    // As a user hands it over: canonical bytes, read back.
    const auto bytes = bcs::to_bcs_bytes(transaction_with(kind));
    ASSERT_TRUE(bytes);
    // Reading the bytes back shows that decoding accepts each of these shapes, so the rejection
    // under test comes from conversion, not from BCS.
    const auto data = bcs::from_bcs_bytes<chain::TransactionData>(*bytes);
    ASSERT_TRUE(data);
    // The whole transaction and the kind on its own must both fail, and with the same message.
    const auto wire = transaction_data_to_proto(*data);
    const auto alone = transaction_kind_to_proto(kind);
    if (c.error.empty()) {
      ASSERT_TRUE(wire && alone);
      // On success, the one-element tensor becomes a plain float on the wire.
      EXPECT_EQ(std::get<proto::SubmitData>(*alone->kind).distance_score, 0.5f);
    } else {
      ASSERT_FALSE(wire);
      EXPECT_EQ(wire.error().message, c.error);
      ASSERT_FALSE(alone);
      EXPECT_EQ(alone.error().message, c.error);
    }
  }
  // check_wire_convertible must accept every sample kind, so none of the unmodified samples trip
  // the shape rule.
  for (const chain::TransactionKind& kind : samples::one_of_each_kind()) {
    EXPECT_TRUE(check_wire_convertible(kind)) << kind.name();
  }
}

// ---------------------------------------------------------------------------
// Objects, references, manifests and validator arguments on their own.

TEST(ObjectToWireTest, OwnersAndFields) {
  struct Case {
    chain::Owner owner;
    std::string expected;
  };
  // Owner kinds are written as numbers: 1 with an address, 2 with a version, and 3 alone. A shared
  // version of 0 is still written.
  const std::vector<Case> cases = {
      {{chain::AddressOwner{chain::KelmAddress(filled(0xab))}}, "owner { kind: 1 address: " + address_of(0xab) + " }"},
      {{chain::SharedOwner{chain::Version(9)}}, "owner { kind: 2 version: 9 }"},
      {{chain::SharedOwner{chain::Version(0)}}, "owner { kind: 2 version: 0 }"},
      {{chain::ImmutableOwner{}}, "owner { kind: 3 }"},
  };
  for (const Case& c : cases) {
    // Id 0x12, version 4, type StakedKelm and empty contents stay fixed, so only the owner varies
    // between rows.
    const chain::Object object(chain::ObjectData::new_with_id(chain::ObjectID(filled(0x12)),
                                                              {chain::ObjectType::StakedKelm{}}, chain::Version(4),
                                                              std::vector<uint8_t>{}),
                               c.owner, chain::TransactionDigest(filled(0x34)));
    // Empty contents still appear as contents: "", so the field is set even when it holds no
    // bytes.
    EXPECT_TRUE(equals_text(object_to_proto(object), "digest: " + q(object->digest().to_string()) +
                                                         " object_id: " + address_of(0x12) + " version: 4 " +
                                                         c.expected + " previous_transaction: " + b58_of(0x34) +
                                                         " object_type: \"StakedKelm\" contents: \"\""));
  }
}

// Merging writes only the fields named in the mask and leaves every other field of the target as
// it was.
TEST(ObjectToWireTest, MergeWritesOnlyWhatTheTreeHolds) {
  const chain::Object object = samples::genesis_object();
  proto::google::protobuf::FieldMask paths;
  paths.paths = {"object_id", "owner"};
  proto::Object wire;
  // The owner also starts with every field filled, to show what happens to stale values.
  wire.version = 99;  // not asked for: kept as it was
  wire.owner = proto::Owner{1, "stale", 5};
  // After the merge, owner is just "kind: 3": the address and version from the stale value are
  // gone, so the submessage is replaced, not merged field by field.
  merge_object(object, FieldMaskTree::from_paths(paths), wire);
  // version kept; owner replaced whole
  EXPECT_TRUE(equals_text(wire, "object_id: " + address_of(0x55) + " version: 99 owner { kind: 3 }"));

  proto::Object untouched;
  // A default-constructed tree selects nothing, so the target stays equal to a default Object.
  merge_object(object, FieldMaskTree(), untouched);
  EXPECT_EQ(untouched, proto::Object{});
}

TEST(ObjectToWireTest, ReferencesManifestsTimestampsAndValidatorArguments) {
  // The braces are stripped because the helper text is a submessage body, while the converted
  // reference is compared as a top-level message.
  EXPECT_TRUE(equals_text(object_reference_to_proto(samples::kOtherCoin), kOtherCoin.substr(1, kOtherCoin.size() - 2)));
  EXPECT_TRUE(equals_text(manifest_to_proto(samples::manifest("HTTP://A")),  // held normalized
                          manifest("http://a/").substr(1, manifest("http://a/").size() - 2)));
  // 1'234'567 ms splits into 1234 seconds and 567 ms, which gives 567000000 nanos.
  EXPECT_TRUE(equals_text(timestamp_from_ms(1'234'567), "seconds: 1234 nanos: 567000000"));
  // 999 ms is under one second, so seconds is zero and omitted, leaving only nanos.
  EXPECT_TRUE(equals_text(timestamp_from_ms(999), "nanos: 999000000"));
  // Default arguments hold empty byte strings, yet all eight fields are still written.
  EXPECT_TRUE(equals_text(add_validator_to_proto(chain::AddValidatorArgs{}),
                          "pubkey_bytes: \"\" network_pubkey_bytes: \"\" worker_pubkey_bytes: \"\" net_address: \"\" "
                          "p2p_address: \"\" primary_address: \"\" proxy_address: \"\" proof_of_possession: \"\""));
  // This is the RPC-types argument struct, with only the proof of possession set. Every other
  // field must stay absent.
  rpc::types::UpdateValidatorMetadataArgs metadata;
  metadata.next_epoch_proof_of_possession = std::vector<uint8_t>{1, 2};
  EXPECT_TRUE(equals_text(update_validator_metadata_to_proto(metadata),
                          "next_epoch_proof_of_possession: \"\\x01\\x02\""));
}

// ---------------------------------------------------------------------------
// Signatures, inside the ExecuteTransaction request they travel in.

TEST(SignaturesToWireTest, SimpleAndMultisigInAnExecuteRequest) {
  std::array<uint8_t, chain::Signature::kLength> simple_bytes{};
  simple_bytes[0] = 0x05;  // the flag byte is not what the wire's scheme says
  // The remaining bytes hold their own index, so the split between signature and key below is
  // visible in the output.
  for (size_t i = 1; i < simple_bytes.size(); ++i) simple_bytes[i] = static_cast<uint8_t>(i);
  const chain::Signature simple(simple_bytes);

  chain::MultiSig multisig;
  // Two Ed25519 compressed signatures, filled with 0x61 and 0x62, in this order.
  multisig.sigs = {chain::CompressedSignature{chain::Ed25519CompressedSignature{[] {
                     chain::Ed25519SignatureBytes b;
                     b.fill(0x61);
                     return b;
                   }()}},
                   chain::CompressedSignature{chain::Ed25519CompressedSignature{[] {
                     chain::Ed25519SignatureBytes b;
                     b.fill(0x62);
                     return b;
                   }()}}};
  // The bitmap value 5 is passed through unchanged.
  multisig.bitmap = 5;
  // Weights 1 and 255 are kept, and committee members appear in this order.
  multisig.multisig_pk.pk_map = {{chain::PublicKey{chain::Ed25519PublicKey{filled(0x71)}}, 1},
                                 {chain::PublicKey{chain::Ed25519PublicKey{filled(0x72)}}, 255}};
  // The threshold 256 equals the sum of the two weights (1 + 255), and it is written as given.
  multisig.multisig_pk.threshold = 256;

  // Index 8 is the set_commission_rate sample, which keeps the transaction part of the request
  // short.
  const auto transaction = transaction_data_to_proto(transaction_with(samples::one_of_each_kind()[8]));
  ASSERT_TRUE(transaction);
  const auto request = proto::with_signatures(proto::execute_transaction_request(*transaction),
                                              user_signatures_to_proto({simple, multisig}));

  // Bytes 1 to 64 form the signature and the rest is the public key. The leading flag byte is
  // dropped and scheme 0 is written instead.
  std::vector<uint8_t> signature(simple_bytes.begin() + 1, simple_bytes.begin() + 65);
  std::vector<uint8_t> key(simple_bytes.begin() + 65, simple_bytes.end());
  // Each compressed multisig member becomes a 64-byte signature of its fill byte.
  const std::string sig61 = q(testing::text_format_bytes(std::vector<uint8_t>(64, 0x61)));
  const std::string sig62 = q(testing::text_format_bytes(std::vector<uint8_t>(64, 0x62)));
  // A simple signature is written as scheme 0 and an aggregated multisig as scheme 2.
  const std::string expected_signatures =
      "signatures { scheme: 0 simple { scheme: 0 signature: " + bytes_text(signature) + " public_key: " +
      bytes_text(key) + " } } "
      "signatures { scheme: 2 multisig { "
      "signatures { scheme: 0 signature: " + sig61 + " } signatures { scheme: 0 signature: " + sig62 + " } "
      "bitmap: 5 committee { "
      "members { public_key { scheme: 0 public_key: " + bytes_of(0x71) + " } weight: 1 } "
      "members { public_key { scheme: 0 public_key: " + bytes_of(0x72) + " } weight: 255 } "
      "threshold: 256 } } }";
  // The same data is rebuilt only to take its digest for the expected text.
  const chain::TransactionData data = transaction_with(samples::one_of_each_kind()[8]);
  EXPECT_TRUE(equals_text(request, "transaction { digest: " + q(data.digest().to_string()) +
                                       " kind { set_commission_rate { new_rate: 1 } } sender: " + address_of(0xbb) +
                                       " gas_payment " + kOtherCoin + " gas_payment " + kCoin + " } " +
                                       expected_signatures));

  // A member already present is replaced by the signature's own kind.
  proto::UserSignature reused = user_signature_to_proto(multisig);
  // The target starts as a multisig. Merging a simple signature with a full mask must leave
  // nothing of the multisig behind.
  merge_user_signature(simple, FieldMaskTree::match_all(), reused);
  EXPECT_EQ(reused, user_signature_to_proto(simple));
  // The simple member written by the merge equals the standalone simple conversion.
  EXPECT_EQ(simple_signature_to_proto(simple), std::get<proto::SimpleSignature>(*reused.signature));
  // The multisig member of a converted multisig equals the standalone multisig conversion.
  EXPECT_EQ(multisig_to_proto(multisig),
            std::get<proto::MultisigAggregatedSignature>(*user_signature_to_proto(multisig).signature));
}

}  // namespace
}  // namespace kelm::rpc::convert
