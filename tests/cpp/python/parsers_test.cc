// The shared argument parsers and amount rules of the Python module.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/base/base58.h"
#include "kelm/python/parsers.h"

namespace kelm::python {
namespace {

// Maps success to "ok" and a failure to its message, so outcomes compare as plain text.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

TEST(Parsers, Address) {
  // A short hex address is left-padded to 64 digits, and to_string prints it without "0x".
  EXPECT_EQ(parse_address("0x1")->to_string(), std::string(63, '0') + "1");
  auto bad = parse_address("xyz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ExceptionKind::kValueError);
  EXPECT_EQ(bad.error().message, "Unable to parse AccountAddress (must be hex string of length 32)");
}

TEST(Parsers, Base58Of32Bytes) {
  types::Bytes32 bytes;
  for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(*parse_base58_32("decryption-key", base::base58_encode(bytes)), bytes);
  struct Case {
    std::string text, error;
  };
  // "0OIl" uses only characters outside the base58 alphabet. Empty text and 31 or 33 ones fail on
  // size. A 4 MiB all-'z' text is refused by size without decoding, but the same text ending in
  // '0' reports the bad character, so the character check runs before the size check.
  const Case cases[] = {
      {"0OIl", "Invalid base58 for decryption-key: Invalid value was given to the function"},
      {"", "decryption-key must be exactly 32 bytes"},
      {std::string(31, '1'), "decryption-key must be exactly 32 bytes"},
      {std::string(33, '1'), "decryption-key must be exactly 32 bytes"},
      // Far longer than any text of 32 bytes: refused before decoding.
      {std::string(1 << 22, 'z'), "decryption-key must be exactly 32 bytes"},
      {std::string(1 << 22, 'z') + "0", "Invalid base58 for decryption-key: Invalid value was given to the function"},
  };
  // Only the first 60 characters go into a failure message, which keeps the 4 MiB inputs out of
  // the output.
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_base58_32("decryption-key", c.text)), c.error) << c.text.substr(0, 60);
}

// parse_embedding_vec refuses an empty vector and otherwise returns a tensor of shape [n].
TEST(Parsers, Embedding) {
  EXPECT_EQ(error_of(parse_embedding_vec({})), "Embedding cannot be empty");
  auto tensor = parse_embedding_vec({1.5f, -2.0f, 0.0f});
  ASSERT_TRUE(tensor.has_value());
  EXPECT_EQ(tensor->shape(), (std::vector<uint64_t>{3}));
}

// build_manifest normalises the URL: the scheme and host are lowercased, the default port 80 is
// dropped and ".." is resolved. Text without a scheme fails with an "Invalid URL: " prefix. The
// checksum must decode to exactly 32 bytes, so an empty checksum fails.
TEST(Parsers, Manifest) {
  const std::string checksum = base::base58_encode(types::Bytes32{});
  auto m = build_manifest("HTTP://Example.COM:80/a/../w.bin", checksum, 42);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(base::debug_text(*m).find("\"http://example.com/w.bin\"") != std::string::npos, true)
      << base::debug_text(*m);
  EXPECT_TRUE(error_of(build_manifest("weights.bin", checksum, 1)).starts_with("Invalid URL: "));
  EXPECT_EQ(error_of(build_manifest("http://a/", "", 1)), "weights-checksum must be exactly 32 bytes");
}

// kelm_to_shannons scales by 10^9 and drops the fraction. 8.2 is stored slightly below 8.2, so its
// product falls just under 8200000000 and gives 8199999999. Negatives, NaN and products under 1
// give 0. Products at or past 2^64, including infinity, saturate at the largest u64.
TEST(Parsers, AmountRules) {
  struct Case {
    double kelm;
    uint64_t shannons;
  };
  const Case cases[] = {
      {8.2, 8199999999u},
      {1.0, 1000000000u},
      {0.0, 0},
      {-0.5, 0},
      {-1e30, 0},
      {std::nan(""), 0},
      {1e-10, 0},
      {18446744073.709551615, 18446744073709551615u},  // the product rounds to 2^64
      {1e300, 18446744073709551615u},
      {std::numeric_limits<double>::infinity(), 18446744073709551615u},
  };
  for (const auto& c : cases) EXPECT_EQ(kelm_to_shannons(c.kelm), c.shannons) << c.kelm;
  // The reverse division must equal the double literal 8.199999999 exactly.
  EXPECT_EQ(shannons_to_kelm(8199999999u), 8.199999999);
  EXPECT_EQ(shannons_to_kelm(0), 0.0);
}

// Values above the float maximum but below halfway to 2^128 give the maximum, while halfway and
// beyond give infinity with the sign kept. signbit is checked as well, because -0.0 == 0.0 would
// not catch a lost sign.
TEST(Parsers, NarrowToF32RoundsOutOfRangeValuesAsIeeeDoes) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    double value;
    float expected;
  };
  const Case cases[] = {
      {0.1, 0.1f},
      {-2.5, -2.5f},
      {kMax, kMax},
      {0x1.fffffefffffffp127, kMax},  // just below halfway to 2^128
      {0x1.ffffffp127, kInf},         // halfway: ties to even, 2^128
      {-0x1.ffffffp127, -kInf},
      {1e300, kInf},
      {-1e300, -kInf},
      {std::numeric_limits<double>::infinity(), kInf},
      {-0.0, -0.0f},
  };
  for (const Case& c : cases) {
    const float got = narrow_to_f32(c.value);
    EXPECT_EQ(got, c.expected) << c.value;
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.value;
  }
  // NaN is checked with isnan because it never compares equal to itself.
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
}

}  // namespace
}  // namespace kelm::python
