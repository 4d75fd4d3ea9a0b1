// Node replies to chain records: owners, objects, object sets, execution
// statuses with the execution-error table, changed and unchanged objects,
// effects and balance changes. Each family has one golden reply and one
// table of faults, each fault a change to the golden reply and the exact
// text it must give.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/base58.h"
#include "kelm/base/debug_text.h"
#include "kelm/base/hex.h"
#include "kelm/rpc/convert/objects_effects.h"
#include "convert/error_texts.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
using rpc::types::Bytes32;
using testing::invalid;
using testing::missing;
using testing::outcome;

// ---------------------------------------------------------------------------
// Fixture values.

Bytes32 filled(uint8_t b) {
  // A 32-byte value with every byte b, the common shape of the ids, addresses and digests used
  // here.
  Bytes32 out;
  out.fill(b);
  return out;
}
// 64 hex digits, every byte `b`.
std::string hex_of(uint8_t b) { return base::to_hex(filled(b)); }
// Base58 text of those 32 bytes, a well-formed digest text.
std::string b58_of(uint8_t b) {
  const Bytes32 bytes = filled(b);
  return base::base58_encode(bytes);
}

// The parsers give these same descriptions for every bad address or digest text below, whether it
// is too long, has bad characters or is empty.
constexpr std::string_view kBadAddress = "Unable to parse Address (must be hex string of length 32)";
constexpr std::string_view kBadDigest = "Unable to parse Digest (must be Base58 string of length 32)";

// A table row: a change to the golden message and the outcome it gives.
template <class Wire>
struct Fault {
  // In each loop below, the change is applied to a fresh copy of the golden message.
  std::function<void(Wire&)> change;
  std::string expected;
};

// ---------------------------------------------------------------------------
// Owners and objects.

proto::Owner wire_owner(int32_t kind, std::optional<std::string> address = {}, std::optional<uint64_t> version = {}) {
  // The wire numbers owner kinds from 1: 1 is an address owner, 2 shared and 3 immutable. Address
  // owners read the address, shared owners the version, and immutable owners read neither.
  return proto::Owner{kind, std::move(address), version};
}

TEST(OwnerConversionTest, KindsAndTheirFields) {
  // "0xab" is short hex and is right-aligned: 31 zero bytes, then 0xab.
  Bytes32 ab{};
  ab[31] = 0xab;
  struct Case {
    proto::Owner owner;
    std::optional<rpc::types::Owner> expected;  // absent: fails with `error`
    std::string error;
  };
  // A shared owner without a version gets version 0. A kind-1 owner without an address reads the
  // address as empty text and fails. The prefix must be a lowercase "0x". Kind 0, kinds past 3,
  // negative kinds and an absent kind all fail with the same text.
  const std::vector<Case> cases = {
      {wire_owner(1, "0xab"), rpc::types::Owner{rpc::types::Owner::Address{ab}}, ""},
      {wire_owner(1, hex_of(0x11)), rpc::types::Owner{rpc::types::Owner::Address{filled(0x11)}}, ""},
      {wire_owner(2, {}, 5), rpc::types::Owner{rpc::types::Owner::Shared{5}}, ""},
      {wire_owner(2), rpc::types::Owner{rpc::types::Owner::Shared{0}}, ""},  // no version: 0
      {wire_owner(3, "junk", 9), rpc::types::Owner{rpc::types::Owner::Immutable{}}, ""},
      {wire_owner(1), std::nullopt, invalid("address", kBadAddress)},  // absent reads as ""
      {wire_owner(1, "0X12"), std::nullopt, invalid("address", kBadAddress)},
      {wire_owner(0), std::nullopt, invalid("kind", "unknown OwnerKind")},
      {wire_owner(4, "0x1"), std::nullopt, invalid("kind", "unknown OwnerKind")},
      {wire_owner(-1), std::nullopt, invalid("kind", "unknown OwnerKind")},
      {proto::Owner{}, std::nullopt, invalid("kind", "unknown OwnerKind")},
  };
  for (const Case& c : cases) {
    const auto owner = owner_try_from_proto(c.owner);
    if (c.expected) {
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, *c.expected);
    } else {
      EXPECT_EQ(outcome(owner), c.error);
    }
  }
  // The chain numbering starts at 0 where the wire starts at 1.
  EXPECT_EQ(owner_from_wire(*owner_try_from_proto(wire_owner(2, {}, 9))),
            (chain::Owner{chain::SharedOwner{chain::Version(9)}}));
}

