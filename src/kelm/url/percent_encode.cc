/*
 * Percent-encoding and UTF-8 helpers for the URL and host parsers. Each encode set is a
 * compile-time table of 128 flags over ASCII, built by adding characters to a smaller set.
 * append_percent_encoded consults that table only for ASCII and encodes every other code point
 * byte by byte via append_utf8. percent_decode works on bytes and leaves malformed escapes alone.
 * decode_utf8_strict validates before decoding.
 */
#include "kelm/url/percent_encode.h"

#include <array>
#include <cstdint>

#include "kelm/base/utf8.h"

namespace kelm::url::detail {
namespace {

// One 128-entry table per encode set over ASCII; everything above U+007E is
// in every set.
using AsciiSet = std::array<bool, 128>;

// Returns a copy with the extra characters marked. Because of the chaining below, kUserinfoSet
// also holds everything in kPathSet, kQuerySet and kC0.
constexpr AsciiSet with(AsciiSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr AsciiSet c0_control_set() {
  AsciiSet set{};
  for (int i = 0; i < 0x20; ++i) set[i] = true;
  set[0x7F] = true;
  return set;
}

constexpr AsciiSet kC0 = c0_control_set();
constexpr AsciiSet kFragmentSet = with(kC0, " \"<>`");
constexpr AsciiSet kQuerySet = with(kC0, " \"#<>");
constexpr AsciiSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr AsciiSet kPathSet = with(kQuerySet, "?^`{}");
constexpr AsciiSet kUserinfoSet = with(kPathSet, "/:;=@[\\]|");

const AsciiSet& table(EncodeSet set) {
  switch (set) {
    case EncodeSet::kC0Control: return kC0;
    case EncodeSet::kFragment: return kFragmentSet;
    case EncodeSet::kQuery: return kQuerySet;
    case EncodeSet::kSpecialQuery: return kSpecialQuerySet;
    case EncodeSet::kPath: return kPathSet;
    case EncodeSet::kUserinfo: return kUserinfoSet;
  }
  // Reached only for a value outside the listed enumerators.
  return kC0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Expects a Unicode scalar value. U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0xE9 &
// 0x3F).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_percent_encoded(std::string& out, char32_t cp, EncodeSet set) {
  // ASCII outside the set is copied verbatim. Anything else is written as escapes: a space in
  // kFragment becomes "%20", and U+00E9 becomes "%C3%A9".
  if (cp < 0x80 && !table(set)[cp]) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, cp);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  // Validation runs first, so the lossy decoder only ever sees well-formed input.
  return base::decode_utf8_lossy(bytes);
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // An escape needs two more bytes. "%41" gives 'A', while "%4" at the end or "%zz" is copied as
    // is; hex digits of either case decode.
    if (bytes[i] == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 &&
        hex_value(bytes[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

}  // namespace kelm::url::detail
