// Execution statuses (the fifty failure kinds and their debug texts) and
// the rendered transaction effects.
#include "support/render_access.h"
#include "kelm/types/effects.h"

#include <gtest/gtest.h>

#include "kelm/base/render.h"

namespace kelm::types {
namespace {

using protocol_config::KelmTensor;

// Names of the failure kinds, indexed by their position in the variant.
const std::vector<std::string> kFailureNames = {"InsufficientGas",
                                                "InvalidOwnership",
                                                "ObjectNotFound",
                                                "InvalidObjectType",
                                                "InvalidTransactionType",
                                                "InvalidArguments",
                                                "DuplicateValidator",
                                                "DuplicateValidatorMetadata",
                                                "MissingProofOfPossession",
                                                "InvalidProofOfPossession",
                                                "NotAValidator",
                                                "ValidatorAlreadyRemoved",
                                                "AdvancedToWrongEpoch",
                                                "ModelNotFound",
                                                "NotModelOwner",
                                                "ModelNotActive",
                                                "ModelNotPending",
                                                "ModelAlreadyInactive",
                                                "ModelRevealEpochMismatch",
                                                "ModelEmbeddingCommitmentMismatch",
                                                "ModelDecryptionKeyCommitmentMismatch",
                                                "ModelNoPendingUpdate",
                                                "ModelArchitectureVersionMismatch",
                                                "ModelCommissionRateTooHigh",
                                                "ModelMinStakeNotMet",
                                                "NoActiveModels",
                                                "TargetNotFound",
                                                "TargetNotOpen",
                                                "TargetExpired",
                                                "TargetNotFilled",
                                                "AuditWindowOpen",
                                                "TargetAlreadyClaimed",
                                                "ModelNotInTarget",
                                                "EmbeddingDimensionMismatch",
                                                "DistanceExceedsThreshold",
                                                "InsufficientBond",
                                                "DataExceedsMaxSize",
                                                "InsufficientEmissionBalance",
                                                "AuditWindowClosed",
                                                "InsufficientCoinBalance",
                                                "CoinBalanceOverflow",
                                                "ArithmeticOverflow",
                                                "ValidatorNotFound",
                                                "StakingPoolNotFound",
                                                "CannotReportOneself",
                                                "ReportRecordNotFound",
                                                "InputObjectDeleted",
                                                "CertificateDenied",
                                                "ExecutionCancelledDueToSharedObjectCongestion",
                                                "KelmError"};
// Kinds that carry data; every other kind is a unit.
const std::map<size_t, std::vector<std::string>> kFailureFields = {
    {1, {"object_id", "expected_owner", "actual_owner"}},
    {2, {"object_id"}},
    {3, {"object_id", "expected_type", "actual_type"}},
    {5, {"reason"}},
    {7, {"field"}},
    {9, {"reason"}},
    {28, {"generation_epoch", "current_epoch"}},
    {30, {"fill_epoch", "current_epoch"}},
    {32, {"model_id", "target_id"}},
    {33, {"expected", "actual"}},
    {34, {"score", "threshold"}},
    {35, {"required", "provided"}},
    {36, {"size", "max_size"}},
    {38, {"fill_epoch", "current_epoch"}},
    {49, {""}},  // one unnamed value
};

// Builds one (name, field names) pair for each alternative of the variant. The fold expression
// visits the indices in order, so the output follows variant order.
template <class Variant, size_t... I>
std::vector<std::pair<std::string, std::vector<std::string>>> kinds(std::index_sequence<I...>) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto one = [&]<class Alt>(std::type_identity<Alt>) {
    // describe() is evaluated at compile time, and its name and field list are read back at run
    // time.
    constexpr auto desc = Alt::describe();
    std::vector<std::string> fields;
    base::for_each_field(desc, [&](const auto& f) { fields.emplace_back(f.name); });
    out.emplace_back(std::string(desc.name), fields);
  };
  (one(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  return out;
}

TEST(ExecutionFailureStatus, FiftyKindsInOrderWithTheirFields) {
  using Variant = decltype(ExecutionFailureStatus::value);
  const auto all = kinds<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  ASSERT_EQ(all.size(), 50u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, kFailureNames[i]) << i;
    // An index missing from kFailureFields must have no fields at all.
    const auto expected = kFailureFields.count(i) ? kFailureFields.at(i) : std::vector<std::string>{};
    EXPECT_EQ(all[i].second, expected) << all[i].first;
  }
}

Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
// Builds a failing status from one failure kind.
ExecutionStatus failure(ExecutionFailureStatus error) { return {ExecutionFailure{std::move(error)}}; }

TEST(ExecutionStatus, DebugTexts) {
  namespace f = execution_failure;
  const ObjectID id(filled(0x11));
  const ObjectID other(filled(0x22));
  const KelmAddress owner(filled(0xab));
  // Object IDs appear in debug text with a 0x prefix, while the owner address appears as bare hex.
  const std::string id_text = "0x" + repeat("11", 32);
  const std::string other_text = "0x" + repeat("22", 32);
  const std::string owner_text = repeat("ab", 32);

  struct Case {
    ExecutionStatus status;
    std::string debug;
  };
  const Case cases[] = {
      {{}, "Success"},
      {failure({f::InsufficientGas{}}), "Failure { error: InsufficientGas }"},
      {failure({f::InsufficientBond{1000, 10}}),
       "Failure { error: InsufficientBond { required: 1000, provided: 10 } }"},
      {failure({f::TargetExpired{3, 9}}), "Failure { error: TargetExpired { generation_epoch: 3, current_epoch: 9 } }"},
      {failure({f::AuditWindowClosed{1, 2}}),
       "Failure { error: AuditWindowClosed { fill_epoch: 1, current_epoch: 2 } }"},
      {failure({f::InvalidOwnership{id, owner, std::nullopt}}),
       "Failure { error: InvalidOwnership { object_id: " + id_text + ", expected_owner: " + owner_text +
           ", actual_owner: None } }"},
      {failure({f::InvalidOwnership{id, owner, owner}}), "Failure { error: InvalidOwnership { object_id: " + id_text +
                                                             ", expected_owner: " + owner_text +
                                                             ", actual_owner: Some(" + owner_text + ") } }"},
      {failure({f::InvalidArguments{"bad \"x\"\nline"}}),
       "Failure { error: InvalidArguments { reason: \"bad \\\"x\\\"\\nline\" } }"},
      {failure({f::DuplicateValidatorMetadata{"name"}}),
       "Failure { error: DuplicateValidatorMetadata { field: \"name\" } }"},
      {failure({f::ModelNotInTarget{id, other}}),
       "Failure { error: ModelNotInTarget { model_id: " + id_text + ", target_id: " + other_text + " } }"},
      {failure({f::InvalidObjectType{id, ObjectType{ObjectType::Coin{}}, ObjectType{ObjectType::Target{}}}}),
       "Failure { error: InvalidObjectType { object_id: " + id_text + ", expected_type: Coin, actual_type: Target } }"},
      {failure({f::DistanceExceedsThreshold{KelmTensor::scalar(0.75f), KelmTensor::scalar(0.5f)}}),
       "Failure { error: DistanceExceedsThreshold { score: KelmTensor(Tensor { shape: [1], values: [0.75] }), "
       "threshold: KelmTensor(Tensor { shape: [1], values: [0.5] }) } }"},
      {failure({f::KelmErrorFailure{KelmError{kelm_error::GenericAuthorityError{"node said \"no\""}}}}),
       "Failure { error: KelmError(GenericAuthorityError { error: \"node said \\\"no\\\"\" }) }"},
      {failure({f::ExecutionCancelledDueToSharedObjectCongestion{}}),
       "Failure { error: ExecutionCancelledDueToSharedObjectCongestion }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::debug_text(c.status), c.debug);
    // is_success is true only for the Success case.
    EXPECT_EQ(c.status.is_success(), c.debug == "Success") << c.debug;
  }
}

base::Render number(uint64_t n) { return {n}; }
// Builds the render form of a variant that carries data: a map with one entry, keyed by the
// variant name.
base::Render one_entry(std::string name, base::Render value) {
  return {base::RenderMap{{{std::move(name), std::move(value)}}}};
}
using testing::field;
using testing::field_names;
using testing::list;
using testing::text;
using testing::tuple;

TEST(TransactionEffects, RenderedUnderV1) {
  // Empty lists, no dependencies and no gas object index are valid.
  const TransactionEffects empty{TransactionEffectsV1{}};
  EXPECT_TRUE(empty.status().is_success());
  const auto r = base::render(empty);
  // The effects render as a one-entry map keyed by the version name "V1".
  const auto& entries = std::get<base::RenderMap>(r.value).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, base::RenderKey(std::string("V1")));
  const auto& v1 = entries[0].second;
  EXPECT_EQ(field_names(v1), (std::vector<std::string>{"status", "executed_epoch", "transaction_fee",
                                                       "transaction_digest", "gas_object_index", "dependencies",
                                                       "version", "changed_objects", "unchanged_shared_objects"}));
  EXPECT_EQ(field(v1, "status"), text("Success"));
  // A missing gas object index renders as null, while empty lists render as empty lists.
  EXPECT_EQ(field(v1, "gas_object_index"), base::Render::null());
  EXPECT_EQ(field(v1, "changed_objects"), list({}));
}

TEST(TransactionEffects, RenderedChangesAndStatus) {
  const ObjectID id(filled(0x11));
  const KelmAddress owner(filled(0xab));
  const ObjectDigest before(filled(1)), after(filled(2));
  const TransactionDigest tx(filled(3)), dependency(filled(4));

  TransactionEffectsV1 v1;
  // The expected status below nests the variant twice. The Failure map holds a record whose error
  // field is itself a one-entry map around the InsufficientBond record.
  v1.status = failure({execution_failure::InsufficientBond{1000, 10}});
  v1.executed_epoch = 5;
  v1.transaction_fee = {1, 2, 3, 6};
  v1.transaction_digest = tx;
  v1.gas_object_index = 0;
  v1.dependencies = {dependency};
  v1.version = Version(12);
  // Both changes use the same ID, and the rendered list keeps both entries in the order given.
  v1.changed_objects = {
      {id, EffectsObjectChange{ObjectIn{ObjectIn::Exist{{Version(11), before}, Owner{AddressOwner{owner}}}},
                               ObjectOut{ObjectOut::ObjectWrite{after, Owner{ImmutableOwner{}}}},
                               IdOperation{UnitVariant<"None">{}}}},
      {id, EffectsObjectChange{ObjectIn{ObjectIn::NotExist{}}, ObjectOut{ObjectOut::NotExist{}},
                               IdOperation{UnitVariant<"Deleted">{}}}},
  };
  v1.unchanged_shared_objects = {
      {id, UnchangedSharedKind{UnchangedSharedKind::ReadOnlyRoot{Version(3), before}}},
      {id, UnchangedSharedKind{UnchangedSharedKind::Cancelled{Version(4)}}},
  };
  const auto r = std::get<base::RenderMap>(base::render(TransactionEffects(v1)).value).entries.at(0).second;

  EXPECT_EQ(
      field(r, "status"),
      one_entry("Failure", base::Render{base::RenderRecord{
                               "Failure",
                               {{"error", one_entry("InsufficientBond",
                                                    base::Render{base::RenderRecord{
                                                        "InsufficientBond",
                                                        {{"required", number(1000)}, {"provided", number(10)}}}})}}}}));
  EXPECT_EQ(field(r, "transaction_digest"), text(tx.to_string()));
  EXPECT_EQ(field(r, "dependencies"), list({text(dependency.to_string())}));
  EXPECT_EQ(field(r, "version"), number(12));
  // An index of 0 renders as the number 0, not as null.
  EXPECT_EQ(field(r, "gas_object_index"), number(0));

  const auto& changes = std::get<base::RenderList>(field(r, "changed_objects").value).items;
  ASSERT_EQ(changes.size(), 2u);
  // Each change renders as an (id, change) tuple.
  const auto& first = std::get<base::RenderTuple>(changes[0].value).items;
  EXPECT_EQ(first[0], text(id.to_string()));
  EXPECT_EQ(field(first[1], "input_state"),
            one_entry("Exist", tuple({tuple({number(11), text(before.to_string())}),
                                      one_entry("AddressOwner", text(owner.to_hex()))})));
  EXPECT_EQ(field(first[1], "output_state"),
            one_entry("ObjectWrite", tuple({text(after.to_string()), text("Immutable")})));
  // Variants without data render as bare text, as None, Deleted, NotExist and Immutable show.
  EXPECT_EQ(field(first[1], "id_operation"), text("None"));
  const auto& second = std::get<base::RenderTuple>(changes[1].value).items;
  EXPECT_EQ(field(second[1], "input_state"), text("NotExist"));
  EXPECT_EQ(field(second[1], "id_operation"), text("Deleted"));

  // A variant holding one value, such as Cancelled, renders that value directly. ReadOnlyRoot
  // holds two values, so it renders a (version, digest) tuple.
  EXPECT_EQ(field(r, "unchanged_shared_objects"),
            list({tuple({text(id.to_string()), one_entry("ReadOnlyRoot", tuple({number(3), text(before.to_string())}))}),
                  tuple({text(id.to_string()), one_entry("Cancelled", number(4))})}));
}

}  // namespace
}  // namespace kelm::types