proto::Object golden_object() {
  proto::Object object;
  // The id is written out in full: "0x" followed by 64 hex digits.
  object.object_id = "0x" + hex_of(0x11);
  object.version = 7;
  object.digest = "never read: not Base58 0OIl";
  object.owner = wire_owner(1, "0xab");
  object.object_type = "Coin";
  // Read little-endian, 0x03e8 is 3 × 256 + 232 = 1000.
  object.contents = std::vector<uint8_t>{0xe8, 0x03, 0, 0, 0, 0, 0, 0};  // balance 1000
  object.previous_transaction = b58_of(0x22);
  return object;
}

TEST(ObjectConversionTest, GoldenObject) {
  const auto object = object_try_from_proto(golden_object());
  ASSERT_TRUE(object) << object.error().message();
  Bytes32 ab{};
  ab[31] = 0xab;
  const chain::Object expected(
      chain::ObjectData::new_with_id(chain::ObjectID(filled(0x11)), {chain::ObjectType::Coin{}}, chain::Version(7),
                                     std::vector<uint8_t>{0xe8, 0x03, 0, 0, 0, 0, 0, 0}),
      {chain::AddressOwner{chain::KelmAddress(ab)}}, chain::TransactionDigest(filled(0x22)));
  EXPECT_EQ(*object, expected);
  EXPECT_EQ((*object)->as_coin(), 1000u);
  // 40 bytes: the 32-byte id followed by the 8 content bytes.
  EXPECT_EQ((*object)->data.contents_with_id().size(), 40u);  // the id is put in front

  // Every object type text, and a short id, a short digest.
  for (std::string_view type : {"SystemState", "Coin", "StakedKelm", "Target"}) {
    proto::Object wire = golden_object();
    wire.object_type = std::string(type);
    // Short ids are right-aligned, so 0x5 lands in the last byte.
    wire.object_id = "0x5";
    wire.previous_transaction = "2";  // left-aligned: 01 then zeros
    const auto converted = object_try_from_proto(wire);
    ASSERT_TRUE(converted) << type;
    // Each type text converts to a type whose name() gives the same text back.
    EXPECT_EQ((*converted)->data.object_type().name(), type);
    EXPECT_EQ((*converted)->id().bytes()[31], 0x05);
    // A short digest text fills from the front, the reverse of a short id: the first byte is 1 and
    // the rest stay zero.
    EXPECT_EQ((*converted)->previous_transaction.bytes()[0], 0x01);
    EXPECT_EQ((*converted)->previous_transaction.bytes()[31], 0x00);
  }
}

TEST(ObjectConversionTest, FaultsInFieldOrder) {
  using O = proto::Object;
  // Rows follow the order in which the conversion reads fields, and where a row breaks two fields,
  // the earlier field's text is expected. A fully empty object fails on object_id.
  const std::vector<Fault<O>> faults = {
      {[](O& o) { o.object_id.reset(); }, missing("object_id")},
      {[](O& o) { o.object_id = "0x" + hex_of(0x11) + "1"; }, invalid("object_id", kBadAddress)},
      {[](O& o) { o.version.reset(); }, missing("version")},
      {[](O& o) { o.version.reset(), o.object_type = "coin"; }, missing("version")},  // version comes first
      {[](O& o) { o.object_type.reset(); }, missing("object_type")},
      {[](O& o) { o.object_type = "coin"; }, invalid("object_type", "Unknown object type: coin")},
      {[](O& o) { o.owner.reset(); }, missing("owner")},
      {[](O& o) { o.owner = wire_owner(9); }, invalid("kind", "unknown OwnerKind")},  // not under "owner"
      {[](O& o) { o.owner = wire_owner(1, ""); }, invalid("address", kBadAddress)},
      {[](O& o) { o.previous_transaction.reset(); }, missing("previous_transaction")},
      {[](O& o) { o.previous_transaction = "0"; }, invalid("previous_transaction", kBadDigest)},
      {[](O& o) { o.previous_transaction = std::string(45, 'z'); }, invalid("previous_transaction", kBadDigest)},
      {[](O& o) { o.contents.reset(); }, missing("contents")},
      {[](O& o) { o = O{}; }, missing("object_id")},
  };
  for (const auto& fault : faults) {
    // Each row starts from its own golden copy, so faults do not accumulate.
    O wire = golden_object();
    fault.change(wire);
    // The wire-facing step gives the error itself; the whole conversion
    // wraps it as an invalid "object".
    EXPECT_EQ(outcome(wire_object_try_from_proto(wire)), fault.expected);
    EXPECT_EQ(outcome(object_try_from_proto(wire)), invalid("object", fault.expected));
  }
}

