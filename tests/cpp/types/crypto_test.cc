// Key pairs, simple signatures, addresses of keys, Bech32 and intents.
#include <gtest/gtest.h>

#include <optional>

#include "kelm/base/bech32.h"
#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/crypto.h"
#include "kelm/types/intent.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
template <size_t N>
std::array<uint8_t, N> array_of(std::string_view hex) {
  std::array<uint8_t, N> out;
  EXPECT_TRUE(base::from_hex_into(hex, out));
  return out;
}

// Several different rejections, in both the byte form and the text form, share this one message.
const char* kInvalidValue = "Invalid value was given to the function";

TEST(KelmKeyPair, Rfc8032Vectors) {
  struct Case {
    const char *secret, *public_key, *message, *signature;
  };
  const Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto secret = array_of<32>(c.secret);
    KelmKeyPair pair(secret);
    EXPECT_EQ(base::to_hex(pair.public_key()), c.public_key);
    const auto sig = pair.sign(bytes_of(c.message));
    // A signature's bytes begin with flag 0x00. The script below shows the rest is the raw
    // signature followed by the public key.
    EXPECT_EQ(sig.bytes()[0], 0x00);
    EXPECT_EQ(base::to_hex(sig.signature()), c.signature);
    EXPECT_EQ(sig.public_key(), pair.public_key());
    EXPECT_EQ(pair.sign(bytes_of(c.message)), sig);  // deterministic
    // A copy carries its own expanded key and outlives the original.
    std::optional<KelmKeyPair> original(std::in_place, secret);
    const KelmKeyPair copy = original->copy();
    original.reset();
    EXPECT_EQ(copy.sign(bytes_of(c.message)), sig);
    // The byte form without the flag is exactly the 32-byte seed.
    auto seed = pair.to_bytes_no_flag();
    EXPECT_TRUE(std::equal(seed.view().begin(), seed.view().end(), secret.begin()));
  }
}

TEST(KelmKeyPair, SignaturesAndAddressesAgreeWithNaclAndHashlib) {
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 8; ++i) {
    std::array<uint8_t, 32> seed;
    // The seed bytes wrap modulo 256. For example, i = 7 and j = 31 give 7·31 + 31·7 = 434, stored
    // as 178.
    for (size_t j = 0; j < 32; ++j) seed[j] = static_cast<uint8_t>(i * 31 + j * 7);
    // Message i is i·13 bytes, each equal to i, so the first message is empty. The script pads its
    // split with an empty string to cope with that.
    std::vector<uint8_t> message(static_cast<size_t>(i) * 13, static_cast<uint8_t>(i));
    KelmKeyPair pair(seed);
    lines.push_back(base::to_hex(seed) + " " + base::to_hex(message));
    // Each line holds the flagged signature followed by the address of the public key.
    ours.push_back(base::to_hex(pair.sign(message).bytes()) + " " + address_of(pair.public_key()).to_string());
  }
  auto expected = testing::run_python(R"(
import hashlib, sys
import nacl.signing
for line in sys.stdin:
    seed, msg = (line.split() + [""])[:2]
    key = nacl.signing.SigningKey(bytes.fromhex(seed))
    pk = bytes(key.verify_key)
    sig = key.sign(bytes.fromhex(msg)).signature
    addr = hashlib.blake2b(b"\x00" + pk, digest_size=32).hexdigest()
    print((b"\x00" + sig + pk).hex(), addr)
)",
                                      lines);
  // In the script, the address is the 32-byte BLAKE2b of flag byte 0x00 followed by the public
  // key, so both sides must agree byte for byte.
  EXPECT_EQ(expected, ours);
}

TEST(KelmKeyPair, ByteForm) {
  struct Case {
    std::string hex;
    std::string error;  // empty: accepted
  };
  // Sixty-four hex characters give a 32-byte secret, so a valid byte form is 33 bytes: flag 0x00
  // followed by the secret.
  const std::string secret(64, '1');
  // Only empty input reports "Invalid length". A lone 00 gets the generic message, while a lone ff
  // reports "Invalid bytes". So the flag byte is checked before the length of the rest.
  const Case cases[] = {
      {"00" + secret, ""},
      {"", "Invalid length"},
      {"00" + secret.substr(2), kInvalidValue},
      {"00" + secret + "00", kInvalidValue},
      {"00", kInvalidValue},
      {"01" + secret, "Invalid flag byte"},
      {"02" + secret, "Invalid flag byte"},
      {"07" + secret, "Invalid bytes"},
      {"ff", "Invalid bytes"},
  };
  for (const auto& c : cases) {
    auto pair = KelmKeyPair::from_bytes(bytes_of(c.hex));
    if (c.error.empty()) {
      EXPECT_TRUE(pair.has_value()) << c.hex;
    } else {
      ASSERT_FALSE(pair.has_value()) << c.hex;
      EXPECT_EQ(pair.error().message, c.error) << c.hex;
    }
  }
}

