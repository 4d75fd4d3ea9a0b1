// Base58 with the Bitcoin alphabet, the text form of digests and commitments.
//
// Works on arbitrary byte strings by long arithmetic on byte arrays: each
// leading zero byte is one leading '1' and vice versa, so the encoding is
// exact for any length. That arithmetic takes time quadratic in the length,
// so a text whose result has a known size is decoded with
// base58_decode_bounded, which refuses an over-long text before any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::base {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string base58_encode(std::span<const uint8_t> bytes);

// Fails (nullopt) when a character is outside the alphabet. The empty text
// decodes to zero bytes.
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text);

// The length of the longest text that decodes to `size` bytes: the encoding
// of `size` bytes 0xff (leading '1's only shorten it). 44 for 32 bytes.
constexpr size_t base58_max_length(size_t size) {
  // ceil(size * log58(256)); log58(256) = 1.365658237..., never a whole
  // number of digits, so this is floor(...) + 1.
  return size == 0 ? 0 : static_cast<size_t>(static_cast<unsigned __int128>(size) * 1365658237 / 1000000000) + 1;
}

enum class Base58Failure {
  kInvalidCharacter,  // a character outside the alphabet, anywhere in the text
  kTooLong,           // the text holds more than the bytes allowed
};

// Decodes a text that may hold at most `max_size` bytes. Every character is
// checked first, then a text longer than base58_max_length(max_size) is
// refused without decoding, so the work is linear in the text for any
// input; the result may still be shorter than `max_size`.
std::expected<std::vector<uint8_t>, Base58Failure> base58_decode_bounded(std::string_view text, size_t max_size);

}  // namespace kelm::base
