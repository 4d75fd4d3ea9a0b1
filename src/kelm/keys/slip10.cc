/*
 * Derives SLIP-10 Ed25519 nodes. One HMAC-SHA512 call turns a key and data into a node: its left
 * half is the secret key and its right half the chain code. The master node comes from the fixed
 * curve key over the seed. Each path index then feeds the current node's chain code and key into
 * the next HMAC.
 */
#include "kelm/keys/slip10.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string_view>

#include "kelm/base/invariant.h"

namespace kelm::keys {
namespace {

// Splits HMAC-SHA512(key, data) into the node's two halves.
Slip10Node hmac_node(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  base::SecretBytes<64> mac;
  unsigned int length = 0;
  const unsigned char* ok = HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                                 mac.data(), &length);
  base::expect_invariant(ok != nullptr && length == 64, "HMAC-SHA512 failed");
  Slip10Node node;
  std::copy_n(mac.data(), 32, node.secret_key.data());
  std::copy_n(mac.data() + 32, 32, node.chain_code.data());
  return node;
}

}  // namespace

Slip10Node derive_ed25519(std::span<const uint8_t> seed, std::span<const uint32_t> path) {
  static constexpr std::string_view kCurveKey = "ed25519 seed";
  Slip10Node node = hmac_node({reinterpret_cast<const uint8_t*>(kCurveKey.data()), kCurveKey.size()}, seed);
  for (const uint32_t index : path) {
    // The hardened bit is set even if already present, so 44 and 0x8000002C give the same data.
    const uint32_t hardened = index | kHardenedBit;
    base::SecretBytes<37> data;  // 0x00, parent key, index
    data.data()[0] = 0x00;
    std::copy_n(node.secret_key.data(), 32, data.data() + 1);
    // The index is written big-endian into bytes 33 to 36. For example, 0x8000002C becomes 80 00
    // 00 2C.
    for (int i = 0; i < 4; ++i) data.data()[33 + i] = static_cast<uint8_t>(hardened >> (24 - 8 * i));
    // The parent's chain code keys the HMAC, and its secret key sits inside the data.
    node = hmac_node(node.chain_code.view(), data.view());
  }
  return node;
}

}  // namespace kelm::keys
