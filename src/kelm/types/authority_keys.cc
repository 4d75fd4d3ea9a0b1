#include "kelm/types/authority_keys.h"

#include <blst.h>

#include <algorithm>

#include "kelm/base/hex.h"

namespace kelm::types {
namespace {

const base::Error kInvalidValue{"Invalid value was given to the function"};

// The length a serialized BLS12-381 point must have: the compressed length
// when bit 0x80 of its first byte is set, else the uncompressed one. blst
// reads as many bytes as that bit says, so the input must hold exactly that.
bool point_length_agrees(std::span<const uint8_t> bytes, size_t compressed, size_t uncompressed) {
  if (bytes.empty()) return false;
  return bytes.size() == ((bytes[0] & 0x80) != 0 ? compressed : uncompressed);
}

// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs, least significant
// first. Values are kept below 2^256 and fully reduced only when compared.
using FieldElement = std::array<uint64_t, 4>;
using u128 = unsigned __int128;

constexpr FieldElement kPrime = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                                 0x7fffffffffffffffULL};
// d = -121665 / 121666, the curve constant.
constexpr FieldElement kCurveD = {0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL,
                                  0x52036cee2b6ffe73ULL};
// (p - 1) / 2, the exponent of Euler's criterion.
constexpr FieldElement kHalfPrimeMinusOne = {0xfffffffffffffff6ULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                                             0x3fffffffffffffffULL};

// Folds a carry above 2^256 back in: 2^256 = 38 (mod p).
FieldElement fold(FieldElement r, u128 carry) {
  while (carry != 0) {
    u128 acc = carry * 38;
    for (auto& limb : r) {
      acc += limb;
      limb = static_cast<uint64_t>(acc);
      acc >>= 64;
    }
    carry = acc;
  }
  return r;
}

FieldElement mul(const FieldElement& a, const FieldElement& b) {
  std::array<uint64_t, 8> t{};
  for (size_t i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (size_t j = 0; j < 4; ++j) {
      carry += u128{a[i]} * b[j] + t[i + j];
      t[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    t[i + 4] = static_cast<uint64_t>(carry);
  }
  FieldElement r;
  u128 carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    carry += u128{t[i]} + u128{t[i + 4]} * 38;
    r[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return fold(r, carry);
}

FieldElement add_small(FieldElement a, uint64_t small) {
  u128 carry = small;
  for (auto& limb : a) {
    carry += limb;
    limb = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return fold(a, carry);
}

bool less_than(const FieldElement& a, const FieldElement& b) {
  for (size_t i = 4; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

FieldElement subtract(const FieldElement& a, const FieldElement& b) {  // a >= b
  FieldElement r;
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    const u128 diff = u128{a[i]} - b[i] - borrow;
    r[i] = static_cast<uint64_t>(diff);
    borrow = (diff >> 64) != 0 ? 1 : 0;
  }
  return r;
}

FieldElement canonical(FieldElement a) {
  while (!less_than(a, kPrime)) a = subtract(a, kPrime);
  return a;
}

FieldElement power(const FieldElement& base, const FieldElement& exponent) {
  FieldElement result = {1, 0, 0, 0};
  for (size_t bit = 256; bit-- > 0;) {
    result = mul(result, result);
    if ((exponent[bit / 64] >> (bit % 64) & 1) != 0) result = mul(result, base);
  }
  return result;
}

// A compressed Edwards point decodes when x^2 = (y^2 - 1) / (d y^2 + 1) has
// a solution, that is when (y^2 - 1)(d y^2 + 1) is zero or a square
// (d y^2 + 1 is never zero because d is not a square).
bool edwards_y_has_point(const std::array<uint8_t, 32>& bytes) {
  FieldElement y{};
  for (size_t i = 0; i < 32; ++i) y[i / 8] |= uint64_t{bytes[i]} << (8 * (i % 8));
  y[3] &= 0x7fffffffffffffffULL;  // the top bit is the sign of x
  const FieldElement y2 = canonical(mul(y, y));
  const FieldElement one = {1, 0, 0, 0};
  const FieldElement u = less_than(y2, one) ? subtract(kPrime, one) : subtract(y2, one);  // y^2 - 1
  const FieldElement v = add_small(mul(kCurveD, y2), 1);                                  // d y^2 + 1
  const FieldElement euler = canonical(power(mul(u, v), kHalfPrimeMinusOne));
  return euler == FieldElement{0, 0, 0, 0} || euler == one;
}

}  // namespace

std::expected<Bls12381PublicKey, base::Error> Bls12381PublicKey::from_bytes(std::span<const uint8_t> bytes) {
  if (!point_length_agrees(bytes, kCompressedLength, kUncompressedLength)) return std::unexpected(kInvalidValue);
  blst_p2_affine point;
  if (blst_p2_deserialize(&point, bytes.data()) != BLST_SUCCESS) return std::unexpected(kInvalidValue);
  if (blst_p2_affine_is_inf(&point) || !blst_p2_affine_in_g2(&point)) return std::unexpected(kInvalidValue);
  Bls12381PublicKey key;
  blst_p2_affine_compress(key.compressed_.data(), &point);
  return key;
}

std::expected<Bls12381Signature, base::Error> Bls12381Signature::from_bytes(std::span<const uint8_t> bytes) {
  if (!point_length_agrees(bytes, kCompressedLength, kUncompressedLength)) return std::unexpected(kInvalidValue);
  blst_p1_affine point;
  if (blst_p1_deserialize(&point, bytes.data()) != BLST_SUCCESS) return std::unexpected(kInvalidValue);
  Bls12381Signature signature;
  blst_p1_affine_compress(signature.compressed_.data(), &point);
  return signature;
}

std::string AuthorityPublicKeyBytes::to_string() const { return "k#" + base::to_hex(bytes_); }

std::expected<Ed25519VerifyingKey, base::Error> Ed25519VerifyingKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLength) return std::unexpected(kInvalidValue);
  Ed25519VerifyingKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  if (!edwards_y_has_point(key.bytes_)) return std::unexpected(kInvalidValue);
  return key;
}

void PeerId::write_debug(base::DebugText& out) const {
  out.raw("PeerId(");
  out.raw(base::to_hex(bytes));
  out.raw(')');
}

base::Render PeerId::render() const { return base::Render::text(base::to_hex(bytes)); }

}  // namespace kelm::types
