// Internal to kelm_url: code point, UTF-8 and percent-encoding helpers used
// by the URL and host parsers. Not part of the public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm::url::detail {

// The percent-encode sets of the WHATWG URL Standard. Each set contains every
// code point above U+007E, so non-ASCII input is always percent-encoded.
enum class EncodeSet {
  kC0Control,     // C0 controls and > U+007E: opaque paths and opaque hosts
  kFragment,      // + space " < > `
  kQuery,         // + space " # < >
  kSpecialQuery,  // query set + '  (query of http, https, ws, wss, ftp, file)
  kPath,          // query set + ? ^ ` { }
  kUserinfo,      // path set + / : ; = @ [ \ ] |
};

inline bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= U'a' && (c | 0x20) <= U'z'; }
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= U'a' && (c | 0x20) <= U'f');
}
inline bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Appends the UTF-8 encoding of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// Appends `cp`, UTF-8 encoded, percent-encoding every byte whose code point
// is in `set` as %XX with upper-case hex digits.
void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set);

// Decodes UTF-8, or returns nothing if `bytes` is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);

// Replaces every %XX (two hex digits) by the byte it denotes; a % not followed
// by two hex digits is kept as is.
std::string percent_decode(std::string_view bytes);

}  // namespace kelm::url::detail
