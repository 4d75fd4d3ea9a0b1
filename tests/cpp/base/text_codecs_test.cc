// Hex, Base58 and UTF-8: tables of known answers, and Base58 checked against
// an independent big-integer encoder in Python.
#include <gtest/gtest.h>

#include <random>

#include "kelm/base/base58.h"
#include "kelm/base/hex.h"
#include "kelm/base/utf8.h"
#include "support/python_oracle.h"

namespace kelm::base {
namespace {

std::vector<uint8_t> bytes_of(std::string_view hex) { return *from_hex(hex); }

TEST(Hex, RoundTripsAndRejects) {
  // Decoding accepts either letter case, while encoding always emits lower case; an empty byte
  // list encodes to an empty string.
  EXPECT_EQ(to_hex(bytes_of("00ff10Ab")), "00ff10ab");
  EXPECT_EQ(to_hex({}), "");
  // Each of these is rejected: odd length, a non-hex digit, a "0x" prefix and leading whitespace.
  for (std::string_view bad : {"0", "0g", "zz", "0x00", " 00"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
  std::array<uint8_t, 2> two;
  // from_hex_into fills a fixed array and succeeds only when the text has exactly two digits per
  // array byte; too few and too many both fail.
  EXPECT_TRUE(from_hex_into("ABcd", two));
  EXPECT_EQ(two, (std::array<uint8_t, 2>{0xab, 0xcd}));
  EXPECT_FALSE(from_hex_into("abc", two));
  EXPECT_FALSE(from_hex_into("abcdef", two));
}

TEST(Base58, KnownAnswers) {
  struct Case {
    std::string hex, text;
  };
  // Each pair must hold in both directions: encoding the bytes gives the text, and decoding the
  // text gives the bytes. Every leading zero byte becomes one '1', so 10 zero bytes give ten '1's
  // and 32 give thirty-two.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"0000287fb4cd", "11233QC4"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {std::string(64, '0'), std::string(32, '1')},
      {std::string(64, 'f'), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(bytes_of(c.hex)), c.text) << c.hex;
    EXPECT_EQ(base58_decode(c.text), bytes_of(c.hex)) << c.text;
  }
  // Characters outside the alphabet make decoding fail: digit zero, capital O and I, lowercase l,
  // symbols, spaces and non-ASCII.
  for (std::string_view bad : {"0", "O", "I", "l", "abc+", "1 1", "\xc3\xa9"}) {
    EXPECT_FALSE(base58_decode(bad).has_value()) << bad;
  }
}

TEST(Base58, AgreesWithIndependentEncoder) {
  // A fixed seed makes the 200 random inputs the same on every run; each is 0 to 47 bytes long
  // with up to 3 leading bytes forced to zero.
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes(rng() % 48);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const size_t zeros = rng() % 4;  // leading zero bytes
    for (size_t z = 0; z < zeros && z < bytes.size(); ++z) bytes[z] = 0;
    inputs.push_back(to_hex(bytes));
  }
  // The largest number of every length, up to a few words.
  for (size_t length = 1; length <= 41; ++length) inputs.push_back(std::string(2 * length, 'f'));
  // The script reads each input as one big-endian integer and writes it in base 58 by repeated
  // division. It then prepends one '1' per leading zero byte and prints one line per input, in
  // order.
  const auto expected = testing::run_python(R"(
import sys
A = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    n = int.from_bytes(b, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = A[r] + s
    print("1" * (len(b) - len(b.lstrip(b"\0"))) + s)
)",
                                            inputs);
  // There must be one output line per input before they are paired by index.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(base58_encode(bytes_of(inputs[i])), expected[i]) << inputs[i];
    EXPECT_EQ(base58_decode(expected[i]), bytes_of(inputs[i])) << expected[i];
  }
}

// The length bound matches the longest encoding for every size, and a
// bounded decode agrees with the plain one wherever the bound allows.
TEST(Base58, BoundedDecoding) {
  // base58_max_length(n) must equal the encoded size of n 0xff bytes for every n from 0 to 100.
  for (size_t size = 0; size <= 100; ++size) {
    EXPECT_EQ(base58_max_length(size), base58_encode(std::vector<uint8_t>(size, 0xff)).size()) << size;
  }
  EXPECT_EQ(base58_max_length(32), 44u);

  const std::string max32 = base58_encode(std::vector<uint8_t>(32, 0xff));
  struct Case {
    std::string text;
    std::optional<Base58Failure> failure;
    size_t decoded_size = 0;
  };
  // Each case is decoded with a 32-byte bound, and cases that succeed must also match the
  // unbounded decoder. The '1'-prefixed max32 is 45 characters, one over the 44-character bound.
  // Thirty-three '1's fit in 44 characters but decode to 33 bytes, so the decoded size is checked
  // as well. An invalid character is reported ahead of the length, even in a 4 MiB input.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {max32, std::nullopt, 32},
      {std::string(32, '1'), std::nullopt, 32},
      {"1" + max32, Base58Failure::kTooLong},               // 45 characters
      {std::string(33, '1'), Base58Failure::kTooLong},      // 33 zero bytes, within 44 characters
      {std::string(44, 'z'), Base58Failure::kTooLong},  // 44 characters, 33 bytes
      {std::string(44, 'z') + "0", Base58Failure::kInvalidCharacter},  // characters first
      {std::string(1 << 22, 'z'), Base58Failure::kTooLong},  // 4 MiB: refused without decoding
      {std::string(1 << 22, 'z') + "I", Base58Failure::kInvalidCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto decoded = base58_decode_bounded(c.text, 32);
    if (c.failure) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *c.failure);
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->size(), c.decoded_size);
      EXPECT_EQ(*decoded, *base58_decode(c.text));
    }
  }
}

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},               // é
      {"\xe2\x82\xac", true},           // €
      {"\xf0\x9f\x98\x80", true},       // U+1F600
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xff", false},
      {"a\x80", false},                 // stray continuation
      {std::string("a\0b", 3), true},   // NUL is a valid character
  };
  // The failure message shows the raw bytes in hex, since many cases are not printable.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << to_hex({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()});
}

