// Weight encryption: NIST SP 800-38A F.5.5, the zero first counter, the
// 128-bit counter, chunked feeding and in-place use, ranges on several
// threads against one pass; commitments.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "kelm/base/hex.h"
#include "kelm/sdk/weight_crypto.h"

namespace kelm::sdk {
namespace {

// Parses `hex` into a fixed N-byte array for constants. A parse that from_hex_into reports as
// failed counts as a test failure rather than an abort, so later checks still run.
template <size_t N>
std::array<uint8_t, N> array_of(std::string_view hex) {
  std::array<uint8_t, N> out;
  EXPECT_TRUE(base::from_hex_into(hex, out));
  return out;
}

// The one-pass reference: a single aes256_ctr call over the whole input into a buffer of the same
// size. The chunked, ranged and parallel paths are compared against it.
std::vector<uint8_t> run_ctr(const WeightsKey& key, const CounterBlock& counter, std::span<const uint8_t> input) {
  std::vector<uint8_t> out(input.size());
  aes256_ctr(key, counter, input, out);
  return out;
}

// One AES-256 block, as the keystream block of `counter`.
std::array<uint8_t, 16> aes_block(const WeightsKey& key, const CounterBlock& counter) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0;
  // ECB with no IV encrypts the counter block directly, which is exactly the keystream block CTR
  // XORs into the data. Padding is off and no final call is made, so only the 16 bytes of the
  // single update are kept.
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, counter.data(), 16), 1);
  EVP_CIPHER_CTX_free(context);
  return out;
}

// The key of the F.5.5 vector, shared by every test here so that their keystreams can be compared.
const auto kNistKey = array_of<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

TEST(WeightCipher, NistSp800_38aF55) {
  const auto counter = array_of<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plaintext = *base::from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ciphertext =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  // CTR is its own inverse, so running the ciphertext through the same key and counter must give
  // back the plaintext.
  EXPECT_EQ(base::to_hex(run_ctr(kNistKey, counter, plaintext)), ciphertext);
  EXPECT_EQ(base::to_hex(run_ctr(kNistKey, counter, *base::from_hex(ciphertext))), base::to_hex(plaintext));
}

TEST(WeightCipher, CounterIsOne128BitBigEndianInteger) {
  // The carry crosses from the low 64 bits into the high 64 bits.
  const auto counter = array_of<16>("0000000000000000ffffffffffffffff");
  // All-zero input makes the output the keystream itself; its second 16 bytes come from the
  // counter after the carry.
  const std::vector<uint8_t> zeros(32, 0);
  const auto keystream = run_ctr(kNistKey, counter, zeros);
  const auto second = aes_block(kNistKey, array_of<16>("00000000000000010000000000000000"));
  // The next counter must be 1 in the high half and 0 in the low half; an increment kept inside
  // the low 64 bits would give all zeros and so a different block.
  EXPECT_EQ(base::to_hex(std::span(keystream).subspan(16)), base::to_hex(second));
}

TEST(WeightCipher, StartsFromTheZeroBlockAndEndsWithAPartialBlock) {
  // 17 bytes are one full block from counter zero plus one byte. That byte comes from the first
  // byte of the block for counter 1, whose big-endian form sets only byte 15.
  std::vector<uint8_t> data(17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> out(data.size());
  apply_weights_cipher(kNistKey, data, out);
  const auto block0 = aes_block(kNistKey, CounterBlock{});
  CounterBlock one{};
  one[15] = 1;
  const auto block1 = aes_block(kNistKey, one);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], data[i] ^ block0[i]) << i;
  EXPECT_EQ(out[16], data[16] ^ block1[0]);
}

TEST(WeightCipher, ChunkedAndInPlaceGiveTheSameBytes) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> whole(data.size());
  apply_weights_cipher(kNistKey, data, whole);
  // The chunk sizes are one byte, a size that does not divide 16, exactly one block, a block and a
  // bit, and one byte short of the data. Every call after the first starts partway into the
  // keystream, and the bytes must still match the single pass.
  for (size_t chunk : {1, 7, 16, 33, 999}) {
    std::vector<uint8_t> out(data.size());
    detail::aes256_ctr_in_chunks(kNistKey, CounterBlock{}, data, out, chunk);
    EXPECT_EQ(out, whole) << chunk;
  }
  std::vector<uint8_t> in_place = data;
  // The same buffer is used for input and output; a second pass undoes the first and restores
  // `data`.
  apply_weights_cipher(kNistKey, in_place, in_place);
  EXPECT_EQ(in_place, whole);
  apply_weights_cipher(kNistKey, in_place, in_place);
  EXPECT_EQ(in_place, data);
}

