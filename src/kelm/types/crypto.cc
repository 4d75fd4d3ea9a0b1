/*
 * Implements the Ed25519 key pair and the simple signature. libsodium expands a 32-byte seed once
 * into a 64-byte secret and a public key. Signing lays the flag, the 64-byte signature and the
 * public key into 97 bytes. The byte and Bech32 forms are flag 0x00 followed by the seed.
 */
#include "kelm/types/crypto.h"

#include <sodium.h>

#include <algorithm>

#include "kelm/base/bech32.h"
#include "kelm/base/blake2b.h"
#include "kelm/base/invariant.h"

namespace kelm::types {
namespace {

const char* kInvalidValue = "Invalid value was given to the function";

// Runs in the constructor before libsodium derives a key, and a negative result fails the
// invariant check.
void init_sodium() { base::expect_invariant(sodium_init() >= 0, "libsodium failed to initialise"); }

}  // namespace

Ed25519SignatureBytes Signature::signature() const {
  Ed25519SignatureBytes out;
  // Skips the flag at offset 0. Offsets 1 to 64 hold the Ed25519 signature and 65 to 96 the public
  // key, so 1 + 64 + 32 = 97.
  std::copy_n(bytes_.begin() + 1, 64, out.begin());
  return out;
}

Ed25519PublicKeyBytes Signature::public_key() const {
  Ed25519PublicKeyBytes out;
  std::copy_n(bytes_.begin() + 65, 32, out.begin());
  return out;
}

KelmAddress address_of(const Ed25519PublicKeyBytes& public_key) {
  base::Blake2b256 hasher;
  const uint8_t flag = static_cast<uint8_t>(SignatureScheme::kEd25519);
  // The scheme flag precedes the key, so the hash input is 33 bytes.
  hasher.update({&flag, 1});
  hasher.update(public_key);
  return KelmAddress(hasher.finish());
}

static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_SEEDBYTES == 32);

KelmKeyPair::KelmKeyPair(std::span<const uint8_t, 32> secret) {
  init_sodium();
  crypto_sign_seed_keypair(public_.data(), expanded_.data(), secret.data());
}

std::expected<KelmKeyPair, base::Error> KelmKeyPair::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(base::Error{"Invalid length"});
  switch (bytes[0]) {
    case static_cast<uint8_t>(SignatureScheme::kEd25519):
      // The input must be 1 flag byte plus the 32-byte seed.
      if (bytes.size() != 33) return std::unexpected(base::Error{kInvalidValue});
      return KelmKeyPair(bytes.subspan<1, 32>());
    case static_cast<uint8_t>(SignatureScheme::kBls12381):
    case static_cast<uint8_t>(SignatureScheme::kMultiSig):
      return std::unexpected(base::Error{"Invalid flag byte"});
    default:
      return std::unexpected(base::Error{"Invalid bytes"});
  }
}

std::expected<KelmKeyPair, base::Error> KelmKeyPair::decode(std::string_view text) {
  auto decoded = base::bech32_decode(text);
  if (!decoded || decoded->hrp != kBech32Prefix) return std::unexpected(base::Error{kInvalidValue});
  base::WipeOnExit wipe(decoded->bytes.data(), decoded->bytes.size());
  return from_bytes(decoded->bytes);
}

std::expected<std::string, base::Error> KelmKeyPair::encode() const {
  base::SecretBytes<33> flagged;
  flagged.data()[0] = static_cast<uint8_t>(SignatureScheme::kEd25519);
  // The first 32 bytes of libsodium's expanded key are the seed, so the flag plus the seed makes
  // the 33 bytes that from_bytes accepts.
  const auto seed = expanded_.view().first<32>();
  std::copy(seed.begin(), seed.end(), flagged.data() + 1);
  return base::bech32_encode(kBech32Prefix, flagged.view());
}

Signature KelmKeyPair::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, Signature::kLength> bytes{};
  bytes[0] = static_cast<uint8_t>(SignatureScheme::kEd25519);
  unsigned long long signature_length = 0;
  crypto_sign_detached(bytes.data() + 1, &signature_length, message.data(), message.size(), expanded_.data());
  base::expect_invariant(signature_length == 64, "Serialized signature did not have expected size");
  // The public key fills the last 32 bytes, after the flag and the 64 signature bytes written at
  // offset 1.
  std::copy(public_.begin(), public_.end(), bytes.begin() + 65);
  return Signature(bytes);
}

}  // namespace kelm::types
