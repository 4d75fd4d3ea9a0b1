// Addresses, object ids, versions and digests: text forms, parsers and
// canonical forms.
#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"

namespace kelm::types {
namespace {

// Tests the identifier types: which texts the KelmAddress and ObjectID parsers accept and how the
// results print, how the ObjectID parsers compare with a small recursive reference pair on random
// texts and on a megabyte-long chain of prefixes, and how addresses, ids, versions and digests
// look as debug text, rendered values and BCS bytes. kZeros64 and last_byte build the expected
// 32-byte values and their 64-digit hex. The two error constants are the exact messages every
// rejected address or id text must carry.
const std::string kZeros64(64, '0');
const char* kAddressError = "Unable to parse AccountAddress (must be hex string of length 32)";
const char* kIdError = "ObjectID hex literal must start with 0x";

// The {} zero-fills the array, so only byte 31 is set. For example, last_byte(0xab) prints as 62
// zeros then "ab", which is the string kZeros64.substr(2) + "ab" builds.
Bytes32 last_byte(uint8_t b) {
  Bytes32 out{};
  out[31] = b;
  return out;
}

// Each case pairs an input with its expected to_string or nullopt. The printed form is 64
// lowercase digits with no prefix. With "0x", 0 to 64 digits are accepted and left-padded: "0x1"
// gives 63 zeros then "1". Without a prefix, only exactly 64 digits pass. The parser rejects 63
// bare digits, "0X", surrounding spaces, a sign and non-hex letters.
TEST(KelmAddress, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::string> hex;  // nullopt: rejected
  };
  // Both "0x" + upper and bare upper must print in lowercase, so case is folded only on output.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  const Case cases[] = {
      {"0x", kZeros64},
      {"0x1", kZeros64.substr(1) + "1"},
      {"0xAb", kZeros64.substr(2) + "ab"},
      {"0x" + upper, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {upper, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"0x" + std::string(65, '1'), std::nullopt},
      {std::string(63, '1'), std::nullopt},
      {"0X1", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {" 0x1", std::nullopt},
      {"0x1 ", std::nullopt},
      {"0xg", std::nullopt},
      {"-0x1", std::nullopt},
      {"0x" + std::string(63, '1') + "z", std::nullopt},
  };
  // Streaming c.text into each assertion names the failing input, because every case shares one
  // message.
  for (const auto& c : cases) {
    auto parsed = KelmAddress::from_str(c.text);
    if (c.hex) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), *c.hex);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // Every rejection gives the same message, whatever the cause: wrong length, bad letter or
      // missing prefix.
      EXPECT_EQ(parsed.error().message(), kAddressError);
    }
  }
  // from_hex_literal takes the "0x" form only.
  EXPECT_FALSE(KelmAddress::from_hex_literal(upper).has_value());
  EXPECT_EQ(AccountAddressParseError{}.debug(), "AccountAddressParseError");
}

// An address prints 64 digits without a prefix. to_lower_hex(true) prepends "0x" for 66
// characters. Debug text and render both use the unprefixed form.
TEST(KelmAddress, TextAndCanonicalForms) {
  const auto a = KelmAddress(last_byte(0xab));
  EXPECT_EQ(a.to_string().size(), 64u);
  EXPECT_EQ(a.to_lower_hex(true), "0x" + a.to_string());
  EXPECT_EQ(a.to_lower_hex(true).size(), 66u);
  EXPECT_EQ(base::debug_text(a), a.to_string());
  EXPECT_EQ(base::render(a), base::Render::text(a.to_string()));
  // BCS writes the address as its 32 raw bytes, so the hex is exactly 64 digits and decodes back
  // to an equal address.
  auto bytes = *bcs::to_bcs_bytes(a);
  EXPECT_EQ(base::to_hex(bytes), kZeros64.substr(2) + "ab");  // raw, no length
  EXPECT_EQ(*bcs::from_bcs_bytes<KelmAddress>(bytes), a);
}

