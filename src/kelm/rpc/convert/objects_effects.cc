/*
 * Converts wire objects, owners, effects, execution statuses and balance changes into chain
 * values. Where a wire-facing value exists, it is built first, with addresses and digests parsed,
 * and then turned into the chain record. The field readers turn absence into a missing error and a
 * parse failure into an invalid error that carries the parser's error. Execution errors go through
 * kErrorKinds, a table indexed by wire kind. Its rows tell wire_execution_error_try_from_proto
 * what to read and execution_failure_from_wire which builder makes the chain failure. Every
 * conversion stops at its first failure, in the numbered field order its steps mark.
 */
#include "kelm/rpc/convert/objects_effects.h"

#include <array>
#include <string_view>

#include "kelm/base/record.h"
#include "kelm/protocol_config/tensor.h"
#include "kelm/types/kelm_error.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace ef = ::kelm::types::execution_failure;
using rpc::types::AddressParseError;
using rpc::types::Bytes32;
using rpc::types::DigestParseError;

// Every fallible reader and conversion here fails with a TryFromProtoError, so their results pass
// up unchanged or nested.
template <class T>
using Converted = std::expected<T, TryFromProtoError>;

std::unexpected<TryFromProtoError> missing(std::string_view field) {
  return std::unexpected(TryFromProtoError::missing(std::string(field)));
}

// ---------------------------------------------------------------------------
// Field readers shared by the conversions below.

Converted<Bytes32> address_field(std::string_view text, std::string_view field) {
  // Reads hex text as 32 address bytes. A failure is invalid `field` wrapping the
  // AddressParseError, so the caller picks the field name and the parser supplies the reason.
  auto bytes = rpc::types::hex_address_bytes(text);
  if (!bytes) return std::unexpected(TryFromProtoError::invalid(std::string(field), AddressParseError{bytes.error()}));
  return *bytes;
}

Converted<Bytes32> required_address(const std::optional<std::string>& text, std::string_view field) {
  // An absent address is reported as missing and is never handed to the parser.
  if (!text) return missing(field);
  return address_field(*text, field);
}

// `absent_name` names the field when it is absent, `invalid_name` when it
// does not parse; the two differ for the digests of a changed object.
Converted<Bytes32> required_digest(const std::optional<std::string>& text, std::string_view absent_name,
                                   std::string_view invalid_name) {
  if (!text) return missing(absent_name);
  // Digests are base58 text read into 32 bytes. The decoder's DigestParseError is kept inside the
  // invalid error.
  auto bytes = rpc::types::base58_digest_bytes(*text);
  if (!bytes) {
    return std::unexpected(TryFromProtoError::invalid(std::string(invalid_name), DigestParseError{bytes.error()}));
  }
  return *bytes;
}

// Copies the value out, so it serves integers and strings alike; absence is its only failure.
template <class T>
Converted<T> required(const std::optional<T>& value, std::string_view field) {
  if (!value) return missing(field);
  return *value;
}

// The wire enumerations as this client reads them: values 1 to `count` are
// accepted; anything else, absent included, is invalid `field` with `text`.
struct WireEnum {
  // The field name reported for an unknown value, e.g. "kind" for owners and for unchanged shared
  // inputs.
  std::string_view field;
  std::string_view unknown_text;
  // The number of accepted values. The wire's 0 is never accepted, so an unset or zero enum reads
  // as unknown, like an absent one.
  int32_t count;
};
// Each count matches the kinds listed in its trailing comment, in wire order starting at 1: owner
// kind 2 is shared, input kind 4 is cancelled.
constexpr WireEnum kOwnerKind{"kind", "unknown OwnerKind", 3};                   // address, shared, immutable
constexpr WireEnum kInputObjectState{"input_state", "unknown InputObjectState", 2};    // does not exist, exists
constexpr WireEnum kOutputObjectState{"output_state", "unknown OutputObjectState", 2};  // does not exist, write
constexpr WireEnum kIdOperation{"id_operation", "unknown IdOperation", 3};        // none, created, deleted
constexpr WireEnum kInputKind{"kind", "unknown InputKind", 4};  // read-only root, mutate-/read-deleted, cancelled