TEST(WeightCipher, CounterBlockAtAddsModulo2To128) {
  struct Case {
    const char* first;
    // The block count is 64 bits wide while the counter is 128 bits, so the addition may carry
    // into the high half.
    uint64_t blocks;
    const char* expected;
  };
  // A traced case: in the low half, fffffffffffffffe + ffffffffffffffff = 1fffffffffffffffd. The
  // low half becomes fffffffffffffffd and the carry lifts the high half from ff to 100. All ones
  // plus 2 wraps to 1.
  const Case cases[] = {
      {"00000000000000000000000000000000", 0, "00000000000000000000000000000000"},
      {"00000000000000000000000000000000", 0x0102030405060708, "00000000000000000102030405060708"},
      {"000000000000000000000000000000ff", 1, "00000000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", 1, "00000000000000010000000000000000"},
      {"00000000000000fffffffffffffffffe", 0xffffffffffffffff, "0000000000000100fffffffffffffffd"},
      {"ffffffffffffffffffffffffffffffff", 2, "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_hex(detail::counter_block_at(array_of<16>(c.first), c.blocks)), c.expected) << c.first;
  }
}

// The same seed gives the same bytes on every run, so a failure repeats.
std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(WeightCipher, RangesGiveTheBytesOfOnePass) {
  // Lengths around range boundaries (a range short, exact, one byte and one
  // block and a byte past it), with counters whose carry crosses 64 bits
  // and wraps at 2^128 inside the data.
  const CounterBlock counters[] = {
      CounterBlock{},
      array_of<16>("0000000000000000fffffffffffffff0"),
      array_of<16>("fffffffffffffffffffffffffffffffa"),
  };
  // Sizes are in bytes and are all whole blocks. With the second counter the carry into the high
  // 64 bits comes after 16 blocks; with the third the counter wraps to zero after 6 blocks.
  const size_t range_sizes[] = {16, 48, 4096};
  // 3 * 4096 + 40 bytes covers the longest length tried, 3 * 4096 + 5.
  const auto data = random_bytes(3 * 4096 + 40, 7);
  for (const auto& counter : counters) {
    for (size_t range : range_sizes) {
      for (size_t length : {size_t{0}, size_t{1}, range - 1, range, range + 1, range + 17, 2 * range + 15,
                            3 * range + 5}) {
        const std::span<const uint8_t> input(data.data(), length);
        std::vector<uint8_t> out(length);
        detail::aes256_ctr_in_ranges(kNistKey, counter, input, out, range);
        // Every split must reproduce the one-pass bytes exactly; the message names the counter,
        // range and length of any failure.
        EXPECT_EQ(out, run_ctr(kNistKey, counter, input)) << base::to_hex(counter) << " " << range << " " << length;
      }
    }
  }
}

TEST(WeightCipher, LargeInputsAroundTheParallelThreshold) {
  // Runs past kParallelCipherFrom by the size cipher_range_bytes returns for the threshold, plus
  // 17 bytes, so the longest case ends partway into a range.
  const size_t past_a_range = kParallelCipherFrom + detail::cipher_range_bytes(kParallelCipherFrom) + 17;
  const auto data = random_bytes(past_a_range, 11);
  // Lengths one below, at and one above the threshold, so both sides of it are checked against the
  // single pass.
  for (size_t length : {kParallelCipherFrom - 1, kParallelCipherFrom, kParallelCipherFrom + 1, past_a_range}) {
    const std::span<const uint8_t> input(data.data(), length);
    std::vector<uint8_t> out(length);
    apply_weights_cipher(kNistKey, input, out);
    ASSERT_EQ(out, run_ctr(kNistKey, CounterBlock{}, input)) << length;
    // In place, and back.
    apply_weights_cipher(kNistKey, out, out);
    // The in-place second pass must give back the input; the bytes are compared directly because
    // `out` and `input` are different types.
    ASSERT_TRUE(std::equal(out.begin(), out.end(), input.begin())) << length;
  }
}

TEST(WeightCipher, EmptyDataAndRandomKeys) {
  std::vector<uint8_t> none;
  // Empty input and output must be accepted; there is nothing else to check.
  apply_weights_cipher(kNistKey, none, none);
  // Two fresh keys must differ; equal keys would mean the key source repeats.
  EXPECT_NE(random_weights_key(), random_weights_key());
}

TEST(Commitment, UnkeyedBlake2b256AndItsBase58) {
  // BLAKE2b with a 32-byte digest of the empty input; a 512-bit digest cut
  // to 32 bytes would differ.
  EXPECT_EQ(base::to_hex(commitment({})), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  const std::string text = "abc";
  // Views the three characters as bytes, without the terminating null.
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(base::to_hex(commitment(bytes)), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // The Base58 text of the empty input's commitment.
  EXPECT_EQ(commitment_base58({}), "xyw95Bsby3s4mt6f4FmFDnFVpQBAeJxBFNGzu2cX4dM");
}

}  // namespace
}  // namespace kelm::sdk