TEST(ObjectConversionTest, ObjectSetKeepsTheLaterOfTwoObjectsWithOneIdAndVersion) {
  proto::ObjectSet set;
  set.objects = {golden_object(), golden_object(), golden_object()};
  set.objects[1].contents = std::vector<uint8_t>{1};      // same id and version: replaces the first
  set.objects[2].version = 8;                              // another version: kept beside it
  const auto converted = object_set_try_from_proto(set);
  ASSERT_TRUE(converted) << converted.error().message();
  // Entries are told apart by id and version together, which leaves two entries from three
  // objects.
  ASSERT_EQ(converted->size(), 2u);
  // The test relies on the version-7 entry coming first; it holds the one-byte contents of the
  // second object.
  auto it = converted->begin();
  EXPECT_EQ(it->second->data.contents().size(), 1u);
  EXPECT_EQ((++it)->second->version().value(), 8u);

  // An empty set converts.
  EXPECT_TRUE(object_set_try_from_proto(proto::ObjectSet{}).has_value());
  set.objects[2].version.reset();
  EXPECT_EQ(outcome(object_set_try_from_proto(set)), invalid("object", missing("version")));  // wrapped once
}

// ---------------------------------------------------------------------------
// Execution statuses and the execution-error table.

proto::ExecutionError wire_error(std::optional<int32_t> kind, std::optional<std::string> description = {},
                                 std::optional<proto::ExecutionError::ErrorDetails> details = {}) {
  // The struct takes description, kind and details in that order, while this helper puts kind
  // first.
  return proto::ExecutionError{std::move(description), kind, std::move(details)};
}
proto::ExecutionError::ErrorDetails object_id_detail(std::string text) {
  // Alternative 0 of the details holds an object id text, and alternative 1 holds free text.
  return proto::ExecutionError::ErrorDetails(std::in_place_index<0>, std::move(text));
}
proto::ExecutionError::ErrorDetails free_text(std::string text) {
  return proto::ExecutionError::ErrorDetails(std::in_place_index<1>, std::move(text));
}

// The failure's debug text, or the conversion error's text.
std::string failure_text(const proto::ExecutionError& error) {
  // A status with success false carrying this error, so the error is converted through the status.
  proto::ExecutionStatus status{false, error};
  const auto converted = execution_status_try_from_proto(status);
  // Returns either the conversion error's message or the status's debug text, so one expected
  // string covers both outcomes.
  if (!converted) return converted.error().message();
  return base::debug_text(*converted);
}

std::string generic(std::string_view text) {
  // The text a failure shows when the error becomes a generic authority error with the given text.
  return "Failure { error: KelmError(GenericAuthorityError { error: \"" + std::string(text) + "\" }) }";
}
std::string failure(std::string_view debug) { return "Failure { error: " + std::string(debug) + " }"; }

TEST(ExecutionStatusConversionTest, SuccessAndErrorMustAgree) {
  struct Case {
    std::optional<bool> success;
    bool with_error;  // an error of kind 1
    std::string expected;
  };
  // An absent success is reported as missing even when an error is present. Otherwise success true
  // must come without an error and success false with one, and either mismatch fails with an
  // ExecutionStatus text.
  const std::vector<Case> cases = {
      {true, false, "Success"},
      {false, true, failure("InsufficientGas")},
      {std::nullopt, true, missing("success")},
      {true, true, invalid("ExecutionStatus", "error present when success is true")},
      {false, false, invalid("ExecutionStatus", "error missing when success is false")},
  };
  for (const Case& c : cases) {
    proto::ExecutionStatus wire;
    wire.success = c.success;
    if (c.with_error) wire.error = wire_error(1);
    const auto status = execution_status_try_from_proto(wire);
    EXPECT_EQ(status ? base::debug_text(*status) : status.error().message(), c.expected);
  }
}

