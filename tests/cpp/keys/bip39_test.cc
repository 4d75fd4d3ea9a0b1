// BIP-39: the word list, phrases from entropy and back, the checks a phrase
// must pass, and seeds. Oracles: the published English vectors, Debian's
// python3-mnemonic and Python's hashlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kelm/base/hex.h"
#include "kelm/keys/bip39.h"
#include "kelm/keys/english_words.h"
#include "support/python_oracle.h"

namespace kelm::keys {
namespace {

// Builds count copies of word, each followed by one space, then appends last with no trailing
// space. For example, repeat("abandon", 2, "about") gives "abandon abandon about", which is the
// single-space form that phrase() is compared against.
std::string repeat(std::string_view word, size_t count, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < count; ++i) (out += word) += ' ';
  return out += last;
}

// The lambda flags any neighbouring pair that is not strictly increasing. adjacent_find returning
// end() therefore proves the list is both sorted and free of duplicates, which a binary search
// over it relies on.
TEST(EnglishWords, SortedAndUniqueForBinarySearch) {
  EXPECT_TRUE(std::adjacent_find(kEnglishWords.begin(), kEnglishWords.end(),
                                 [](auto a, auto b) { return a >= b; }) == kEnglishWords.end());
  EXPECT_EQ(kEnglishWords.front(), "abandon");
  EXPECT_EQ(kEnglishWords.back(), "zoo");
}

// Each vector is checked in both directions. from_entropy must give the exact phrase, and parse of
// that phrase must give back the same entropy as lowercase hex. Entropy of 16, 24 and 32 bytes
// gives 12, 18 and 24 words.
TEST(Mnemonic, PublishedEnglishVectors) {
  struct Case {
    const char* entropy;
    std::string phrase;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", repeat("abandon", 11, "about")},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"80808080808080808080808080808080", "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {"ffffffffffffffffffffffffffffffff", repeat("zoo", 11, "wrong")},
      {"000000000000000000000000000000000000000000000000", repeat("abandon", 17, "agent")},
      {"ffffffffffffffffffffffffffffffffffffffffffffffff", repeat("zoo", 17, "when")},
      {"0000000000000000000000000000000000000000000000000000000000000000", repeat("abandon", 23, "art")},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", repeat("zoo", 23, "vote")},
      {"9e885d952ad362caeb4efe34a8e91bd2", "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
  };
  for (const auto& c : cases) {
    // The from_hex result is dereferenced without a check, so every entropy literal in the table
    // must be valid hex.
    const auto entropy = *base::from_hex(c.entropy);
    EXPECT_EQ(Mnemonic::from_entropy(entropy).phrase(), c.phrase);
    const auto parsed = Mnemonic::parse(c.phrase);
    ASSERT_TRUE(parsed.has_value()) << c.phrase;
    EXPECT_EQ(base::to_hex(parsed->entropy()), c.entropy);
  }
}

// Each refusal is checked both as an error value and as its debug text, and the debug text carries
// the word count for length errors. A capitalised "Abandon" is refused as a word, so matching is
// case-sensitive. Twelve or twenty-four valid words whose last word does not carry the right
// checksum bits give kInvalidChecksum rather than a word or length error.
TEST(Mnemonic, RejectedPhrases) {
  using Kind = MnemonicError::Kind;
  struct Case {
    std::string phrase;
    MnemonicError error;
    const char* debug;
  };
  const Case cases[] = {
      {repeat("abandon", 11, "abandonx"), {Kind::kInvalidWord}, "InvalidWord"},
      {"Abandon " + repeat("abandon", 10, "about"), {Kind::kInvalidWord}, "InvalidWord"},
      {"abandon nonword", {Kind::kInvalidWord}, "InvalidWord"},  // words are checked before their number
      {"", {Kind::kInvalidWordLength, 0}, "InvalidWordLength(0)"},
      {repeat("abandon", 10, "about"), {Kind::kInvalidWordLength, 11}, "InvalidWordLength(11)"},
      {repeat("abandon", 12, "about"), {Kind::kInvalidWordLength, 13}, "InvalidWordLength(13)"},
      {repeat("abandon", 24, "art"), {Kind::kInvalidWordLength, 25}, "InvalidWordLength(25)"},
      {repeat("abandon", 11, "abandon"), {Kind::kInvalidChecksum}, "InvalidChecksum"},
      {repeat("abandon", 23, "abandon"), {Kind::kInvalidChecksum}, "InvalidChecksum"},
      {repeat("zoo", 11, "zoo"), {Kind::kInvalidChecksum}, "InvalidChecksum"},
  };
  for (const auto& c : cases) {
    const auto parsed = Mnemonic::parse(c.phrase);
    ASSERT_FALSE(parsed.has_value()) << c.phrase;
    EXPECT_EQ(parsed.error(), c.error) << c.phrase;
    EXPECT_EQ(parsed.error().debug(), c.debug);
  }
}

// The script prints "phrase|seedhex" for each hex line it reads. Its seed is PBKDF2-HMAC-SHA512
// over the phrase with the salt "mnemonic" and 2048 rounds, so seed() must match the seed derived
// with an empty passphrase. The fixed rng seed keeps the inputs the same on every run.
TEST(Mnemonic, RandomEntropyAgreesWithPythonMnemonicAndHashlib) {
  const std::string program =
      "import sys, hashlib\n"
      "from mnemonic import Mnemonic\n"
      "m = Mnemonic('english')\n"
      "for line in sys.stdin:\n"
      "    phrase = m.to_mnemonic(bytes.fromhex(line.strip()))\n"
      "    seed = hashlib.pbkdf2_hmac('sha512', phrase.encode(), b'mnemonic', 2048)\n"
      "    print(phrase + '|' + seed.hex())\n";
  std::mt19937 rng(20240611);
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  // Lengths run from 16 to 32 bytes in steps of 4, giving every word count from 12 to 24 in steps
  // of 3.
  for (size_t length : {16, 20, 24, 28, 32, 16, 32}) {
    std::vector<uint8_t> entropy(length);
    // Only the low byte of each 32-bit draw is kept.
    for (auto& b : entropy) b = static_cast<uint8_t>(rng());
    lines.push_back(base::to_hex(entropy));
    const auto mnemonic = Mnemonic::from_entropy(entropy);
    ours.push_back(std::string(mnemonic.phrase()) + "|" + base::to_hex(mnemonic.seed().view()));
  }
  // run_python feeds the lines on stdin and returns the printed lines, so the count, order and
  // text must all agree.
  EXPECT_EQ(kelm::testing::run_python(program, lines), ours);
}

// Parsing accepts tabs, newlines, carriage returns, U+3000 and U+00A0 as separators and normalises
// the phrase to single spaces. The seed is taken from that normalised phrase, so it matches the
// plain phrase.
TEST(Mnemonic, WhiteSpaceBetweenWordsDoesNotChangeTheSeed) {
  const std::string plain = repeat("abandon", 11, "about");
  std::string spaced = "  \t";
  // Rotating i % 3 puts each separator kind between words several times, including mixed runs such
  // as " \r ".
  for (int i = 0; i < 11; ++i) spaced += i % 3 == 0 ? "abandon\n" : (i % 3 == 1 ? "abandon\xE3\x80\x80" : "abandon \r ");
  spaced += "about\xC2\xA0 ";  // U+3000 and U+00A0 are white space too
  const auto a = Mnemonic::parse(plain);
  const auto b = Mnemonic::parse(spaced);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->phrase(), plain);
  EXPECT_EQ(base::to_hex(a->seed().view()), base::to_hex(b->seed().view()));
  // Not white space: a word joined to its neighbour by U+200B stays one word.
  EXPECT_EQ(Mnemonic::parse(repeat("abandon", 10, "abandon\xE2\x80\x8B" "about")).error().kind,
            MnemonicError::Kind::kInvalidWord);
}

}  // namespace
}  // namespace kelm::keys
