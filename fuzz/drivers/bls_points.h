// Valid points for seeds: the generators of BLS12-381's G2 (a public key)
// and G1 (a signature), compressed, and Ed25519's base point.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/engine/engine.h"

namespace kelm::fuzz {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes g2_generator() {
  return from_hex(
      "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
      "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8");
}

inline Bytes g1_generator() {
  return from_hex("97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
}

inline Bytes ed25519_base_point() {
  Bytes out(32, 0x66);
  out[0] = 0x58;
  return out;
}

}  // namespace kelm::fuzz
