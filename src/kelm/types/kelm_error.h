// KelmError: the catalogue of errors the ledger's services report, 91 kinds
// in a fixed order, each with a fixed name and payload.
//
// A kind's payload has one of three shapes, and the shape decides its debug
// text, its only text form:
//   unit     InvalidAddress
//   tuple    SignatureKeyGenError("Invalid path"), RpcError("a", "b")
//   record   GenericAuthorityError { error: "..." }
// The debug text of ObjectLockConflict begins with that name; the retry
// logic of the executor searches failure texts for it.
//
// Rendered form: a unit kind as its name, any other as a one-entry mapping
// from its name to its payload (a record's fields, a tuple's single value,
// RpcError's two texts as a tuple).
//
// The kinds live in namespace kelm_error and are built by aggregate
// initialization: KelmError{kelm_error::GenericAuthorityError{"text"}}.
// Two kinds make the catalogue recursive: TooManyIncorrectAuthorities holds
// further errors and UnknownSigner a whole committee, both boxed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/box.h"
#include "kelm/base/record.h"
#include "kelm/types/address.h"
#include "kelm/types/authority_keys.h"
#include "kelm/types/committee.h"
#include "kelm/types/digest.h"
#include "kelm/types/object.h"
#include "kelm/types/unit_variant.h"

