// The error catalogue: its 91 kinds in order with their payload shapes, and
// its debug texts and rendered forms.
#include "kelm/types/kelm_error.h"

#include <gtest/gtest.h>

#include <set>

#include "kelm/base/hex.h"
#include "kelm/base/render.h"

namespace kelm::types {
namespace {

// The catalogue in declaration order.
const std::vector<std::string> kKindNames = {"InvalidCommittee",
                                             "SignatureKeyGenError",
                                             "InvalidPrivateKey",
                                             "KeyConversionError",
                                             "InvalidSignature",
                                             "InvalidAddress",
                                             "IncorrectSigner",
                                             "RpcError",
                                             "ValidatorHaltedAtEpochEnd",
                                             "EpochEnded",
                                             "AdvanceEpochError",
                                             "TimeoutError",
                                             "TransactionOrchestratorLocalExecutionError",
                                             "FailedToSubmitToConsensus",
                                             "GenericAuthorityError",
                                             "MissingCommitteeAtEpoch",
                                             "QuorumDriverCommunicationError",
                                             "FailedToVerifyTxCertWithExecutedEffects",
                                             "TooManyIncorrectAuthorities",
                                             "WrongEpoch",
                                             "SignerSignatureNumberMismatch",
                                             "SignerSignatureAbsent",
                                             "UnknownSigner",
                                             "InvalidAuthenticator",
                                             "CertificateRequiresQuorum",
                                             "StakeAggregatorRepeatedSigner",
                                             "ByzantineAuthoritySuspicion",
                                             "InvalidDigestLength",
                                             "QuorumFailedToGetEffectsQuorumWhenProcessingTransaction",
                                             "ErrorWhileProcessingCertificate",
                                             "FullNodeCantHandleCertificate",
                                             "InvalidTransactionDigest",
                                             "ObjectNotFound",
                                             "ObjectLockConflict",
                                             "ObjectVersionUnavailableForConsumption",
                                             "InvalidObjectDigest",
                                             "Storage",
                                             "ObjectLockAlreadyInitialized",
                                             "SystemStateReadError",
                                             "NetworkConfig",
                                             "NetworkClientConnection",
                                             "NetworkServerConnection",
                                             "PeerNotFound",
                                             "Consensus",
                                             "NoCommitteeForEpoch",
                                             "UnexpectedOwnerType",
                                             "DuplicateObjectRefInput",
                                             "SerializationFailure",
                                             "FailedVDF",
                                             "ShardSamplingError",
                                             "InvalidFinalityProof",
                                             "VerifiedCheckpointNotFound",
                                             "VerifiedCheckpointDigestNotFound",
                                             "LatestCheckpointSequenceNumberNotFound",
                                             "CheckpointContentsNotFound",
                                             "TransactionSerializationError",
                                             "TransactionDeserializationError",
                                             "TransactionEffectsSerializationError",
                                             "TransactionEffectsDeserializationError",
                                             "ObjectSerializationError",
                                             "ObjectDeserializationError",
                                             "FileIOError",
                                             "GrpcMessageSerializeError",
                                             "GrpcMessageDeserializeError",
                                             "InvalidRequest",
                                             "TotalTransactionSizeTooLargeInBatch",
                                             "UnsupportedFeatureError",
                                             "TooManyRequests",
                                             "IncorrectUserSignature",
                                             "GenesisTransactionNotFound",
                                             "Unknown",
                                             "TransactionNotFound",
                                             "TransactionsNotFound",
                                             "TooManyTransactionsPendingConsensus",
                                             "ValidatorConsensusLagging",
                                             "ExecutionError",
                                             "TxAlreadyFinalizedWithDifferentUserSigs",
                                             "TransactionDenied",
                                             "SharedObjectStartingVersionMismatch",
                                             "NotSharedObjectError",
                                             "InvalidSequenceNumber",
                                             "NotOwnedObjectError",
                                             "MutableObjectUsedMoreThanOnce",
                                             "ObjectInputArityViolation",
                                             "MutableParameterExpected",
                                             "GasPaymentError",
                                             "EncoderServiceUnavailable",
                                             "TransactionNotFinalized",
                                             "NotEmbedDataTransaction",
                                             "TransactionFailed",
                                             "VdfComputationFailed"};

// Pins the shape of the KelmError catalogue, then its debug and rendered forms. shapes() walks the
// alternatives of KelmError::value at compile time through each alternative's describe(). Their
// names, forms and field counts are then checked against kKindNames and four index sets: unit,
// single-string tuple, other tuple and record with one string field "error". The other 24 indices
// need only be records. A table of values pins the debug texts, covering quoting, optionals,
// lists, maps and nested errors. A committee-bearing UnknownSigner checks embedding and deep copy,
// and a few kinds fix the one-entry map shape of render.
const std::set<size_t> kUnitKinds = {2,  5,  8,  11, 23, 24, 30, 31, 45, 46, 53, 67,
                                     69, 73, 76, 78, 79, 80, 81, 83, 86, 87, 88};
// Tuples whose single field is a std::string, such as index 1, SignatureKeyGenError("Invalid
// path").
const std::set<size_t> kOneTextTupleKinds = {0,  1,  3,  13, 36, 38, 39, 40, 41, 43, 47,
                                             48, 49, 50, 52, 61, 64, 70, 75, 85, 89, 90};
// Index 7 (RpcError) has two fields. The rest have one field that is not a string, such as 9,
// EpochEnded(7), and 42, PeerNotFound(PeerId(…)).
const std::set<size_t> kOtherTupleKinds = {7, 9, 15, 42, 44, 51, 54};
// Records with exactly one field, named "error" and of type std::string, such as 14,
// GenericAuthorityError.
const std::set<size_t> kErrorTextRecordKinds = {4, 6, 10, 12, 14, 16, 55, 56, 57, 58, 59, 60, 66, 68, 77};

// The flattened description of one alternative. first_field_name stays empty and single_text_field
// stays false when the alternative has no fields.
struct KindShape {
  std::string name;
  base::Form form;
  size_t field_count;
  bool single_text_field;  // one field, of type std::string
  std::string first_field_name;
};

// The fold expression calls the lambda once per alternative in index order, so out[i] always
// describes alternative i.
template <class Variant, size_t... I>
std::vector<KindShape> shapes(std::index_sequence<I...>) {
  std::vector<KindShape> out;
  // The type_identity tag passes the alternative's type without constructing a value. desc is
  // constexpr so that if constexpr can skip std::get<0>, which would not compile on an empty field
  // tuple.
  auto one = [&]<class Alt>(std::type_identity<Alt>) {
    constexpr auto desc = Alt::describe();
    KindShape shape{std::string(desc.name), desc.form, desc.field_count, false, ""};
    if constexpr (desc.field_count > 0) {
      const auto& first = std::get<0>(desc.fields);
      shape.first_field_name = std::string(first.name);
      using First = typename std::decay_t<decltype(first)>::value_type;
      // True only for exactly one field whose value_type is std::string, so a one-field record of
      // another type stays false.
      shape.single_text_field = desc.field_count == 1 && std::is_same_v<First, std::string>;
    }
    out.push_back(shape);
  };
  (one(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  return out;
}

// The if/else chain checks set membership in order. An index placed in two sets would only get the
// first set's check, and the final sum is what ties the sets to a full count of 91.
TEST(KelmError, NinetyOneKindsInOrderWithTheirShapes) {
  using Variant = decltype(KelmError::value);
  const auto kinds = shapes<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  ASSERT_EQ(kinds.size(), 91u);
  ASSERT_EQ(kKindNames.size(), 91u);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& k = kinds[i];
    EXPECT_EQ(k.name, kKindNames[i]) << i;
    if (kUnitKinds.count(i)) {
      EXPECT_EQ(k.form, base::Form::kUnit) << k.name;
    } else if (kOneTextTupleKinds.count(i)) {
      EXPECT_EQ(k.form, base::Form::kTuple) << k.name;
      EXPECT_TRUE(k.single_text_field) << k.name;
    } else if (kOtherTupleKinds.count(i)) {
      EXPECT_EQ(k.form, base::Form::kTuple) << k.name;
      // RpcError at index 7 is the only two-field tuple; it carries two strings.
      EXPECT_EQ(k.field_count, i == 7 ? 2u : 1u) << k.name;
    } else if (kErrorTextRecordKinds.count(i)) {
      EXPECT_EQ(k.form, base::Form::kRecord) << k.name;
      EXPECT_TRUE(k.single_text_field) << k.name;
      EXPECT_EQ(k.first_field_name, "error") << k.name;
    } else {
      EXPECT_EQ(k.form, base::Form::kRecord) << k.name;
    }
  }
  // 23 unit + 22 one-text + 7 other-tuple + 15 error-record = 67, plus the 24 other records makes
  // 91.
  EXPECT_EQ(kUnitKinds.size() + kOneTextTupleKinds.size() + kOtherTupleKinds.size() + kErrorTextRecordKinds.size() + 24,
            91u);
}

Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// The debug format is tested by example. Units print their bare name and tuples print name(...).
// Records print name { field: value, … }. Strings are quoted and escaped, optionals print None or
// Some(...), lists use [...], maps use {...}, and pairs use (...).
TEST(KelmError, DebugTexts) {
  using namespace kelm_error;
  const ObjectID id(filled(0xab));
  // ObjectID debug is its 66-character "0x" form; here that is 32 repetitions of ab.
  std::string id_hex = "0x";
  for (int i = 0; i < 32; ++i) id_hex += "ab";
  const TransactionDigest tx(filled(1));
  const ObjectDigest object_digest(filled(2));
  const std::string tx_text = "TransactionDigest(" + tx.to_string() + ")";
  const std::string object_digest_text = "o#" + object_digest.to_string();
  const AuthorityPublicKeyBytes member;  // 96 zero bytes
  // 192 hex digits are the 96 zero bytes of the default key, behind a "k#" tag.
  const std::string member_text = "k#" + std::string(192, '0');

  // The nested error inside the list prints with its own debug text, so InvalidAddress appears
  // bare.
  TooManyIncorrectAuthorities too_many;
  too_many.errors.emplace_back(member, KelmError{InvalidAddress{}});
  too_many.action = "process certificate";

  QuorumFailedToGetEffectsQuorumWhenProcessingTransaction quorum;
  // Each map value is a (signer list, count) pair, printed as ([…], 5).
  quorum.effects_map[TransactionEffectsDigest(filled(3))] = {{member}, 5};

  // PeerId debug prints its 32 bytes as hex without a "0x" prefix inside PeerId(...).
  PeerId peer;
  peer.bytes.fill(0x0f);
  std::string peer_hex;
  for (int i = 0; i < 32; ++i) peer_hex += "0f";

  struct Case {
    KelmError error;
    std::string debug;
  };
  const Case cases[] = {
      {{InvalidAddress{}}, "InvalidAddress"},
      {{EpochEnded{7}}, "EpochEnded(7)"},
      {{WrongEpoch{4, 5}}, "WrongEpoch { expected_epoch: 4, actual_epoch: 5 }"},
      {{SignatureKeyGenError{"Invalid path"}}, "SignatureKeyGenError(\"Invalid path\")"},
      {{GenericAuthorityError{""}}, "GenericAuthorityError { error: \"\" }"},
      {{GenericAuthorityError{"say \"hi\"\\\nnow é"}},
       "GenericAuthorityError { error: \"say \\\"hi\\\"\\\\\\nnow é\" }"},
      {{UnsupportedFeatureError{"key derivation not supported Bls12381"}},
       "UnsupportedFeatureError { error: \"key derivation not supported Bls12381\" }"},
      {{RpcError{"first", "second"}}, "RpcError(\"first\", \"second\")"},
      {{ObjectNotFound{id, std::nullopt}}, "ObjectNotFound { object_id: " + id_hex + ", version: None }"},
      {{ObjectNotFound{id, Version(3)}}, "ObjectNotFound { object_id: " + id_hex + ", version: Some(Version(3)) }"},
      {{ObjectLockConflict{{id, Version(2), object_digest}, tx}},
       "ObjectLockConflict { obj_ref: (" + id_hex + ", Version(2), " + object_digest_text +
           "), pending_transaction: " + tx_text + " }"},
      {{ObjectLockAlreadyInitialized{{{id, Version(1), object_digest}}}},
       "ObjectLockAlreadyInitialized { refs: [(" + id_hex + ", Version(1), " + object_digest_text + ")] }"},
      {{TooManyIncorrectAuthorities(too_many)},
       "TooManyIncorrectAuthorities { errors: [(" + member_text +
           ", InvalidAddress)], action: \"process certificate\" }"},
      {{TransactionsNotFound{}}, "TransactionsNotFound { digests: [] }"},
      {{TransactionNotFound{tx}}, "TransactionNotFound { digest: " + tx_text + " }"},
      {{SignerSignatureAbsent{"a", {"b", "c"}}}, "SignerSignatureAbsent { expected: \"a\", actual: [\"b\", \"c\"] }"},
      {{StakeAggregatorRepeatedSigner{member, true}},
       "StakeAggregatorRepeatedSigner { signer: " + member_text + ", conflicting_sig: true }"},
      {{quorum},
       "QuorumFailedToGetEffectsQuorumWhenProcessingTransaction { effects_map: {TransactionEffectsDigest(" +
           TransactionEffectsDigest(filled(3)).to_string() + "): ([" + member_text + "], 5)} }"},
      {{PeerNotFound{peer}}, "PeerNotFound(PeerId(" + peer_hex + "))"},
      {{CheckpointContentsNotFound{CheckpointContentsDigest(filled(4))}},
       "CheckpointContentsNotFound(CheckpointContentsDigest(" + CheckpointContentsDigest(filled(4)).to_string() + "))"},
      {{InvalidObjectDigest{id, object_digest}},
       "InvalidObjectDigest { object_id: " + id_hex + ", expected_digest: " + object_digest_text + " }"},
      {{ValidatorConsensusLagging{1, 2}}, "ValidatorConsensusLagging { round: 1, last_committed_round: 2 }"},
      {{MutableParameterExpected{id}}, "MutableParameterExpected { object_id: " + id_hex + " }"},
      {{GrpcMessageDeserializeError{"T", "e"}}, "GrpcMessageDeserializeError { type_info: \"T\", error: \"e\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_text(c.error), c.debug);
  // cases[10] is the ObjectLockConflict entry; the prefix check still holds if the full expected
  // string for that case is rewritten.
  EXPECT_TRUE(base::debug_text(cases[10].error).starts_with("ObjectLockConflict { "));
}

// A committee built from a real public key must appear verbatim inside UnknownSigner's debug text.
TEST(KelmError, UnknownSignerShowsTheCommitteeDebugText) {
  using namespace kelm_error;
  const auto key = *Bls12381PublicKey::from_bytes(*base::from_hex(
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
      "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"));
  const AuthorityPublicKeyBytes name(key);
  // Epoch 2 and one member with voting right 10000 are the values the debug prefix below expects.
  const auto committee = *Committee::create(2, {{name, 10000}}, {});
  const KelmError error{UnknownSigner{std::nullopt, std::nullopt, committee}};
  EXPECT_EQ(base::debug_text(error),
            "UnknownSigner { signer: None, index: None, committee: " + base::debug_text(committee) + " }");
  EXPECT_TRUE(base::debug_text(committee).starts_with("Committee { epoch: 2, voting_rights: [(" + name.to_string() +
                                                      ", 10000)]"));
  // Copies are deep and compare equal.
  const KelmError copy = error;
  // A copy of an error that holds a committee must still compare equal to the original.
  EXPECT_EQ(copy, error);
}

// Unit kinds render as their name as text. Every other kind renders as a one-entry map from kind
// name to payload. A single-field tuple is unwrapped to that field, a multi-field tuple becomes a
// RenderTuple, and a record becomes a RenderRecord repeating the kind name. nullopt renders as
// null.
TEST(KelmError, RenderedForms) {
  using namespace kelm_error;
  auto text = [](std::string s) { return base::Render::text(std::move(s)); };
  auto one_entry = [](std::string name, base::Render value) {
    return base::Render{base::RenderMap{{{std::move(name), std::move(value)}}}};
  };
  const ObjectID id(filled(0xab));
  EXPECT_EQ(base::render(KelmError{InvalidAddress{}}), text("InvalidAddress"));
  EXPECT_EQ(base::render(KelmError{SignatureKeyGenError{"Invalid path"}}),
            one_entry("SignatureKeyGenError", text("Invalid path")));
  EXPECT_EQ(base::render(KelmError{EpochEnded{7}}), one_entry("EpochEnded", base::Render{uint64_t{7}}));
  EXPECT_EQ(base::render(KelmError{RpcError{"a", "b"}}),
            one_entry("RpcError", base::Render{base::RenderTuple{{text("a"), text("b")}}}));
  EXPECT_EQ(base::render(KelmError{GenericAuthorityError{"boom"}}),
            one_entry("GenericAuthorityError",
                      base::Render{base::RenderRecord{"GenericAuthorityError", {{"error", text("boom")}}}}));
  EXPECT_EQ(
      base::render(KelmError{ObjectNotFound{id, std::nullopt}}),
      one_entry("ObjectNotFound",
                base::Render{base::RenderRecord{
                    "ObjectNotFound", {{"object_id", text(id.to_string())}, {"version", base::Render::null()}}}}));
}

}  // namespace
}  // namespace kelm::types
