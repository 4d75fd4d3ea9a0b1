/*
 * Parses and builds BIP-39 English mnemonics and derives their seed. parse splits the text into
 * words at white space and maps each word to its 11-bit list index, packed most significant bit
 * first into one bit buffer. It then checks the word count and compares the trailing checksum bits
 * with the leading bits of SHA-256 over the entropy bits. from_entropy runs the same packing in
 * reverse: it appends the checksum bits and reads the buffer back 11 bits at a time as word
 * indices. Both keep only the words joined by single spaces, and seed hashes that phrase.
 */
#include "kelm/keys/bip39.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "kelm/base/invariant.h"
#include "kelm/base/utf8.h"
#include "kelm/keys/english_words.h"

namespace kelm::keys {
namespace {

constexpr size_t kBitsPerWord = 11;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Calls `on_word` with each maximal run of non-white-space characters, in
// order. Ill-formed UTF-8 counts as part of a word.
template <class OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  // Each step decodes one character and advances `pos`. A word closes at the first white space
  // after it, so "  a\tb " yields "a" and then "b", and runs of spaces yield nothing.
  size_t pos = 0;
  std::optional<size_t> word_start;
  while (pos < text.size()) {
    const size_t char_start = pos;
    const auto c = base::decode_utf8(text, pos);
    // An undecodable sequence returns nullopt, and it is treated as a non-space character.
    const bool space = c.has_value() && is_white_space(*c);
    if (space && word_start) {
      on_word(text.substr(*word_start, char_start - *word_start));
      word_start.reset();
    } else if (!space && !word_start) {
      word_start = char_start;
    }
  }
  // Text that ends inside a word still delivers that word.
  if (word_start) on_word(text.substr(*word_start));
}

std::optional<uint16_t> word_index(std::string_view word) {
  // This binary search relies on the list's ascending order. A word in any other case, or with
  // extra characters, finds no exact match.
  const auto it = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
  if (it == kEnglishWords.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - kEnglishWords.begin());
}

// Bit strings packed most significant bit first.
void write_bits(std::span<uint8_t> bytes, size_t bit_offset, uint32_t value, size_t bit_count) {
  // Each bit is set or cleared explicitly, so the result does not depend on what the buffer held
  // before. For example, bit 11 lands in byte 1 under mask 0x80 >> 3 = 0x10.
  for (size_t i = 0; i < bit_count; ++i) {
    const size_t bit = bit_offset + i;
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((value >> (bit_count - 1 - i)) & 1u) {
      bytes[bit / 8] |= mask;
    } else {
      bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

uint32_t read_bits(std::span<const uint8_t> bytes, size_t bit_offset, size_t bit_count) {
  uint32_t value = 0;
  for (size_t i = 0; i < bit_count; ++i) {
    const size_t bit = bit_offset + i;
    // This reverses write_bits. `bit_count` must be at most 32, and here it is 11, or at most 8
    // for the checksum.
    value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return value;
}

// The first byte of SHA-256 of `entropy`: at most 8 checksum bits are used.
uint8_t checksum_byte(std::span<const uint8_t> entropy) {
  base::SecretBytes<32> digest;
  unsigned int length = 0;
  const int ok = EVP_Digest(entropy.data(), entropy.size(), digest.data(), &length, EVP_sha256(), nullptr);
  base::expect_invariant(ok == 1 && length == 32, "SHA-256 failed");
  return digest.data()[0];
}

// The accepted counts are 12, 15, 18, 21 and 24. Each group of 3 words carries 32 entropy bits
// plus 1 checksum bit.
bool is_valid_word_count(size_t count) { return count >= 12 && count <= 24 && count % 3 == 0; }

}  // namespace

std::string MnemonicError::debug() const {
  switch (kind) {
    case Kind::kInvalidWord:
      return "InvalidWord";
    case Kind::kInvalidWordLength:
      return "InvalidWordLength(" + std::to_string(word_count) + ")";
    case Kind::kInvalidChecksum:
      return "InvalidChecksum";
  }
  return "InvalidWord";
}

std::expected<Mnemonic, MnemonicError> Mnemonic::parse(std::string_view text) {
  Mnemonic mnemonic;
  // Entropy and checksum bits of up to 24 words: 264 bits.
  base::SecretBytes<kMaxWords * kBitsPerWord / 8> bits;
  size_t word_count = 0;
  bool unknown_word = false;
  for_each_word(text, [&](std::string_view word) {
    // After the first unknown word, every later word is ignored, so the error kind is InvalidWord
    // whatever the count.
    if (unknown_word) return;
    const auto index = word_index(word);
    if (!index) {
      unknown_word = true;
      return;
    }
    // Only the first 24 words are stored, but all of them are counted. A 25-word phrase therefore
    // reports InvalidWordLength(25) without writing past the buffers.
    if (word_count < kMaxWords) {
      write_bits(bits.mutable_view(), word_count * kBitsPerWord, *index, kBitsPerWord);
      uint8_t* out = mnemonic.phrase_.data() + mnemonic.phrase_length_;
      // A space goes before every word but the first, so the phrase has single separators however
      // the input was spaced.
      if (word_count > 0) *out++ = ' ';
      std::copy(word.begin(), word.end(), out);
      mnemonic.phrase_length_ += word.size() + (word_count > 0 ? 1 : 0);
    }
    ++word_count;
  });
  if (unknown_word) return std::unexpected(MnemonicError{MnemonicError::Kind::kInvalidWord});
  if (!is_valid_word_count(word_count)) {
    return std::unexpected(MnemonicError{MnemonicError::Kind::kInvalidWordLength, word_count});
  }

  // For 12 words this gives 16 entropy bytes and 4 checksum bits: 128 + 4 = 132 = 12 × 11. For 24
  // words it gives 32 bytes and 8 bits, which fill all 33 buffer bytes.
  const size_t entropy_length = word_count * 4 / 3;
  const size_t checksum_bits = word_count / 3;
  const auto entropy = bits.view().first(entropy_length);
  const uint32_t expected = read_bits(bits.view(), entropy_length * 8, checksum_bits);
  // Only the top `checksum_bits` bits of the digest's first byte are compared. For 12 words the
  // byte is shifted right by 4.
  const uint32_t actual = checksum_byte(entropy) >> (8 - checksum_bits);
  if (expected != actual) return std::unexpected(MnemonicError{MnemonicError::Kind::kInvalidChecksum});

  std::copy(entropy.begin(), entropy.end(), mnemonic.entropy_.data());
  mnemonic.entropy_length_ = entropy_length;
  return mnemonic;
}

Mnemonic Mnemonic::from_entropy(std::span<const uint8_t> entropy) {
  base::expect_invariant(entropy.size() >= 16 && entropy.size() <= 32 && entropy.size() % 4 == 0,
                         "BIP-39 entropy must be 16, 20, 24, 28 or 32 bytes");
  base::SecretBytes<kMaxWords * kBitsPerWord / 8> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  const size_t checksum_bits = entropy.size() / 4;
  // The checksum bits go straight after the entropy. For 20 bytes, 5 bits land at bit 160, and 165
  // bits make 15 words.
  write_bits(bits.mutable_view(), entropy.size() * 8, checksum_byte(entropy) >> (8 - checksum_bits), checksum_bits);

  Mnemonic mnemonic;
  const size_t word_count = entropy.size() * 3 / 4;
  for (size_t i = 0; i < word_count; ++i) {
    // An 11-bit value is below 2048, so it always indexes inside the list.
    const std::string_view word = kEnglishWords[read_bits(bits.view(), i * kBitsPerWord, kBitsPerWord)];
    uint8_t* out = mnemonic.phrase_.data() + mnemonic.phrase_length_;
    if (i > 0) *out++ = ' ';
    std::copy(word.begin(), word.end(), out);
    mnemonic.phrase_length_ += word.size() + (i > 0 ? 1 : 0);
  }
  std::copy(entropy.begin(), entropy.end(), mnemonic.entropy_.data());
  mnemonic.entropy_length_ = entropy.size();
  return mnemonic;
}

base::SecretBytes<64> Mnemonic::seed() const {
  static constexpr std::string_view kSalt = "mnemonic";
  base::SecretBytes<64> seed;
  // The phrase length is at most kMaxPhraseLength, so the int casts keep the value.
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(phrase_.data()), static_cast<int>(phrase_length_),
                                   reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                                   2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  base::expect_invariant(ok == 1, "PBKDF2-HMAC-SHA512 failed");
  return seed;
}

}  // namespace kelm::keys
