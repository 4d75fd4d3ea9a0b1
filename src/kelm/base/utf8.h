// UTF-8 validation and decoding, shared by the canonical decoder, the debug
// text writer and the wire decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelm::base {

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Decodes one code point at `pos`, advancing `pos`. An ill-formed sequence
// gives nullopt and advances `pos` past the maximal invalid subpart (at least
// one byte), so callers can substitute U+FFFD and continue.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& pos);

}  // namespace kelm::base
