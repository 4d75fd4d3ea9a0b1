// The keys of validators and committee members as the node sends them:
// BLS12-381 public keys (G2) and signatures (G1) in compressed or
// uncompressed form, and Ed25519 public keys. The first byte of an input
// picks the decoder; the rest is the key. A key read in compressed form
// compresses back to the input, and its compressed form reads back to it.
#include <array>
#include <string>

#include "fuzz/engine/engine.h"
#include "kelm/types/authority_keys.h"

using namespace kelm;

namespace {

template <class Key>
void bls(std::span<const uint8_t> bytes) {
  auto key = Key::from_bytes(bytes);
  if (!key) return;
  const auto& compressed = key->compressed();
  if (bytes.size() == Key::kCompressedLength) {
    fuzz::check(std::equal(compressed.begin(), compressed.end(), bytes.begin(), bytes.end()), "compressed round trip");
  }
  auto again = Key::from_bytes(compressed);
  fuzz::check(again.has_value() && *again == *key, "the compressed form reads back");
}

void ed25519(std::span<const uint8_t> bytes) {
  auto key = types::Ed25519VerifyingKey::from_bytes(bytes);
  if (key) fuzz::check(std::equal(key->bytes().begin(), key->bytes().end(), bytes.begin(), bytes.end()), "bytes kept");
}

using Decoder = void (*)(std::span<const uint8_t>);
constexpr std::array<Decoder, 3> kDecoders = {bls<types::Bls12381PublicKey>, bls<types::Bls12381Signature>, ed25519};

// The generators of G2 and G1, compressed: valid keys to start from.
constexpr const char* kG2 =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";
constexpr const char* kG1 =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";

fuzz::Bytes unhex(std::string_view hex) {
  fuzz::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::run_selected(kDecoders, data, size);
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  auto add = [&](size_t decoder, const Bytes& key) { target.seeds.push_back(selected(decoder, key)); };
  add(0, unhex(kG2));
  add(1, unhex(kG1));
  Bytes infinity(96, 0);
  infinity[0] = 0xc0;
  add(0, infinity);
  add(2, Bytes(32, 0));
  Bytes ed25519_base(32, 0x66);
  ed25519_base[0] = 0x58;
  add(2, ed25519_base);
  target.max_length = 256;
  return target;
}
