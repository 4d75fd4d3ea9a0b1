#include "kelm/base/base58.h"

#include <array>
#include <cstdint>

namespace kelm::base {
namespace {

// Digit value of each ASCII character, -1 for characters outside the alphabet.
constexpr std::array<int8_t, 128> make_digit_table() {
  std::array<int8_t, 128> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<uint8_t>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr auto kDigitTable = make_digit_table();

}  // namespace

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const std::span<const uint8_t> number = bytes.subspan(zeros);

  // The number in limbs of 58^5, least significant first, fed 32 bits at a
  // time (the first word takes the bytes left over): a limb shifted by 32
  // plus the carry stays below 2^63. Five base-58 digits per limb and four
  // bytes per step make this about twenty times faster than digit by byte.
  constexpr uint64_t kLimbBase = 58ull * 58 * 58 * 58 * 58;
  std::vector<uint32_t> limbs;
  limbs.reserve(number.size() * 138 / 500 + 2);
  auto feed = [&](uint64_t word, unsigned bits) {
    uint64_t carry = word;
    for (auto& limb : limbs) {
      carry += static_cast<uint64_t>(limb) << bits;
      limb = static_cast<uint32_t>(carry % kLimbBase);
      carry /= kLimbBase;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimbBase));
      carry /= kLimbBase;
    }
  };
  size_t i = 0;
  if (const size_t head = number.size() % 4; head > 0) {
    uint64_t word = 0;
    for (; i < head; ++i) word = word << 8 | number[i];
    feed(word, static_cast<unsigned>(8 * head));
  }
  for (; i < number.size(); i += 4) {
    feed(uint64_t{number[i]} << 24 | uint64_t{number[i + 1]} << 16 | uint64_t{number[i + 2]} << 8 | number[i + 3],
         32);
  }

  // Base-58 digits, least significant first, without the zero digits above
  // the number's highest.
  std::vector<uint8_t> digits;
  digits.reserve(limbs.size() * 5);
  for (uint32_t limb : limbs) {
    for (int d = 0; d < 5; ++d) {
      digits.push_back(static_cast<uint8_t>(limb % 58));
      limb /= 58;
    }
  }
  while (!digits.empty() && digits.back() == 0) digits.pop_back();

  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;

  // Bytes of the number, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 128 || kDigitTable[c] < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(kDigitTable[c]);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }

  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::expected<std::vector<uint8_t>, Base58Failure> base58_decode_bounded(std::string_view text, size_t max_size) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128 || kDigitTable[c] < 0) return std::unexpected(Base58Failure::kInvalidCharacter);
  }
  if (text.size() > base58_max_length(max_size)) return std::unexpected(Base58Failure::kTooLong);
  std::optional<std::vector<uint8_t>> bytes = base58_decode(text);
  if (!bytes) return std::unexpected(Base58Failure::kInvalidCharacter);  // not reached: checked above
  if (bytes->size() > max_size) return std::unexpected(Base58Failure::kTooLong);
  return std::move(*bytes);
}

}  // namespace kelm::base
