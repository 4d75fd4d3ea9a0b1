// Base58 with the Bitcoin alphabet, the text form of digests and commitments.
//
// Works on arbitrary byte strings by long arithmetic on byte arrays: each
// leading zero byte is one leading '1' and vice versa, so the encoding is
// exact for any length.
#pragma once

#include <cstdint>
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

}  // namespace kelm::base
