#include "kelm/url/percent_encode.h"

#include <array>
#include <cstdint>

namespace kelm::url::detail {
namespace {

// One 128-entry table per encode set over ASCII; everything above U+007E is
// in every set.
using AsciiSet = std::array<bool, 128>;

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
  return kC0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The Encoding Standard's UTF-8 decoder. Invalid sequences either become
// U+FFFD (lossy) or abort decoding (strict).
std::optional<std::u32string> decode_utf8(std::string_view bytes, bool strict) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < bytes.size();) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        if (strict) return std::nullopt;
        out.push_back(U'\uFFFD');
      }
      continue;
    }
    if (b < lower || b > upper) {
      // Drop the partial sequence and reprocess this byte as a lead byte.
      if (strict) return std::nullopt;
      out.push_back(U'\uFFFD');
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed != 0) {
    if (strict) return std::nullopt;
    out.push_back(U'\uFFFD');
  }
  return out;
}

}  // namespace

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

std::u32string decode_utf8_lossy(std::string_view bytes) { return *decode_utf8(bytes, false); }

std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
  return decode_utf8(bytes, true);
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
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
