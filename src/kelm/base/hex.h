// Hex text of byte strings: lowercase on output, either case on input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::base {

// Two lowercase digits per byte, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// The value of one hex digit of either case, or nullopt for any other char.
std::optional<uint8_t> hex_digit_value(char c);

// Decodes an even number of hex digits of either case. Fails (nullopt) on an
// odd length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Decodes exactly out.size() * 2 hex digits into `out`. Returns false (and
// leaves `out` unspecified) when the text has another length or a bad digit.
bool from_hex_into(std::string_view text, std::span<uint8_t> out);

}  // namespace kelm::base
