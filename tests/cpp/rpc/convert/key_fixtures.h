// Valid key and signature bytes for replies that carry validators and
// committees: BLS12-381 points made by blst from a seed byte, and the
// Ed25519 public key of RFC 8032's first test vector.
#pragma once

#include <blst.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kelm::testing {

inline blst_scalar bls_secret(uint8_t seed) {
  std::array<uint8_t, 32> ikm;
  ikm.fill(seed);
  blst_scalar secret;
  blst_keygen(&secret, ikm.data(), ikm.size(), nullptr, 0);
  return secret;
}

// A G2 point: a public key of the min-sig scheme, 96 bytes compressed or
// 192 uncompressed.
inline std::vector<uint8_t> bls_public_key(uint8_t seed, bool compressed = true) {
  const blst_scalar secret = bls_secret(seed);
  blst_p2 point;
  blst_sk_to_pk_in_g2(&point, &secret);
  std::vector<uint8_t> out(compressed ? 96 : 192);
  compressed ? blst_p2_compress(out.data(), &point) : blst_p2_serialize(out.data(), &point);
  return out;
}

// A G1 point: a signature of the min-sig scheme, 48 bytes compressed or 96
// uncompressed.
inline std::vector<uint8_t> bls_signature(uint8_t seed, bool compressed = true) {
  const blst_scalar secret = bls_secret(seed);
  blst_p1 point;
  blst_sk_to_pk_in_g1(&point, &secret);
  std::vector<uint8_t> out(compressed ? 48 : 96);
  compressed ? blst_p1_compress(out.data(), &point) : blst_p1_serialize(out.data(), &point);
  return out;
}

inline std::vector<uint8_t> ed25519_public_key() {
  return {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
          0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
}

}  // namespace kelm::testing