// Every wire kind without details, as the kind table reads.
TEST(ExecutionErrorConversionTest, EveryKind) {
  // The index is the wire kind. Kinds 2 to 4 need an object id detail, so without one they fail.
  // Kinds whose failure carries values show them zeroed or as "unknown": kind 36 gives
  // TargetExpired with both epochs 0, and kind 40 gives zero ids. Kinds 0 and 17 give Unknown
  // error, 24 gives Other error, and 46 to 51 and 53 give the legacy text.
  const std::vector<std::string> expected = {
      generic("Unknown error"),                                                      // 0
      failure("InsufficientGas"),                                                    // 1
      missing("object_id for InvalidOwnership"),                                     // 2
      missing("object_id for ObjectNotFound"),                                       // 3
      missing("object_id for InvalidObjectType"),                                    // 4
      failure("InvalidTransactionType"),                                             // 5
      failure("InvalidArguments { reason: \"Invalid arguments\" }"),                 // 6
      failure("DuplicateValidator"),                                                 // 7
      failure("NotAValidator"),                                                      // 8
      failure("ValidatorAlreadyRemoved"),                                            // 9
      failure("AdvancedToWrongEpoch"),                                               // 10
      failure("ModelNotFound"),                                                      // 11
      failure("NotModelOwner"),                                                      // 12
      failure("ModelNotActive"),                                                     // 13
      failure("InsufficientCoinBalance"),                                            // 14
      failure("CoinBalanceOverflow"),                                                // 15
      failure("ValidatorNotFound"),                                                  // 16
      generic("Unknown error"),                                                      // 17
      failure("StakingPoolNotFound"),                                                // 18
      failure("CannotReportOneself"),                                                // 19
      failure("ReportRecordNotFound"),                                               // 20
      failure("InputObjectDeleted"),                                                 // 21
      failure("CertificateDenied"),                                                  // 22
      failure("ExecutionCancelledDueToSharedObjectCongestion"),                      // 23
      generic("Other error"),                                                        // 24
      failure("ModelNotPending"),                                                    // 25
      failure("ModelAlreadyInactive"),                                               // 26
      failure("ModelRevealEpochMismatch"),                                           // 27
      failure("ModelEmbeddingCommitmentMismatch"),                                   // 28
      failure("ModelNoPendingUpdate"),                                               // 29
      failure("ModelArchitectureVersionMismatch"),                                   // 30
      failure("ModelCommissionRateTooHigh"),                                         // 31
      failure("ModelMinStakeNotMet"),                                                // 32
      failure("NoActiveModels"),                                                     // 33
      failure("TargetNotFound"),                                                     // 34
      failure("TargetNotOpen"),                                                      // 35
      failure("TargetExpired { generation_epoch: 0, current_epoch: 0 }"),            // 36
      failure("TargetNotFilled"),                                                    // 37
      failure("AuditWindowOpen { fill_epoch: 0, current_epoch: 0 }"),                // 38
      failure("TargetAlreadyClaimed"),                                               // 39
      failure("ModelNotInTarget { model_id: 0x" + hex_of(0) + ", target_id: 0x" + hex_of(0) + " }"),  // 40
      failure("EmbeddingDimensionMismatch { expected: 0, actual: 0 }"),              // 41
      failure("DistanceExceedsThreshold { score: KelmTensor(Tensor { shape: [1], values: [0.0] }), "
              "threshold: KelmTensor(Tensor { shape: [1], values: [0.0] }) }"),      // 42
      failure("InsufficientBond { required: 0, provided: 0 }"),                      // 43
      failure("InsufficientEmissionBalance"),                                        // 44
      failure("AuditWindowClosed { fill_epoch: 0, current_epoch: 0 }"),              // 45
      generic("Legacy challenge error"),                                             // 46
      generic("Legacy challenge error"),                                             // 47
      generic("Legacy challenge error"),                                             // 48
      generic("Legacy challenge error"),                                             // 49
      generic("Legacy challenge error"),                                             // 50
      generic("Legacy challenge error"),                                             // 51
      failure("DataExceedsMaxSize { size: 0, max_size: 0 }"),                        // 52
      generic("Legacy challenge error"),                                             // 53
      failure("DuplicateValidatorMetadata { field: \"unknown\" }"),                  // 54
      failure("MissingProofOfPossession"),                                           // 55
      failure("InvalidProofOfPossession { reason: \"unknown\" }"),                   // 56
      failure("ModelDecryptionKeyCommitmentMismatch"),                               // 57
  };
  ASSERT_EQ(expected.size(), 58u);
  // Covers every row, kinds 0 through 57.
  for (int32_t kind = 0; kind < 58; ++kind) {
    EXPECT_EQ(failure_text(wire_error(kind)), expected[static_cast<size_t>(kind)]) << "kind " << kind;
  }
  // An absent kind, the first kind past the table, a large kind and a negative kind all give the
  // generic Unknown error.
  for (std::optional<int32_t> kind : {std::optional<int32_t>{}, std::optional<int32_t>{58},
                                      std::optional<int32_t>{1000}, std::optional<int32_t>{-1}}) {
    EXPECT_EQ(failure_text(wire_error(kind)), generic("Unknown error")) << kind.value_or(-99);
  }
}

