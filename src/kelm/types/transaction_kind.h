// TransactionKind: what a transaction does. A tagged union of 27 kinds; the
// variant index is the canonical index (0 to 26) and the kind's name is the
// label users read in "{} failed: {}".
//
// Twelve kinds carry an argument record (arguments.h) and print as
// Name(Record { .. }); the other fifteen declare their fields themselves and
// print as Name { field: .. }. Canonical bytes: the index as ULEB128 (one
// byte, 0x00 to 0x1A), then the payload's fields in declaration order.
// Field orders are fixed per kind even where neighbours differ: AddStake is
// address, coin_ref, amount; TransferCoin is coin, amount, recipient.
//
// No invariant ties the fields of a kind together (list lengths, repeated
// references): checking them is the network's business. Copies are
// independent, except that a GenesisTransaction's objects are shared
// handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/address.h"
#include "kelm/types/arguments.h"
#include "kelm/types/object.h"

namespace kelm::types {
namespace kind {

// A kind whose payload is one argument record.
template <base::FixedName Name, class Args>
struct RecordKind {
  Args args;
  static constexpr auto describe() { return base::variant_tuple(Name.view(), base::field(&RecordKind::args)); }
  friend bool operator==(const RecordKind&, const RecordKind&) = default;
};

using GenesisTransaction = RecordKind<"GenesisTransaction", types::GenesisTransaction>;  // 0
using ConsensusCommitPrologue = RecordKind<"ConsensusCommitPrologue", ConsensusCommitPrologueV1>;  // 1
using ChangeEpoch = RecordKind<"ChangeEpoch", types::ChangeEpoch>;  // 2
using AddValidator = RecordKind<"AddValidator", AddValidatorArgs>;  // 3
using RemoveValidator = RecordKind<"RemoveValidator", RemoveValidatorArgs>;  // 4

struct ReportValidator {  // 5
  KelmAddress reportee;
  static constexpr auto describe() {
    return base::variant_record("ReportValidator", base::field("reportee", &ReportValidator::reportee));
  }
  friend bool operator==(const ReportValidator&, const ReportValidator&) = default;
};

struct UndoReportValidator {  // 6
  KelmAddress reportee;
  static constexpr auto describe() {
    return base::variant_record("UndoReportValidator", base::field("reportee", &UndoReportValidator::reportee));
  }
  friend bool operator==(const UndoReportValidator&, const UndoReportValidator&) = default;
};

using UpdateValidatorMetadata = RecordKind<"UpdateValidatorMetadata", UpdateValidatorMetadataArgs>;  // 7

struct SetCommissionRate {  // 8
  uint64_t new_rate = 0;
  static constexpr auto describe() {
    return base::variant_record("SetCommissionRate", base::field("new_rate", &SetCommissionRate::new_rate));
  }
  friend bool operator==(const SetCommissionRate&, const SetCommissionRate&) = default;
};

struct TransferCoin {  // 9
  ObjectRef coin;
  std::optional<uint64_t> amount;  // shannons
  KelmAddress recipient;
  static constexpr auto describe() {
    return base::variant_record("TransferCoin", base::field("coin", &TransferCoin::coin),
                                base::field("amount", &TransferCoin::amount),
                                base::field("recipient", &TransferCoin::recipient));
  }
  friend bool operator==(const TransferCoin&, const TransferCoin&) = default;
};

// amounts absent is written 00; present and empty, 01 00.
struct PayCoins {  // 10
  std::vector<ObjectRef> coins;
  std::optional<std::vector<uint64_t>> amounts;  // shannons
  std::vector<KelmAddress> recipients;
  static constexpr auto describe() {
    return base::variant_record("PayCoins", base::field("coins", &PayCoins::coins),
                                base::field("amounts", &PayCoins::amounts),
                                base::field("recipients", &PayCoins::recipients));
  }
  friend bool operator==(const PayCoins&, const PayCoins&) = default;
};

struct TransferObjects {  // 11
  std::vector<ObjectRef> objects;
  KelmAddress recipient;
  static constexpr auto describe() {
    return base::variant_record("TransferObjects", base::field("objects", &TransferObjects::objects),
                                base::field("recipient", &TransferObjects::recipient));
  }
  friend bool operator==(const TransferObjects&, const TransferObjects&) = default;
};

struct AddStake {  // 12
  KelmAddress address;  // the validator
  ObjectRef coin_ref;
  std::optional<uint64_t> amount;  // shannons; absent stakes the whole coin
  static constexpr auto describe() {
    return base::variant_record("AddStake", base::field("address", &AddStake::address),
                                base::field("coin_ref", &AddStake::coin_ref), base::field("amount", &AddStake::amount));
  }
  friend bool operator==(const AddStake&, const AddStake&) = default;
};

struct WithdrawStake {  // 13
  ObjectRef staked_kelm;
  static constexpr auto describe() {
    return base::variant_record("WithdrawStake", base::field("staked_kelm", &WithdrawStake::staked_kelm));
  }
  friend bool operator==(const WithdrawStake&, const WithdrawStake&) = default;
};

using CommitModel = RecordKind<"CommitModel", CommitModelArgs>;  // 14
using RevealModel = RecordKind<"RevealModel", RevealModelArgs>;  // 15
using CommitModelUpdate = RecordKind<"CommitModelUpdate", CommitModelUpdateArgs>;  // 16
using RevealModelUpdate = RecordKind<"RevealModelUpdate", RevealModelUpdateArgs>;  // 17

struct AddStakeToModel {  // 18
  ObjectID model_id;
  ObjectRef coin_ref;
  std::optional<uint64_t> amount;  // shannons; absent stakes the whole coin
  static constexpr auto describe() {
    return base::variant_record("AddStakeToModel", base::field("model_id", &AddStakeToModel::model_id),
                                base::field("coin_ref", &AddStakeToModel::coin_ref),
                                base::field("amount", &AddStakeToModel::amount));
  }
  friend bool operator==(const AddStakeToModel&, const AddStakeToModel&) = default;
};

struct SetModelCommissionRate {  // 19
  ObjectID model_id;
  uint64_t new_rate = 0;
  static constexpr auto describe() {
    return base::variant_record("SetModelCommissionRate", base::field("model_id", &SetModelCommissionRate::model_id),
                                base::field("new_rate", &SetModelCommissionRate::new_rate));
  }
  friend bool operator==(const SetModelCommissionRate&, const SetModelCommissionRate&) = default;
};

struct DeactivateModel {  // 20
  ObjectID model_id;
  static constexpr auto describe() {
    return base::variant_record("DeactivateModel", base::field("model_id", &DeactivateModel::model_id));
  }
  friend bool operator==(const DeactivateModel&, const DeactivateModel&) = default;
};

struct ReportModel {  // 21
  ObjectID model_id;
  static constexpr auto describe() {
    return base::variant_record("ReportModel", base::field("model_id", &ReportModel::model_id));
  }
  friend bool operator==(const ReportModel&, const ReportModel&) = default;
};

struct UndoReportModel {  // 22
  ObjectID model_id;
  static constexpr auto describe() {
    return base::variant_record("UndoReportModel", base::field("model_id", &UndoReportModel::model_id));
  }
  friend bool operator==(const UndoReportModel&, const UndoReportModel&) = default;
};

using SubmitData = RecordKind<"SubmitData", SubmitDataArgs>;  // 23
using ClaimRewards = RecordKind<"ClaimRewards", ClaimRewardsArgs>;  // 24

struct ReportSubmission {  // 25
  ObjectID target_id;
  static constexpr auto describe() {
    return base::variant_record("ReportSubmission", base::field("target_id", &ReportSubmission::target_id));
  }
  friend bool operator==(const ReportSubmission&, const ReportSubmission&) = default;
};

struct UndoReportSubmission {  // 26
  ObjectID target_id;
  static constexpr auto describe() {
    return base::variant_record("UndoReportSubmission", base::field("target_id", &UndoReportSubmission::target_id));
  }
  friend bool operator==(const UndoReportSubmission&, const UndoReportSubmission&) = default;
};

}  // namespace kind

struct TransactionKind {
  // In index order: the position is the canonical index.
  std::variant<kind::GenesisTransaction, kind::ConsensusCommitPrologue, kind::ChangeEpoch, kind::AddValidator,
               kind::RemoveValidator, kind::ReportValidator, kind::UndoReportValidator, kind::UpdateValidatorMetadata,
               kind::SetCommissionRate, kind::TransferCoin, kind::PayCoins, kind::TransferObjects, kind::AddStake,
               kind::WithdrawStake, kind::CommitModel, kind::RevealModel, kind::CommitModelUpdate,
               kind::RevealModelUpdate, kind::AddStakeToModel, kind::SetModelCommissionRate, kind::DeactivateModel,
               kind::ReportModel, kind::UndoReportModel, kind::SubmitData, kind::ClaimRewards, kind::ReportSubmission,
               kind::UndoReportSubmission>
      value;

  // The kind's name, e.g. "TransferCoin": the transaction's label.
  std::string_view name() const {
    return std::visit([](const auto& k) { return base::variant_name<std::decay_t<decltype(k)>>(); }, value);
  }

  static constexpr auto describe() { return base::enumeration("TransactionKind", &TransactionKind::value); }
  friend bool operator==(const TransactionKind&, const TransactionKind&) = default;
};

}  // namespace kelm::types