// The accepted value, counted from 0.
Converted<size_t> wire_enum(const std::optional<int32_t>& value, const WireEnum& e) {
  // With kOwnerKind, wire value 3 gives index 2 (immutable). A value of 0 or 4, or an absent one,
  // gives invalid "kind" with "unknown OwnerKind".
  if (!value || *value < 1 || *value > e.count) {
    return std::unexpected(TryFromProtoError::invalid(std::string(e.field), e.unknown_text));
  }
  return static_cast<size_t>(*value - 1);
}

// ---------------------------------------------------------------------------
// The execution-error table: one row per wire kind 0 to 57.

using WireError = rpc::types::ExecutionError;
using BuildFailure = chain::ExecutionFailureStatus (*)(WireError&);

// One row per wire kind. The row index equals the wire kind stored in the wire-facing error, so
// both steps look up the same row.
struct ErrorKindRow {
  // Where the variant's text comes from, in this order: the free-text
  // member of error_details (tag 4), the description, else `fallback`.
  // Rows without a fallback carry no text.
  bool from_detail;
  bool from_description;
  std::string_view fallback;
  // Set for kinds that name an object: "object_id for {this}" is missing
  // when error_details does not hold an object id (tag 3).
  std::string_view object_id_for;
  // Builds the chain failure from the checked wire error. It takes a non-const reference so
  // builders can move the text out instead of copying it.
  BuildFailure build;
};

// For kinds that carry nothing: the wire error is ignored and the variant is default-constructed.
template <class Kind>
chain::ExecutionFailureStatus plain(WireError&) {
  return {Kind{}};  // numbers and ids the wire does not carry are zero
}
// Moves the text chosen by the row into the variant's single member. That is the detail, the
// description or the fallback, whichever the row found first.
template <class Kind>
chain::ExecutionFailureStatus with_text(WireError& e) {
  return {Kind{std::move(e.text)}};
}
// Unknown, other and legacy kinds all become a generic authority error holding their text, so in
// the chain value only that text tells them apart.
chain::ExecutionFailureStatus generic(WireError& e) {
  return {ef::KelmErrorFailure{chain::KelmError{chain::kelm_error::GenericAuthorityError{std::move(e.text)}}}};
}
// The conversion always sets the object id of these kinds; a value built
// by hand without one reads as the zero id.
chain::ExecutionFailureStatus invalid_ownership(WireError& e) {
  // The single wire object id fills the object id and both addresses of the chain variant, because
  // error_details holds at most one id.
  const Bytes32 id = e.object_id.value_or(Bytes32{});
  return {ef::InvalidOwnership{chain::ObjectID(id), chain::KelmAddress(id), chain::KelmAddress(id)}};
}
chain::ExecutionFailureStatus object_not_found(WireError& e) {
  return {ef::ObjectNotFound{chain::ObjectID(e.object_id.value_or(Bytes32{}))}};
}
chain::ExecutionFailureStatus invalid_object_type(WireError& e) {
  // The wire error carries no object types, so both type slots are filled with Coin around the
  // wire object id.
  return {ef::InvalidObjectType{chain::ObjectID(e.object_id.value_or(Bytes32{})), {chain::ObjectType::Coin{}},
                                {chain::ObjectType::Coin{}}}};
}
chain::ExecutionFailureStatus distance_exceeds_threshold(WireError&) {
  // Both tensors are scalar zeros, because the wire carries neither the distance nor the threshold
  // for this kind.
  return {ef::DistanceExceedsThreshold{protocol_config::KelmTensor::scalar(0.0f),
                                       protocol_config::KelmTensor::scalar(0.0f)}};
}

// Unknown rows try the detail text, then the description, then the fallback, so a bare unknown
// kind reads "Unknown error".
constexpr ErrorKindRow unknown_row(std::string_view fallback) { return {true, true, fallback, {}, generic}; }
// Legacy rows ignore the detail and take only the description, otherwise "Legacy challenge error".
constexpr ErrorKindRow legacy_row() { return {false, true, "Legacy challenge error", {}, generic}; }
template <class Kind>
constexpr ErrorKindRow unit_row() {
  // With no fallback, the reader leaves the text empty for unit kinds even when the wire has a
  // detail or a description.
  return {false, false, {}, {}, plain<Kind>};
}
// Object rows require an object id, missing under "object_id for {name}", and carry no text.
constexpr ErrorKindRow object_row(std::string_view name, BuildFailure build) { return {false, false, {}, name, build}; }