// Unlike addresses, ObjectID prints with "0x" (66 characters). It still accepts 64 bare digits but
// rejects shorter bare texts such as "2".
TEST(ObjectID, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::string> printed;
  };
  const std::string digits64 = "00000000000000000000000000000000000000000000000000000000000000aB";
  // A trace of "0x0x" plus 62 ones through the reference pair below. The first "0x" is stripped,
  // and the remaining 64 characters are parsed as "0x" plus 62 ones. That text does not decode,
  // since 62 digits are not 32 bytes. It goes back to the literal path, which pads two zeros, so
  // the result prints "0x00" plus 62 ones.
  const Case cases[] = {
      {"0x2", "0x" + kZeros64.substr(1) + "2"},
      {"0x", "0x" + kZeros64},
      {"0x" + digits64, "0x" + kZeros64.substr(2) + "ab"},
      {digits64, "0x" + kZeros64.substr(2) + "ab"},
      {"0x" + std::string(63, '1'), "0x0" + std::string(63, '1')},
      // The two parsers call each other: a second "0x" after the first is
      // taken as a prefix of the padded remainder.
      {"0x0x" + std::string(62, '1'), "0x00" + std::string(62, '1')},
      {"0x0x" + std::string(64, '1'), "0x" + std::string(64, '1')},
      {"2", std::nullopt},
      {"0xZZ", std::nullopt},
      {std::string(62, '1'), std::nullopt},
      {"0x" + std::string(65, '1'), std::nullopt},
      {"0X2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ObjectID::from_str(c.text);
    if (c.printed) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->to_string(), *c.printed);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message(), kIdError);
      // The error kind is HexLiteralPrefixMissing even for "0xZZ" or 65 digits, which do have the
      // prefix.
      EXPECT_EQ(parsed.error().debug(), "HexLiteralPrefixMissing");
    }
  }
  // from_hex_literal insists on "0x", although from_str accepts the same 64 bare digits.
  EXPECT_FALSE(ObjectID::from_hex_literal(digits64).has_value());
  // No parse case above produces the slice-conversion kind, so its message is checked on a
  // directly built error.
  EXPECT_EQ((ObjectIDParseError{ObjectIDParseErrorKind::kTryFromSliceError}.message()),
            "Could not convert from bytes slice");
}

// The two operations exactly as the data model defines them, calling each
// other; only for short texts.
std::optional<Bytes32> reference_from_hex_literal(std::string_view text);
// Strips one leading "0x" and decodes the rest directly only when the whole text has even length
// and decoding into 32 bytes succeeds. Otherwise the whole text goes to
// reference_from_hex_literal. Example: "0x2" has odd length 3, so it takes the literal path.
std::optional<Bytes32> reference_from_str(std::string_view text) {
  const std::string_view digits = text.starts_with("0x") ? text.substr(2) : text;
  Bytes32 bytes;
  // Parity is taken on the full text. With the two-character prefix, that equals the parity of the
  // digits.
  if (text.size() % 2 == 0 && base::from_hex_into(digits, bytes)) return bytes;
  return reference_from_hex_literal(text);
}
// Requires "0x". A remainder of 64 or more characters is parsed again unchanged, so it may start
// with another "0x". A shorter one is left-padded with zeros to 64 and parsed again. Padding a
// leading "x" creates a new "0x": "0xx" plus 61 zeros plus "5" pads to "0x" plus 61 zeros plus
// "5", which pads again to 64 digits ending in 5.
std::optional<Bytes32> reference_from_hex_literal(std::string_view text) {
  if (!text.starts_with("0x")) return std::nullopt;
  const std::string_view rest = text.substr(2);
  if (rest.size() >= 64) return reference_from_str(rest);
  return reference_from_str(std::string(64 - rest.size(), '0') + std::string(rest));
}

