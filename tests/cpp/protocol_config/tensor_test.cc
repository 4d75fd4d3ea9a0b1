// KelmTensor: canonical bytes, bit-exact round trips, the checks that run
// when a tensor is read, and the scalar rules; ProtocolVersion.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/protocol_config/protocol_version.h"
#include "kelm/protocol_config/tensor.h"

namespace kelm::protocol_config {
namespace {

// Dereferences the to_bcs_bytes result without a check, so it is only used on values that encode.
std::string hex_of(const auto& value) { return base::to_hex(*bcs::to_bcs_bytes(value)); }

// Returns the decoding result unchanged, so tests can inspect its error; the hex text itself must
// be valid.
std::expected<KelmTensor, bcs::Error> decode(std::string_view hex) {
  return bcs::from_bcs_bytes<KelmTensor>(*base::from_hex(hex));
}

// Dereferences create, so every call here must pass values whose count equals the product of the
// shape.
KelmTensor tensor_of(const std::vector<float>& values, std::vector<uint64_t> shape) {
  return *KelmTensor::create(values, std::move(shape));
}

// Each record is a dtype byte (00), a length-prefixed byte vector of little-endian f32 values, and
// a length-prefixed list of little-endian u64 dimensions. Scalar 1.0 is "00", then "04" with
// "0000803f", then "01" with a single dimension of 1. Each case must also decode back to an equal
// tensor.
TEST(KelmTensor, CanonicalBytes) {
  struct Case {
    KelmTensor tensor;
    std::string hex;
  };
  const Case cases[] = {
      {KelmTensor::scalar(1.0f), "00" "040000803f" "01" "0100000000000000"},
      {KelmTensor::scalar(0.0f), "00" "0400000000" "01" "0100000000000000"},
      {KelmTensor::scalar(-0.0f), "00" "0400000080" "01" "0100000000000000"},
      {tensor_of({1.0f, 2.0f}, {2}), "00" "080000803f00000040" "01" "0200000000000000"},
      {tensor_of({}, {0}), "00" "00" "01" "0000000000000000"},
      {tensor_of({}, {3, 0}), "00" "00" "02" "0300000000000000" "0000000000000000"},
      // The empty shape holds exactly one value.
      {tensor_of({0.5f}, {}), "00" "040000003f" "00"},
      {KelmTensor(), "00" "00" "01" "0000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(c.tensor), c.hex);
    auto back = decode(c.hex);
    ASSERT_TRUE(back.has_value()) << c.hex << ": " << back.error().message;
    EXPECT_EQ(*back, c.tensor) << c.hex;
  }
}

TEST(KelmTensor, ValuesKeepTheirOrderAndShape) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const auto t = tensor_of(values, {2, 3});
  // to_bcs_form gives the dtype, bytes and shape fields directly. Six floats make 24 bytes,
  // identical to to_le_bytes, and the first 8 bytes are 1.0f then 2.0f, so values stay in their
  // given order.
  auto form = t.to_bcs_form();
  EXPECT_EQ(form.bytes.size(), 24u);
  EXPECT_EQ(form.bytes, t.to_le_bytes());
  EXPECT_EQ(base::to_hex(std::span(form.bytes).first(8)), "0000803f00000040");
  EXPECT_EQ(form.shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(t.to_vec(), values);
  EXPECT_EQ(*decode(hex_of(t)), t);
}

TEST(KelmTensor, BitPatternsSurviveRoundTrips) {
  // NaNs with payloads (quiet and signalling), -0.0, infinities, the smallest
  // subnormal: the bytes read are the bytes written, and to_vec gives the
  // same bits back.
  const std::vector<uint32_t> patterns = {0x7fc00001, 0x7f800001, 0xffc12345, 0x80000000, 0x7f800000, 0xff800000,
                                          0x00000001};
  std::vector<float> values;
  std::string bytes_hex;
  for (uint32_t bits : patterns) {
    values.push_back(std::bit_cast<float>(bits));
    // Appends the four bytes of bits, lowest first, one to_hex call per byte, so bytes_hex is the
    // expected little-endian wire form.
    for (int i = 0; i < 4; ++i) bytes_hex += base::to_hex(std::vector<uint8_t>{static_cast<uint8_t>(bits >> (8 * i))});
  }
  const auto t = tensor_of(values, {patterns.size()});
  // The byte length 0x1c is 28, seven values of 4 bytes each, followed by one dimension of 7.
  const std::string hex = "00" "1c" + bytes_hex + "01" "0700000000000000";
  EXPECT_EQ(hex_of(t), hex);
  auto back = decode(hex);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  const auto read = back->to_vec();
  for (size_t i = 0; i < patterns.size(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(read[i]), patterns[i]) << i;
  // Equality is by bits: 0.0 and -0.0 differ, as their bytes do.
  EXPECT_NE(KelmTensor::scalar(0.0f), KelmTensor::scalar(-0.0f));
}

// "00" "00" "00" is refused because an empty shape must hold exactly one value, not zero. Errors
// from the tensor's own checks must have kind kCustom, while a truncated input is reported with a
// different kind.
TEST(KelmTensor, ReadFailures) {
  struct Case {
    std::string hex, error;
  };
  const Case cases[] = {
      {"01" "040000803f" "01" "0100000000000000", "Unsupported KelmTensor dtype: 1"},
      {"ff" "00" "00", "Unsupported KelmTensor dtype: 255"},
      // The dtype is checked only once the whole record is read.
      {"01" "040000803f" "01" "01000000", "unexpected end of input"},
      {"00" "050000803f00" "01" "0100000000000000", "Invalid byte chunk size: 5 bytes is not a multiple of 4"},
      {"00" "040000803f" "01" "0200000000000000", "KelmTensor shape [2] does not match 1 values"},
      {"00" "040000803f" "02" "0100000000000000" "0000000000000000", "KelmTensor shape [1, 0] does not match 1 values"},
      {"00" "00" "00", "KelmTensor shape [] does not match 0 values"},
      // Forged shapes whose product overflows 64 bits: 2^63 * 2 and
      // 2^32 * 2^32 both wrap to 0, which must not pass for 0 values.
      {"00" "00" "02" "0000000000000080" "0200000000000000",
       "KelmTensor shape [9223372036854775808, 2] does not match 0 values"},
      {"00" "00" "03" "0000000001000000" "0000000001000000" "0100000000000000",
       "KelmTensor shape [4294967296, 4294967296, 1] does not match 0 values"},
      // A zero dimension makes the product 0 even after huge dimensions.
      {"00" "00" "03" "0000000000000080" "0000000000000080" "0000000000000000", "ok"},
      {"00" "040000803f" "01" "01000000000000" , "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.hex);
    // A decoded tensor becomes the text "ok", so one table can hold the accepted record as well as
    // the refusals.
    EXPECT_EQ(r ? "ok" : r.error().message, c.error) << c.hex;
    if (!r && c.error != "unexpected end of input") {
      EXPECT_EQ(r.error().kind, bcs::ErrorKind::kCustom);
    }
  }
}

// create applies the same shape check and messages as decoding. A zero dimension next to the
// largest u64 is accepted, while [2^63, 2] is refused rather than wrapping to a product of 0.
TEST(KelmTensor, CreateChecksTheShape) {
  EXPECT_TRUE(KelmTensor::create({1, 2, 3, 4, 5, 6}, {2, 3}).has_value());
  EXPECT_TRUE(KelmTensor::create({}, {0, std::numeric_limits<uint64_t>::max()}).has_value());
  struct Case {
    std::vector<float> values;
    std::vector<uint64_t> shape;
    std::string error;
  };
  const Case cases[] = {
      {{1, 2, 3}, {2}, "KelmTensor shape [2] does not match 3 values"},
      {{}, {}, "KelmTensor shape [] does not match 0 values"},
      {{}, {uint64_t{1} << 63, 2}, "KelmTensor shape [9223372036854775808, 2] does not match 0 values"},
  };
  for (const auto& c : cases) {
    auto r = KelmTensor::create(c.values, c.shape);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// as_scalar accepts only the shape [1]. Shapes [1, 1] and [] each hold a single value and are
// still refused, and a default tensor reports shape [0].
TEST(KelmTensor, OnlyShapeOneIsAScalar) {
  EXPECT_EQ(*KelmTensor::scalar(0.25f).as_scalar(), 0.25f);
  EXPECT_EQ(*decode("00" "0400000000" "01" "0100000000000000")->as_scalar(), 0.0f);
  struct Case {
    KelmTensor tensor;
    std::string error;
  };
  const Case cases[] = {
      {tensor_of({7}, {1, 1}), "KelmTensor is not a scalar: shape [1, 1]"},
      {tensor_of({7}, {}), "KelmTensor is not a scalar: shape []"},
      {tensor_of({7, 7, 7}, {3}), "KelmTensor is not a scalar: shape [3]"},
      {KelmTensor(), "KelmTensor is not a scalar: shape [0]"},
  };
  for (const auto& c : cases) {
    auto r = c.tensor.as_scalar();
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// debug_text keeps the sign of -0.0. render gives a KelmTensorBcs record whose bytes are a list of
// byte values, here 00 00 80 3f, the little-endian form of 1.0f.
TEST(KelmTensor, DebugAndRender) {
  EXPECT_EQ(base::debug_text(tensor_of({0.5f, -0.0f}, {2})), "KelmTensor(Tensor { shape: [2], values: [0.5, -0.0] })");
  const base::RenderList bytes{{{uint64_t{0}}, {uint64_t{0}}, {uint64_t{0x80}}, {uint64_t{0x3f}}}};
  const base::RenderRecord expected{
      "KelmTensorBcs",
      {{"dtype", {uint64_t{0}}}, {"bytes", {bytes}}, {"shape", {base::RenderList{{{uint64_t{1}}}}}}}};
  EXPECT_EQ(base::render(KelmTensor::scalar(1.0f)), base::Render{expected});
}

// ProtocolVersion encodes as a little-endian u64, so 3 becomes 03 followed by seven zero bytes.
TEST(ProtocolVersion, Forms) {
  EXPECT_EQ(hex_of(ProtocolVersion(3)), "0300000000000000");
  EXPECT_EQ(*bcs::from_bcs_bytes<ProtocolVersion>(*base::from_hex("0300000000000000")), ProtocolVersion(3));
  EXPECT_EQ(base::debug_text(ProtocolVersion(3)), "ProtocolVersion(3)");
  EXPECT_EQ(ProtocolVersion(3).value(), 3u);
}

}  // namespace
}  // namespace kelm::protocol_config
