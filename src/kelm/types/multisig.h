// User signatures: `GenericSignature` is either a simple 97-byte Signature or
// a MultiSig (a weighted committee of Ed25519 keys with a threshold, member
// signatures and a bitmap of who signed).
//
// Byte form: the 97 bytes, or 0x02 then the multisig's canonical bytes. In
// canonical form a user signature is its byte form as a byte string. A
// multisig is only read, structurally checked, carried and re-encoded; no
// signature is ever verified here.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/error.h"
#include "kelm/base/once_cell.h"
#include "kelm/base/record.h"
#include "kelm/bcs/reader.h"
#include "kelm/bcs/writer.h"
#include "kelm/types/crypto.h"

namespace kelm::types {

struct Ed25519CompressedSignature {
  Ed25519SignatureBytes bytes{};
  static constexpr auto describe() {
    return base::variant_tuple("Ed25519", base::field(&Ed25519CompressedSignature::bytes));
  }
  friend bool operator==(const Ed25519CompressedSignature&, const Ed25519CompressedSignature&) = default;
};

// One member's signature: the index 0x00 and 64 raw bytes.
struct CompressedSignature {
  std::variant<Ed25519CompressedSignature> value;
  static constexpr auto describe() { return base::enumeration("CompressedSignature", &CompressedSignature::value); }
  friend bool operator==(const CompressedSignature&, const CompressedSignature&) = default;
};

struct MultiSigPublicKey {
  std::vector<std::pair<PublicKey, uint8_t>> pk_map;  // members in order, with weights
  uint16_t threshold = 0;

  static constexpr auto describe() {
    return base::record("MultiSigPublicKey", base::field("pk_map", &MultiSigPublicKey::pk_map),
                        base::field("threshold", &MultiSigPublicKey::threshold));
  }
  friend bool operator==(const MultiSigPublicKey&, const MultiSigPublicKey&) = default;
};

class MultiSig {
 public:
  std::vector<CompressedSignature> sigs;
  uint16_t bitmap = 0;
  MultiSigPublicKey multisig_pk;

  // The byte form (0x02 first), decoded and checked. Every decoding failure
  // is "Invalid signature was given to the function"; every check failure
  // "Invalid value was given to the function".
  static std::expected<MultiSig, base::Error> from_bytes(std::span<const uint8_t> bytes);
  // The structural checks, in order; an independent copy when they pass.
  std::expected<MultiSig, base::Error> init_and_validate() const;

  // 0x02 and the canonical bytes, built on first use (thread-safe) and kept.
  const std::vector<uint8_t>& as_bytes() const;

  static constexpr auto describe() {
    return base::record("MultiSig", base::field("sigs", &MultiSig::sigs), base::field("bitmap", &MultiSig::bitmap),
                        base::field("multisig_pk", &MultiSig::multisig_pk));
  }
  friend bool operator==(const MultiSig& a, const MultiSig& b) {
    return a.sigs == b.sigs && a.bitmap == b.bitmap && a.multisig_pk == b.multisig_pk;
  }

 private:
  base::OnceCell<std::vector<uint8_t>> byte_form_;
};

class GenericSignature {
 public:
  GenericSignature() = default;
  GenericSignature(Signature simple) : value_(std::move(simple)) {}  // NOLINT: a simple signature is one
  GenericSignature(MultiSig multisig) : value_(std::move(multisig)) {}  // NOLINT

  // Errors: "Expected input of length at least 0" (empty), "Invalid
  // signature was given to the function" (0x00 but not 97 bytes), "Invalid
  // value was given to the function" (anything else that fails).
  static std::expected<GenericSignature, base::Error> from_bytes(std::span<const uint8_t> bytes);
  // The byte form.
  std::span<const uint8_t> as_ref() const;

  const std::variant<MultiSig, Signature>& value() const { return value_; }
  bool is_multisig() const { return std::holds_alternative<MultiSig>(value_); }

  template <class W>
  void write_bcs(W& writer) const {
    if (!writer.enter("GenericSignature")) return;
    auto bytes = as_ref();
    if (writer.put_length(bytes.size())) writer.put_bytes(bytes.data(), bytes.size());
    writer.leave();
  }
  void read_bcs(bcs::Reader& reader);

  friend bool operator==(const GenericSignature&, const GenericSignature&) = default;

 private:
  std::variant<MultiSig, Signature> value_;
};

}  // namespace kelm::types
