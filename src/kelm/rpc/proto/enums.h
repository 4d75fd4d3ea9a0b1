// Values of the enumerations that travel in int32 fields of the node API.
// The fields stay plain int32 so that any value decodes; these name the
// values that mean something. 0 names nothing in each of them except the
// signature scheme.
#pragma once

#include <cstdint>

namespace kelm::rpc::proto {

// Owner.kind
namespace owner_kind {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kAddress = 1;    // with `address`
inline constexpr int32_t kShared = 2;     // with the initial shared `version`
inline constexpr int32_t kImmutable = 3;  // no further field
}  // namespace owner_kind

// The `scheme` of every signature message.
namespace signature_scheme {
inline constexpr int32_t kEd25519 = 0;
inline constexpr int32_t kBls12381 = 1;
inline constexpr int32_t kMultiSig = 2;
}  // namespace signature_scheme

// ChangedObject.input_state
namespace input_object_state {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kNotExist = 1;
inline constexpr int32_t kExist = 2;  // with input_version, input_digest, input_owner
}  // namespace input_object_state

// ChangedObject.output_state
namespace output_object_state {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kNotExist = 1;
inline constexpr int32_t kObjectWrite = 2;  // with output_digest, output_owner
}  // namespace output_object_state

// ChangedObject.id_operation
namespace id_operation {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kNone = 1;
inline constexpr int32_t kCreated = 2;
inline constexpr int32_t kDeleted = 3;
}  // namespace id_operation

// UnchangedSharedObject.kind
namespace input_kind {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kReadOnlyRoot = 1;  // with version and digest
inline constexpr int32_t kMutateDeleted = 2;
inline constexpr int32_t kReadDeleted = 3;
inline constexpr int32_t kCancelled = 4;
}  // namespace input_kind

// CheckpointCommitment.kind
namespace checkpoint_commitment_kind {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kEcmhLiveObjectSetDigest = 1;
inline constexpr int32_t kCheckpointArtifactsDigest = 2;
}  // namespace checkpoint_commitment_kind

// ExecutionError.kind. 0, 17 and every value above 57 name no kind; 24 is
// "other error" and 46 to 51 and 53 are legacy challenge errors, which
// carry a text alone.
namespace execution_error_kind {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kInsufficientGas = 1;
inline constexpr int32_t kInvalidOwnership = 2;
inline constexpr int32_t kObjectNotFound = 3;
inline constexpr int32_t kInvalidObjectType = 4;
inline constexpr int32_t kInvalidTransactionType = 5;
inline constexpr int32_t kInvalidArguments = 6;
inline constexpr int32_t kDuplicateValidator = 7;
inline constexpr int32_t kNotAValidator = 8;
inline constexpr int32_t kValidatorAlreadyRemoved = 9;
inline constexpr int32_t kAdvancedToWrongEpoch = 10;
inline constexpr int32_t kModelNotFound = 11;
inline constexpr int32_t kNotModelOwner = 12;
inline constexpr int32_t kModelNotActive = 13;
inline constexpr int32_t kInsufficientCoinBalance = 14;
inline constexpr int32_t kCoinBalanceOverflow = 15;
inline constexpr int32_t kValidatorNotFound = 16;
inline constexpr int32_t kStakingPoolNotFound = 18;
inline constexpr int32_t kCannotReportOneself = 19;
inline constexpr int32_t kReportRecordNotFound = 20;
inline constexpr int32_t kInputObjectDeleted = 21;
inline constexpr int32_t kCertificateDenied = 22;
inline constexpr int32_t kExecutionCancelledDueToSharedObjectCongestion = 23;
inline constexpr int32_t kOtherError = 24;
inline constexpr int32_t kModelNotPending = 25;
inline constexpr int32_t kModelAlreadyInactive = 26;
inline constexpr int32_t kModelRevealEpochMismatch = 27;
inline constexpr int32_t kModelEmbeddingCommitmentMismatch = 28;
inline constexpr int32_t kModelNoPendingUpdate = 29;
inline constexpr int32_t kModelArchitectureVersionMismatch = 30;
inline constexpr int32_t kModelCommissionRateTooHigh = 31;
inline constexpr int32_t kModelMinStakeNotMet = 32;
inline constexpr int32_t kNoActiveModels = 33;
inline constexpr int32_t kTargetNotFound = 34;
inline constexpr int32_t kTargetNotOpen = 35;
inline constexpr int32_t kTargetExpired = 36;
inline constexpr int32_t kTargetNotFilled = 37;
inline constexpr int32_t kAuditWindowOpen = 38;
inline constexpr int32_t kTargetAlreadyClaimed = 39;
inline constexpr int32_t kModelNotInTarget = 40;
inline constexpr int32_t kEmbeddingDimensionMismatch = 41;
inline constexpr int32_t kDistanceExceedsThreshold = 42;
inline constexpr int32_t kInsufficientBond = 43;
inline constexpr int32_t kInsufficientEmissionBalance = 44;
inline constexpr int32_t kAuditWindowClosed = 45;
inline constexpr int32_t kDataExceedsMaxSize = 52;
inline constexpr int32_t kDuplicateValidatorMetadata = 54;
inline constexpr int32_t kMissingProofOfPossession = 55;
inline constexpr int32_t kInvalidProofOfPossession = 56;
inline constexpr int32_t kModelDecryptionKeyCommitmentMismatch = 57;

// 46 to 51 and 53.
constexpr bool is_legacy_challenge_error(int32_t kind) {
  return (kind >= 46 && kind <= 51) || kind == 53;
}
}  // namespace execution_error_kind

}  // namespace kelm::rpc::proto
