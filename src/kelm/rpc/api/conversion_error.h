// Errors of the conversions from node replies (protobuf messages) to
// wire-facing values and chain records.
//
// TryFromProtoError names the field that failed and why. Its text is
//   "error converting from protobuf: field: {field}"
//   + " reason: {reason}"            when the reason is not empty
//   + " description: {description}" when the description is not empty
// e.g. "error converting from protobuf: field: version reason: FIELD_MISSING".
// `invalid` takes the cause's text once, as the description, and keeps the
// cause itself as the source; a nested TryFromProtoError therefore repeats
// its whole text after " description: ".
//
// SdkTypeConversionError (wire-facing value to chain record) and
// ConversionError (committee conversion) are plain message errors.
//
// All are values: moved and copied, never shared; nothing here fails.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelm/rpc/proto/google/rpc/error_details.pb.h"

namespace kelm::rpc {

enum class ErrorReason : uint8_t { kUnknown = 0, kFieldInvalid = 1, kFieldMissing = 2 };

// "ERROR_REASON_UNKNOWN", "FIELD_INVALID", "FIELD_MISSING".
std::string_view error_reason_text(ErrorReason reason);

// The text of an error value handed to TryFromProtoError::invalid: a text
// itself, or the `message()` or `message` of an error type.
template <class E>
std::string error_text(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.message() } -> std::convertible_to<std::string_view>; }) {
    return std::string(error.message());
  } else {
    static_assert(requires { { error.message } -> std::convertible_to<std::string_view>; },
                  "a cause needs a text: message() or message");
    return std::string(error.message);
  }
}

class TryFromProtoError {
 public:
  using FieldViolation = proto::google::rpc::BadRequest_FieldViolation;

  // `field` is required and absent: reason "FIELD_MISSING", no description.
  static TryFromProtoError missing(std::string field);

  // `field` is present but does not convert: reason "FIELD_INVALID", the
  // cause's text as description, the cause as source.
  template <class Cause>
  static TryFromProtoError invalid(std::string field, Cause cause) {
    TryFromProtoError error;
    error.field_violation_.field = std::move(field);
    error.field_violation_.description = error_text(cause);
    error.field_violation_.reason = std::string(error_reason_text(ErrorReason::kFieldInvalid));
    if constexpr (std::is_convertible_v<const Cause&, std::string_view>) {
      error.source_ = std::string(std::string_view(cause));  // texts are kept as std::string
    } else {
      error.source_ = std::move(cause);
    }
    return error;
  }

  // field, description, reason; localized_message is always absent.
  const FieldViolation& field_violation() const { return field_violation_; }

  // The cause given to `invalid`, if it is a `Cause` (a text cause is kept
  // as a std::string).
  template <class Cause>
  const Cause* source() const {
    return std::any_cast<Cause>(&source_);
  }
  bool has_source() const { return source_.has_value(); }

  // The text form; see the file comment.
  std::string message() const;
  // TryFromProtoError { field: "...", reason: "...", description: "..." }
  std::string debug_text() const;

 private:
  TryFromProtoError() = default;

  FieldViolation field_violation_;
  std::any source_;
};

// The error of a wire-facing value that does not make a chain record. Its
// text is the message.
struct SdkTypeConversionError {
  std::string message;
  friend bool operator==(const SdkTypeConversionError&, const SdkTypeConversionError&) = default;
};

// The committee conversion's error: one of four kinds with a message.
struct ConversionError {
  enum class Kind : uint8_t { kAuthorityKey = 0, kProtocolKey = 1, kNetworkKey = 2, kMultiaddr = 3 };
  Kind kind;
  std::string detail;

  // "Invalid authority key: {}", "Invalid protocol key: {}",
  // "Invalid network key: {}", "Invalid multiaddr: {}".
  std::string message() const;
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

}  // namespace kelm::rpc
