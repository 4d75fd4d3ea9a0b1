/*
 * Decodes and checks signatures in their byte form, and re-encodes them.
 * GenericSignature::from_bytes dispatches on the first byte; a multisig prefix sends the whole
 * input to MultiSig::from_bytes, which BCS-decodes the rest and runs init_and_validate. as_bytes
 * builds the prefixed encoding once and keeps it, and as_ref hands it out, so read_bcs and the
 * canonical writer pass signatures as length-prefixed byte strings.
 */
#include "kelm/types/multisig.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "kelm/base/invariant.h"
#include "kelm/bcs/bcs.h"

namespace kelm::types {
namespace {

const char* kInvalidValue = "Invalid value was given to the function";
const char* kInvalidSignature = "Invalid signature was given to the function";

constexpr uint16_t kMaxBitmap = 1023;
constexpr size_t kMaxMembers = 10;

}  // namespace

std::expected<MultiSig, base::Error> MultiSig::from_bytes(std::span<const uint8_t> bytes) {
  // The scheme byte is checked here as well as by the caller, so a direct call with a simple
  // signature's bytes fails with the value error.
  if (bytes.empty() || bytes[0] != static_cast<uint8_t>(SignatureScheme::kMultiSig)) {
    return std::unexpected(base::Error{kInvalidValue});
  }
  auto decoded = bcs::from_bcs_bytes<MultiSig>(bytes.subspan(1));
  if (!decoded) return std::unexpected(base::Error{kInvalidSignature});
  return decoded->init_and_validate();
}

std::expected<MultiSig, base::Error> MultiSig::init_and_validate() const {
  const auto& members = multisig_pk.pk_map;
  const auto fail = [] { return std::unexpected(base::Error{kInvalidValue}); };
  // The checks run in this order and stop at the first failure; two signatures against a single
  // member fail here, before weights or keys are looked at.
  if (sigs.empty() || sigs.size() > members.size()) return fail();
  if (bitmap > kMaxBitmap) return fail();
  if (multisig_pk.threshold == 0) return fail();
  if (members.empty() || members.size() > kMaxMembers) return fail();
  if (std::any_of(members.begin(), members.end(), [](const auto& m) { return m.second == 0; })) return fail();
  // Weights are u8 and there are at most 10 members, so the sum is at most 2550 and cannot wrap;
  // weights 1 and 2 with threshold 4 sum to 3 and fail.
  const uint32_t weight_sum = std::accumulate(members.begin(), members.end(), 0u,
                                              [](uint32_t sum, const auto& m) { return sum + m.second; });
  if (weight_sum < multisig_pk.threshold) return fail();
  // A key listed twice fails, whatever its weights.
  std::set<PublicKey> keys;
  for (const auto& m : members)
    if (!keys.insert(m.first).second) return fail();
  return *this;
}

const std::vector<uint8_t>& MultiSig::as_bytes() const {
  // Built on the first call and kept, so later calls return the same vector; room for the one
  // prefix byte is reserved alongside the BCS bytes.
  return byte_form_.get_or_init([this] {
    auto encoded = bcs::to_bcs_bytes(*this);
    base::expect_invariant(encoded.has_value(), "BCS serialization should not fail");
    std::vector<uint8_t> out;
    out.reserve(encoded->size() + 1);
    out.push_back(static_cast<uint8_t>(SignatureScheme::kMultiSig));
    out.insert(out.end(), encoded->begin(), encoded->end());
    return out;
  });
}

std::expected<GenericSignature, base::Error> GenericSignature::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(base::Error{"Expected input of length at least 0"});
  switch (bytes[0]) {
    case static_cast<uint8_t>(SignatureScheme::kEd25519): {
      // The length check covers the whole input, flag byte included, and all of it is copied into
      // the signature.
      if (bytes.size() != Signature::kLength) return std::unexpected(base::Error{kInvalidSignature});
      std::array<uint8_t, Signature::kLength> raw;
      std::copy(bytes.begin(), bytes.end(), raw.begin());
      return GenericSignature(Signature(raw));
    }
    case static_cast<uint8_t>(SignatureScheme::kMultiSig): {
      auto multisig = MultiSig::from_bytes(bytes);
      // Any multisig failure, a decoding failure included, is reported here as the value error.
      if (!multisig) return std::unexpected(base::Error{kInvalidValue});
      return GenericSignature(std::move(*multisig));
    }
    default:
      return std::unexpected(base::Error{kInvalidValue});
  }
}

std::span<const uint8_t> GenericSignature::as_ref() const {
  // The span points into this object's storage, either the signature's bytes or the kept multisig
  // form, and lasts only as long as this object.
  if (const auto* simple = std::get_if<Signature>(&value_)) return simple->bytes();
  return std::get<MultiSig>(value_).as_bytes();
}

void GenericSignature::read_bcs(bcs::Reader& reader) {
  if (!reader.enter("GenericSignature")) return;
  const uint32_t length = reader.take_length();
  auto bytes = reader.take(length);
  if (!reader.ok()) return;
  // The bytes are parsed as a whole, so the length prefix must cover exactly what from_bytes
  // accepts; a parse error becomes a custom reader failure carrying its message.
  auto parsed = from_bytes(bytes);
  if (!parsed) return reader.fail(bcs::Error::custom(parsed.error().message));
  *this = std::move(*parsed);
  reader.leave();
}

}  // namespace kelm::types
