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

namespace {

// The two parse operations of an object id, which are defined in terms of
// each other, as one loop: each step either succeeds, fails, drops a
// leading "0x", or left-pads a text of fewer than 64 characters to 64, so
// the work is linear in the text and the stack stays flat whatever the
// input ("0x" repeated a million times included).
//
//   from_str(t):         t (after an optional "0x") is 64 hex digits, and t
//                        has an even length: the id; else from_hex_literal(t)
//   from_hex_literal(t): no "0x" prefix: fail; else from_str of the rest,
//                        left-padded with "0" to 64 characters when shorter
std::expected<ObjectID, ObjectIDParseError> parse_object_id(std::string_view text, bool as_literal) {
  std::string padded;  // the current text, once it had to be padded
  std::string_view current = text;
  for (bool literal = as_literal;; literal = false) {
    if (!literal) {
      const std::string_view digits = current.starts_with("0x") ? current.substr(2) : current;
      Bytes32 bytes;
      if (current.size() % 2 == 0 && base::from_hex_into(digits, bytes)) return ObjectID(bytes);
    }
    if (!current.starts_with("0x")) return std::unexpected(ObjectIDParseError{});
    const std::string_view rest = current.substr(2);
    if (rest.size() >= 64) {
      current = rest;
      continue;
    }
    std::string next(64 - rest.size(), '0');
    next += rest;  // `rest` may point into `padded`: read it before replacing
    padded = std::move(next);
    current = padded;
  }
}

}  // namespace

std::expected<ObjectID, ObjectIDParseError> ObjectID::from_str(std::string_view text) {
  return parse_object_id(text, /*as_literal=*/false);
}

std::expected<ObjectID, ObjectIDParseError> ObjectID::from_hex_literal(std::string_view text) {
  return parse_object_id(text, /*as_literal=*/true);
}

}  // namespace kelm::types
