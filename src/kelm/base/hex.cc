/*
 * Converts bytes to lowercase hex and back; from_hex sizes a vector and leaves digit parsing to
 * from_hex_into, which fills any caller buffer.
 */
#include "kelm/base/hex.h"

namespace kelm::base {

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

bool from_hex_into(std::string_view text, std::span<uint8_t> out) {
  // Checked before any indexing, so text[2 * i + 1] stays in range.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    auto high = hex_digit_value(text[2 * i]);
    auto low = hex_digit_value(text[2 * i + 1]);
    if (!high || !low) return false;
    out[i] = static_cast<uint8_t>(*high << 4 | *low);
  }
  return true;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // Refuses odd lengths before allocating; "abc" would otherwise get a 1-byte buffer that
  // from_hex_into then rejects.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace kelm::base
