// Host parsing and serialization (WHATWG URL Standard, "Hosts"): IPv6 and
// IPv4 literals, opaque hosts of non-special URLs, and domains, which go
// through percent-decoding and, when not ASCII, UTS #46 ToASCII.
//
// UTS #46 processing is ICU's (uidna): it implements Unicode IDNA
// Compatibility Processing with exactly the switches the URL Standard asks
// for. CheckHyphens and VerifyDnsLength are off there, so ICU's hyphen,
// empty-label and length errors are ignored below.

#include "kelm/url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelm/url/percent_encode.h"

namespace kelm::url::detail {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

std::unexpected<ParseError> fail(const char* description) {
  return std::unexpected(ParseError{description});
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case U' ': case U'#': case U'/': case U':':
    case U'<': case U'>': case U'?': case U'@': case U'[': case U'\\': case U']': case U'^':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Domains also reject every C0 control, '%' and DEL. The check runs on the ASCII result after
// percent-decoding, so "%25", which decodes to '%', fails here.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

// ---- IPv6 -----------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

// Returns the eight 16-bit pieces of the text between the brackets, or nothing on any syntax
// error. piece is the next index to fill. compress is the index just after the single zero piece
// that "::" always stands for. So "1::2" leaves {1,0,2,0,0,0,0,0} with piece 3 and compress 2,
// before the pieces after "::" are moved to the end.
std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
  // Only called on hex digits. OR-ing 0x20 lower-cases letters, so 'B' and 'b' both give 11.
  auto hex = [](char32_t c) -> unsigned {
    return is_ascii_digit(c) ? c - U'0' : (c | 0x20) - U'a' + 10;
  };

  // A leading ':' is only valid as part of "::". Both colons are consumed and piece 0 becomes the
  // reserved zero.
  if (at(p) == U':') {
    if (at(p + 1) != U':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Eight pieces are already filled yet input remains, as with nine groups.
    if (piece == 8) return std::nullopt;
    if (at(p) == U':') {
      // A second "::" cannot be placed and fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits form a piece. A fifth digit is then neither '.', ':' nor the end, so
    // "12345" fails below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + hex(at(p));
      ++p;
      ++length;
    }
    if (at(p) == U'.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read were the first IPv4 number, so the pointer goes back to re-read them
      // as decimal.
      p -= length;
      // The dotted address needs two free pieces, so it cannot start past index 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == U'.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - U'0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // leading zero
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A ':' between pieces must be followed by more input. So "1:" fails, while "1::" goes on to
    // the compress branch.
    if (at(p) == U':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Swaps walk backward from index 7 and from the last written piece. With piece 3 and compress 2
  // in "1::2", one swap moves address[2] to address[7].
  if (compress) {
    // Move the pieces after "::" to the end of the address.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes the bracketed lower-case form. For 1:0:0:2:0:0:0:3 the zero runs have lengths 2 and 3, so
// the run at index 4 is chosen and the result is "[1:0:0:2::3]".
std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed. The strict comparison keeps the
  // first run among runs of equal length.
  size_t longest = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    // ignore0 skips the rest of the compressed run. The first nonzero piece clears it.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The previous piece already ended with ':', so only a run at index 0 writes both colons.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit is always written, so 0x00ab gives "ab"
      // and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 -----------------------------------------------------------------

std::vector<std::string_view> split_on_dots(std::string_view s) {
  // "a..b." gives {"a","","b",""}, and text without dots gives one part. The result is never
  // empty, so callers may use back().
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Parses one dotted part: decimal, octal with a leading 0, or hex with 0x.
// Values saturate well above 2^32, which is out of range for any part.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number. "0x" alone parses as 0, since the loop then sees no digits.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x1F" is 31 and "017" is octal 15. "08" fails because 8 is not an octal digit, and a lone "0"
  // stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // The cap at 2^40 keeps the multiply from overflowing on long digit runs, and every capped
    // value still fails the range checks in parse_ipv4.
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a domain must be parsed as IPv4. "example.com." drops its empty last label and
// tests "com", which fails. "foo.0x" counts, because "0x" parses as a number.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every number but the last must fit in one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // With n numbers, the last one may use 5 - n bytes: below 256 when n is 4, below 2^32 when n is
  // 1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid IPv4 address");
  }
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));

  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- Domains --------------------------------------------------------------

class Uts46 {
 public:
  // A failed open leaves idna_ null. Then every to_ascii call fails, and so does every non-ASCII
  // domain.
  Uts46() {
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Uts46() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;

  // UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
  // off, CheckBidi and CheckJoiners on, non-transitional. `utf8` must be
  // well-formed UTF-8.
  std::optional<std::string> to_ascii(std::string_view utf8) const {
    if (idna_ == nullptr) return std::nullopt;
    // Errors that only CheckHyphens or VerifyDnsLength would report.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // This is a first guess at the output size. On overflow, ICU reports the length it needs, and
    // the second attempt allocates exactly that plus one.
    std::string out(utf8.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna_, utf8.data(), static_cast<int32_t>(utf8.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<size_t>(length) + 1, '\0');
        continue;
      }
      // Any reported error outside kIgnored rejects the domain, even when a length came back.
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
      out.resize(static_cast<size_t>(length));
      return out;
    }
    // Reached only when the second attempt overflows as well.
    return std::nullopt;
  }

 private:
  UIDNA* idna_ = nullptr;
};

// The URL Standard's "domain parser" with beStrict false: ASCII input is only
// lower-cased, anything else goes through UTS #46 ToASCII.
std::expected<std::string, ParseError> domain_to_ascii(const std::u32string& domain,
                                                       std::string_view utf8) {
  // ASCII-ness is judged on the decoded code points. The lower-casing then walks the UTF-8 bytes,
  // which for ASCII are the same characters.
  bool ascii = true;
  for (char32_t c : domain) ascii = ascii && c < 0x80;
  std::string result;
  if (ascii) {
    result.reserve(utf8.size());
    for (char c : utf8) result.push_back(ascii_lower(c));
  } else {
    static const Uts46 uts46;  // uidna objects are safe for concurrent use
    std::optional<std::string> converted = uts46.to_ascii(utf8);
    if (!converted) return fail("invalid international domain name");
    result = std::move(*converted);
  }
  // An empty result is rejected, whichever branch produced it.
  if (result.empty()) return fail("empty host");
  for (char c : result) {
    // The check runs on the final text, so characters produced by percent-decoding are rejected
    // here, such as a space from "%20".
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("invalid domain character");
    }
  }
  return result;
}

// The whole input is checked for forbidden code points before anything is encoded. After that only
// C0 controls, DEL and non-ASCII are percent-encoded, and empty input yields an empty host.
std::expected<std::string, ParseError> parse_opaque_host(std::u32string_view input) {
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return fail("invalid host character");
  }
  std::string out;
  for (char32_t c : input) append_percent_encoded(out, c, EncodeSet::kC0Control);
  return out;
}

}  // namespace

// The order matters. A '[' prefix always means IPv6, even for opaque hosts. The empty check comes
// after the opaque branch, so non-special URLs may have an empty host.
std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == U'[') {
    if (input.size() < 2 || input.back() != U']') return fail("invalid IPv6 address");
    const std::optional<Ipv6> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return fail("empty host");

  // The code points go back to UTF-8 so that escapes decode into raw bytes, which must then form
  // valid UTF-8: "caf%C3%A9" decodes to the bytes of "café".
  std::string encoded;
  for (char32_t c : input) append_utf8(encoded, c);
  const std::string bytes = percent_decode(encoded);
  // Hosts that do not decode as UTF-8 would only turn into U+FFFD, which
  // ToASCII rejects anyway.
  const std::optional<std::u32string> domain = decode_utf8_strict(bytes);
  if (!domain) return fail("invalid international domain name");

  std::expected<std::string, ParseError> ascii = domain_to_ascii(*domain, bytes);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace kelm::url::detail
