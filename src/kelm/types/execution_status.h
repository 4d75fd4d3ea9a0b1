// ExecutionStatus: whether a transaction succeeded, and if not, which of the
// fifty ExecutionFailureStatus kinds stopped it.
//
// The debug text reaches users: the SDK reports a failed transaction as
// "{kind label} failed: {status debug text}". So:
//   Success                                     exactly "Success"
//   Failure { error: InsufficientGas }          a kind without data: its name
//   Failure { error: InsufficientBond { required: 1000, provided: 10 } }
//   Failure { error: KelmError(GenericAuthorityError { error: "..." }) }
// Inside one text an ObjectID prints with "0x", a KelmAddress without.
//
// The kind numbers are this system's own; no wire or canonical form carries
// them. Rendered form: a kind without data as its name, any other as a
// one-entry mapping from its name to its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kelm/base/record.h"
#include "kelm/protocol_config/tensor.h"
#include "kelm/types/address.h"
#include "kelm/types/kelm_error.h"
#include "kelm/types/object.h"
#include "kelm/types/unit_variant.h"

namespace kelm::types {

namespace execution_failure {

// Kind 1. Because this is an aggregate, InvalidOwnership{id, expected, actual} fills object_id,
// expected_owner and actual_owner in member order. Reordering the members would silently reassign
// every existing positional initializer.
struct InvalidOwnership {
  ObjectID object_id;
  KelmAddress expected_owner;
  // Optional, so a failure can be recorded without any actual owner. The defaulted equality treats
  // an empty value as different from every set address.
  std::optional<KelmAddress> actual_owner;
  static constexpr auto describe() {
    // The string passed first is the kind's displayed name, and each base::field string is the
    // field name users read in the debug text. Renaming any of them changes SDK error messages
    // without a compile error.
    return base::variant_record("InvalidOwnership", base::field("object_id", &InvalidOwnership::object_id),
                                base::field("expected_owner", &InvalidOwnership::expected_owner),
                                base::field("actual_owner", &InvalidOwnership::actual_owner));
  }
  // Compares all three members in order. Two failures on the same object are equal only when both
  // owners match as well.
  friend bool operator==(const InvalidOwnership&, const InvalidOwnership&) = default;
};

// Kind 2. This is a different type from kelm_error::ObjectNotFound, which also carries an optional
// version. The two share a displayed name, so only the enclosing status or catalogue kind tells
// them apart.
struct ObjectNotFound {
  ObjectID object_id;
  static constexpr auto describe() {
    return base::variant_record("ObjectNotFound", base::field("object_id", &ObjectNotFound::object_id));
  }
  friend bool operator==(const ObjectNotFound&, const ObjectNotFound&) = default;
};

// Kind 3. The expected type comes before the actual type in both member order and display order.
// Positional initialization follows the same order.
struct InvalidObjectType {
  ObjectID object_id;
  ObjectType expected_type;
  ObjectType actual_type;
  static constexpr auto describe() {
    return base::variant_record("InvalidObjectType", base::field("object_id", &InvalidObjectType::object_id),
                                base::field("expected_type", &InvalidObjectType::expected_type),
                                base::field("actual_type", &InvalidObjectType::actual_type));
  }
  friend bool operator==(const InvalidObjectType&, const InvalidObjectType&) = default;
};

// A kind whose one field `reason` explains it.
template <base::FixedName Name>
struct ReasonKind {
  // Each Name gives a separate type. InvalidArguments (kind 5) and InvalidProofOfPossession (kind
  // 9) therefore stay distinct alternatives of the status variant, even with identical layout, so
  // std::holds_alternative and std::get by type stay unambiguous for both.
  std::string reason;
  static constexpr auto describe() {
    // Name.view() supplies the displayed kind name at compile time. The template argument in each
    // alias, not the alias itself, is what users see.
    return base::variant_record(Name.view(), base::field("reason", &ReasonKind::reason));
  }
  friend bool operator==(const ReasonKind&, const ReasonKind&) = default;
};

// Kind 7. It carries one text naming the field, unlike kind 6 DuplicateValidator, which carries
// nothing.
struct DuplicateValidatorMetadata {
  std::string field;
  static constexpr auto describe() {
    return base::variant_record("DuplicateValidatorMetadata", base::field("field", &DuplicateValidatorMetadata::field));
  }
  friend bool operator==(const DuplicateValidatorMetadata&, const DuplicateValidatorMetadata&) = default;
};

// Kind 28. Both epochs default to 0, so TargetExpired{} equals TargetExpired{0, 0}.
// TargetExpired{3, 5} records generation_epoch 3 and current_epoch 5.
struct TargetExpired {
  uint64_t generation_epoch = 0;
  uint64_t current_epoch = 0;
  static constexpr auto describe() {
    return base::variant_record("TargetExpired", base::field("generation_epoch", &TargetExpired::generation_epoch),
                                base::field("current_epoch", &TargetExpired::current_epoch));
  }
  friend bool operator==(const TargetExpired&, const TargetExpired&) = default;
};

// AuditWindowOpen and AuditWindowClosed: the epoch a target was filled in
// and the current one.
template <base::FixedName Name>
struct AuditWindowKind {
  // This layout is shared by kinds 30 and 38. The two instantiations are separate types, so a
  // value of one neither converts to nor compares with the other.
  uint64_t fill_epoch = 0;
  uint64_t current_epoch = 0;
  static constexpr auto describe() {
    return base::variant_record(Name.view(), base::field("fill_epoch", &AuditWindowKind::fill_epoch),
                                base::field("current_epoch", &AuditWindowKind::current_epoch));
  }
  friend bool operator==(const AuditWindowKind&, const AuditWindowKind&) = default;
};

// Kind 32. The model comes first and the target second, in both member and display order.
struct ModelNotInTarget {
  ObjectID model_id;
  ObjectID target_id;
  static constexpr auto describe() {
    return base::variant_record("ModelNotInTarget", base::field("model_id", &ModelNotInTarget::model_id),
                                base::field("target_id", &ModelNotInTarget::target_id));
  }
  friend bool operator==(const ModelNotInTarget&, const ModelNotInTarget&) = default;
};

// Kind 33. EmbeddingDimensionMismatch{768, 512} records expected 768 and actual 512 by member
// order.
struct EmbeddingDimensionMismatch {
  uint64_t expected = 0;
  uint64_t actual = 0;
  static constexpr auto describe() {
    return base::variant_record("EmbeddingDimensionMismatch",
                                base::field("expected", &EmbeddingDimensionMismatch::expected),
                                base::field("actual", &EmbeddingDimensionMismatch::actual));
  }
  friend bool operator==(const EmbeddingDimensionMismatch&, const EmbeddingDimensionMismatch&) = default;
};

// Kind 34. Both fields are KelmTensor values, so the defaulted equality below relies on
// KelmTensor's own operator==.
struct DistanceExceedsThreshold {
  protocol_config::KelmTensor score;
  protocol_config::KelmTensor threshold;
  static constexpr auto describe() {
    return base::variant_record("DistanceExceedsThreshold", base::field("score", &DistanceExceedsThreshold::score),
                                base::field("threshold", &DistanceExceedsThreshold::threshold));
  }
  friend bool operator==(const DistanceExceedsThreshold&, const DistanceExceedsThreshold&) = default;
};

// Kind 35. InsufficientBond{1000, 10} sets required to 1000 and provided to 10 by member order.
// Swapping these members would swap the numbers users see.
struct InsufficientBond {
  uint64_t required = 0;
  uint64_t provided = 0;
  static constexpr auto describe() {
    return base::variant_record("InsufficientBond", base::field("required", &InsufficientBond::required),
                                base::field("provided", &InsufficientBond::provided));
  }
  friend bool operator==(const InsufficientBond&, const InsufficientBond&) = default;
};

// Kind 36. It holds raw counts, size first and max_size second.
struct DataExceedsMaxSize {
  uint64_t size = 0;
  uint64_t max_size = 0;
  static constexpr auto describe() {
    return base::variant_record("DataExceedsMaxSize", base::field("size", &DataExceedsMaxSize::size),
                                base::field("max_size", &DataExceedsMaxSize::max_size));
  }
  friend bool operator==(const DataExceedsMaxSize&, const DataExceedsMaxSize&) = default;
};

// Kind 49: an error of the catalogue, e.g. a generic error text from the node.
struct KelmErrorFailure {
  // Holds a whole catalogue error, so failures nest.
  // KelmErrorFailure{KelmError{kelm_error::GenericAuthorityError{"text"}}} is status kind 49
  // wrapping catalogue kind 14.
  KelmError error;
  // Displayed as KelmError, a tuple around the wrapped error. The struct cannot itself be named
  // KelmError, because inside this namespace that name would hide kelm::types::KelmError, which
  // its own field uses.
  static constexpr auto describe() { return base::variant_tuple("KelmError", base::field(&KelmErrorFailure::error)); }
  friend bool operator==(const KelmErrorFailure&, const KelmErrorFailure&) = default;
};

using InsufficientGas = UnitVariant<"InsufficientGas">;
using InvalidTransactionType = UnitVariant<"InvalidTransactionType">;
using InvalidArguments = ReasonKind<"InvalidArguments">;
using DuplicateValidator = UnitVariant<"DuplicateValidator">;
using MissingProofOfPossession = UnitVariant<"MissingProofOfPossession">;
using InvalidProofOfPossession = ReasonKind<"InvalidProofOfPossession">;
using NotAValidator = UnitVariant<"NotAValidator">;
using ValidatorAlreadyRemoved = UnitVariant<"ValidatorAlreadyRemoved">;
using AdvancedToWrongEpoch = UnitVariant<"AdvancedToWrongEpoch">;
using ModelNotFound = UnitVariant<"ModelNotFound">;
using NotModelOwner = UnitVariant<"NotModelOwner">;
using ModelNotActive = UnitVariant<"ModelNotActive">;
using ModelNotPending = UnitVariant<"ModelNotPending">;
using ModelAlreadyInactive = UnitVariant<"ModelAlreadyInactive">;
using ModelRevealEpochMismatch = UnitVariant<"ModelRevealEpochMismatch">;
using ModelEmbeddingCommitmentMismatch = UnitVariant<"ModelEmbeddingCommitmentMismatch">;
using ModelDecryptionKeyCommitmentMismatch = UnitVariant<"ModelDecryptionKeyCommitmentMismatch">;
using ModelNoPendingUpdate = UnitVariant<"ModelNoPendingUpdate">;
using ModelArchitectureVersionMismatch = UnitVariant<"ModelArchitectureVersionMismatch">;
using ModelCommissionRateTooHigh = UnitVariant<"ModelCommissionRateTooHigh">;
using ModelMinStakeNotMet = UnitVariant<"ModelMinStakeNotMet">;
using NoActiveModels = UnitVariant<"NoActiveModels">;
using TargetNotFound = UnitVariant<"TargetNotFound">;
using TargetNotOpen = UnitVariant<"TargetNotOpen">;
using TargetNotFilled = UnitVariant<"TargetNotFilled">;
using AuditWindowOpen = AuditWindowKind<"AuditWindowOpen">;
using TargetAlreadyClaimed = UnitVariant<"TargetAlreadyClaimed">;
using InsufficientEmissionBalance = UnitVariant<"InsufficientEmissionBalance">;
using AuditWindowClosed = AuditWindowKind<"AuditWindowClosed">;
using InsufficientCoinBalance = UnitVariant<"InsufficientCoinBalance">;
using CoinBalanceOverflow = UnitVariant<"CoinBalanceOverflow">;
using ArithmeticOverflow = UnitVariant<"ArithmeticOverflow">;
using ValidatorNotFound = UnitVariant<"ValidatorNotFound">;
using StakingPoolNotFound = UnitVariant<"StakingPoolNotFound">;
using CannotReportOneself = UnitVariant<"CannotReportOneself">;
using ReportRecordNotFound = UnitVariant<"ReportRecordNotFound">;
using InputObjectDeleted = UnitVariant<"InputObjectDeleted">;
using CertificateDenied = UnitVariant<"CertificateDenied">;
using ExecutionCancelledDueToSharedObjectCongestion = UnitVariant<"ExecutionCancelledDueToSharedObjectCongestion">;

}  // namespace execution_failure

// Holds exactly one kind, and value.index() is the kind number: 35 for InsufficientBond, for
// example. A default-constructed status holds alternative 0, InsufficientGas. Inserting or moving
// an alternative renumbers every later kind.
struct ExecutionFailureStatus {
  // The kinds in declaration order: the index of an alternative is the
  // kind's number.
  std::variant<execution_failure::InsufficientGas,                                // 0
               execution_failure::InvalidOwnership,                               // 1
               execution_failure::ObjectNotFound,                                 // 2
               execution_failure::InvalidObjectType,                              // 3
               execution_failure::InvalidTransactionType,                         // 4
               execution_failure::InvalidArguments,                               // 5
               execution_failure::DuplicateValidator,                             // 6
               execution_failure::DuplicateValidatorMetadata,                     // 7
               execution_failure::MissingProofOfPossession,                       // 8
               execution_failure::InvalidProofOfPossession,                       // 9
               execution_failure::NotAValidator,                                  // 10
               execution_failure::ValidatorAlreadyRemoved,                        // 11
               execution_failure::AdvancedToWrongEpoch,                           // 12
               execution_failure::ModelNotFound,                                  // 13
               execution_failure::NotModelOwner,                                  // 14
               execution_failure::ModelNotActive,                                 // 15
               execution_failure::ModelNotPending,                                // 16
               execution_failure::ModelAlreadyInactive,                           // 17
               execution_failure::ModelRevealEpochMismatch,                       // 18
               execution_failure::ModelEmbeddingCommitmentMismatch,               // 19
               execution_failure::ModelDecryptionKeyCommitmentMismatch,           // 20
               execution_failure::ModelNoPendingUpdate,                           // 21
               execution_failure::ModelArchitectureVersionMismatch,               // 22
               execution_failure::ModelCommissionRateTooHigh,                     // 23
               execution_failure::ModelMinStakeNotMet,                            // 24
               execution_failure::NoActiveModels,                                 // 25
               execution_failure::TargetNotFound,                                 // 26
               execution_failure::TargetNotOpen,                                  // 27
               execution_failure::TargetExpired,                                  // 28
               execution_failure::TargetNotFilled,                                // 29
               execution_failure::AuditWindowOpen,                                // 30
               execution_failure::TargetAlreadyClaimed,                           // 31
               execution_failure::ModelNotInTarget,                               // 32
               execution_failure::EmbeddingDimensionMismatch,                     // 33
               execution_failure::DistanceExceedsThreshold,                       // 34
               execution_failure::InsufficientBond,                               // 35
               execution_failure::DataExceedsMaxSize,                             // 36
               execution_failure::InsufficientEmissionBalance,                    // 37
               execution_failure::AuditWindowClosed,                              // 38
               execution_failure::InsufficientCoinBalance,                        // 39
               execution_failure::CoinBalanceOverflow,                            // 40
               execution_failure::ArithmeticOverflow,                             // 41
               execution_failure::ValidatorNotFound,                              // 42
               execution_failure::StakingPoolNotFound,                            // 43
               execution_failure::CannotReportOneself,                            // 44
               execution_failure::ReportRecordNotFound,                           // 45
               execution_failure::InputObjectDeleted,                             // 46
               execution_failure::CertificateDenied,                              // 47
               execution_failure::ExecutionCancelledDueToSharedObjectCongestion,  // 48
               execution_failure::KelmErrorFailure>                               // 49
      value;