// Kind 3 requires an object id and builds ObjectNotFound. Kind 54 takes only the detail text,
// otherwise "unknown". Kind 17 reads like kind 0. Kind 24 differs from them only by its fallback,
// "Other error".
constexpr std::array<ErrorKindRow, 58> kErrorKinds = {{
    unknown_row("Unknown error"),                                             // 0
    unit_row<ef::InsufficientGas>(),                                          // 1
    object_row("InvalidOwnership", invalid_ownership),                        // 2
    object_row("ObjectNotFound", object_not_found),                           // 3
    object_row("InvalidObjectType", invalid_object_type),                     // 4
    unit_row<ef::InvalidTransactionType>(),                                   // 5
    {true, true, "Invalid arguments", {}, with_text<ef::InvalidArguments>},   // 6
    unit_row<ef::DuplicateValidator>(),                                       // 7
    unit_row<ef::NotAValidator>(),                                            // 8
    unit_row<ef::ValidatorAlreadyRemoved>(),                                  // 9
    unit_row<ef::AdvancedToWrongEpoch>(),                                     // 10
    unit_row<ef::ModelNotFound>(),                                            // 11
    unit_row<ef::NotModelOwner>(),                                            // 12
    unit_row<ef::ModelNotActive>(),                                           // 13
    unit_row<ef::InsufficientCoinBalance>(),                                  // 14
    unit_row<ef::CoinBalanceOverflow>(),                                      // 15
    unit_row<ef::ValidatorNotFound>(),                                        // 16
    unknown_row("Unknown error"),                                             // 17
    unit_row<ef::StakingPoolNotFound>(),                                      // 18
    unit_row<ef::CannotReportOneself>(),                                      // 19
    unit_row<ef::ReportRecordNotFound>(),                                     // 20
    unit_row<ef::InputObjectDeleted>(),                                       // 21
    unit_row<ef::CertificateDenied>(),                                        // 22
    unit_row<ef::ExecutionCancelledDueToSharedObjectCongestion>(),            // 23
    unknown_row("Other error"),                                               // 24
    unit_row<ef::ModelNotPending>(),                                          // 25
    unit_row<ef::ModelAlreadyInactive>(),                                     // 26
    unit_row<ef::ModelRevealEpochMismatch>(),                                 // 27
    unit_row<ef::ModelEmbeddingCommitmentMismatch>(),                         // 28
    unit_row<ef::ModelNoPendingUpdate>(),                                     // 29
    unit_row<ef::ModelArchitectureVersionMismatch>(),                         // 30
    unit_row<ef::ModelCommissionRateTooHigh>(),                               // 31
    unit_row<ef::ModelMinStakeNotMet>(),                                      // 32
    unit_row<ef::NoActiveModels>(),                                           // 33
    unit_row<ef::TargetNotFound>(),                                           // 34
    unit_row<ef::TargetNotOpen>(),                                            // 35
    unit_row<ef::TargetExpired>(),                                            // 36
    unit_row<ef::TargetNotFilled>(),                                          // 37
    unit_row<ef::AuditWindowOpen>(),                                          // 38
    unit_row<ef::TargetAlreadyClaimed>(),                                     // 39
    unit_row<ef::ModelNotInTarget>(),                                         // 40
    unit_row<ef::EmbeddingDimensionMismatch>(),                               // 41
    {false, false, {}, {}, distance_exceeds_threshold},                       // 42
    unit_row<ef::InsufficientBond>(),                                         // 43
    unit_row<ef::InsufficientEmissionBalance>(),                              // 44
    unit_row<ef::AuditWindowClosed>(),                                        // 45
    legacy_row(),                                                             // 46
    legacy_row(),                                                             // 47
    legacy_row(),                                                             // 48
    legacy_row(),                                                             // 49
    legacy_row(),                                                             // 50
    legacy_row(),                                                             // 51
    unit_row<ef::DataExceedsMaxSize>(),                                       // 52
    legacy_row(),                                                             // 53
    {true, false, "unknown", {}, with_text<ef::DuplicateValidatorMetadata>},  // 54
    unit_row<ef::MissingProofOfPossession>(),                                 // 55
    {true, false, "unknown", {}, with_text<ef::InvalidProofOfPossession>},    // 56
    unit_row<ef::ModelDecryptionKeyCommitmentMismatch>(),                     // 57
}};

