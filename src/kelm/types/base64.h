// Base64 text of byte strings: the standard alphabet (A-Z a-z 0-9 + /) with
// "=" padding, the text form of BLS12-381 and Ed25519 keys and signatures.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kelm::types {

// Four characters per three bytes, the last group padded with "=" to four:
// 32 bytes give 44 characters, 48 give 64, 96 give 128.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace kelm::types
