/*
 * Parses wire text into 32-byte values and object-type names into ObjectType, returning failure
 * values instead of throwing; the two parse-error structs supply only fixed messages.
 */
#include "kelm/rpc/types/wire_types.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kelm/base/base58.h"
#include "kelm/base/hex.h"

namespace kelm::rpc::types {
namespace {

// Each text's position is its ObjectType value, which both functions below rely on.
constexpr std::array<std::string_view, 4> kObjectTypeTexts = {"SystemState", "Coin", "StakedKelm", "Target"};

}  // namespace

std::string_view object_type_text(ObjectType type) { return kObjectTypeTexts[static_cast<size_t>(type)]; }

std::expected<ObjectType, std::string> parse_object_type(std::string_view text) {
  for (size_t i = 0; i < kObjectTypeTexts.size(); ++i) {
    if (kObjectTypeTexts[i] == text) return static_cast<ObjectType>(i);
  }
  return std::unexpected("Unknown object type: " + std::string(text));
}

std::expected<Bytes32, HexError> hex_address_bytes(std::string_view text) {
  Bytes32 out{};
  if (text.empty()) return std::unexpected(HexError{HexError::Kind::kEmpty});
  // A single character is handled before the prefix is stripped, so "x" fails as an invalid
  // character rather than reading as an empty "0x".
  if (text.size() == 1) {
    auto value = base::hex_digit_value(text[0]);
    if (!value) return std::unexpected(HexError{HexError::Kind::kInvalidCharacter, 0, text[0]});
    out[31] = *value;
    return out;
  }
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() > 64) return std::unexpected(HexError{HexError::Kind::kTooLong, text.size()});

  // Walks back from the end two digits at a time: "0xabc" leaves "abc", then "bc" fills byte 31
  // with 0xbc and the lone "a" fills byte 30 with 0x0a.
  size_t byte = 31;
  size_t end = text.size();
  while (end > 0) {
    const size_t begin = end >= 2 ? end - 2 : 0;
    const char low = text[end - 1];
    auto low_value = base::hex_digit_value(low);
    if (!low_value) return std::unexpected(HexError{HexError::Kind::kInvalidCharacter, 0, low});
    uint8_t value = *low_value;
    if (end - begin == 2) {
      const char high = text[begin];
      auto high_value = base::hex_digit_value(high);
      if (!high_value) return std::unexpected(HexError{HexError::Kind::kInvalidCharacter, 0, high});
      value = static_cast<uint8_t>(*high_value << 4 | value);
    }
    out[byte] = value;
    end = begin;
    // Stops decrementing at byte 0 so the unsigned index never wraps; with at most 64 digits no
    // pair is left once byte 0 is filled.
    if (byte > 0) --byte;
  }
  return out;
}

std::expected<Bytes32, Base58Error> base58_digest_bytes(std::string_view text) {
  auto bytes = base::base58_decode_bounded(text, 32);
  if (!bytes) {
    // Every decoder failure other than a bad character is reported as too long.
    return std::unexpected(Base58Error{bytes.error() == base::Base58Failure::kInvalidCharacter
                                           ? Base58Error::Kind::kInvalidCharacter
                                           : Base58Error::Kind::kTooLong});
  }
  Bytes32 out{};
  // The decoded bytes go to the front; the remaining bytes stay zero.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string AddressParseError::message() const {
  return "Unable to parse Address (must be hex string of length 32)";
}

std::string DigestParseError::message() const {
  return "Unable to parse Digest (must be Base58 string of length 32)";
}

}  // namespace kelm::rpc::types