TEST(ExecutionErrorConversionTest, TextsAndObjectIds) {
  // The id with only its last byte set to 5, written in full: hex_of(0) is 64 zeros, and the last
  // two become "05".
  const std::string id5 = "0x" + hex_of(0).replace(62, 2, "05");
  // The same 64 digits without the prefix, as an address prints.
  const std::string address5 = hex_of(0).replace(62, 2, "05");
  struct Case {
    proto::ExecutionError error;
    std::string expected;
  };
  // For kinds 17 and 24, an absent kind and an unknown 99, free text beats the description even
  // when it is empty, and an object id detail does not count as free text. Legacy kinds 46 and 53
  // ignore free text and use the description, or their fixed text when there is none. Kinds 54 and
  // 56 use only free text. Kinds 2 to 4 accept the id with or without 0x and with leading zeros,
  // and kind 2 repeats the id as both owners.
  const std::vector<Case> cases = {
      // free text (tag 4) first, then the description, then the row's text
      {wire_error(17, "desc", free_text("detail")), generic("detail")},
      {wire_error(17, "desc"), generic("desc")},
      {wire_error(17, "desc", object_id_detail("0x1")), generic("desc")},
      {wire_error(std::nullopt, "desc"), generic("desc")},
      {wire_error(99, std::nullopt, free_text("")), generic("")},  // set but empty still wins
      {wire_error(24, "desc"), generic("desc")},
      {wire_error(6, std::nullopt, free_text("bad arg")), failure("InvalidArguments { reason: \"bad arg\" }")},
      {wire_error(6, "d"), failure("InvalidArguments { reason: \"d\" }")},
      // the description only
      {wire_error(46, std::nullopt, free_text("detail")), generic("Legacy challenge error")},
      {wire_error(53, "legacy", free_text("detail")), generic("legacy")},
      // free text only
      {wire_error(54, "desc"), failure("DuplicateValidatorMetadata { field: \"unknown\" }")},
      {wire_error(54, "desc", free_text("net_address")),
       failure("DuplicateValidatorMetadata { field: \"net_address\" }")},
      {wire_error(56, std::nullopt, free_text("short")), failure("InvalidProofOfPossession { reason: \"short\" }")},
      // kinds that name an object
      {wire_error(2, "d", object_id_detail("0x5")),
       failure("InvalidOwnership { object_id: " + id5 + ", expected_owner: " + address5 +
               ", actual_owner: Some(" + address5 + ") }")},
      {wire_error(3, std::nullopt, object_id_detail("5")), failure("ObjectNotFound { object_id: " + id5 + " }")},
      {wire_error(4, std::nullopt, object_id_detail("0x05")),
       failure("InvalidObjectType { object_id: " + id5 + ", expected_type: Coin, actual_type: Coin }")},
      {wire_error(2, "d", free_text("0x5")), missing("object_id for InvalidOwnership")},
      {wire_error(3, "d"), missing("object_id for ObjectNotFound")},
      {wire_error(4, std::nullopt, object_id_detail("0xq")), invalid("object_id", kBadAddress)},
      {wire_error(3, std::nullopt, object_id_detail("")), invalid("object_id", kBadAddress)},
  };
  for (const Case& c : cases) {
    // value_or(-99) only labels rows that have no kind.
    EXPECT_EQ(failure_text(c.error), c.expected) << c.error.kind.value_or(-99);
  }
}

// ---------------------------------------------------------------------------
// Changed and unchanged objects.

proto::ChangedObject golden_changed() {
  // An existing object that is created: input and output state 2 mean the object exists on that
  // side, and id_operation 2 reads as Created.
  proto::ChangedObject changed;
  changed.object_id = hex_of(0x11);
  changed.input_state = 2;
  changed.input_version = 3;
  changed.input_digest = b58_of(0x33);
  changed.input_owner = wire_owner(1, "0xab");
  changed.output_state = 2;
  changed.output_version = 999;      // not read
  changed.output_digest = b58_of(0x44);
  changed.output_owner = wire_owner(2, {}, 4);
  changed.id_operation = 2;
  changed.object_type = "not read";
  return changed;
}

TEST(ChangedObjectConversionTest, GoldenAndStatesThatDoNotExist) {
  Bytes32 ab{};
  ab[31] = 0xab;
  const auto changed = changed_object_try_from_proto(golden_changed());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->first, chain::ObjectID(filled(0x11)));
  // The written output side has a digest and an owner but no version.
  const chain::EffectsObjectChange expected{
      {chain::ObjectIn::Exist{{chain::Version(3), chain::ObjectDigest(filled(0x33))},
                              {chain::AddressOwner{chain::KelmAddress(ab)}}}},
      {chain::ObjectOut::ObjectWrite{chain::ObjectDigest(filled(0x44)), {chain::SharedOwner{chain::Version(4)}}}},
      {chain::UnitVariant<"Created">{}}};
  EXPECT_EQ(changed->second, expected);

  // A state that does not exist reads none of its fields.
  proto::ChangedObject gone = golden_changed();
  // State 1 means the object does not exist on that side. With it, the input digest and owner may
  // be invalid and the output digest absent. id_operation 3 reads as Deleted.
  gone.input_state = 1;
  gone.input_digest = "0";
  gone.input_owner = wire_owner(9);
  gone.output_state = 1;
  gone.output_digest.reset();
  gone.id_operation = 3;
  const auto deleted = changed_object_try_from_proto(gone);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(base::debug_text(deleted->second),
            "EffectsObjectChange { input_state: NotExist, output_state: NotExist, id_operation: Deleted }");
}

