/*
 * Decodes UTF-8 one code point at a time, with bounds on the second byte chosen by the lead byte.
 * Validation and two lossy conversions are built on that decoder. is_valid_utf8 steps over ASCII
 * bytes itself and calls the decoder only at non-ASCII leads. The lossy functions call it at every
 * position and write U+FFFD on each failure; their loops end because a failure still advances pos
 * by at least one byte.
 */
#include "kelm/base/utf8.h"

namespace kelm::base {

// Precondition: pos < text.size(), since the lead byte is read without a bounds check; every
// caller here loops only while that holds.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length;
  char32_t cp;
  uint8_t lower = 0x80, upper = 0xbf;  // bounds of the second byte
  // c0 and c1 could only start overlong two-byte forms, so they fall to the invalid branch along
  // with continuation bytes 80..bf and f5..ff.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, cp = lead & 0x0f;
    if (lead == 0xe0) lower = 0xa0;
    if (lead == 0xed) upper = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xf0) lower = 0x90;
    if (lead == 0xf4) upper = 0x8f;  // nothing above U+10FFFF
  } else {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  for (size_t n = 1; n < length; ++n, ++i) {
    // Truncation sets pos to the end, so a cut-off prefix such as e2 82 counts as one invalid
    // subpart and gives one U+FFFD.
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    uint8_t b = byte(i);
    uint8_t lo = n == 1 ? lower : 0x80, hi = n == 1 ? upper : 0xbf;
    // pos stops at the offending byte, not past it, so that byte is tried again as a lead. For
    // example, ed a0 80 fails at a0 with pos 1; then a0 and 80 each fail alone, giving three
    // replacements.
    if (b < lo || b > hi) {
      pos = i;
      return std::nullopt;
    }
    cp = cp << 6 | (b & 0x3f);
  }
  pos = i;
  return cp;
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Skip runs of ASCII quickly; they are the common case.
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) out.push_back(decode_utf8(bytes, pos).value_or(U'\uFFFD'));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace kelm::base