  static constexpr auto describe() {
    // Describes the status as an enumeration over value. Each kind's own describe() supplies its
    // name and payload.
    return base::enumeration("ExecutionFailureStatus", &ExecutionFailureStatus::value);
  }
  // std::variant equality checks the held alternative first, then the payloads. InvalidArguments
  // and InvalidProofOfPossession with the same reason therefore compare unequal.
  friend bool operator==(const ExecutionFailureStatus&, const ExecutionFailureStatus&) = default;
};

// Fails the build if a kind is added or removed without updating this count, which keeps the
// numbering beside the variant honest.
static_assert(std::variant_size_v<decltype(ExecutionFailureStatus::value)> == 50);

using ExecutionSuccess = UnitVariant<"Success">;

// Wraps a status under the name Failure with one field named error. A failed ExecutionStatus holds
// this alternative.
struct ExecutionFailure {
  ExecutionFailureStatus error;
  static constexpr auto describe() {
    return base::variant_record("Failure", base::field("error", &ExecutionFailure::error));
  }
  friend bool operator==(const ExecutionFailure&, const ExecutionFailure&) = default;
};

// Alternative 0 is ExecutionSuccess, so a default-constructed ExecutionStatus is a success and
// is_success() returns true for it.
struct ExecutionStatus {
  std::variant<ExecutionSuccess, ExecutionFailure> value;

  // True exactly for Success.
  bool is_success() const { return std::holds_alternative<ExecutionSuccess>(value); }

  static constexpr auto describe() { return base::enumeration("ExecutionStatus", &ExecutionStatus::value); }
  // Two failures compare equal only if their nested ExecutionFailureStatus values match, down to
  // the kind's payload.
  friend bool operator==(const ExecutionStatus&, const ExecutionStatus&) = default;
};

}  // namespace kelm::types
