// Base64, BLS12-381 keys and signatures, Ed25519 keys, member names and
// their debug and rendered forms.
#include "kelm/types/authority_keys.h"

#include <gtest/gtest.h>

#include <random>

#include "kelm/base/hex.h"
#include "kelm/types/base64.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

// The test constants are well-formed hex, so the parse result is used directly.
std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }

// Draws from the caller's generator, so successive calls give different bytes while the whole
// sequence repeats for a given seed.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Every rejection below must carry this one message, whatever its cause.
const char* kInvalidValue = "Invalid value was given to the function";

// The standard generators of G1 and G2, compressed and uncompressed.
const char* kG1Compressed =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
const char* kG1Uncompressed =
    "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"
    "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1";
const char* kG2Compressed =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";
const char* kG2Uncompressed =
    "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"
    "0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be"
    "0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801";

// Lengths 0 to 100 give every remainder modulo 3, so each padding case (none, one "=", two "=") is
// compared with Python's base64 many times.
TEST(Base64, MatchesPythonForEveryTailLength) {
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (size_t n = 0; n <= 100; ++n) {
    const auto bytes = random_bytes(rng, n);
    inputs.push_back(base::to_hex(bytes));
    ours.push_back(base64_encode(bytes));
  }
  const auto oracle = testing::run_python(
      "import sys, base64\n"
      "for line in sys.stdin:\n"
      "    print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
      inputs);
  EXPECT_EQ(oracle, ours);
  // The encoded length is 4 * ceil(n / 3): 32 bytes make 11 groups, so 44 characters; 48 bytes
  // give 64 and 96 bytes give 128.
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(32, 0xff)).size(), 44u);
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(48, 0)).size(), 64u);
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(96, 0)).size(), 128u);
}

// Public keys are G2 points and signatures are G1 points. Each is given in both forms and must
// come back in the compressed form.
TEST(Bls12381, GeneratorsDecodeAndRecompress) {
  struct Case {
    const char* input;
    const char* compressed;
  };
  for (const Case& c : {Case{kG2Compressed, kG2Compressed}, Case{kG2Uncompressed, kG2Compressed}}) {
    auto key = Bls12381PublicKey::from_bytes(bytes_of(c.input));
    ASSERT_TRUE(key.has_value()) << c.input;
    EXPECT_EQ(base::to_hex(key->compressed()), c.compressed);
  }
  for (const Case& c : {Case{kG1Compressed, kG1Compressed}, Case{kG1Uncompressed, kG1Compressed}}) {
    auto sig = Bls12381Signature::from_bytes(bytes_of(c.input));
    ASSERT_TRUE(sig.has_value()) << c.input;
    EXPECT_EQ(base::to_hex(sig->compressed()), c.compressed);
  }
}

TEST(Bls12381, RejectsMalformedInputWithoutReadingPastIt) {
  const auto g2c = bytes_of(kG2Compressed);
  const auto g2u = bytes_of(kG2Uncompressed);
  const auto g1c = bytes_of(kG1Compressed);
  const auto g1u = bytes_of(kG1Uncompressed);
  // Takes the vector by value, so the source constant stays intact for the next case.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] = b;
    return v;
  };
  // Truncates the vector, or pads it with zero bytes when it grows.
  auto resized = [](std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
  };
  // A 96-byte buffer whose first byte is 0xc0 and whose other bytes are zero, the encoding that
  // the case list below labels as the point at infinity.
  std::vector<uint8_t> g2_infinity(96, 0);
  g2_infinity[0] = 0xc0;

  const std::vector<std::vector<uint8_t>> bad_keys = {
      {},
      resized(g2c, 95),
      resized(g2c, 97),
      resized(g2c, 192),  // compressed flag but the uncompressed length
      resized(g2u, 96),   // uncompressed but only 96 bytes: must not read 192
      resized(g2u, 191),
      with(g2c, 0, g2c[0] & 0x7f),   // 96 bytes whose flag asks for 192
      with(g2u, 0, g2u[0] | 0x80),   // 192 bytes whose flag asks for 96
      with(g2c, 95, g2c[95] ^ 1),    // x no longer on the curve
      with(g2u, 191, g2u[191] ^ 1),  // y no longer matches x
      g2_infinity,                   // the point at infinity is no key
      std::vector<uint8_t>(96, 0xff),
  };
  for (const auto& bytes : bad_keys) {
    auto key = Bls12381PublicKey::from_bytes(bytes);
    ASSERT_FALSE(key.has_value()) << base::to_hex(bytes);
    // Wrong lengths, wrong flags, points off the curve and infinity must all fail in the same way.
    EXPECT_EQ(key.error().message, kInvalidValue);
  }
  const std::vector<std::vector<uint8_t>> bad_signatures = {
      {},
      resized(g1c, 47),
      resized(g1c, 96),
      resized(g1u, 48),
      with(g1c, 0, g1c[0] & 0x7f),
      with(g1u, 0, g1u[0] | 0x80),
      with(g1u, 95, g1u[95] ^ 1),
      g2c,  // a G2 key is no signature
  };
  for (const auto& bytes : bad_signatures) {
    auto sig = Bls12381Signature::from_bytes(bytes);
    ASSERT_FALSE(sig.has_value()) << base::to_hex(bytes);
    EXPECT_EQ(sig.error().message, kInvalidValue);
  }
}