// Texts built to steer the two operations into each other: a few "0x"
// prefixes, a lone "x" (padding can turn it into a new "0x") or "0", then
// hex digits of both cases around the length 64, sometimes with a non-hex
// letter.
TEST(ObjectID, ParsingMatchesTheRecursiveDefinition) {
  // "0x" is listed twice so it is drawn twice as often. "x" can turn into a prefix after padding,
  // and "X" and a lone "0" probe near-misses.
  const std::string_view prefixes[] = {"0x", "0x", "x", "0", "0x0x", "X"};
  const std::string_view digits = "0123456789abcdefABCDEF";
  // An xorshift generator with a fixed nonzero seed, so every run replays the same 20000 texts.
  uint64_t state = 0x9e3779b97f4a7c15;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // 0 to 3 prefixes, then 0 to 67 digits, so lengths straddle the 64-digit boundary on both
    // sides.
    for (uint64_t n = next() % 4; n > 0; --n) text += prefixes[next() % std::size(prefixes)];
    for (uint64_t n = next() % 68; n > 0; --n) text += digits[next() % digits.size()];
    // One text in eight gets a "Z" at any position, including either end (the modulus is size +
    // 1).
    if (next() % 8 == 0) text.insert(next() % (text.size() + 1), "Z");
    const auto expected = reference_from_str(text);
    const auto parsed = ObjectID::from_str(text);
    // Acceptance must agree in both directions; bytes are compared only when the reference
    // accepts.
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << text;
    if (expected) {
      ++accepted;
      EXPECT_EQ(parsed->bytes(), *expected) << text;
    }
    // The literal entry point is compared against its own reference, since its prefix rule differs
    // from from_str.
    const auto literal = ObjectID::from_hex_literal(text);
    const auto expected_literal = reference_from_hex_literal(text);
    ASSERT_EQ(literal.has_value(), expected_literal.has_value()) << text;
    if (expected_literal) {
      EXPECT_EQ(literal->bytes(), *expected_literal) << text;
    }
  }
  EXPECT_GT(accepted, 1000u);  // the texts reach the accepting paths too
}

// A prefix repeated until the text is megabytes long: the parse works in a
// loop, so neither the stack nor the time grows with the repetitions.
TEST(ObjectID, ManyPrefixesParseWithoutDeepRecursion) {
  // One million "0x" pairs, about 2 MB, precede 64 digits. Each step strips one prefix while at
  // least 64 characters remain, until the final 64 digits decode to last_byte(7).
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += "0x";
  text += std::string(63, '0') + "7";
  auto parsed = ObjectID::from_str(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes(), last_byte(7));
  // The trailing "Z" leaves 65 characters after the last prefix, and they cannot decode, so the
  // whole chain is rejected.
  text += "Z";
  EXPECT_FALSE(ObjectID::from_str(text).has_value());
  // "0x0x" and one lone "x" padded into a new prefix stay accepted.
  EXPECT_EQ(ObjectID::from_str("0xx" + std::string(61, '0') + "5")->bytes(), last_byte(5));
}

// The id's text form carries the "0x" prefix (66 characters), while its BCS form is the 32 raw
// bytes with no length.
TEST(ObjectID, TextAndCanonicalForms) {
  const auto id = ObjectID(last_byte(2));
  EXPECT_EQ(id.to_string().size(), 66u);
  EXPECT_EQ(base::debug_text(id), id.to_string());
  EXPECT_EQ(base::render(id), base::Render::text(id.to_string()));
  auto bytes = *bcs::to_bcs_bytes(id);
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(*bcs::from_bcs_bytes<ObjectID>(bytes), id);
}

// BCS writes Version as an 8-byte little-endian integer: 7 becomes 07 followed by seven zero
// bytes. Render gives a plain unsigned number.
TEST(Version, DebugAndCanonicalForms) {
  EXPECT_EQ(base::debug_text(Version(7)), "Version(7)");
  EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(Version(7))), "0700000000000000");
  EXPECT_EQ(base::render(Version(7)), base::Render{uint64_t{7}});
}