TEST(KelmKeyPair, TextForm) {
  const auto secret = array_of<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const KelmKeyPair pair(secret);
  const std::string text = *pair.encode();
  // 33 payload bytes are 264 bits, which need 53 five-bit characters. Adding 6 checksum characters
  // and the 12-character prefix with separator gives 71.
  EXPECT_EQ(text.size(), 71u);
  EXPECT_TRUE(text.starts_with("kelmprivkey1"));
  for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z');

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An all-uppercase text is accepted, and it decodes to the same key as the lowercase one.
  for (const auto& accepted : {text, upper}) {
    auto back = KelmKeyPair::decode(accepted);
    ASSERT_TRUE(back.has_value()) << accepted;
    EXPECT_EQ(back->public_key(), pair.public_key());
  }

  std::string mixed = text;
  // Mixing cases inside one text is rejected even though each case alone is accepted.
  mixed[15] = static_cast<char>(std::toupper(mixed[15]));
  std::string changed = text;
  // The character toggles between q and p, so it always changes and the checksum no longer
  // matches.
  changed[20] = changed[20] == 'q' ? 'p' : 'q';
  std::vector<uint8_t> flagged(1, 0x00);
  flagged.insert(flagged.end(), secret.begin(), secret.end());
  const std::string other_prefix = base::bech32_encode("kelmprivkex", flagged);
  // A wrong prefix, an empty string, and a prefix with no data all fail with the same generic
  // message.
  for (const auto& rejected : {mixed, changed, other_prefix, std::string(), std::string("kelmprivkey1")}) {
    auto r = KelmKeyPair::decode(rejected);
    ASSERT_FALSE(r.has_value()) << rejected;
    EXPECT_EQ(r.error().message, kInvalidValue);
  }

  // Payloads that are valid Bech32 go on to the byte-form checks.
  struct Case {
    std::string payload_hex, error;
  };
  const Case payloads[] = {
      {"01" + std::string(64, 'a'), "Invalid flag byte"},
      {"07" + std::string(64, 'a'), "Invalid bytes"},
      {"00" + std::string(62, 'a'), kInvalidValue},
  };
  // Each payload passes the Bech32 checks, so the error comes from the byte-form rules: flag
  // first, then length. For example, a 00 flag with 31 secret bytes is one byte short.
  for (const auto& c : payloads) {
    auto r = KelmKeyPair::decode(base::bech32_encode("kelmprivkey", bytes_of(c.payload_hex)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Bech32, Bip173Vectors) {
  for (std::string_view valid : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                                 "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    EXPECT_TRUE(base::bech32_decode(valid).has_value()) << valid;
  }
  for (std::string_view invalid :
       {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
        "pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "10a06t8", "1qzzfhee",
        "A1LQFN3A" /* a valid Bech32m text */, "a12UEL5L"}) {
    // Each of these texts must be rejected; the second-to-last is noted as valid Bech32m, which
    // this decoder must still refuse.
    EXPECT_FALSE(base::bech32_decode(invalid).has_value()) << invalid;
  }
  // Non-zero padding bits: one data character carries 5 bits, all padding.
  EXPECT_EQ(base::bech32_encode("a", std::vector<uint8_t>{}), "a12uel5l");
}

TEST(Intent, ReadingChecksEachByte) {
  struct Case {
    std::string hex, result;
  };
  // The three bytes are read in turn, and each has its own range. The first is accepted up to 8,
  // the second must be 0, and the third must be 0 or 1.
  const Case cases[] = {
      {"000001", "ok"},
      {"080000", "ok"},
      {"030000", "ok"},
      {"090001", "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8"},
      {"000101", "invalid value: 1, expected 0"},
      {"000002", "invalid value: 2, expected 0 or 1"},
      {"0000", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<Intent>(bytes_of(c.hex));
    EXPECT_EQ(r ? "ok" : r.error().message, c.result) << c.hex;
    if (r) {
      // Every accepted intent writes back to exactly the bytes it was read from.
      EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(*r)), c.hex);
    }
  }
  EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(Intent::transaction())), "000001");
}

// Whatever version an intent holds, the writer writes 0, the only version a
// reader accepts; the digest of what is signed follows the written bytes.
TEST(Intent, WriterAlwaysWritesVersionZero) {
  // The three values are scope 2, version 7 and app 1. The written bytes below show that the
  // version is replaced by 0.
  const Intent odd{2, 7, 1};
  EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(odd)), "020001");
  auto back = bcs::from_bcs_bytes<Intent>(*bcs::to_bcs_bytes(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Intent{2, 0, 1}));
  base::Blake2b256 hasher;
  // Streaming the intent into a hasher must give the same digest as hashing the written bytes
  // 020001, not bytes containing version 7.
  ASSERT_TRUE(bcs::write_bcs(odd, hasher));
  EXPECT_EQ(hasher.finish(), base::Blake2b256::digest(bytes_of("020001")));
}

}  // namespace
}  // namespace kelm::types
