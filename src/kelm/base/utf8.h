// UTF-8 validation and decoding, shared by the canonical decoder, the debug
// text writer, the wire decoders, the URL parser and the proxy client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// Decodes UTF-8 the way the WHATWG Encoding Standard's decoder does: each
// maximal invalid subpart becomes one U+FFFD (so e2 82 gives one, c0 80 two,
// ed a0 80 three, f4 90 80 80 four); a BOM is kept as U+FEFF.
std::u32string decode_utf8_lossy(std::string_view bytes);

// The same replacement, giving UTF-8 text: valid sequences are copied as
// they are and each maximal invalid subpart becomes "\xEF\xBF\xBD".
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelm::base