// Digests print in Base58, where each leading zero byte becomes '1', so the all-zero digest prints
// as 32 ones. Debug text is bare for Digest, "o#"-prefixed for ObjectDigest, and wrapped in the
// type name for the other digest types.
TEST(Digest, TextForms) {
  const Digest zero;
  EXPECT_EQ(zero.to_string(), std::string(32, '1'));
  EXPECT_EQ(*Digest::from_str(std::string(32, '1')), zero);
  EXPECT_EQ(base::debug_text(ObjectDigest{}), "o#" + std::string(32, '1'));
  EXPECT_EQ(base::debug_text(TransactionDigest{}), "TransactionDigest(" + std::string(32, '1') + ")");
  EXPECT_EQ(base::debug_text(TransactionEffectsDigest{}), "TransactionEffectsDigest(" + std::string(32, '1') + ")");
  EXPECT_EQ(base::debug_text(CheckpointContentsDigest{}), "CheckpointContentsDigest(" + std::string(32, '1') + ")");
  EXPECT_EQ(base::debug_text(zero), std::string(32, '1'));
  EXPECT_EQ(base::render(ModelWeightsCommitment{}), base::Render::text(std::string(32, '1')));

  struct Case {
    std::string text, error;
  };
  // '0', 'O', 'I' and 'l' are outside the Base58 alphabet. The last case shows a bad character is
  // reported even when the length alone would already fail.
  const Case failures[] = {
      {std::string(31, '1'), "Invalid digest length. Expected 32 bytes"},  // 31 zero bytes
      {"", "Invalid digest length. Expected 32 bytes"},
      {std::string(33, '1'), "Invalid digest length. Expected 32 bytes"},
      {std::string(31, '1') + "0", "Invalid value was given to the function"},
      {std::string(31, '1') + "O", "Invalid value was given to the function"},
      {std::string(31, '1') + "I", "Invalid value was given to the function"},
      {std::string(31, '1') + "l", "Invalid value was given to the function"},
      // Megabytes of text: the length decides before any decoding.
      {std::string(1 << 22, 'z'), "Invalid digest length. Expected 32 bytes"},
      {std::string(1 << 22, 'z') + "l", "Invalid value was given to the function"},
  };
  for (const auto& c : failures) {
    auto parsed = TransactionDigest::from_str(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(parsed.error().message, c.error);
  }
  Bytes32 b;
  // i * 7 + 1 gives 32 distinct, non-zero bytes (1, 8, 15, …), so the text round trip goes through
  // real Base58 digits rather than the leading-'1' shortcut.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  const ObjectDigest d(b);
  EXPECT_EQ(*ObjectDigest::from_str(d.to_string()), d);
}

// Unlike addresses and ids, every digest-like type writes a length byte 0x20 (32) before its 32
// bytes, giving 33 in all.
TEST(Digest, CanonicalForm) {
  Bytes32 b;
  b.fill(0x5a);
  for (const auto& bytes : {*bcs::to_bcs_bytes(Digest(b)), *bcs::to_bcs_bytes(ObjectDigest(b)),
                            *bcs::to_bcs_bytes(Checksum(b)), *bcs::to_bcs_bytes(DecryptionKey(b))}) {
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes[0], 0x20);
  }
  auto bytes = *bcs::to_bcs_bytes(TransactionDigest(b));
  EXPECT_EQ(*bcs::from_bcs_bytes<TransactionDigest>(bytes), TransactionDigest(b));
  // Changing the length byte to 0x1f makes decoding fail with a message that names 31.
  bytes[0] = 0x1f;
  EXPECT_EQ(bcs::from_bcs_bytes<TransactionDigest>(bytes).error().message,
            "invalid length 31, expected an byte array of size 32");
  // The lone byte 0x21 is read as a length of 33 and rejected before any data bytes are needed.
  EXPECT_EQ(bcs::from_bcs_bytes<Checksum>(base::from_hex("21").value()).error().message,
            "invalid length 33, expected an byte array of size 32");
}

// Only exactly 32 bytes are accepted. Lengths 0, 31 and 33 all give the generic invalid-value
// message.
TEST(Checksum, FromBytes) {
  EXPECT_TRUE(Checksum::from_bytes(std::vector<uint8_t>(32, 1)).has_value());
  for (size_t n : {0u, 31u, 33u}) {
    EXPECT_EQ(Checksum::from_bytes(std::vector<uint8_t>(n, 1)).error().message,
              "Invalid value was given to the function");
  }
}

}  // namespace
}  // namespace kelm::types
