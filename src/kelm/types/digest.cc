/*
 * Parses and prints the Base58 text form of 32-byte digests.
 */
#include "kelm/types/digest.h"

#include <algorithm>

#include "kelm/base/base58.h"

namespace kelm::types {

std::expected<Bytes32, base::Error> parse_base58_32(std::string_view text) {
  auto decoded = base::base58_decode_bounded(text, 32);
  if (!decoded && decoded.error() == base::Base58Failure::kInvalidCharacter) {
    return std::unexpected(base::Error{"Invalid value was given to the function"});
  }
  // Any other decode failure, or a decoded length other than 32, gives the length error rather
  // than the character error.
  if (!decoded || decoded->size() != 32) return std::unexpected(base::Error{"Invalid digest length. Expected 32 bytes"});
  Bytes32 bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

std::string base58_text(const Bytes32& bytes) { return base::base58_encode(bytes); }

}  // namespace kelm::types
