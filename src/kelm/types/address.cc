#include "kelm/types/address.h"

#include "kelm/base/hex.h"

namespace kelm::types {

std::expected<KelmAddress, AccountAddressParseError> KelmAddress::from_hex_literal(std::string_view text) {
  if (!text.starts_with("0x")) return std::unexpected(AccountAddressParseError{});
  std::string_view digits = text.substr(2);
  if (digits.size() > 64) return std::unexpected(AccountAddressParseError{});
  std::string padded(64 - digits.size(), '0');
  padded += digits;
  Bytes32 bytes;
  if (!base::from_hex_into(padded, bytes)) return std::unexpected(AccountAddressParseError{});
  return KelmAddress(bytes);
}

std::expected<KelmAddress, AccountAddressParseError> KelmAddress::from_str(std::string_view text) {
  if (auto literal = from_hex_literal(text)) return literal;
  Bytes32 bytes;
  if (text.size() == 64 && base::from_hex_into(text, bytes)) return KelmAddress(bytes);
  return std::unexpected(AccountAddressParseError{});
}

std::string KelmAddress::to_hex() const { return base::to_hex(bytes_); }

std::string ObjectIDParseError::message() const {
  return kind == ObjectIDParseErrorKind::kHexLiteralPrefixMissing ? "ObjectID hex literal must start with 0x"
                                                                  : "Could not convert from bytes slice";
}

std::string ObjectIDParseError::debug() const {
  return kind == ObjectIDParseErrorKind::kHexLiteralPrefixMissing ? "HexLiteralPrefixMissing" : "TryFromSliceError";
}

std::expected<ObjectID, ObjectIDParseError> ObjectID::from_str(std::string_view text) {
  // Plain attempt: an even-length text of hex digits (after an optional
  // "0x") that decodes to exactly 32 bytes.
  std::string_view digits = text.starts_with("0x") ? text.substr(2) : text;
  Bytes32 bytes;
  if (text.size() % 2 == 0 && base::from_hex_into(digits, bytes)) return ObjectID(bytes);
  return from_hex_literal(text);
}

std::expected<ObjectID, ObjectIDParseError> ObjectID::from_hex_literal(std::string_view text) {
  if (!text.starts_with("0x")) return std::unexpected(ObjectIDParseError{});
  std::string_view rest = text.substr(2);
  if (rest.size() >= 64) return from_str(rest);
  std::string padded(64 - rest.size(), '0');
  padded += rest;
  return from_str(padded);
}

}  // namespace kelm::types