TEST(ChangedObjectConversionTest, FaultsInFieldOrder) {
  using C = proto::ChangedObject;
  // Rows follow field order. An absent input_version is reported as "version", and absent digests
  // and owners as "digest" and "owner", while a bad digest text names input_digest or
  // output_digest. An absent state or id_operation counts as unknown, not missing. The last row
  // shows that the input side is read before output_state.
  const std::vector<Fault<C>> faults = {
      {[](C& c) { c.object_id.reset(); }, missing("object_id")},
      {[](C& c) { c.object_id = "zz"; }, invalid("object_id", kBadAddress)},
      {[](C& c) { c.input_state.reset(); }, invalid("input_state", "unknown InputObjectState")},
      {[](C& c) { c.input_state = 3; }, invalid("input_state", "unknown InputObjectState")},
      {[](C& c) { c.input_version.reset(); }, missing("version")},  // not "input_version"
      {[](C& c) { c.input_digest.reset(); }, missing("digest")},
      {[](C& c) { c.input_digest = "l"; }, invalid("input_digest", kBadDigest)},
      {[](C& c) { c.input_owner.reset(); }, missing("owner")},
      {[](C& c) { c.input_owner = wire_owner(0); }, invalid("kind", "unknown OwnerKind")},
      {[](C& c) { c.output_state = 0; }, invalid("output_state", "unknown OutputObjectState")},
      {[](C& c) { c.output_digest.reset(); }, missing("digest")},
      {[](C& c) { c.output_digest = "I"; }, invalid("output_digest", kBadDigest)},
      {[](C& c) { c.output_owner.reset(); }, missing("owner")},
      {[](C& c) { c.output_owner = wire_owner(1, "x"); }, invalid("address", kBadAddress)},
      {[](C& c) { c.id_operation.reset(); }, invalid("id_operation", "unknown IdOperation")},
      {[](C& c) { c.id_operation = 4; }, invalid("id_operation", "unknown IdOperation")},
      {[](C& c) { c.input_version.reset(), c.output_state = 7; }, missing("version")},
  };
  for (const auto& fault : faults) {
    C wire = golden_changed();
    fault.change(wire);
    // Each row is converted from its own copy of the golden change.
    EXPECT_EQ(outcome(changed_object_try_from_proto(wire)), fault.expected);
  }
}

TEST(UnchangedSharedObjectConversionTest, KindsAndFaults) {
  using U = proto::UnchangedSharedObject;
  // Kind 1, a read-only root, is the one accepted kind that keeps a digest; the fifth field is not
  // read.
  const U root{1, hex_of(0x11), 6, b58_of(0x55), "not read"};
  const auto converted = unchanged_shared_object_try_from_proto(root);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(converted->first, chain::ObjectID(filled(0x11)));
  EXPECT_EQ(converted->second,
            (chain::UnchangedSharedKind{
                chain::UnchangedSharedKind::ReadOnlyRoot{chain::Version(6), chain::ObjectDigest(filled(0x55))}}));

  // The other kinds carry only the version; their digest is not read.
  for (auto [kind, name] : {std::pair{2, "MutateDeleted"}, std::pair{3, "ReadDeleted"}, std::pair{4, "Cancelled"}}) {
    U wire = root;
    wire.kind = kind;
    // Text outside Base58, still accepted because these kinds do not read the digest.
    wire.digest = "0OIl";
    const auto other = unchanged_shared_object_try_from_proto(wire);
    ASSERT_TRUE(other) << other.error().message();
    // The debug text names the kind and its version, as in MutateDeleted(Version(6)).
    EXPECT_EQ(base::debug_text(other->second), std::string(name) + "(Version(6))");
  }

  // object_id is checked before kind. A bare "0x" is accepted as the zero id, and rows expecting
  // "ok" are the accepted ones. An absent kind is unknown rather than missing. Kind 4 needs the
  // version just as kind 1 does.
  const std::vector<Fault<U>> faults = {
      {[](U& u) { u.object_id.reset(), u.kind = 9; }, missing("object_id")},
      {[](U& u) { u.object_id = "0x"; }, "ok"},  // the zero id
      {[](U& u) { u.kind = 5; }, invalid("kind", "unknown InputKind")},
      {[](U& u) { u.kind.reset(); }, invalid("kind", "unknown InputKind")},
      {[](U& u) { u.version.reset(); }, missing("version")},
      {[](U& u) { u.kind = 4, u.version.reset(); }, missing("version")},
      {[](U& u) { u.digest.reset(); }, missing("digest")},
      {[](U& u) { u.digest = "0"; }, invalid("digest", kBadDigest)},
  };
  for (const auto& fault : faults) {
    U wire = root;
    fault.change(wire);
    EXPECT_EQ(outcome(unchanged_shared_object_try_from_proto(wire)), fault.expected);
  }
}

// ---------------------------------------------------------------------------
// Effects.

