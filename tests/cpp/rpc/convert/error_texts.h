// The texts a conversion test expects: a TryFromProtoError's text built
// from its field and cause, and the outcome of a conversion as one text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelm/rpc/api/conversion_error.h"

namespace kelm::testing {

inline std::string missing(std::string_view field) {
  return "error converting from protobuf: field: " + std::string(field) + " reason: FIELD_MISSING";
}

inline std::string invalid(std::string_view field, std::string_view description) {
  return "error converting from protobuf: field: " + std::string(field) +
         " reason: FIELD_INVALID description: " + std::string(description);
}

// "ok", or the error's text.
template <class T>
std::string outcome(const std::expected<T, rpc::TryFromProtoError>& result) {
  return result ? "ok" : result.error().message();
}

}  // namespace kelm::testing
