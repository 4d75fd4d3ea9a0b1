// The canonical encoding: ULEB128, the error kinds with their texts, the
// depth and length limits, maps, and the hash sink.
#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/digest.h"
#include "support/python_oracle.h"

namespace kelm::bcs {
namespace {

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
std::string hex_of(const std::vector<uint8_t>& b) { return base::to_hex(b); }

// Decodes the hex as a T and returns "ok" on success or the error's message text, so tests can
// compare messages directly.
template <class T>
std::string decode_error(std::string_view hex) {
  auto r = from_bcs_bytes<T>(bytes_of(hex));
  return r ? "ok" : r.error().message;
}

// A length-prefixed value read through the sequence-length rules.
using Text = std::string;

struct V1 {
  uint64_t epoch = 0;
  static constexpr auto describe() { return base::variant_tuple("V1", base::field(&V1::epoch)); }
};
// This enumeration has a single variant, so only index 0 is valid when decoding.
struct OneVersion {
  std::variant<V1> value;
  static constexpr auto describe() { return base::enumeration("OneVersion", &OneVersion::value); }
};

// A recursive record for the depth limit: each level is one named container.
struct Nest {
  std::optional<base::Box<Nest>> inner;
  static constexpr auto describe() { return base::record("Nest", base::field("inner", &Nest::inner)); }
};

// Builds a chain of exactly depth Nest levels: the loop wraps the current top depth - 1 times, so
// depth 1 gives one level with no inner.
Nest nest_of_depth(size_t depth) {
  Nest top;
  for (size_t i = 1; i < depth; ++i) {
    Nest outer;
    outer.inner = base::Box<Nest>(std::move(top));
    top = std::move(outer);
  }
  return top;
}

TEST(Bcs, Uleb128Writing) {
  // Lengths are written 7 bits at a time, least significant first, with the high bit set on every
  // byte but the last. For 300, the low 7 bits are 44, giving 0xac with the flag set, and 300 >> 7
  // = 2 gives the final 0x02.
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {2147483647, "ffffffff07"}};
  for (const auto& [length, prefix] : cases) {
    // A byte string's length prefix; the payload is not written here.
    std::vector<uint8_t> out;
    Writer<BufferSink> w(BufferSink{&out});
    w.put_uleb128(length);
    EXPECT_EQ(hex_of(out), prefix);
  }
}

TEST(Bcs, DecodeErrors) {
  struct Case {
    std::string hex, expected;
  };
  // Texts and byte strings read through their length prefix.
  const Case text_cases[] = {
      {"00", "ok"},
      {"8000", "ULEB128 encoding was not minimal in size"},
      {"ffffffff10", "ULEB128-encoded integer did not fit in the target size"},
      {"8080808080", "ULEB128-encoded integer did not fit in the target size"},
      {"8080808008", "exceeded max sequence length: 2147483648"},
      {"0561626364", "unexpected end of input"},
      {"", "unexpected end of input"},
      {"0161", "ok"},
      {"016100", "remaining input"},
      {"01ff", "malformed utf8"},
  };
  // "8000" encodes zero in two bytes, which is not minimal. "ffffffff10" puts 0x10 << 28 in the
  // fifth byte, beyond 32 bits, and "8080808080" still sets the continuation flag on its fifth
  // byte. "8080808008" is 0x08 << 28 = 2147483648, one over the maximum length. "05..." announces
  // 5 bytes but only 4 follow, "016100" leaves a byte unread, and "01ff" is not UTF-8.
  for (const auto& c : text_cases) EXPECT_EQ(decode_error<Text>(c.hex), c.expected) << c.hex;

  // An option tag and a bool byte must each be 0 or 1; any other value gets its own message.
  EXPECT_EQ(decode_error<std::optional<uint8_t>>("02"), "expected option type");
  EXPECT_EQ(decode_error<std::optional<uint8_t>>("0107"), "ok");
  EXPECT_EQ(decode_error<bool>("02"), "expected boolean");
  // A variant index is checked against the number of variants. Index 0 followed by a little-endian
  // u64 decodes.
  EXPECT_EQ(decode_error<OneVersion>("01"), "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_EQ(decode_error<OneVersion>("000700000000000000"), "ok");
  // A u64 needs exactly 8 bytes, so 7 bytes end the input early.
  EXPECT_EQ(decode_error<uint64_t>("07000000000000"), "unexpected end of input");
}

TEST(Bcs, ForgedListCountFailsWithoutReserving) {
  // 2147483647 elements announced, none present. The reader must fail on
  // the first element rather than reserve 2^31 * 33 bytes up front.
  EXPECT_EQ(decode_error<std::vector<types::Digest>>("ffffffff07"), "unexpected end of input");
  // The same early failure holds when each element is itself a length-prefixed sequence.
  EXPECT_EQ(decode_error<std::vector<std::vector<uint8_t>>>("ffffffff07"), "unexpected end of input");
}

TEST(Bcs, SequenceTooLongIsCheckedBeforeWriting) {
  std::vector<uint8_t> out;
  Writer<BufferSink> w(BufferSink{&out});
  // put_length rejects 2^31 before writing any byte and records the failure in the writer, so out
  // stays empty.
  EXPECT_FALSE(w.put_length(2147483648u));
  EXPECT_EQ(w.error()->message, "exceeded max sequence length: 2147483648");
  EXPECT_TRUE(out.empty());
}

TEST(Bcs, DepthLimitOnBothSides) {
  // 500 levels is exactly the depth limit and round-trips. One more level fails on writing, naming
  // the container being entered.
  auto at_limit = to_bcs_bytes(nest_of_depth(500));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(from_bcs_bytes<Nest>(*at_limit).has_value());

  auto over = to_bcs_bytes(nest_of_depth(501));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "exceeded max container depth while entering: Nest");
  EXPECT_EQ(over.error().kind, ErrorKind::kDepthLimitExceeded);

  // 501 levels written by hand: 500 "present" tags, then "absent".
  std::vector<uint8_t> bytes(500, 0x01);
  // The final 0x00 tag belongs to the 501st level, so the reader fails on entering that level,
  // just as the writer does.
  bytes.push_back(0x00);
  auto read = from_bcs_bytes<Nest>(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "exceeded max container depth while entering: Nest");

  // A named digest costs two levels (its own and Digest's).
  struct Deep {
    std::optional<base::Box<Deep>> inner;
    std::optional<types::TransactionDigest> digest;
    static constexpr auto describe() {
      return base::record("Deep", base::field("inner", &Deep::inner), base::field("digest", &Deep::digest));
    }
  };
  Deep d;
  d.digest = types::TransactionDigest{};
  // The loop runs 497 times, giving 498 levels of Deep; the innermost level holds the digest.
  for (int i = 1; i < 498; ++i) {
    Deep outer;
    outer.inner = base::Box<Deep>(std::move(d));
    d = std::move(outer);
  }
  // 498 levels of Deep plus TransactionDigest plus Digest is exactly 500.
  EXPECT_TRUE(to_bcs_bytes(d).has_value());
  Deep deeper;
  deeper.inner = base::Box<Deep>(std::move(d));
  // One more Deep level pushes the innermost Digest to depth 501, so the error names Digest, the
  // last container entered.
  EXPECT_EQ(to_bcs_bytes(deeper).error().message, "exceeded max container depth while entering: Digest");
}

TEST(Bcs, MapsAreWrittenInEncodedKeyOrderAndReadStrictly) {
  // u16 keys 256 (00 01) and 1 (01 00): encoded order puts 256 first.
  using Map = std::map<uint16_t, uint8_t>;
  Map m{{1, 0xaa}, {256, 0xbb}};
  // The output is count 02, then key 0001 with value bb, then key 0100 with value aa.
  EXPECT_EQ(hex_of(*to_bcs_bytes(m)), "020001bb0100aa");
  EXPECT_EQ(*from_bcs_bytes<Map>(bytes_of("020001bb0100aa")), m);
  // Keys that are out of encoded order are rejected, and so are duplicate keys.
  EXPECT_EQ(decode_error<Map>("020100aa0001bb"), "keys of serialized maps must be unique and in increasing order");
  EXPECT_EQ(decode_error<Map>("020100aa0100bb"), "keys of serialized maps must be unique and in increasing order");
}

TEST(Bcs, FloatsKeepTheirBitPatterns) {
  // The patterns are a NaN with a nonzero payload, negative zero and 1.0. Each must come back bit
  // for bit, which a comparison by value could not check for NaN or tell apart for the zeros.
  for (uint32_t bits : {0x7fc00001u, 0x80000000u, 0x3f800000u}) {
    float f;
    std::memcpy(&f, &bits, 4);
    auto bytes = *to_bcs_bytes(f);
    ASSERT_EQ(bytes.size(), 4u);
    float back = *from_bcs_bytes<float>(bytes);
    uint32_t back_bits;
    std::memcpy(&back_bits, &back, 4);
    EXPECT_EQ(back_bits, bits);
  }
  // 1.0 is written as its 4 IEEE 754 bytes in little-endian order.
  EXPECT_EQ(hex_of(*to_bcs_bytes(1.0f)), "0000803f");
}

TEST(Bcs, HashSinkMatchesBufferedBytesAndPythonBlake2b) {
  struct Sample {
    types::ObjectID id;
    types::Version version;
    types::ObjectDigest digest;
    std::vector<std::string> labels;
    static constexpr auto describe() {
      return base::record("Sample", base::field("id", &Sample::id), base::field("version", &Sample::version),
                          base::field("digest", &Sample::digest), base::field("labels", &Sample::labels));
    }
  };
  std::vector<Sample> samples;
  // The four samples differ in fill byte, version (i * 1000) and label count and length: sample 0
  // has no labels, and sample 3 has three labels of 150 characters each.
  for (uint8_t i = 0; i < 4; ++i) {
    types::Bytes32 b;
    b.fill(i);
    samples.push_back({types::ObjectID(b), types::Version(i * 1000u), types::ObjectDigest(b),
                       std::vector<std::string>(i, std::string(i * 50u, 'x'))});
  }
  std::vector<std::string> hex_inputs;
  std::vector<std::string> streamed;
  for (const auto& s : samples) {
    auto bytes = *to_bcs_bytes(s);
    // The hasher gets the "Sample::" prefix and then the BCS bytes streamed by write_bcs, with no
    // buffer in between. Python hashes the prefix plus the buffered bytes with a 32-byte BLAKE2b,
    // so a match shows that both paths emit the same bytes.
    base::Blake2b256 hasher;
    hasher.update(std::string_view("Sample::"));
    ASSERT_TRUE(write_bcs(s, hasher).has_value());
    auto digest = hasher.finish();
    streamed.push_back(base::to_hex(digest));
    hex_inputs.push_back(hex_of(bytes));
  }
  auto expected = testing::run_python(R"(
import hashlib, sys
for line in sys.stdin:
    print(hashlib.blake2b(b"Sample::" + bytes.fromhex(line.strip()), digest_size=32).hexdigest())
)",
                                      hex_inputs);
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(streamed[i], expected[i]);
}

}  // namespace
}  // namespace kelm::bcs
