// The roaring bitmap and its portable serialization.
#include "kelm/types/roaring_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "kelm/base/hex.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

// A tiny independent serializer: group by the high 16 bits, an array of
// u16 for at most 4096 values, else 1024 u64 words.
const char* kPythonSerializer = R"(
import sys, struct
for line in sys.stdin:
    values = sorted(set(int(v) for v in line.split()))
    groups = {}
    for v in values:
        groups.setdefault(v >> 16, []).append(v & 0xffff)
    keys = sorted(groups)
    out = struct.pack('<II', 12346, len(keys))
    for k in keys:
        out += struct.pack('<HH', k, len(groups[k]) - 1)
    bodies = []
    for k in keys:
        low = groups[k]
        if len(low) <= 4096:
            bodies.append(b''.join(struct.pack('<H', v) for v in low))
        else:
            words = [0] * 1024
            for v in low:
                words[v >> 6] |= 1 << (v & 63)
            bodies.append(b''.join(struct.pack('<Q', w) for w in words))
    offset = len(out) + 4 * len(keys)
    for body in bodies:
        out += struct.pack('<I', offset)
        offset += len(body)
    print((out + b''.join(bodies)).hex())
)";

// Joins the values into one space-separated line, which is the form the Python serializer reads
// from each stdin line. Order and duplicates pass through unchanged because the script sorts and
// deduplicates the values itself, so {5, 1, 5} gives "5 1 5 ".
std::string joined(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) out += std::to_string(v) + " ";
  return out;
}

// All four inputs have high 16 bits 0, so they fall into one array container. The repeated 5 is
// stored once, and the values come back sorted.
TEST(RoaringBitmap, SingleArrayContainerBytesByHand) {
  const std::vector<uint32_t> values = {65535, 1, 5, 5};
  const auto bitmap = RoaringBitmap::from_values(values);
  EXPECT_EQ(bitmap.cardinality(), 3u);
  EXPECT_EQ(bitmap.values(), (std::vector<uint32_t>{1, 5, 65535}));
  // The offset follows from the layout: 8 bytes of cookie and count, then 4 bytes of key and
  // cardinality per container, then 4 bytes of offset per container. With one container the body
  // starts at 8 + 4 + 4 = 16.
  EXPECT_EQ(base::to_hex(bitmap.serialize()),
            "3a300000"  // cookie 12346
            "01000000"  // one container
            "0000"      // key 0
            "0200"      // cardinality 3, less one
            "10000000"  // the container starts at byte 16
            "0100"
            "0500"
            "ffff");
  // An empty bitmap is only the cookie and a zero container count, with no headers and no offsets.
  EXPECT_EQ(base::to_hex(RoaringBitmap().serialize()), "3a30000000000000");
  EXPECT_EQ(base::render(bitmap), base::Render{base::RenderBytes{bitmap.serialize()}});
}

