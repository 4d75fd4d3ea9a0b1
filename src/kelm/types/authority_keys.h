// The keys and names of committee members and validators.
//
//   Bls12381PublicKey        a parsed BLS12-381 public key (min-sig: a point of G2)
//   Bls12381Signature        a parsed BLS12-381 signature, also the aggregate
//                            signature of a quorum (a point of G1)
//   AuthorityPublicKeyBytes  the 96-byte compressed key: a member's name
//   Ed25519VerifyingKey      a parsed Ed25519 public key (32 bytes)
//   ProtocolPublicKey, NetworkPublicKey
//                            a validator's two Ed25519 identities
//   PeerId                   32 bytes naming a network peer
//
// Keys from a node are parsed here and nowhere else: every parser checks the
// length before reading, so a malformed key is an error value
// ("Invalid value was given to the function"), never a read past the input.
// Parsed keys keep their canonical compressed bytes; nothing is verified.
//
// Text forms: keys and signatures print and render as Base64 of their
// compressed bytes; a member name prints as "k#" and 192 hex digits and
// renders as Base64.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "kelm/base/debug_text.h"
#include "kelm/base/error.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/types/base64.h"

namespace kelm::types {

class Bls12381PublicKey {
 public:
  static constexpr size_t kCompressedLength = 96;
  static constexpr size_t kUncompressedLength = 192;

  // A G2 point in the 96-byte compressed form (bit 0x80 of the first byte
  // set) or the 192-byte uncompressed form (bit clear): the length must
  // agree with that bit. The point must lie on the curve and in G2, and must
  // not be the point at infinity.
  static std::expected<Bls12381PublicKey, base::Error> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kCompressedLength>& compressed() const { return compressed_; }

  void write_debug(base::DebugText& out) const { out.raw(base64_encode(compressed_)); }
  base::Render render() const { return base::Render::text(base64_encode(compressed_)); }
  friend auto operator<=>(const Bls12381PublicKey&, const Bls12381PublicKey&) = default;

 private:
  Bls12381PublicKey() = default;
  std::array<uint8_t, kCompressedLength> compressed_{};
};

class Bls12381Signature {
 public:
  static constexpr size_t kCompressedLength = 48;
  static constexpr size_t kUncompressedLength = 96;

  // A G1 point in the 48-byte compressed form (bit 0x80 of the first byte
  // set) or the 96-byte uncompressed form (bit clear): the length must agree
  // with that bit, and the point must lie on the curve.
  static std::expected<Bls12381Signature, base::Error> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kCompressedLength>& compressed() const { return compressed_; }

  void write_debug(base::DebugText& out) const { out.raw(base64_encode(compressed_)); }
  base::Render render() const { return base::Render::text(base64_encode(compressed_)); }
  friend auto operator<=>(const Bls12381Signature&, const Bls12381Signature&) = default;

 private:
  Bls12381Signature() = default;
  std::array<uint8_t, kCompressedLength> compressed_{};
};

// A quorum's signature is one signature aggregated from its signers'.
using Bls12381AggregateSignature = Bls12381Signature;

// A committee member's name: the compressed form of its BLS12-381 key.
// Ordered by its bytes, which orders every map of members.
class AuthorityPublicKeyBytes {
 public:
  static constexpr size_t kLength = 96;

  AuthorityPublicKeyBytes() = default;
  // Takes the bytes as they are; whether they are a key is checked only
  // where the key is needed (Committee::create).
  explicit AuthorityPublicKeyBytes(const std::array<uint8_t, kLength>& bytes) : bytes_(bytes) {}
  explicit AuthorityPublicKeyBytes(const Bls12381PublicKey& key) : bytes_(key.compressed()) {}

  const std::array<uint8_t, kLength>& bytes() const { return bytes_; }
  // "k#" and 192 lowercase hex digits; also the debug text.
  std::string to_string() const;

  void write_debug(base::DebugText& out) const { out.raw(to_string()); }
  base::Render render() const { return base::Render::text(base64_encode(bytes_)); }
  friend auto operator<=>(const AuthorityPublicKeyBytes&, const AuthorityPublicKeyBytes&) = default;

 private:
  std::array<uint8_t, kLength> bytes_{};
};

class Ed25519VerifyingKey {
 public:
  static constexpr size_t kLength = 32;

  // Exactly 32 bytes that decode to a point of the curve. The y coordinate
  // is taken modulo the field prime, so non-canonical encodings and points
  // of small order are accepted; only a y for which no x exists is refused.
  static std::expected<Ed25519VerifyingKey, base::Error> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kLength>& bytes() const { return bytes_; }

  void write_debug(base::DebugText& out) const { out.raw(base64_encode(bytes_)); }
  base::Render render() const { return base::Render::text(base64_encode(bytes_)); }
  friend auto operator<=>(const Ed25519VerifyingKey&, const Ed25519VerifyingKey&) = default;

 private:
  Ed25519VerifyingKey() = default;
  std::array<uint8_t, kLength> bytes_{};
};

// A validator's protocol identity. Debug text: ProtocolPublicKey(<Base64>).
struct ProtocolPublicKey {
  Ed25519VerifyingKey key;
  static constexpr auto describe() { return base::newtype("ProtocolPublicKey", base::field(&ProtocolPublicKey::key)); }
  friend auto operator<=>(const ProtocolPublicKey&, const ProtocolPublicKey&) = default;
};

// A validator's network identity. Debug text: NetworkPublicKey(<Base64>).
struct NetworkPublicKey {
  Ed25519VerifyingKey key;
  static constexpr auto describe() { return base::newtype("NetworkPublicKey", base::field(&NetworkPublicKey::key)); }
  friend auto operator<=>(const NetworkPublicKey&, const NetworkPublicKey&) = default;
};

// Debug text: PeerId(<64 lowercase hex digits>); rendered as the digits.
struct PeerId {
  std::array<uint8_t, 32> bytes{};
  void write_debug(base::DebugText& out) const;
  base::Render render() const;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;
};

}  // namespace kelm::types