proto::TransactionEffects golden_effects() {
  // A successful status, a fee of 1, 2, 3 with total 6, two dependencies of which "2" is a short
  // one, and two changed objects, the second with input state 1 so that it does not exist on
  // input.
  proto::TransactionEffects effects;
  effects.status = proto::ExecutionStatus{true, std::nullopt};
  effects.epoch = 12;
  effects.fee = proto::TransactionFee{1, 2, 3, 6};
  effects.transaction_digest = b58_of(0x66);
  effects.gas_object_index = 1;
  effects.dependencies = {b58_of(0x77), "2"};
  effects.lamport_version = 40;
  proto::ChangedObject created = golden_changed();
  created.input_state = 1;
  effects.changed_objects = {golden_changed(), created};
  // Kind 3 with no digest at all, which is accepted because ReadDeleted does not read it; the
  // short id "0x9" lands in the last byte.
  effects.unchanged_shared_objects = {proto::UnchangedSharedObject{3, "0x9", 8, std::nullopt, std::nullopt}};
  return effects;
}

TEST(EffectsConversionTest, GoldenEffects) {
  const auto effects = transaction_effects_try_from_proto(golden_effects());
  ASSERT_TRUE(effects) << effects.error().message();
  const chain::TransactionEffectsV1& v1 = effects->v1();
  EXPECT_TRUE(v1.status.is_success());
  EXPECT_EQ(v1.executed_epoch, 12u);
  EXPECT_EQ(v1.transaction_fee, (chain::TransactionFee{1, 2, 3, 6}));
  EXPECT_EQ(v1.transaction_digest, chain::TransactionDigest(filled(0x66)));
  EXPECT_EQ(v1.gas_object_index, 1u);
  Bytes32 one{};
  one[0] = 0x01;  // "2" is the value 1: left-aligned, zero padded
  EXPECT_EQ(v1.dependencies,
            (std::vector<chain::TransactionDigest>{chain::TransactionDigest(filled(0x77)),
                                                   chain::TransactionDigest(one)}));
  EXPECT_EQ(v1.version, chain::Version(40));
  ASSERT_EQ(v1.changed_objects.size(), 2u);  // wire order kept
  EXPECT_TRUE(std::holds_alternative<chain::ObjectIn::Exist>(v1.changed_objects[0].second.input_state.value));
  EXPECT_TRUE(std::holds_alternative<chain::ObjectIn::NotExist>(v1.changed_objects[1].second.input_state.value));
  ASSERT_EQ(v1.unchanged_shared_objects.size(), 1u);
  EXPECT_EQ(v1.unchanged_shared_objects[0].first.bytes()[31], 0x09);

  // The optional parts removed and the status turned into a failure of kind 36; empty lists are
  // accepted.
  proto::TransactionEffects bare = golden_effects();
  bare.gas_object_index.reset();
  bare.dependencies.clear();
  bare.changed_objects.clear();
  bare.unchanged_shared_objects.clear();
  bare.status = proto::ExecutionStatus{false, wire_error(36)};
  const auto failed = transaction_effects_try_from_proto(bare);
  ASSERT_TRUE(failed) << failed.error().message();
  // The gas index stays absent rather than defaulting to 0.
  EXPECT_EQ(failed->v1().gas_object_index, std::nullopt);
  EXPECT_EQ(base::debug_text(failed->v1().status),
            failure("TargetExpired { generation_epoch: 0, current_epoch: 0 }"));
}

TEST(EffectsConversionTest, FaultsInFieldOrder) {
  using E = proto::TransactionEffects;
  // Errors from the status and from changed and unchanged objects come through unwrapped. Fee
  // fields are read in the order base, operation, value, total. Fifty Base58 '2' digits are far
  // more than 32 bytes can hold, and the failure is reported under "dependencies". Making the
  // second changed object exist on input is accepted. The last row shows that changed objects are
  // read before unchanged ones.
  const std::vector<Fault<E>> faults = {
      {[](E& e) { e.status.reset(); }, missing("status")},
      {[](E& e) { e.status->success.reset(); }, missing("success")},  // unwrapped
      {[](E& e) { e.status = proto::ExecutionStatus{false, wire_error(3)}; }, missing("object_id for ObjectNotFound")},
      {[](E& e) { e.epoch.reset(); }, missing("epoch")},
      {[](E& e) { e.epoch.reset(), e.fee.reset(); }, missing("epoch")},
      {[](E& e) { e.fee.reset(); }, missing("fee")},
      {[](E& e) { e.fee->base_fee.reset(), e.fee->total_fee.reset(); }, missing("base_fee")},
      {[](E& e) { e.fee->operation_fee.reset(); }, missing("operation_fee")},
      {[](E& e) { e.fee->value_fee.reset(); }, missing("value_fee")},
      {[](E& e) { e.fee->total_fee.reset(); }, missing("total_fee")},
      {[](E& e) { e.transaction_digest.reset(); }, missing("transaction_digest")},
      {[](E& e) { e.transaction_digest = "x0"; }, invalid("transaction_digest", kBadDigest)},
      {[](E& e) { e.dependencies[1] = std::string(50, '2'); }, invalid("dependencies", kBadDigest)},
      {[](E& e) { e.lamport_version.reset(); }, missing("lamport_version")},
      {[](E& e) { e.changed_objects[1].input_state = 2; }, "ok"},
      {[](E& e) { e.changed_objects[1].output_owner.reset(); }, missing("owner")},  // unwrapped
      {[](E& e) { e.unchanged_shared_objects[0].kind = 0; }, invalid("kind", "unknown InputKind")},
      {[](E& e) { e.changed_objects[0].object_id.reset(), e.unchanged_shared_objects[0].kind = 0; },
       missing("object_id")},
  };
  for (const auto& fault : faults) {
    E wire = golden_effects();
    fault.change(wire);
    EXPECT_EQ(outcome(transaction_effects_try_from_proto(wire)), fault.expected);
  }
}