// Kinds outside the table (absent, negative, 58 and above) read as 0.
uint32_t error_kind_row(const std::optional<int32_t>& kind) {
  // Wire kind 58 or -1 becomes row 0, so it reads the detail or the description, else "Unknown
  // error", and builds a generic error.
  if (!kind || *kind < 0 || static_cast<size_t>(*kind) >= kErrorKinds.size()) return 0;
  return static_cast<uint32_t>(*kind);
}

// ---------------------------------------------------------------------------
// Signed 128-bit decimal text, with the standard failure texts.

using u128 = unsigned __int128;

// Accepts one optional sign followed by ASCII digits only; spaces, underscores and a second sign
// are invalid digits.
std::expected<__int128, std::string_view> parse_i128(std::string_view text) {
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') {
    text.remove_prefix(1);
    // A lone "+" or "-" fails with the invalid-digit text, not the empty-string one.
    if (text.empty()) return std::unexpected(kInvalidDigit);
  }
  // The magnitude limit is 2^127 for negatives and 2^127 − 1 otherwise. So
  // "-170141183460469231731687303715884105728" parses, while the same digits without the sign are
  // too large.
  const u128 limit = (u128{1} << 127) - (negative ? 0 : 1);
  u128 value = 0;
  for (char c : text) {  // left to right: the first problem met decides
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const unsigned digit = static_cast<unsigned>(c - '0');
    // value*10 + digit stays within limit exactly when value ≤ (limit − digit) / 10 with floor
    // division, so the check runs before the multiply and nothing wraps. Because digits are
    // scanned left to right, forty nines followed by "x" report too large, not an invalid digit.
    if (value > (limit - digit) / 10) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return static_cast<__int128>(negative ? ~value + 1 : value);  // modular, so -2^127 is exact
}

}  // namespace

// ---------------------------------------------------------------------------
// Owners and objects.

std::expected<rpc::types::Owner, TryFromProtoError> owner_try_from_proto(const proto::Owner& owner) {
  // The kind is checked first. An address owner then parses its address, a shared owner reads its
  // initial version, and an immutable owner reads nothing else.
  auto kind = wire_enum(owner.kind, kOwnerKind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case 0: {
      // An absent address is not reported as missing; it is passed to the address parser as empty
      // text, and any failure is invalid "address".
      auto address = address_field(owner.address.value_or(""), "address");
      if (!address) return std::unexpected(std::move(address.error()));
      return rpc::types::Owner{rpc::types::Owner::Address{*address}};
    }
    case 1:
      // An absent version reads as 0 instead of failing.
      return rpc::types::Owner{rpc::types::Owner::Shared{owner.version.value_or(0)}};
    default:
      // Index 2 is immutable, the last accepted value; wire_enum has already rejected the rest.
      return rpc::types::Owner{rpc::types::Owner::Immutable{}};
  }
}

// Covers all three owner alternatives; anything neither address nor shared becomes immutable.
kelm::types::Owner owner_from_wire(const rpc::types::Owner& owner) {
  using O = rpc::types::Owner;
  if (const auto* address = std::get_if<O::Address>(&owner.value)) {
    return {chain::AddressOwner{chain::KelmAddress(address->address)}};
  }
  if (const auto* shared = std::get_if<O::Shared>(&owner.value)) {
    return {chain::SharedOwner{chain::Version(shared->initial_shared_version)}};
  }
  return {chain::ImmutableOwner{}};
}

