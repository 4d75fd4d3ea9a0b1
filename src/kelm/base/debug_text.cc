/*
 * Builds the parts of debug text that need more than template dispatch. It escapes quoted text
 * code point by code point, checks code points against a sorted range table, and writes floats in
 * shortest round-trip form with a plain or exponent layout.
 */
#include "kelm/base/debug_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "kelm/base/utf8.h"

namespace kelm::base {
namespace {

struct CodePointRange {
  char32_t first, last;
};
constexpr CodePointRange kNonPrintable[] = {
#include "kelm/base/nonprintable_table.inc"
};

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

bool is_nonprintable(char32_t cp) {
  // upper_bound finds the first range starting after cp, so only the range before it can hold cp;
  // this relies on the table being sorted by first with no overlapping ranges.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](char32_t c, const CodePointRange& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return false;
  --it;
  return cp <= it->last;
}

void DebugText::quoted(std::string_view text) {
  out_ += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      append_unicode_escape(out_, 0xfffd);
      // The loop only moves on if decode_utf8 has advanced pos past the bad bytes.
      continue;
    }
    switch (*cp) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\0': out_ += "\\0"; break;
      default:
        if (is_nonprintable(*cp)) {
          append_unicode_escape(out_, *cp);
        } else {
          // Printable code points are copied as their original UTF-8 bytes, not re-encoded.
          out_.append(text.substr(start, pos - start));
        }
    }
  }
  out_ += '"';
}

std::string float_debug_text(double value, bool single_precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest digits that round-trip at the value's own precision.
  char buf[64];
  std::to_chars_result r =
      single_precision
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci looks like "-d.ddde+XX": split into sign, digits and exponent.
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // Exponent form below 1e-4 and from 1e16 on, compared at the value's own
  // precision.
  const double magnitude = std::fabs(value);
  const bool exponent_form = single_precision
                                 ? (static_cast<float>(magnitude) < 1e-4f || static_cast<float>(magnitude) >= 1e16f)
                                 : (magnitude < 1e-4 || magnitude >= 1e16);
  if (exponent_form) {
    // Exponent form: d[.ddd]e[-]X
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  // Worked: 0.001 gives "1e-03", digits "1", exponent -3, point -2, so "0." plus two zeros plus
  // "1". 1234.5 gives digits "12345" and point 4, so "1234.5". 100 gives point 3 past one digit,
  // so "100.0".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace kelm::base
