/*
 * Implements the float tensor, whose values are stored as 32-bit patterns next to a shape. Both
 * create and from_bcs_form check the shape against the value count before the private constructor
 * runs, and they share check_shape. to_bcs_form and to_le_bytes write the patterns as
 * little-endian bytes, and from_bcs_form rebuilds the patterns from those bytes. read_bcs routes
 * decoding through from_bcs_form, so every read tensor passes the same checks.
 */
#include "kelm/protocol_config/tensor.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>

namespace kelm::protocol_config {
namespace {

// The number of values a shape holds, or nullopt when the product of the
// dimensions does not fit in 64 bits. A zero dimension anywhere makes the
// product 0, whatever the other dimensions are.
std::optional<uint64_t> value_count_of(const std::vector<uint64_t>& shape) {
  // The zero dimension is checked before any multiplying. [0, 2^40, 2^40] gives 0 rather than an
  // overflow.
  if (std::ranges::find(shape, uint64_t{0}) != shape.end()) return 0;
  uint64_t count = 1;
  for (uint64_t dimension : shape) {
    // The empty shape skips the loop and yields 1.
    if (__builtin_mul_overflow(count, dimension, &count)) return std::nullopt;
  }
  return count;
}

std::optional<base::Error> check_shape(const std::vector<uint64_t>& shape, size_t value_count) {
  // An overflowed product is nullopt and never equals a size, so it always reports a mismatch.
  if (value_count_of(shape) == value_count) return std::nullopt;
  return base::Error{"KelmTensor shape " + base::debug_text(shape) + " does not match " +
                     std::to_string(value_count) + " values"};
}

}  // namespace

std::expected<KelmTensor, base::Error> KelmTensor::create(const std::vector<float>& values,
                                                          std::vector<uint64_t> shape) {
  if (auto mismatch = check_shape(shape, values.size())) return std::unexpected(std::move(*mismatch));
  std::vector<uint32_t> bits;
  bits.reserve(values.size());
  // bit_cast keeps NaN payloads and -0.0, which an arithmetic conversion could lose.
  for (float value : values) bits.push_back(std::bit_cast<uint32_t>(value));
  return KelmTensor(std::move(bits), std::move(shape));
}

KelmTensor KelmTensor::scalar(float x) { return KelmTensor({std::bit_cast<uint32_t>(x)}, {1}); }

std::vector<float> KelmTensor::to_vec() const {
  std::vector<float> values;
  values.reserve(bits_.size());
  for (uint32_t bits : bits_) values.push_back(std::bit_cast<float>(bits));
  return values;
}

std::expected<float, base::Error> KelmTensor::as_scalar() const {
  // Only the exact shape {1} passes, and by the invariant it then holds exactly one value, so
  // bits_[0] exists.
  if (shape_ != std::vector<uint64_t>{1}) {
    return std::unexpected(base::Error{"KelmTensor is not a scalar: shape " + base::debug_text(shape_)});
  }
  return std::bit_cast<float>(bits_[0]);
}

std::vector<uint8_t> KelmTensor::to_le_bytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(4 * bits_.size());
  for (uint32_t bits : bits_) {
    // The low byte comes first, so 1.0f (0x3F800000) becomes 00 00 80 3F.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

KelmTensorBcs KelmTensor::to_bcs_form() const { return {KelmTensorBcs::kDtypeF32, to_le_bytes(), shape_}; }

std::expected<KelmTensor, base::Error> KelmTensor::from_bcs_form(const KelmTensorBcs& form) {
  if (form.dtype != KelmTensorBcs::kDtypeF32) {
    return std::unexpected(base::Error{"Unsupported KelmTensor dtype: " + std::to_string(form.dtype)});
  }
  // The byte length is checked before the shape, so the division below is exact.
  if (form.bytes.size() % 4 != 0) {
    return std::unexpected(base::Error{"Invalid byte chunk size: " + std::to_string(form.bytes.size()) +
                                       " bytes is not a multiple of 4"});
  }
  if (auto mismatch = check_shape(form.shape, form.bytes.size() / 4)) return std::unexpected(std::move(*mismatch));
  std::vector<uint32_t> bits;
  bits.reserve(form.bytes.size() / 4);
  for (size_t i = 0; i < form.bytes.size(); i += 4) {
    // This reassembles each 4-byte group low byte first, which mirrors to_le_bytes.
    bits.push_back(uint32_t{form.bytes[i]} | uint32_t{form.bytes[i + 1]} << 8 | uint32_t{form.bytes[i + 2]} << 16 |
                   uint32_t{form.bytes[i + 3]} << 24);
  }
  return KelmTensor(std::move(bits), form.shape);
}

void KelmTensor::read_bcs(bcs::Reader& reader) {
  KelmTensorBcs form;
  reader.read(form);
  // On a read or validation failure, `*this` is left as it was and only the reader records the
  // error.
  if (!reader.ok()) return;
  auto tensor = from_bcs_form(form);
  if (!tensor) return reader.fail(bcs::Error::custom(std::move(tensor.error().message)));
  *this = std::move(*tensor);
}

void KelmTensor::write_debug(base::DebugText& out) const {
  out.raw("KelmTensor(Tensor { shape: ");
  base::write_debug(out, shape_);
  out.raw(", values: ");
  base::write_debug(out, to_vec());
  out.raw(" })");
}

}  // namespace kelm::protocol_config