namespace kelm::types {

// Declared ahead so that TooManyIncorrectAuthorities can name KelmError inside base::Box before
// the variant containing it is complete. A KelmError held by value there could not compile, since
// the type would contain itself.
struct KelmError;

namespace kelm_error {

// The families of kinds that differ only by name (the unit kinds are
// UnitVariant<Name>).

template <base::FixedName Name>
struct TextKind {
  // Two kinds from this family, such as Storage and Consensus, are different types because their
  // names differ. Each is therefore its own variant alternative, and std::get<kelm_error::Storage>
  // is unambiguous.
  std::string text;
  // variant_tuple with an unnamed field gives the tuple shape, so Storage{"disk full"} shows as
  // Storage("disk full"). The same string held in an ErrorTextKind would show as a record.
  static constexpr auto describe() { return base::variant_tuple(Name.view(), base::field(&TextKind::text)); }
  friend bool operator==(const TextKind&, const TextKind&) = default;
};

// The family of kinds with one unsigned number, defaulting to 0. EpochEnded{7} is catalogue kind 9
// and, in tuple shape, shows as EpochEnded(7).
template <base::FixedName Name>
struct NumberKind {
  uint64_t number = 0;
  // The number is unnamed, like TextKind's text. Only its position identifies it in either text
  // form.
  static constexpr auto describe() { return base::variant_tuple(Name.view(), base::field(&NumberKind::number)); }
  friend bool operator==(const NumberKind&, const NumberKind&) = default;
};

// Holds the same single string as TextKind and is built the same way: GenericAuthorityError{"x"}
// versus Storage{"x"}. Its field has a name, though, so moving a kind between the two families
// changes its user-facing text from Name("x") to Name { error: "x" } with no change at any
// construction site.
template <base::FixedName Name>
struct ErrorTextKind {
  std::string error;
  static constexpr auto describe() {
    // The field name "error" appears in the debug text of every kind in this family. Changing it
    // here alters the text of all of them at once.
    return base::variant_record(Name.view(), base::field("error", &ErrorTextKind::error));
  }
  friend bool operator==(const ErrorTextKind&, const ErrorTextKind&) = default;
};

// The family of kinds with a type description and an error text. Kinds 62 and 63 differ only in
// name.
template <base::FixedName Name>
struct GrpcMessageKind {
  // Positional: GrpcMessageKind{a, b} sets type_info to a and error to b. Swapping these members
  // would silently swap the meaning of every existing initializer.
  std::string type_info;
  std::string error;
  static constexpr auto describe() {
    // The display order is type_info then error, matching the member order.
    return base::variant_record(Name.view(), base::field("type_info", &GrpcMessageKind::type_info),
                                base::field("error", &GrpcMessageKind::error));
  }
  friend bool operator==(const GrpcMessageKind&, const GrpcMessageKind&) = default;
};

// The family of kinds that name a single object. It is used by kinds 82 and 84, which show the
// object_id field by name.
template <base::FixedName Name>
struct ObjectIdKind {
  ObjectID object_id;
  static constexpr auto describe() {
    return base::variant_record(Name.view(), base::field("object_id", &ObjectIdKind::object_id));
  }
  friend bool operator==(const ObjectIdKind&, const ObjectIdKind&) = default;
};

// The kinds with a payload of their own.

struct RpcError {
  // Kind 7 is the only kind whose tuple carries two values. Nothing but position tells first from
  // second, so the member order is the order of the two texts in both text forms.
  std::string first;
  std::string second;
  static constexpr auto describe() {
    return base::variant_tuple("RpcError", base::field(&RpcError::first), base::field(&RpcError::second));
  }
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

struct FailedToVerifyTxCertWithExecutedEffects {
  // Kind 17. The authority's public-key bytes come before the error text in both member and
  // display order.
  AuthorityPublicKeyBytes validator_name;
  std::string error;
  static constexpr auto describe() {
    using K = FailedToVerifyTxCertWithExecutedEffects;
    return base::variant_record("FailedToVerifyTxCertWithExecutedEffects",
                                base::field("validator_name", &K::validator_name), base::field("error", &K::error));
  }
  friend bool operator==(const FailedToVerifyTxCertWithExecutedEffects&,
                         const FailedToVerifyTxCertWithExecutedEffects&) = default;
};

struct TooManyIncorrectAuthorities {
  // Kind 18. Each pair couples an authority's key bytes with an error. The vector keeps insertion
  // order, does not stop one authority from appearing twice, and may be empty. Because each error
  // is a full KelmError, this kind can hold further TooManyIncorrectAuthorities errors to any
  // depth.
  std::vector<std::pair<AuthorityPublicKeyBytes, base::Box<KelmError>>> errors;
  // Plain text carried next to the collected errors and shown after them, following the field
  // order in describe().
  std::string action;
  static constexpr auto describe() {
    return base::variant_record("TooManyIncorrectAuthorities",
                                base::field("errors", &TooManyIncorrectAuthorities::errors),
                                base::field("action", &TooManyIncorrectAuthorities::action));
  }
  friend bool operator==(const TooManyIncorrectAuthorities&, const TooManyIncorrectAuthorities&) = default;
};

struct WrongEpoch {
  // Kind 19. WrongEpoch{5, 4} records expected_epoch 5 and actual_epoch 4 by member order.
  uint64_t expected_epoch = 0;
  uint64_t actual_epoch = 0;
  static constexpr auto describe() {
    return base::variant_record("WrongEpoch", base::field("expected_epoch", &WrongEpoch::expected_epoch),
                                base::field("actual_epoch", &WrongEpoch::actual_epoch));
  }
  friend bool operator==(const WrongEpoch&, const WrongEpoch&) = default;
};

struct SignerSignatureNumberMismatch {
  // Kind 20 holds two counts, expected then actual. It shares this layout with kind 27 but stays a
  // separate type with its own name.
  uint64_t expected = 0;
  uint64_t actual = 0;
  static constexpr auto describe() {
    return base::variant_record("SignerSignatureNumberMismatch",
                                base::field("expected", &SignerSignatureNumberMismatch::expected),
                                base::field("actual", &SignerSignatureNumberMismatch::actual));
  }
  friend bool operator==(const SignerSignatureNumberMismatch&, const SignerSignatureNumberMismatch&) = default;
};

struct SignerSignatureAbsent {
  // Kind 21. Unlike kind 20, expected is one text and actual a list of texts. An empty list is a
  // valid value.
  std::string expected;
  std::vector<std::string> actual;
  static constexpr auto describe() {
    return base::variant_record("SignerSignatureAbsent", base::field("expected", &SignerSignatureAbsent::expected),
                                base::field("actual", &SignerSignatureAbsent::actual));
  }
  friend bool operator==(const SignerSignatureAbsent&, const SignerSignatureAbsent&) = default;
};

struct UnknownSigner {
  // Kind 22. signer and index may each be absent, independently of each other. The defaulted
  // equality distinguishes an empty optional from any set value.
  std::optional<std::string> signer;
  std::optional<uint32_t> index;
  // A std::variant takes the size of its largest alternative, so whatever base::Box stores inline
  // here counts toward the size of every KelmError.
  base::Box<Committee> committee;
  static constexpr auto describe() {
    return base::variant_record("UnknownSigner", base::field("signer", &UnknownSigner::signer),
                                base::field("index", &UnknownSigner::index),
                                base::field("committee", &UnknownSigner::committee));
  }
  friend bool operator==(const UnknownSigner&, const UnknownSigner&) = default;
};

struct StakeAggregatorRepeatedSigner {
  AuthorityPublicKeyBytes signer;
  // Kind 25. Defaults to false, so StakeAggregatorRepeatedSigner{key} leaves conflicting_sig
  // false.
  bool conflicting_sig = false;
  static constexpr auto describe() {
    return base::variant_record("StakeAggregatorRepeatedSigner",
                                base::field("signer", &StakeAggregatorRepeatedSigner::signer),
                                base::field("conflicting_sig", &StakeAggregatorRepeatedSigner::conflicting_sig));
  }
  friend bool operator==(const StakeAggregatorRepeatedSigner&, const StakeAggregatorRepeatedSigner&) = default;
};

struct ByzantineAuthoritySuspicion {
  // Kind 26 holds the authority's key bytes and a free-text reason, in that order.
  AuthorityPublicKeyBytes authority;
  std::string reason;
  static constexpr auto describe() {
    return base::variant_record("ByzantineAuthoritySuspicion",
                                base::field("authority", &ByzantineAuthoritySuspicion::authority),
                                base::field("reason", &ByzantineAuthoritySuspicion::reason));
  }
  friend bool operator==(const ByzantineAuthoritySuspicion&, const ByzantineAuthoritySuspicion&) = default;
};

struct InvalidDigestLength {
  // Kind 27. InvalidDigestLength{32, 31} records expected 32 and actual 31 by member order.
  uint64_t expected = 0;
  uint64_t actual = 0;
  static constexpr auto describe() {
    return base::variant_record("InvalidDigestLength", base::field("expected", &InvalidDigestLength::expected),
                                base::field("actual", &InvalidDigestLength::actual));
  }
  friend bool operator==(const InvalidDigestLength&, const InvalidDigestLength&) = default;
};

// Kind 28. Because effects_map is a std::map, there is at most one entry per effects digest, and
// entries iterate in ascending digest order rather than arrival order. This needs std::less to
// work on TransactionEffectsDigest.
struct QuorumFailedToGetEffectsQuorumWhenProcessingTransaction {
  // For each effects digest: the authorities that reported it and their stake.
  std::map<TransactionEffectsDigest, std::pair<std::vector<AuthorityPublicKeyBytes>, uint64_t>> effects_map;
  static constexpr auto describe() {
    return base::variant_record(
        "QuorumFailedToGetEffectsQuorumWhenProcessingTransaction",
        base::field("effects_map", &QuorumFailedToGetEffectsQuorumWhenProcessingTransaction::effects_map));
  }
  friend bool operator==(const QuorumFailedToGetEffectsQuorumWhenProcessingTransaction&,
                         const QuorumFailedToGetEffectsQuorumWhenProcessingTransaction&) = default;
};

struct ErrorWhileProcessingCertificate {
  // Kind 29. The field is named err rather than error, so this kind cannot be an alias of
  // ErrorTextKind. Its debug text reads ErrorWhileProcessingCertificate { err: ... }.
  std::string err;
  static constexpr auto describe() {
    return base::variant_record("ErrorWhileProcessingCertificate",
                                base::field("err", &ErrorWhileProcessingCertificate::err));
  }
  friend bool operator==(const ErrorWhileProcessingCertificate&, const ErrorWhileProcessingCertificate&) = default;
};

struct ObjectNotFound {
  ObjectID object_id;
  // Kind 32. The version is optional, so one object id can be reported with or without a version,
  // and equality tells the two apart.
  std::optional<Version> version;
  static constexpr auto describe() {
    return base::variant_record("ObjectNotFound", base::field("object_id", &ObjectNotFound::object_id),
                                base::field("version", &ObjectNotFound::version));
  }
  friend bool operator==(const ObjectNotFound&, const ObjectNotFound&) = default;
};

struct ObjectLockConflict {
  // Kind 33 holds the reference of the locked object and the digest of the transaction holding the
  // lock, in that order.
  ObjectRef obj_ref;
  TransactionDigest pending_transaction;
  static constexpr auto describe() {
    // This name literal is the text the executor's retry logic searches failure texts for.
    // Changing it would stop those retries from matching without any compile error.
    return base::variant_record("ObjectLockConflict", base::field("obj_ref", &ObjectLockConflict::obj_ref),
                                base::field("pending_transaction", &ObjectLockConflict::pending_transaction));
  }
  friend bool operator==(const ObjectLockConflict&, const ObjectLockConflict&) = default;
};

struct ObjectVersionUnavailableForConsumption {
  // Kind 34 holds the reference the transaction supplied and the version currently held, in that
  // order.
  ObjectRef provided_obj_ref;
  Version current_version;
  static constexpr auto describe() {
    using K = ObjectVersionUnavailableForConsumption;
    return base::variant_record("ObjectVersionUnavailableForConsumption",
                                base::field("provided_obj_ref", &K::provided_obj_ref),
                                base::field("current_version", &K::current_version));
  }
  friend bool operator==(const ObjectVersionUnavailableForConsumption&,
                         const ObjectVersionUnavailableForConsumption&) = default;
};

struct InvalidObjectDigest {
  // Kind 35 holds the object and the digest expected for it.
  ObjectID object_id;
  ObjectDigest expected_digest;
  static constexpr auto describe() {
    return base::variant_record("InvalidObjectDigest", base::field("object_id", &InvalidObjectDigest::object_id),
                                base::field("expected_digest", &InvalidObjectDigest::expected_digest));
  }
  friend bool operator==(const InvalidObjectDigest&, const InvalidObjectDigest&) = default;
};

struct ObjectLockAlreadyInitialized {
  // Kind 37 holds a list of references, of any length including none, shown under the field refs.
  std::vector<ObjectRef> refs;
  static constexpr auto describe() {
    return base::variant_record("ObjectLockAlreadyInitialized",
                                base::field("refs", &ObjectLockAlreadyInitialized::refs));
  }
  friend bool operator==(const ObjectLockAlreadyInitialized&, const ObjectLockAlreadyInitialized&) = default;
};

struct PeerNotFound {
  PeerId peer;
  // Kind 42 has the tuple shape like TextKind, but with a PeerId payload, so it shows as
  // PeerNotFound(...).
  static constexpr auto describe() { return base::variant_tuple("PeerNotFound", base::field(&PeerNotFound::peer)); }
  friend bool operator==(const PeerNotFound&, const PeerNotFound&) = default;
};

struct CheckpointContentsNotFound {
  // Kind 54 has the tuple shape around a single digest. Kind 71, TransactionNotFound, names its
  // digest field instead.
  CheckpointContentsDigest digest;
  static constexpr auto describe() {
    return base::variant_tuple("CheckpointContentsNotFound", base::field(&CheckpointContentsNotFound::digest));
  }
  friend bool operator==(const CheckpointContentsNotFound&, const CheckpointContentsNotFound&) = default;
};

struct TotalTransactionSizeTooLargeInBatch {
  // Kind 65 holds size and limit, both unsigned 64-bit, with size first.
  uint64_t size = 0;
  uint64_t limit = 0;
  static constexpr auto describe() {
    return base::variant_record("TotalTransactionSizeTooLargeInBatch",
                                base::field("size", &TotalTransactionSizeTooLargeInBatch::size),
                                base::field("limit", &TotalTransactionSizeTooLargeInBatch::limit));
  }
  friend bool operator==(const TotalTransactionSizeTooLargeInBatch&,
                         const TotalTransactionSizeTooLargeInBatch&) = default;
};

struct TransactionNotFound {
  // Kind 71 holds one digest as a named record field.
  TransactionDigest digest;
  static constexpr auto describe() {
    return base::variant_record("TransactionNotFound", base::field("digest", &TransactionNotFound::digest));
  }
  friend bool operator==(const TransactionNotFound&, const TransactionNotFound&) = default;
};

struct TransactionsNotFound {
  // Kind 72 is the plural of kind 71: a list of digests under the field digests. The type allows
  // an empty list.
  std::vector<TransactionDigest> digests;
  static constexpr auto describe() {
    return base::variant_record("TransactionsNotFound", base::field("digests", &TransactionsNotFound::digests));
  }
  friend bool operator==(const TransactionsNotFound&, const TransactionsNotFound&) = default;
};

struct ValidatorConsensusLagging {
  // Kind 74. The rounds are uint32_t, unlike the 64-bit counts elsewhere in the catalogue, so both
  // range from 0 to 4294967295.
  uint32_t round = 0;
  uint32_t last_committed_round = 0;
  static constexpr auto describe() {
    return base::variant_record("ValidatorConsensusLagging", base::field("round", &ValidatorConsensusLagging::round),
                                base::field("last_committed_round", &ValidatorConsensusLagging::last_committed_round));
  }
  friend bool operator==(const ValidatorConsensusLagging&, const ValidatorConsensusLagging&) = default;
};

using InvalidCommittee = TextKind<"InvalidCommittee">;
using SignatureKeyGenError = TextKind<"SignatureKeyGenError">;
using InvalidPrivateKey = UnitVariant<"InvalidPrivateKey">;
using KeyConversionError = TextKind<"KeyConversionError">;
using InvalidSignature = ErrorTextKind<"InvalidSignature">;
using InvalidAddress = UnitVariant<"InvalidAddress">;
using IncorrectSigner = ErrorTextKind<"IncorrectSigner">;
using ValidatorHaltedAtEpochEnd = UnitVariant<"ValidatorHaltedAtEpochEnd">;
using EpochEnded = NumberKind<"EpochEnded">;
using AdvanceEpochError = ErrorTextKind<"AdvanceEpochError">;
using TimeoutError = UnitVariant<"TimeoutError">;
using TransactionOrchestratorLocalExecutionError = ErrorTextKind<"TransactionOrchestratorLocalExecutionError">;
using FailedToSubmitToConsensus = TextKind<"FailedToSubmitToConsensus">;
using GenericAuthorityError = ErrorTextKind<"GenericAuthorityError">;
using MissingCommitteeAtEpoch = NumberKind<"MissingCommitteeAtEpoch">;
using QuorumDriverCommunicationError = ErrorTextKind<"QuorumDriverCommunicationError">;
using InvalidAuthenticator = UnitVariant<"InvalidAuthenticator">;
using CertificateRequiresQuorum = UnitVariant<"CertificateRequiresQuorum">;
using FullNodeCantHandleCertificate = UnitVariant<"FullNodeCantHandleCertificate">;
using InvalidTransactionDigest = UnitVariant<"InvalidTransactionDigest">;
using Storage = TextKind<"Storage">;
using SystemStateReadError = TextKind<"SystemStateReadError">;
using NetworkConfig = TextKind<"NetworkConfig">;
using NetworkClientConnection = TextKind<"NetworkClientConnection">;
using NetworkServerConnection = TextKind<"NetworkServerConnection">;
using Consensus = TextKind<"Consensus">;
using NoCommitteeForEpoch = NumberKind<"NoCommitteeForEpoch">;
using UnexpectedOwnerType = UnitVariant<"UnexpectedOwnerType">;
using DuplicateObjectRefInput = UnitVariant<"DuplicateObjectRefInput">;
using SerializationFailure = TextKind<"SerializationFailure">;
using FailedVDF = TextKind<"FailedVDF">;
using ShardSamplingError = TextKind<"ShardSamplingError">;
using InvalidFinalityProof = TextKind<"InvalidFinalityProof">;
using VerifiedCheckpointNotFound = NumberKind<"VerifiedCheckpointNotFound">;  // a sequence number
using VerifiedCheckpointDigestNotFound = TextKind<"VerifiedCheckpointDigestNotFound">;
using LatestCheckpointSequenceNumberNotFound = UnitVariant<"LatestCheckpointSequenceNumberNotFound">;
using TransactionSerializationError = ErrorTextKind<"TransactionSerializationError">;
using TransactionDeserializationError = ErrorTextKind<"TransactionDeserializationError">;
using TransactionEffectsSerializationError = ErrorTextKind<"TransactionEffectsSerializationError">;
using TransactionEffectsDeserializationError = ErrorTextKind<"TransactionEffectsDeserializationError">;
using ObjectSerializationError = ErrorTextKind<"ObjectSerializationError">;
using ObjectDeserializationError = ErrorTextKind<"ObjectDeserializationError">;
using FileIOError = TextKind<"FileIOError">;
using GrpcMessageSerializeError = GrpcMessageKind<"GrpcMessageSerializeError">;
using GrpcMessageDeserializeError = GrpcMessageKind<"GrpcMessageDeserializeError">;
using InvalidRequest = TextKind<"InvalidRequest">;
using UnsupportedFeatureError = ErrorTextKind<"UnsupportedFeatureError">;
using TooManyRequests = UnitVariant<"TooManyRequests">;
using IncorrectUserSignature = ErrorTextKind<"IncorrectUserSignature">;
using GenesisTransactionNotFound = UnitVariant<"GenesisTransactionNotFound">;
using Unknown = TextKind<"Unknown">;
using TooManyTransactionsPendingConsensus = UnitVariant<"TooManyTransactionsPendingConsensus">;
using ExecutionError = TextKind<"ExecutionError">;
using TxAlreadyFinalizedWithDifferentUserSigs = UnitVariant<"TxAlreadyFinalizedWithDifferentUserSigs">;
using TransactionDenied = ErrorTextKind<"TransactionDenied">;
using SharedObjectStartingVersionMismatch = UnitVariant<"SharedObjectStartingVersionMismatch">;
using NotSharedObjectError = UnitVariant<"NotSharedObjectError">;
using InvalidSequenceNumber = UnitVariant<"InvalidSequenceNumber">;
using NotOwnedObjectError = UnitVariant<"NotOwnedObjectError">;
using MutableObjectUsedMoreThanOnce = ObjectIdKind<"MutableObjectUsedMoreThanOnce">;
using ObjectInputArityViolation = UnitVariant<"ObjectInputArityViolation">;
using MutableParameterExpected = ObjectIdKind<"MutableParameterExpected">;
using GasPaymentError = TextKind<"GasPaymentError">;
using EncoderServiceUnavailable = UnitVariant<"EncoderServiceUnavailable">;
using TransactionNotFinalized = UnitVariant<"TransactionNotFinalized">;
using NotEmbedDataTransaction = UnitVariant<"NotEmbedDataTransaction">;
using TransactionFailed = TextKind<"TransactionFailed">;
using VdfComputationFailed = TextKind<"VdfComputationFailed">;

}  // namespace kelm_error

// Holds exactly one kind at a time, and value.index() is the kind number: 33 for
// ObjectLockConflict, for example. A default-constructed KelmError holds alternative 0,
// InvalidCommittee with an empty text. Appending a kind keeps every existing number, while
// inserting one renumbers all that follow.
struct KelmError {
  // The kinds in declaration order: the index of an alternative is the
  // kind's number.
  std::variant<kelm_error::InvalidCommittee,                                         // 0
               kelm_error::SignatureKeyGenError,                                     // 1
               kelm_error::InvalidPrivateKey,                                        // 2
               kelm_error::KeyConversionError,                                       // 3
               kelm_error::InvalidSignature,                                         // 4
               kelm_error::InvalidAddress,                                           // 5
               kelm_error::IncorrectSigner,                                          // 6
               kelm_error::RpcError,                                                 // 7
               kelm_error::ValidatorHaltedAtEpochEnd,                                // 8
               kelm_error::EpochEnded,                                               // 9
               kelm_error::AdvanceEpochError,                                        // 10
               kelm_error::TimeoutError,                                             // 11
               kelm_error::TransactionOrchestratorLocalExecutionError,               // 12
               kelm_error::FailedToSubmitToConsensus,                                // 13
               kelm_error::GenericAuthorityError,                                    // 14
               kelm_error::MissingCommitteeAtEpoch,                                  // 15
               kelm_error::QuorumDriverCommunicationError,                           // 16
               kelm_error::FailedToVerifyTxCertWithExecutedEffects,                  // 17
               kelm_error::TooManyIncorrectAuthorities,                              // 18
               kelm_error::WrongEpoch,                                               // 19
               kelm_error::SignerSignatureNumberMismatch,                            // 20
               kelm_error::SignerSignatureAbsent,                                    // 21
               kelm_error::UnknownSigner,                                            // 22
               kelm_error::InvalidAuthenticator,                                     // 23
               kelm_error::CertificateRequiresQuorum,                                // 24
               kelm_error::StakeAggregatorRepeatedSigner,                            // 25
               kelm_error::ByzantineAuthoritySuspicion,                              // 26
               kelm_error::InvalidDigestLength,                                      // 27
               kelm_error::QuorumFailedToGetEffectsQuorumWhenProcessingTransaction,  // 28
               kelm_error::ErrorWhileProcessingCertificate,                          // 29
               kelm_error::FullNodeCantHandleCertificate,                            // 30
               kelm_error::InvalidTransactionDigest,                                 // 31
               kelm_error::ObjectNotFound,                                           // 32
               kelm_error::ObjectLockConflict,                                       // 33
               kelm_error::ObjectVersionUnavailableForConsumption,                   // 34
               kelm_error::InvalidObjectDigest,                                      // 35
               kelm_error::Storage,                                                  // 36
               kelm_error::ObjectLockAlreadyInitialized,                             // 37
               kelm_error::SystemStateReadError,                                     // 38
               kelm_error::NetworkConfig,                                            // 39
               kelm_error::NetworkClientConnection,                                  // 40
               kelm_error::NetworkServerConnection,                                  // 41
               kelm_error::PeerNotFound,                                             // 42
               kelm_error::Consensus,                                                // 43
               kelm_error::NoCommitteeForEpoch,                                      // 44
               kelm_error::UnexpectedOwnerType,                                      // 45
               kelm_error::DuplicateObjectRefInput,                                  // 46
               kelm_error::SerializationFailure,                                     // 47
               kelm_error::FailedVDF,                                                // 48
               kelm_error::ShardSamplingError,                                       // 49
               kelm_error::InvalidFinalityProof,                                     // 50
               kelm_error::VerifiedCheckpointNotFound,                               // 51
               kelm_error::VerifiedCheckpointDigestNotFound,                         // 52
               kelm_error::LatestCheckpointSequenceNumberNotFound,                   // 53
               kelm_error::CheckpointContentsNotFound,                               // 54
               kelm_error::TransactionSerializationError,                            // 55
               kelm_error::TransactionDeserializationError,                          // 56
               kelm_error::TransactionEffectsSerializationError,                     // 57
               kelm_error::TransactionEffectsDeserializationError,                   // 58
               kelm_error::ObjectSerializationError,                                 // 59
               kelm_error::ObjectDeserializationError,                               // 60
               kelm_error::FileIOError,                                              // 61
               kelm_error::GrpcMessageSerializeError,                                // 62
               kelm_error::GrpcMessageDeserializeError,                              // 63
               kelm_error::InvalidRequest,                                           // 64
               kelm_error::TotalTransactionSizeTooLargeInBatch,                      // 65
               kelm_error::UnsupportedFeatureError,                                  // 66
               kelm_error::TooManyRequests,                                          // 67
               kelm_error::IncorrectUserSignature,                                   // 68
               kelm_error::GenesisTransactionNotFound,                               // 69
               kelm_error::Unknown,                                                  // 70
               kelm_error::TransactionNotFound,                                      // 71
               kelm_error::TransactionsNotFound,                                     // 72
               kelm_error::TooManyTransactionsPendingConsensus,                      // 73
               kelm_error::ValidatorConsensusLagging,                                // 74
               kelm_error::ExecutionError,                                           // 75
               kelm_error::TxAlreadyFinalizedWithDifferentUserSigs,                  // 76
               kelm_error::TransactionDenied,                                        // 77
               kelm_error::SharedObjectStartingVersionMismatch,                      // 78
               kelm_error::NotSharedObjectError,                                     // 79
               kelm_error::InvalidSequenceNumber,                                    // 80
               kelm_error::NotOwnedObjectError,                                      // 81
               kelm_error::MutableObjectUsedMoreThanOnce,                            // 82
               kelm_error::ObjectInputArityViolation,                                // 83
               kelm_error::MutableParameterExpected,                                 // 84
               kelm_error::GasPaymentError,                                          // 85
               kelm_error::EncoderServiceUnavailable,                                // 86
               kelm_error::TransactionNotFinalized,                                  // 87
               kelm_error::NotEmbedDataTransaction,                                  // 88
               kelm_error::TransactionFailed,                                        // 89
               kelm_error::VdfComputationFailed>                                     // 90
      value;

  // Describes the catalogue as an enumeration over value. Each kind supplies its own name and
  // payload shape through its describe().
  static constexpr auto describe() { return base::enumeration("KelmError", &KelmError::value); }
  // std::variant equality compares the held kind first. GenericAuthorityError{"x"} and
  // IncorrectSigner{"x"} are therefore unequal, even though both are ErrorTextKind with the same
  // string.
  friend bool operator==(const KelmError&, const KelmError&) = default;
};

// Pins the catalogue at 91 kinds, so adding or removing one fails the build until this count and
// the numbering beside the variant are revised.
static_assert(std::variant_size_v<decltype(KelmError::value)> == 91);

}  // namespace kelm::types
