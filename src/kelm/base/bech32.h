// Bech32 (BIP-173, not Bech32m) over bytes: the human-readable part, the
// separator "1", the data regrouped into 5-bit characters, and a 6-character
// checksum.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/error.h"

namespace kelm::base {

struct Bech32Data {
  std::string hrp;  // lower case
  std::vector<uint8_t> bytes;
};

// Lower-case text. `hrp` must be lower-case printable ASCII.
std::string bech32_encode(std::string_view hrp, std::span<const uint8_t> bytes);

// Accepts all-lower or all-upper text whose separator is the last "1", with
// a valid Bech32 checksum (a Bech32m checksum is refused) and data that
// regroups into whole bytes with zero padding bits. The error says which
// rule failed; callers usually replace it by their own text.
std::expected<Bech32Data, Error> bech32_decode(std::string_view text);

}  // namespace kelm::base