// ---------------------------------------------------------------------------
// Balance changes.

std::string i128_text(__int128 value) {
  // Decimal text of a signed 128-bit value. The magnitude is taken as the unsigned
  // two's-complement negation, which also works for the minimum: its unsigned bits are 2^127,
  // inverted they are 2^127 − 1, and plus one gives 2^127 again, where negating the signed value
  // would overflow.
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? ~static_cast<unsigned __int128>(value) + 1 : value;
  std::string digits;
  // A do-while, so that zero still yields the one digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

TEST(BalanceChangeConversionTest, AddressesAndSigned128BitAmounts) {
  // 2^127 − 1, shifted in unsigned arithmetic so that the shift never reaches a sign bit.
  const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const __int128 min = -max - 1;
  struct Case {
    std::string amount;
    std::string expected;  // the parsed value, or the error's description
  };
  // Amounts parse as signed 128-bit decimals with at most one leading + or -; leading zeros are
  // allowed and "-0" is 0. Both bounds parse, and one past either bound fails with the too large
  // or too small text, as does 2^128 − 1. Empty text has its own message, while a lone sign, two
  // signs, spaces, an exponent and a hex prefix all count as invalid digits.
  const std::vector<Case> cases = {
      {"5", "5"},
      {"+5", "5"},
      {"-5", "-5"},
      {"-0", "0"},
      {"007", "7"},
      {"170141183460469231731687303715884105727", i128_text(max)},
      {"-170141183460469231731687303715884105728", i128_text(min)},
      {"170141183460469231731687303715884105728", "number too large to fit in target type"},
      {"340282366920938463463374607431768211455", "number too large to fit in target type"},  // 2^128 - 1
      {"-170141183460469231731687303715884105729", "number too small to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"+-5", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"5 ", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    // Every amount is paired with the address "0x1", so any failure comes from the amount.
    const auto change = balance_change_try_from_proto(proto::BalanceChange{"0x1", c.amount});
    if (change) {
      EXPECT_EQ(i128_text(change->amount), c.expected) << c.amount;
      // "0x1" as an address is right-aligned, so its last byte is 1.
      EXPECT_EQ(change->address.bytes()[31], 0x01);
    } else {
      // Failures are wrapped under the amount field with the parser's own description.
      EXPECT_EQ(change.error().message(), invalid("amount", c.expected)) << c.amount;
    }
  }

  // This description says AccountAddress, unlike the Address text used for objects.
  const std::string account = "Unable to parse AccountAddress (must be hex string of length 32)";
  struct AddressCase {
    proto::BalanceChange change;
    std::string expected;
  };
  // 64 digits pass without a prefix, but "ab" does not, whereas "0x1" with the prefix does. 65
  // digits fail even with the prefix. The address is read before the amount, so with both absent
  // the address is reported.
  const std::vector<AddressCase> addresses = {
      {{hex_of(0xab), "1"}, "ok"},  // exactly 64 digits without prefix
      {{"0x" + hex_of(0xab), "1"}, "ok"},
      {{"ab", "1"}, invalid("address", account)},  // short without "0x"
      {{"0x" + hex_of(0xab) + "0", "1"}, invalid("address", account)},
      {{std::nullopt, std::nullopt}, missing("address")},
      {{"0x1", std::nullopt}, missing("amount")},
      {{"nope", std::nullopt}, invalid("address", account)},
  };
  for (const AddressCase& c : addresses) {
    EXPECT_EQ(outcome(balance_change_try_from_proto(c.change)), c.expected);
  }
}

}  // namespace
}  // namespace kelm::rpc::convert
