// Blake2b with a 32-byte output (libsodium's crypto_generichash with
// outlen 32; not a truncated 512-bit digest), fed incrementally.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelm::base {

using Hash32 = std::array<uint8_t, 32>;

class Blake2b256 {
 public:
  Blake2b256();
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Ends the computation; the hasher must not be used afterwards.
  Hash32 finish();

  static Hash32 digest(std::span<const uint8_t> bytes) {
    Blake2b256 h;
    h.update(bytes);
    return h.finish();
  }

 private:
  crypto_generichash_state state_;
};

}  // namespace kelm::base
