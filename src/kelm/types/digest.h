// Digest and the named 32-byte digest and commitment types.
//
// Text form: Base58 (Bitcoin alphabet) of the 32 bytes, for every type.
// Canonical form: `Digest` is the container "Digest" around a byte string
// (0x20, then the 32 bytes); a named type is a container of its own name
// around a `Digest` (two levels of depth, still 33 bytes). The name is part
// of the type, so two named types never mix even when their bytes are equal.
#pragma once

#include <compare>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelm/base/debug_text.h"
#include "kelm/base/error.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/bcs/primitives.h"
#include "kelm/types/address.h"

namespace kelm::types {

// Digest text parsing: "Invalid value was given to the function" for a
// non-Base58 text, "Invalid digest length. Expected 32 bytes" for a decoded
// length other than 32.
std::expected<Bytes32, base::Error> parse_base58_32(std::string_view text);
std::string base58_text(const Bytes32& bytes);

class Digest {
 public:
  Digest() = default;
  explicit Digest(const Bytes32& bytes) { inner_.bytes = bytes; }

  static std::expected<Digest, base::Error> from_str(std::string_view text) {
    auto bytes = parse_base58_32(text);
    if (!bytes) return std::unexpected(bytes.error());
    return Digest(*bytes);
  }

  const Bytes32& bytes() const { return inner_.bytes; }
  std::string to_string() const { return base58_text(inner_.bytes); }

  void write_debug(base::DebugText& out) const { out.raw(to_string()); }
  base::Render render() const { return base::Render::text(to_string()); }
  static constexpr auto describe() { return base::newtype("Digest", base::field(&Digest::inner_)); }
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  bcs::SizedByteArray<32> inner_;
};

// How a named digest writes its debug text.
enum class DigestDebugForm {
  kTuple,       // TransactionDigest(<base58>)
  kObjectHash,  // o#<base58>
};

template <base::FixedName Name, DigestDebugForm Form = DigestDebugForm::kTuple>
class NamedDigest {
 public:
  static constexpr std::string_view kName = Name.view();

  NamedDigest() = default;
  explicit NamedDigest(const Bytes32& bytes) : digest_(bytes) {}
  explicit NamedDigest(const Digest& digest) : digest_(digest) {}

  static std::expected<NamedDigest, base::Error> from_str(std::string_view text) {
    auto bytes = parse_base58_32(text);
    if (!bytes) return std::unexpected(bytes.error());
    return NamedDigest(*bytes);
  }
  // Exactly 32 bytes, else "Invalid value was given to the function".
  static std::expected<NamedDigest, base::Error> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != 32) return std::unexpected(base::Error{"Invalid value was given to the function"});
    Bytes32 b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return NamedDigest(b);
  }

  const Bytes32& bytes() const { return digest_.bytes(); }
  const Digest& digest() const { return digest_; }
  std::string to_string() const { return digest_.to_string(); }

  void write_debug(base::DebugText& out) const {
    if constexpr (Form == DigestDebugForm::kObjectHash) {
      out.raw("o#");
      out.raw(to_string());
    } else {
      out.raw(kName);
      out.raw('(');
      out.raw(to_string());
      out.raw(')');
    }
  }
  base::Render render() const { return base::Render::text(to_string()); }
  static constexpr auto describe() { return base::newtype(kName, base::field(&NamedDigest::digest_)); }
  friend auto operator<=>(const NamedDigest&, const NamedDigest&) = default;

 private:
  Digest digest_;
};

using TransactionDigest = NamedDigest<"TransactionDigest">;
using ObjectDigest = NamedDigest<"ObjectDigest", DigestDebugForm::kObjectHash>;
using TransactionEffectsDigest = NamedDigest<"TransactionEffectsDigest">;
using CheckpointDigest = NamedDigest<"CheckpointDigest">;
using CheckpointContentsDigest = NamedDigest<"CheckpointContentsDigest">;
using CheckpointArtifactsDigest = NamedDigest<"CheckpointArtifactsDigest">;
using ConsensusCommitDigest = NamedDigest<"ConsensusCommitDigest">;
using AdditionalConsensusStateDigest = NamedDigest<"AdditionalConsensusStateDigest">;
using ModelWeightsCommitment = NamedDigest<"ModelWeightsCommitment">;
using EmbeddingCommitment = NamedDigest<"EmbeddingCommitment">;
using DecryptionKeyCommitment = NamedDigest<"DecryptionKeyCommitment">;
using DataCommitment = NamedDigest<"DataCommitment">;
using Checksum = NamedDigest<"Checksum">;
// A model's decryption key itself: not a digest, but held and encoded as one.
using DecryptionKey = NamedDigest<"DecryptionKey">;

}  // namespace kelm::types
