// The keys of validators and committee members as the node sends them:
// BLS12-381 public keys (G2) and signatures (G1) in compressed or
// uncompressed form, and Ed25519 public keys. The first byte of an input
// picks the decoder; the rest is the key. A key read in compressed form
// compresses back to the input, and its compressed form reads back to it.
#include <array>

#include "fuzz/drivers/bls_points.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::run_selected(kDecoders, data, size);
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  auto add = [&](size_t decoder, const Bytes& key) { target.seeds.push_back(selected(decoder, key)); };
  add(0, g2_generator());
  add(1, g1_generator());
  Bytes infinity(96, 0);
  infinity[0] = 0xc0;
  add(0, infinity);
  add(2, Bytes(32, 0));
  add(2, ed25519_base_point());
  target.max_length = 256;
  return target;
}
