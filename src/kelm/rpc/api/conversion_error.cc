/*
 * Turns the conversion errors into text: the reason names, TryFromProtoError's message and debug
 * form, and one message per ConversionError kind.
 */
#include "kelm/rpc/api/conversion_error.h"

#include "kelm/base/debug_text.h"

namespace kelm::rpc {
namespace {

// Renders the text in base::DebugText's quoted form, so empty values still show up in the debug
// text.
std::string quoted(std::string_view text) {
  base::DebugText out;
  out.quoted(text);
  return out.take();
}

}  // namespace

std::string_view error_reason_text(ErrorReason reason) {
  switch (reason) {
    case ErrorReason::kFieldInvalid:
      return "FIELD_INVALID";
    case ErrorReason::kFieldMissing:
      return "FIELD_MISSING";
    case ErrorReason::kUnknown:
      // kUnknown, and any value outside the three enumerators, falls through to the shared text
      // below.
      break;
  }
  return "ERROR_REASON_UNKNOWN";
}

TryFromProtoError TryFromProtoError::missing(std::string field) {
  TryFromProtoError error;
  error.field_violation_.field = std::move(field);
  error.field_violation_.reason = std::string(error_reason_text(ErrorReason::kFieldMissing));
  return error;
}

std::string TryFromProtoError::message() const {
  std::string out = "error converting from protobuf: field: " + field_violation_.field;
  // Empty parts are left out, so an error made by missing() ends right after the reason.
  if (!field_violation_.reason.empty()) out += " reason: " + field_violation_.reason;
  if (!field_violation_.description.empty()) out += " description: " + field_violation_.description;
  return out;
}

// Unlike message(), every part is printed here, empty ones included.
std::string TryFromProtoError::debug_text() const {
  return "TryFromProtoError { field: " + quoted(field_violation_.field) +
         ", reason: " + quoted(field_violation_.reason) +
         ", description: " + quoted(field_violation_.description) + " }";
}

std::string ConversionError::message() const {
  switch (kind) {
    case Kind::kAuthorityKey:
      return "Invalid authority key: " + detail;
    case Kind::kProtocolKey:
      return "Invalid protocol key: " + detail;
    case Kind::kNetworkKey:
      return "Invalid network key: " + detail;
    case Kind::kMultiaddr:
      // kMultiaddr and any out-of-range kind both give the multiaddr text.
      break;
  }
  return "Invalid multiaddr: " + detail;
}

}  // namespace kelm::rpc
