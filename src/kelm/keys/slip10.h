// SLIP-10 derivation of Ed25519 keys from a seed.
//
// The master node is HMAC-SHA512 keyed with "ed25519 seed" over the seed:
// the left 32 bytes are the secret key, the right 32 the chain code. Each
// child is HMAC-SHA512 keyed with the parent's chain code over 0x00, the
// parent key and the big-endian index. Ed25519 knows only hardened
// children, so the hardened bit (0x80000000) is set on every index given;
// 44 and 0x8000002C name the same child.
#pragma once

#include <cstdint>
#include <span>

#include "kelm/base/secret.h"

namespace kelm::keys {

inline constexpr uint32_t kHardenedBit = 0x80000000u;

struct Slip10Node {
  base::SecretBytes<32> secret_key;  // an Ed25519 secret seed
  base::SecretBytes<32> chain_code;
};

// The node at `path` below the master node of `seed`; the empty path gives
// the master node itself.
Slip10Node derive_ed25519(std::span<const uint8_t> seed, std::span<const uint32_t> path);

}  // namespace kelm::keys