// Serializes sets that sit on each container boundary and checks contents and round trip for each
// one. It then compares all the hex lines with the Python script's output in a single run.
TEST(RoaringBitmap, MixedContainersMatchPythonAndRoundTrip) {
  std::mt19937 rng(5);
  std::vector<std::vector<uint32_t>> sets;
  sets.push_back({});
  // 0 and 4294967295 have keys 0 and 65535, so this set gives one-value containers at both extreme
  // keys.
  sets.push_back({0, 4294967295u});
  {
    std::vector<uint32_t> v;
    // The largest value here is 4095 * 7 = 28665, so all 4096 values stay distinct under key 3.
    // The 4097 values with step 3 likewise all stay under key 4.
    for (uint32_t i = 0; i < 4096; ++i) v.push_back((3u << 16) | (i * 7));  // exactly 4096: still an array
    for (uint32_t i = 0; i < 4097; ++i) v.push_back((4u << 16) | (i * 3));  // 4097: a bitset
    for (uint32_t i = 0; i < 65536; ++i) v.push_back((9u << 16) | i);       // a full bitset
    for (uint32_t i = 0; i < 300; ++i) v.push_back(static_cast<uint32_t>(rng()));
    sets.push_back(v);
  }
  {
    std::vector<uint32_t> v;
    // Keys 0 to 2 each receive well over 4096 distinct values and become bitsets. Key 3 covers
    // only 196608 to 199999, so it stays an array.
    for (int i = 0; i < 20000; ++i) v.push_back(static_cast<uint32_t>(rng() % 200000));  // bitsets and arrays
    sets.push_back(v);
  }
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (const auto& values : sets) {
    lines.push_back(joined(values));
    const auto bitmap = RoaringBitmap::from_values(values);
    const auto bytes = bitmap.serialize();
    ours.push_back(base::to_hex(bytes));

    const std::set<uint32_t> expected(values.begin(), values.end());
    EXPECT_EQ(bitmap.values(), std::vector<uint32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(bitmap.cardinality(), expected.size());
    // 196608 is 3 << 16, the first value of the 4096-value array container in the third set.
    for (uint32_t probe : {0u, 1u, 5u, 196608u, 4294967295u})
      EXPECT_EQ(bitmap.contains(probe), expected.count(probe) == 1);

    // Reserializing the parsed bitmap must reproduce the exact bytes, not just equal contents.
    auto back = RoaringBitmap::deserialize(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, bitmap);
    EXPECT_EQ(back->serialize(), bytes);
  }
  // The script prints one hex line per input line, in order, so the two lists compare position by
  // position.
  EXPECT_EQ(testing::run_python(kPythonSerializer, lines), ours);
}

TEST(RoaringBitmap, RejectsMalformedSerializations) {
  // Two containers: key 0 an array {1, 2}, key 1 a bitset of 5000 values.
  std::vector<uint32_t> values = {1, 2};
  // 65536 + i keeps every value under key 1 with low bits 0 to 4999. Since 5000 is more than 4096,
  // that container is a bitset of 1024 words.
  for (uint32_t i = 0; i < 5000; ++i) values.push_back(65536 + i);
  const auto good = RoaringBitmap::from_values(values).serialize();
  ASSERT_TRUE(RoaringBitmap::deserialize(good).has_value());

  // Every proper prefix fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    // Every cut, the empty input included, must yield an error rather than a bitmap.
    EXPECT_FALSE(RoaringBitmap::deserialize(std::span(good).first(n)).has_value()) << n;
  }

  // Overwrites bytes of a copy of good, starting at offset at; the length stays the same.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  };
  auto with_tail = good;
  with_tail.push_back(0);
  // Layout: cookie 0, count 4, headers 8 (key 0 @8, card 0 @10, key 1 @12,
  // card 1 @14), offsets 16 and 20, array at 24, bitset at 28.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const std::string prefix = "invalid roaring bitmap: ";
  // Each case breaks one rule. 0x303b is 12347. A count of 0x00010000 needs 65536 * 4 header
  // bytes. Setting key 1 to 0 repeats a key. Cardinality 3 makes the array 6 bytes, so the second
  // offset should be 30. 0x1d is 29. Array values must strictly rise, so {1, 1} fails as well.
  // 0x1386 + 1 is 4999. Clearing byte 28 drops values 0 to 7. The last input claims a 4096-value
  // array at 16 with no bytes after it.
  const Case cases[] = {
      {patched(0, {0x3b, 0x30}), "unknown cookie 12347"},
      {patched(0, {0, 0, 0, 0}), "unknown cookie 0"},
      {patched(4, {0xff, 0xff, 0xff, 0xff}), "more than 65536 containers"},
      {patched(4, {0x00, 0x00, 0x01, 0x00}), "headers longer than the input"},
      {patched(12, {0x00, 0x00}), "container keys out of order"},
      {patched(10, {0x02, 0x00}), "container offset 28 does not match its position"},
      {patched(20, {0x1d, 0x00, 0x00, 0x00}), "container offset 29 does not match its position"},
      {patched(24, {0x02, 0x00, 0x01, 0x00}), "array container values out of order"},
      {patched(24, {0x01, 0x00, 0x01, 0x00}), "array container values out of order"},
      {patched(14, {0x86, 0x13}), "bitset container cardinality does not match its header"},
      {patched(28, {0x00}), "bitset container cardinality does not match its header"},
      {with_tail, "trailing bytes"},
      {{0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 0xff, 0x0f, 16, 0, 0, 0}, "container longer than the input"},
  };
  // The whole message must match, prefix included.
  for (const auto& c : cases) {
    auto parsed = RoaringBitmap::deserialize(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message, prefix + c.error);
  }
}

}  // namespace
}  // namespace kelm::types
