// Signature schemes, the 97-byte simple signature, public keys, the Ed25519
// key pair `KelmKeyPair` with its byte and Bech32 text forms, and the
// address of a public key.
//
// Signatures are produced and carried, never verified. The secret lives
// only in a buffer that is wiped when the key pair goes away: the expanded
// 64-byte key, made once from the seed, so that signing is one Ed25519
// signature and no key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "kelm/base/error.h"
#include "kelm/base/record.h"
#include "kelm/base/secret.h"
#include "kelm/types/address.h"

namespace kelm::types {

enum class SignatureScheme : uint8_t { kEd25519 = 0x00, kBls12381 = 0x01, kMultiSig = 0x02 };

using Ed25519PublicKeyBytes = std::array<uint8_t, 32>;
using Ed25519SignatureBytes = std::array<uint8_t, 64>;

// The simple signature: flag 0x00, the 64-byte Ed25519 signature (R, S), the
// signer's 32-byte public key.
class Signature {
 public:
  static constexpr size_t kLength = 97;

  Signature() { bytes_[0] = static_cast<uint8_t>(SignatureScheme::kEd25519); }
  // Takes 97 bytes as they are; nothing is checked.
  explicit Signature(const std::array<uint8_t, kLength>& bytes) : bytes_(bytes) {}

  // Signs an intent message: Blake2b-256 of its canonical bytes (the intent,
  // then the value; no type-name prefix) handed to `signer.sign`. Defined in
  // intent.h.
  template <class IntentMessage, class Signer>
  static Signature new_secure(const IntentMessage& message, const Signer& signer);

  const std::array<uint8_t, kLength>& bytes() const { return bytes_; }
  Ed25519SignatureBytes signature() const;
  Ed25519PublicKeyBytes public_key() const;

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::array<uint8_t, kLength> bytes_{};
};

// The Ed25519 variant of a public key; the only one that exists.
struct Ed25519PublicKey {
  Ed25519PublicKeyBytes bytes{};
  static constexpr auto describe() { return base::variant_tuple("Ed25519", base::field(&Ed25519PublicKey::bytes)); }
  friend auto operator<=>(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;
};

// A public key: the variant index 0x00, then 32 raw bytes.
struct PublicKey {
  std::variant<Ed25519PublicKey> value;
  static constexpr auto describe() { return base::enumeration("PublicKey", &PublicKey::value); }
  const Ed25519PublicKeyBytes& ed25519() const { return std::get<Ed25519PublicKey>(value).bytes; }
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// Blake2b-256 over the flag 0x00 and the 32 key bytes.
KelmAddress address_of(const Ed25519PublicKeyBytes& public_key);
inline KelmAddress address_of(const PublicKey& key) { return address_of(key.ed25519()); }

class KelmKeyPair {
 public:
  static constexpr std::string_view kBech32Prefix = "kelmprivkey";

  // Wraps the Ed25519 key pair of a 32-byte secret seed (RFC 8032).
  explicit KelmKeyPair(std::span<const uint8_t, 32> secret);

  // Flag 0x00 and the 32-byte secret. Errors: "Invalid length" (empty),
  // "Invalid value was given to the function" (wrong length after 0x00),
  // "Invalid flag byte" (0x01, 0x02), "Invalid bytes" (any other flag).
  static std::expected<KelmKeyPair, base::Error> from_bytes(std::span<const uint8_t> bytes);
  // The Bech32 text "kelmprivkey1...". Bech32 failures give "Invalid value
  // was given to the function"; from_bytes failures pass through.
  static std::expected<KelmKeyPair, base::Error> decode(std::string_view text);
  // 71 lower-case characters.
  std::expected<std::string, base::Error> encode() const;

  // A copy of the secret seed, in a buffer that wipes itself.
  base::SecretBytes<32> to_bytes_no_flag() const { return base::SecretBytes<32>(expanded_.view().first<32>()); }
  const Ed25519PublicKeyBytes& public_key() const { return public_; }
  KelmKeyPair copy() const { return *this; }

  // Pure Ed25519 over `message`, laid out as the 97-byte simple signature.
  Signature sign(std::span<const uint8_t> message) const;

 private:
  // libsodium's secret key: the 32-byte seed, then the public key.
  base::SecretBytes<64> expanded_;
  Ed25519PublicKeyBytes public_{};
};

}  // namespace kelm::types