// Each maximal invalid subpart becomes one U+FFFD.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xEF\xBF\xBD";
  // One replacement is made per maximal invalid subpart. A truncated but well-begun sequence gives
  // one. Bytes that cannot begin or continue a valid sequence at that point each give their own,
  // so the overlong pair gives two, the surrogate three and the out-of-range sequence four.
  const Case cases[] = {
      {"", ""},
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
      {"\xe2\x82", r},                                  // truncated at the end
      {"\xe2\x82x", r + "x"},                           // truncated before ASCII
      {"\xc0\x80", r + r},                              // overlong
      {"\xed\xa0\x80", r + r + r},                      // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},              // above U+10FFFF
      {"\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},          // a BOM is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << to_hex({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
  }
  // decode_utf8_lossy follows the same rule but returns code points, so the trailing truncated
  // lead byte becomes one U+FFFD after the emoji.
  EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98\x80\xc3"), std::u32string(U"\U0001F600\uFFFD"));
}

// Random byte strings, biased towards lead and continuation bytes, against
// Python's own "replace" decoding.
TEST(Utf8, LossyDecodingAgreesWithPython) {
  std::mt19937 rng(7);
  // The alphabet mixes ASCII with bytes at the edges of the lead and continuation ranges, so
  // random strings of up to 8 bytes often reach the boundary cases.
  const uint8_t alphabet[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                              0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    std::string bytes(rng() % 9, '\0');
    for (char& b : bytes) b = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    inputs.push_back(to_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  }
  // Python decodes each hex line with 'replace', re-encodes the text as UTF-8 and prints it as
  // hex, so results are compared as hex strings.
  const auto expected = testing::run_python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    print(bytes.fromhex(line.strip()).decode('utf-8', 'replace').encode('utf-8').hex())\n",
      inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto bytes = bytes_of(inputs[i]);
    const std::string text = utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    EXPECT_EQ(to_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}), expected[i]) << inputs[i];
  }
}

}  // namespace
}  // namespace kelm::base
