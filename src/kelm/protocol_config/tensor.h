// KelmTensor: a tensor of 32-bit floats with a shape, the value type of
// every machine-learning quantity on the ledger (embeddings, distance and
// loss scores, distance thresholds).
//
// Invariant: the product of the dimensions equals the number of values. An
// empty shape therefore holds exactly one value, and a zero dimension none.
// Values are kept as their IEEE-754 bit patterns, so NaN payloads and -0.0
// survive every copy, encoding and decoding; two tensors are equal when their
// shapes and bit patterns are.
//
// Canonical form: the record KelmTensorBcs {dtype 0, the values as
// little-endian bytes, the shape}. Reading checks, after the whole record is
// read: the dtype ("Unsupported KelmTensor dtype: {}"), that the byte length
// is a multiple of 4, and that the shape matches the number of values. Every
// failure is an error value; no input ends the process.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "kelm/base/debug_text.h"
#include "kelm/base/error.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/bcs/reader.h"

namespace kelm::protocol_config {

// The canonical form of a tensor, exactly as written.
struct KelmTensorBcs {
  static constexpr uint8_t kDtypeF32 = 0;

  uint8_t dtype = kDtypeF32;
  std::vector<uint8_t> bytes;   // 4 bytes per value, little-endian
  std::vector<uint64_t> shape;  // the dimensions in order

  static constexpr auto describe() {
    return base::record("KelmTensorBcs", base::field("dtype", &KelmTensorBcs::dtype),
                        base::field("bytes", &KelmTensorBcs::bytes), base::field("shape", &KelmTensorBcs::shape));
  }
  friend bool operator==(const KelmTensorBcs&, const KelmTensorBcs&) = default;
};

class KelmTensor {
 public:
  // The empty tensor: shape [0], no values.
  KelmTensor() : shape_{0} {}

  // Fails with "KelmTensor shape {shape} does not match {n} values" when the
  // product of the dimensions (computed without overflow) is not the number
  // of values.
  static std::expected<KelmTensor, base::Error> create(const std::vector<float>& values, std::vector<uint64_t> shape);
  // Values [x], shape [1].
  static KelmTensor scalar(float x);

  std::vector<float> to_vec() const;
  const std::vector<uint64_t>& shape() const { return shape_; }
  // The one value of a tensor whose shape is exactly [1]; any other shape,
  // the empty shape and [1, 1] included, fails with "KelmTensor is not a
  // scalar: shape {shape}".
  std::expected<float, base::Error> as_scalar() const;
  // The values as 4 little-endian bytes each, in order.
  std::vector<uint8_t> to_le_bytes() const;

  KelmTensorBcs to_bcs_form() const;
  // Checks the dtype, the byte length and the shape, in that order.
  static std::expected<KelmTensor, base::Error> from_bcs_form(const KelmTensorBcs& form);

  template <class W>
  void write_bcs(W& writer) const {
    writer.write(to_bcs_form());
  }
  void read_bcs(bcs::Reader& reader);

  // KelmTensor(Tensor { shape: [2], values: [0.5, 1.0] })
  void write_debug(base::DebugText& out) const;
  // Rendered as its canonical form: dtype, bytes (a list of byte values) and
  // shape.
  base::Render render() const { return base::render(to_bcs_form()); }

  friend bool operator==(const KelmTensor&, const KelmTensor&) = default;

 private:
  KelmTensor(std::vector<uint32_t> bits, std::vector<uint64_t> shape)
      : bits_(std::move(bits)), shape_(std::move(shape)) {}

  std::vector<uint32_t> bits_;
  std::vector<uint64_t> shape_;
};

}  // namespace kelm::protocol_config