TEST(Bls12381, TextForms) {
  const auto key = *Bls12381PublicKey::from_bytes(bytes_of(kG2Compressed));
  const std::string key_base64 = base64_encode(bytes_of(kG2Compressed));
  // 96 bytes encode to 128 base64 characters, with no padding.
  ASSERT_EQ(key_base64.size(), 128u);
  EXPECT_EQ(base::debug_text(key), key_base64);
  EXPECT_EQ(base::render(key), base::Render::text(key_base64));

  const auto sig = *Bls12381Signature::from_bytes(bytes_of(kG1Compressed));
  EXPECT_EQ(base::render(sig), base::Render::text(base64_encode(bytes_of(kG1Compressed))));
  EXPECT_EQ(base64_encode(sig.compressed()).size(), 64u);

  const AuthorityPublicKeyBytes name(key);
  // The name form is "k#" followed by the lowercase hex of the compressed key.
  EXPECT_EQ(name.to_string(), std::string("k#") + kG2Compressed);
  EXPECT_EQ(base::debug_text(name), name.to_string());
  EXPECT_EQ(base::render(name), base::Render::text(key_base64));
  // A default name is all zero bytes: 96 of them, which give 192 hex digits.
  EXPECT_EQ(base::debug_text(AuthorityPublicKeyBytes()), "k#" + std::string(192, '0'));
}

// The decoder must agree with an independent Python decoder on edge values of y and on 300 random
// inputs.
TEST(Ed25519VerifyingKey, AcceptsExactlyTheDecodablePointsAsPython) {
  // Edge values of y, then random 32-byte strings (about half decode).
  std::vector<std::vector<uint8_t>> inputs = {
      std::vector<uint8_t>(32, 0),     // y = 0: x^2 = -1, which has a root
      std::vector<uint8_t>(32, 0xff),  // y = 2^255 - 1 = 18 (mod p), sign bit set
      bytes_of("0100000000000000000000000000000000000000000000000000000000000000"),  // y = 1
      bytes_of("0100000000000000000000000000000000000000000000000000000000000080"),  // y = 1, x = 0 "negative"
      bytes_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p, non-canonical 0
      bytes_of("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = p + 1
      bytes_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // y = -1
      bytes_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),  // RFC 8032 key
      bytes_of("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),  // RFC 8032 key
  };
  std::mt19937 rng(11);
  // The seed is fixed, so the random cases are the same on every run.
  for (int i = 0; i < 300; ++i) inputs.push_back(random_bytes(rng, 32));

  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (const auto& bytes : inputs) {
    lines.push_back(base::to_hex(bytes));
    auto key = Ed25519VerifyingKey::from_bytes(bytes);
    ours.push_back(key.has_value() ? "1" : "0");
    if (key) {
      EXPECT_EQ(base::to_hex(key->bytes()), lines.back());  // kept as given
    }
  }
  // RFC 8032 point decoding: recover x from y by the square-root formula
  // and see whether it squares back.
  const auto oracle = testing::run_python(
      "import sys\n"
      "p = 2**255 - 19\n"
      "d = -121665 * pow(121666, p - 2, p) % p\n"
      "for line in sys.stdin:\n"
      "    y = int.from_bytes(bytes.fromhex(line.strip()), 'little') & ((1 << 255) - 1)\n"
      "    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p\n"
      "    x = pow(x2, (p + 3) // 8, p)\n"
      "    if (x * x - x2) % p != 0:\n"
      "        x = x * pow(2, (p - 1) // 4, p) % p\n"
      "    print('1' if (x * x - x2) % p == 0 else '0')\n",
      lines);
  // The oracle clears bit 255, the sign of x. It computes d = -121665/121666 and x^2 = (y^2 -
  // 1)/(d*y^2 + 1), taking inverses as powers p - 2. It tries x2^((p+3)/8) as the root and, if
  // that fails, multiplies by 2^((p-1)/4), a square root of -1. It ignores the sign bit and does
  // not reject y >= p, so agreement means our decoder accepts exactly those same inputs.
  EXPECT_EQ(oracle, ours);
  // Index 0 is y = 0 and index 7 is the first RFC 8032 key; both must decode.
  EXPECT_EQ(ours[0], "1");
  EXPECT_EQ(ours[7], "1");
  // At least one input must be rejected, so the comparison cannot pass with a decoder that accepts
  // everything.
  EXPECT_NE(std::count(ours.begin(), ours.end(), "0"), 0);

  // Only 32-byte inputs can be keys.
  for (size_t n : {0, 31, 33, 64}) {
    auto key = Ed25519VerifyingKey::from_bytes(std::vector<uint8_t>(n, 0));
    ASSERT_FALSE(key.has_value()) << n;
    EXPECT_EQ(key.error().message, kInvalidValue);
  }
}

TEST(Ed25519VerifyingKey, IdentityTextForms) {
  const auto bytes = bytes_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The key's debug form is standard base64 of its 32 bytes: 44 characters ending in one "=".
  const std::string text = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const auto key = *Ed25519VerifyingKey::from_bytes(bytes);
  EXPECT_EQ(base::debug_text(key), text);
  // The protocol and network key wrappers add their type name in debug text only; when rendered
  // they are the bare base64.
  EXPECT_EQ(base::debug_text(ProtocolPublicKey{key}), "ProtocolPublicKey(" + text + ")");
  EXPECT_EQ(base::debug_text(NetworkPublicKey{key}), "NetworkPublicKey(" + text + ")");
  EXPECT_EQ(base::render(ProtocolPublicKey{key}), base::Render::text(text));
  EXPECT_EQ(base::render(NetworkPublicKey{key}), base::Render::text(text));

  PeerId peer;
  peer.bytes[0] = 0xab;
  peer.bytes[31] = 0x01;
  // The debug text is the type name around 64 lowercase hex digits: "ab", then 60 zeros for bytes
  // 1 to 30, then "01".
  EXPECT_EQ(base::debug_text(peer), "PeerId(ab" + std::string(60, '0') + "01)");
}

}  // namespace
}  // namespace kelm::types
