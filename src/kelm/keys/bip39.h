// BIP-39 mnemonics over the English word list.
//
// A phrase is split into words at Unicode white space (any run of it, at
// either end too) and each word must be exactly a word of the list, lower
// case. The words are checked first ("InvalidWord"), then their number (12,
// 15, 18, 21 or 24; else "InvalidWordLength(n)"), then the checksum
// ("InvalidChecksum"): the last n/3 bits are the leading bits of SHA-256 of
// the entropy that the other bits spell.
//
// The phrase kept is the words joined by single spaces. Being list words it
// is plain ASCII, so it is already in NFKD form, and it is the PBKDF2
// password of the seed: the same words give the same seed however they were
// spaced.
//
// Phrase, entropy and seed live in buffers that are wiped when they go
// away; the caller's own text is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelm/base/secret.h"

namespace kelm::keys {

struct MnemonicError {
  enum class Kind { kInvalidWord, kInvalidWordLength, kInvalidChecksum };
  Kind kind = Kind::kInvalidWord;
  size_t word_count = 0;  // for kInvalidWordLength

  // "InvalidWord", "InvalidWordLength(13)" or "InvalidChecksum".
  std::string debug() const;
  friend bool operator==(const MnemonicError&, const MnemonicError&) = default;
};

class Mnemonic {
 public:
  static constexpr size_t kMaxWords = 24;
  static constexpr size_t kMaxPhraseLength = kMaxWords * 8 + (kMaxWords - 1);  // longest word: 8 letters

  static std::expected<Mnemonic, MnemonicError> parse(std::string_view phrase);

  // The phrase of 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words).
  // Other lengths are a programming error and stop the process.
  static Mnemonic from_entropy(std::span<const uint8_t> entropy);

  std::string_view phrase() const { return {reinterpret_cast<const char*>(phrase_.data()), phrase_length_}; }
  std::span<const uint8_t> entropy() const { return entropy_.view().first(entropy_length_); }

  // The 64-byte BIP-39 seed with the empty passphrase: PBKDF2-HMAC-SHA512
  // of the phrase, salt "mnemonic", 2048 rounds.
  base::SecretBytes<64> seed() const;

 private:
  Mnemonic() = default;

  base::SecretBytes<kMaxPhraseLength> phrase_;
  size_t phrase_length_ = 0;
  base::SecretBytes<32> entropy_;
  size_t entropy_length_ = 0;
};

}  // namespace kelm::keys
