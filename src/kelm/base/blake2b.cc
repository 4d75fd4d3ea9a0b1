/*
 * Wraps libsodium's generic hash state for a 32-byte Blake2b digest; each instance is initialised
 * once, fed by update and closed by finish.
 */
#include "kelm/base/blake2b.h"

#include "kelm/base/invariant.h"

namespace kelm::base {

Blake2b256::Blake2b256() {
  expect_invariant(sodium_init() >= 0, "libsodium failed to initialise");
  crypto_generichash_init(&state_, nullptr, 0, 32);
}

void Blake2b256::update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

Hash32 Blake2b256::finish() {
  Hash32 out;
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

}  // namespace kelm::base
