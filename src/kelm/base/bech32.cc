/*
 * Converts bytes to and from Bech32 text. Encoding regroups bytes into 5-bit values, runs polymod
 * over the expanded human-readable part plus the data, and maps each value through kCharset.
 * Decoding validates the text, splits it at the last '1', verifies that checksum, then regroups to
 * bytes. Each wiped buffer reserves its full size before WipeOnExit is set up, so later appends
 * never move it.
 */
#include "kelm/base/bech32.h"

#include <array>

#include "kelm/base/secret.h"

namespace kelm::base {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kBech32Constant = 1;  // Bech32m would be 0x2bc830a3
constexpr size_t kMaxLength = 90;

// Folds each 5-bit value into a checksum state: the five bits shifted out at the top choose which
// generator words are XORed back in.
uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

std::vector<uint8_t> expand_hrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  // High three bits of each character, a zero, then the low five bits: "ab" (97, 98) expands to 3,
  // 3, 0, 1, 2.
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

int charset_index(char c) {
  auto pos = kCharset.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string bech32_encode(std::string_view hrp, std::span<const uint8_t> bytes) {
  // 8-bit groups to 5-bit groups, the last padded with zero bits.
  // The groups hold the payload (often a secret key): every intermediate
  // buffer is wiped before it is freed.
  std::vector<uint8_t> data;
  data.reserve((bytes.size() * 8 + 4) / 5);
  WipeOnExit wipe_data(data.data(), data.capacity());
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // Leftover bits move to the top of a last group: one byte 0xff yields 11111 and then 3 leftover
  // bits, padded to 11100.
  if (bits > 0) data.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));

  auto values = expand_hrp(hrp);
  values.reserve(values.size() + data.size() + 6);
  WipeOnExit wipe_values(values.data(), values.capacity());
  values.insert(values.end(), data.begin(), data.end());
  // Six zero slots where the checksum goes, so polymod's result XORed with the constant gives the
  // six checksum groups.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = polymod(values) ^ kBech32Constant;

  std::string out(hrp);
  out += '1';
  for (uint8_t d : data) out += kCharset[d];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::expected<Bech32Data, Error> bech32_decode(std::string_view text) {
  auto fail = [](const char* why) { return std::unexpected(Error{why}); };
  if (text.size() > kMaxLength) return fail("bech32 text too long");
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail("bech32 character out of range");
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return fail("bech32 text mixes cases");

  std::string lower(text);
  WipeOnExit wipe_lower(lower.data(), lower.size());
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto sep = lower.rfind('1');
  // Rejects an empty human-readable part (separator at 0) and fewer than six characters after the
  // separator. "a1qqqqqq" (size 8, sep 1) just passes, which keeps the later resize by 6 from
  // going below zero.
  if (sep == std::string::npos || sep == 0 || sep + 7 > lower.size()) return fail("bech32 separator misplaced");

  const std::string hrp = lower.substr(0, sep);
  std::vector<uint8_t> data;
  data.reserve(lower.size() - sep - 1);
  WipeOnExit wipe_data(data.data(), data.capacity());
  for (size_t i = sep + 1; i < lower.size(); ++i) {
    const int v = charset_index(lower[i]);
    if (v < 0) return fail("bech32 invalid data character");
    data.push_back(static_cast<uint8_t>(v));
  }
  auto values = expand_hrp(hrp);
  values.reserve(values.size() + data.size());
  WipeOnExit wipe_values(values.data(), values.capacity());
  values.insert(values.end(), data.begin(), data.end());
  if (polymod(values) != kBech32Constant) return fail("bech32 checksum mismatch");
  data.resize(data.size() - 6);

  // 5-bit groups back to bytes: fewer than 5 leftover bits, all zero.
  Bech32Data out{hrp, {}};
  out.bytes.reserve(data.size() * 5 / 8);  // no reallocation leaves a copy behind
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t d : data) {
    // Keeps only 12 bits, enough for up to 7 pending bits plus a new group, so acc cannot overflow
    // on long input.
    acc = (acc << 5 | d) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Two groups (10 bits) give one byte and 2 leftover bits, which must be zero. Five or more
  // leftover bits would be a whole unused group.
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) return fail("bech32 non-zero padding");
  return out;
}

}  // namespace kelm::base
