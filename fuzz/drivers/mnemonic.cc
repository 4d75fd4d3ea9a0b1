// BIP-39 phrases: a parsed phrase is its words joined by single spaces, and
// the entropy it spells gives back the same phrase.
#include "fuzz/engine/engine.h"
#include "kelm/keys/bip39.h"

using namespace kelm;

// Inputs that do not parse are skipped; a parsed phrase must survive two rebuilds, one from its
// entropy and one from its own printed phrase.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mnemonic = keys::Mnemonic::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!mnemonic) return 0;
  // Rebuilding from the entropy recomputes every word, so any separator or spelling from the input
  // that the parse kept would show up here as a different phrase.
  const auto again = keys::Mnemonic::from_entropy(mnemonic->entropy());
  fuzz::check(again.phrase() == mnemonic->phrase(), "the entropy spells the same phrase");
  auto reparsed = keys::Mnemonic::parse(mnemonic->phrase());
  fuzz::check(reparsed.has_value() && reparsed->phrase() == mnemonic->phrase(), "the phrase parses to itself");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  // One seed per BIP-39 entropy size, 16 to 32 bytes in steps of 4, which spell 12 to 24 words.
  for (size_t length : {16, 20, 24, 28, 32}) {
    std::vector<uint8_t> entropy(length);
    // Byte i is i * 29 + length cut to 8 bits; for length 16 that gives 16, 45, 74 and so on.
    for (size_t i = 0; i < length; ++i) entropy[i] = static_cast<uint8_t>(i * 29 + length);
    target.seeds.push_back(fuzz::bytes_of(keys::Mnemonic::from_entropy(entropy).phrase()));
  }
  // Twelve words with leading spaces, a tab and a trailing non-ASCII sequence as separators.
  target.seeds.push_back(fuzz::bytes_of("  abandon\tabandon abandon abandon abandon abandon abandon abandon abandon "
                                        "abandon abandon about\xe2\x80\x83"));
  target.dictionary = {" ", "\t", "\xe2\x80\x83", "\xc2\xa0", "abandon", "zoo", "about", "wrong", "Abandon"};
  target.max_length = 1024;
  return target;
}