// Fields are checked in the numbered order below, so an object with a bad id and no owner reports
// only the id.
std::expected<rpc::types::Object, TryFromProtoError> wire_object_try_from_proto(const proto::Object& object) {
  rpc::types::Object out;
  // 1. object_id
  auto id = required_address(object.object_id, "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.object_id = *id;
  // 2. version
  auto version = required(object.version, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  out.version = *version;
  // 3. object_type
  if (!object.object_type) return missing("object_type");
  // The parsed type is later used as an index to pick the alternative of the chain ObjectType in
  // object_from_wire.
  auto type = rpc::types::parse_object_type(*object.object_type);
  if (!type) return std::unexpected(TryFromProtoError::invalid("object_type", std::move(type.error())));
  out.object_type = *type;
  // 4. owner: its own error, unwrapped
  if (!object.owner) return missing("owner");
  auto owner = owner_try_from_proto(*object.owner);
  // A bad owner kind therefore reads as invalid "kind" at this level, not under "owner".
  if (!owner) return std::unexpected(std::move(owner.error()));
  out.owner = *owner;
  // 5. previous_transaction
  auto previous = required_digest(object.previous_transaction, "previous_transaction", "previous_transaction");
  if (!previous) return std::unexpected(std::move(previous.error()));
  out.previous_transaction = *previous;
  // 6. contents; the wire digest is never read
  auto contents = required(object.contents, "contents");
  if (!contents) return std::unexpected(std::move(contents.error()));
  out.contents = std::move(*contents);
  return out;
}

// Takes the wire object by value; its contents are passed on to ObjectData together with the id,
// the type and the version.
kelm::types::Object object_from_wire(rpc::types::Object object) {
  chain::ObjectType type;
  // The wire type's numeric value selects the variant alternative. The empty callback leaves that
  // alternative default-constructed.
  base::emplace_variant_at(type.value, static_cast<size_t>(object.object_type), [](auto&) {});
  auto data = chain::ObjectData::new_with_id(chain::ObjectID(object.object_id), type, chain::Version(object.version),
                                             object.contents);
  return chain::Object(std::move(data), owner_from_wire(object.owner),
                       chain::TransactionDigest(object.previous_transaction));
}

// Any wire-step failure is nested under invalid "object", so a missing version reports as field
// "object" around field "version".
std::expected<kelm::types::Object, TryFromProtoError> object_try_from_proto(const proto::Object& object) {
  auto wire = wire_object_try_from_proto(object);
  if (!wire) return std::unexpected(TryFromProtoError::invalid("object", std::move(wire.error())));
  return object_from_wire(std::move(*wire));
}

// Objects are inserted in wire order and the first failure ends the set. What happens to a
// repeated object is left to ObjectSet::insert.
std::expected<kelm::types::ObjectSet, TryFromProtoError> object_set_try_from_proto(const proto::ObjectSet& set) {
  chain::ObjectSet out;
  for (const proto::Object& wire : set.objects) {
    auto object = object_try_from_proto(wire);
    if (!object) return std::unexpected(std::move(object.error()));
    out.insert(std::move(*object));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The parts of the effects.

std::expected<kelm::types::TransactionFee, TryFromProtoError> transaction_fee_try_from_proto(
    const proto::TransactionFee& fee) {
  // The four fees are checked for presence in this order and copied as they stand.
  if (!fee.base_fee) return missing("base_fee");
  if (!fee.operation_fee) return missing("operation_fee");
  if (!fee.value_fee) return missing("value_fee");
  if (!fee.total_fee) return missing("total_fee");
  return chain::TransactionFee{*fee.base_fee, *fee.operation_fee, *fee.value_fee, *fee.total_fee};
}

std::expected<rpc::types::ExecutionError, TryFromProtoError> wire_execution_error_try_from_proto(
    const proto::ExecutionError& error) {
  WireError out;
  // Out-of-range kinds have already become row 0 here, so out.kind always indexes the table.
  out.kind = error_kind_row(error.kind);
  const ErrorKindRow& row = kErrorKinds[out.kind];
  // error_details: index 0 is the object id (tag 3), index 1 free text (tag 4).
  const std::string* object_id = nullptr;
  const std::string* detail = nullptr;
  // The details hold at most one of the two alternatives, so an error gives either an object id or
  // a free text, never both.
  if (error.error_details) {
    if (error.error_details->index() == 0) {
      object_id = &std::get<0>(*error.error_details);
    } else {
      detail = &std::get<1>(*error.error_details);
    }
  }
  // Only object rows read the id. For any other row, a present object id is ignored.
  if (!row.object_id_for.empty()) {
    // Kind 2 with free text in error_details fails as missing "object_id for InvalidOwnership".
    if (!object_id) return missing("object_id for " + std::string(row.object_id_for));
    auto bytes = address_field(*object_id, "object_id");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.object_id = *bytes;
  }
  // Rows with an empty fallback leave the text empty and read neither the detail nor the
  // description.
  if (!row.fallback.empty()) {
    // For kind 6, detail "x" with description "y" gives "x"; a description alone gives "y";
    // neither gives "Invalid arguments".
    if (row.from_detail && detail) {
      out.text = *detail;
    } else if (row.from_description && error.description) {
      out.text = *error.description;
    } else {
      out.text = std::string(row.fallback);
    }
  }
  return out;
}

kelm::types::ExecutionFailureStatus execution_failure_from_wire(rpc::types::ExecutionError error) {
  // The wire step never produces an out-of-range kind; this guards values built by hand, which
  // then build like row 0.
  const uint32_t kind = error.kind < kErrorKinds.size() ? error.kind : 0;
  return kErrorKinds[kind].build(error);
}

std::expected<kelm::types::ExecutionStatus, TryFromProtoError> execution_status_try_from_proto(
    const proto::ExecutionStatus& status) {
  // The flag and the error must agree: true with an error, or false without one, is invalid
  // "ExecutionStatus".
  if (!status.success) return missing("success");
  if (*status.success) {
    if (status.error) {
      return std::unexpected(TryFromProtoError::invalid("ExecutionStatus", "error present when success is true"));
    }
    return chain::ExecutionStatus{chain::ExecutionSuccess{}};
  }
  if (!status.error) {
    return std::unexpected(TryFromProtoError::invalid("ExecutionStatus", "error missing when success is false"));
  }
  auto error = wire_execution_error_try_from_proto(*status.error);
  if (!error) return std::unexpected(std::move(error.error()));
  return chain::ExecutionStatus{chain::ExecutionFailure{execution_failure_from_wire(std::move(*error))}};
}

std::expected<std::pair<kelm::types::ObjectID, kelm::types::EffectsObjectChange>, TryFromProtoError>
changed_object_try_from_proto(const proto::ChangedObject& changed) {
  chain::EffectsObjectChange change;
  // 1. object_id
  auto id = required_address(changed.object_id, "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // 2. input_state
  auto input = wire_enum(changed.input_state, kInputObjectState);
  if (!input) return std::unexpected(std::move(input.error()));
  // Index 0 means the object did not exist and needs no further fields. Index 1 requires the
  // version, digest and owner, in that order.
  if (*input == 0) {
    change.input_state = {chain::ObjectIn::NotExist{}};
  } else {
    // An absent input_version is reported as missing "version".
    auto version = required(changed.input_version, "version");
    if (!version) return std::unexpected(std::move(version.error()));
    // Absence is named "digest" but a bad value "input_digest", so these two failures name
    // different fields.
    auto digest = required_digest(changed.input_digest, "digest", "input_digest");
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!changed.input_owner) return missing("owner");
    auto owner = owner_try_from_proto(*changed.input_owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    change.input_state = {chain::ObjectIn::Exist{{chain::Version(*version), chain::ObjectDigest(*digest)},
                                                 owner_from_wire(*owner)}};
  }
  // 3. output_state; output_version is not read
  auto output = wire_enum(changed.output_state, kOutputObjectState);
  if (!output) return std::unexpected(std::move(output.error()));
  if (*output == 0) {
    change.output_state = {chain::ObjectOut::NotExist{}};
  } else {
    // Same naming as the input digest: missing "digest", but invalid "output_digest".
    auto digest = required_digest(changed.output_digest, "digest", "output_digest");
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!changed.output_owner) return missing("owner");
    auto owner = owner_try_from_proto(*changed.output_owner);
    if (!owner) return std::unexpected(std::move(owner.error()));
    change.output_state = {chain::ObjectOut::ObjectWrite{chain::ObjectDigest(*digest), owner_from_wire(*owner)}};
  }
  // 4. id_operation: none, created, deleted
  auto operation = wire_enum(changed.id_operation, kIdOperation);
  if (!operation) return std::unexpected(std::move(operation.error()));
  // The accepted index is used directly as the alternative index of id_operation's variant,
  // default-constructed.
  base::emplace_variant_at(change.id_operation.value, *operation, [](auto&) {});
  return std::pair{chain::ObjectID(*id), std::move(change)};
}

std::expected<std::pair<kelm::types::ObjectID, kelm::types::UnchangedSharedKind>, TryFromProtoError>
unchanged_shared_object_try_from_proto(const proto::UnchangedSharedObject& unchanged) {
  using Kind = chain::UnchangedSharedKind;
  // 1. object_id
  auto id = required_address(unchanged.object_id, "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // 2. kind, with the version every kind carries; only the read-only root
  // reads its digest
  auto kind = wire_enum(unchanged.kind, kInputKind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The version is required for every kind but read after the kind, so an unknown kind is reported
  // before a missing version.
  auto version = required(unchanged.version, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  const chain::Version v(*version);
  Kind out;
  switch (*kind) {
    case 0: {
      // Only the read-only root requires a digest; the deleted and cancelled kinds carry just the
      // version.
      auto digest = required_digest(unchanged.digest, "digest", "digest");
      if (!digest) return std::unexpected(std::move(digest.error()));
      out.value = Kind::ReadOnlyRoot{v, chain::ObjectDigest(*digest)};
      break;
    }
    case 1:
      out.value = Kind::MutateDeleted{v};
      break;
    case 2:
      out.value = Kind::ReadDeleted{v};
      break;
    default:
      // Index 3, the last value wire_enum accepts, is cancelled.
      out.value = Kind::Cancelled{v};
      break;
  }
  return std::pair{chain::ObjectID(*id), std::move(out)};
}

std::expected<kelm::types::TransactionEffects, TryFromProtoError> transaction_effects_try_from_proto(
    const proto::TransactionEffects& effects) {
  // Each sub-conversion's error passes through unwrapped, so a bad changed object reports its own
  // field, e.g. invalid "output_digest", with nothing naming the effects.
  chain::TransactionEffectsV1 out;
  // 1. status
  if (!effects.status) return missing("status");
  auto status = execution_status_try_from_proto(*effects.status);
  if (!status) return std::unexpected(std::move(status.error()));
  out.status = std::move(*status);
  // 2. epoch
  auto epoch = required(effects.epoch, "epoch");
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  out.executed_epoch = *epoch;
  // 3. fee
  if (!effects.fee) return missing("fee");
  auto fee = transaction_fee_try_from_proto(*effects.fee);
  if (!fee) return std::unexpected(std::move(fee.error()));
  out.transaction_fee = *fee;
  // 4. transaction_digest
  auto digest = required_digest(effects.transaction_digest, "transaction_digest", "transaction_digest");
  if (!digest) return std::unexpected(std::move(digest.error()));
  out.transaction_digest = chain::TransactionDigest(*digest);
  // 5. dependencies
  out.dependencies.reserve(effects.dependencies.size());
  for (const std::string& text : effects.dependencies) {
    // Each dependency text is always present, so the only possible failure is invalid
    // "dependencies".
    auto dependency = required_digest(text, "dependencies", "dependencies");
    if (!dependency) return std::unexpected(std::move(dependency.error()));
    out.dependencies.emplace_back(*dependency);
  }
  // 6. lamport_version
  auto lamport = required(effects.lamport_version, "lamport_version");
  if (!lamport) return std::unexpected(std::move(lamport.error()));
  out.version = chain::Version(*lamport);
  // 7. changed_objects
  out.changed_objects.reserve(effects.changed_objects.size());
  // Changed objects keep wire order as (id, change) pairs; repeated ids are pushed as they come,
  // not merged.
  for (const proto::ChangedObject& wire : effects.changed_objects) {
    auto changed = changed_object_try_from_proto(wire);
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.changed_objects.push_back(std::move(*changed));
  }
  // 8. unchanged_shared_objects
  out.unchanged_shared_objects.reserve(effects.unchanged_shared_objects.size());
  for (const proto::UnchangedSharedObject& wire : effects.unchanged_shared_objects) {
    auto unchanged = unchanged_shared_object_try_from_proto(wire);
    if (!unchanged) return std::unexpected(std::move(unchanged.error()));
    out.unchanged_shared_objects.push_back(std::move(*unchanged));
  }
  // 9. gas_object_index, as it is
  out.gas_object_index = effects.gas_object_index;
  return chain::TransactionEffects(std::move(out));
}

// ---------------------------------------------------------------------------
// Balance changes.

std::expected<kelm::types::BalanceChange, TryFromProtoError> balance_change_try_from_proto(
    const proto::BalanceChange& change) {
  if (!change.address) return missing("address");
  // The address goes through KelmAddress::from_str rather than the hex reader above, and that
  // parser's error is the reason of invalid "address".
  auto address = chain::KelmAddress::from_str(*change.address);
  if (!address) return std::unexpected(TryFromProtoError::invalid("address", address.error()));
  if (!change.amount) return missing("amount");
  // Amounts are signed decimal text read into 128 bits: "-250" gives -250, and "+250" and "250"
  // both give 250.
  auto amount = parse_i128(*change.amount);
  if (!amount) return std::unexpected(TryFromProtoError::invalid("amount", amount.error()));
  return chain::BalanceChange{*address, *amount};
}

}  // namespace kelm::rpc::convert
