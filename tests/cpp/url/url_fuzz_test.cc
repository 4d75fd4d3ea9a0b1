// Robustness: random bytes and random mutations of the corpus must never
// crash or read out of bounds (this target is built with ASan and UBSan),
// and every URL that parses must satisfy the serializer's invariants.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelm/url/url.h"
#include "url_corpus.h"

namespace {

using kelm::url::parse;
using kelm::url::Url;

// Bytes that matter to the parser, drawn more often than others.
constexpr std::string_view kInteresting =
    ":/\\?#@[].%2eEfF0x9 \t\n|<>^'\"`{}\x7f\x01\xc3\xbc\xe2\x98\x95\xff";

char random_byte(std::mt19937& rng) {
  if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) {
    return kInteresting[std::uniform_int_distribution<size_t>(0, kInteresting.size() - 1)(rng)];
  }
  return static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
}

std::string mutate(std::mt19937& rng, std::string s) {
  const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    const size_t pos = std::uniform_int_distribution<size_t>(0, s.size())(rng);
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: s.insert(pos, 1, random_byte(rng)); break;
      case 1: if (pos < s.size()) s.erase(pos, 1); break;
      case 2: if (pos < s.size()) s[pos] = random_byte(rng); break;
      case 3: s.insert(pos, s.substr(0, pos)); break;  // duplicate a prefix
    }
  }
  return s;
}

// Checks what every successful parse guarantees; returns false on the first
// violation so one bad input does not flood the log.
bool check_invariants(const std::string& input, const Url& url) {
  const std::string_view href = url.href();
  for (char c : href) {
    if (c < 0x20 || c > 0x7E) {
      ADD_FAILURE() << "non-printable byte in href " << href << " from " << input;
      return false;
    }
  }
  if (href.substr(0, url.scheme().size() + 1) != std::string(url.scheme()) + ":") {
    ADD_FAILURE() << "scheme is not a prefix of " << href;
    return false;
  }
  if (url.query() && href.find("?" + std::string(*url.query())) == std::string_view::npos) {
    ADD_FAILURE() << "query not in " << href;
    return false;
  }
  auto again = parse(href);
  if (!again || again->href() != href) {
    ADD_FAILURE() << "href does not reparse to itself: " << href << " -> "
                  << (again ? std::string(again->href()) : again.error().description)
                  << " (input " << input << ")";
    return false;
  }
  return true;
}

TEST(url_fuzz, RandomInputsNeverCrash) {
  std::vector<Url> bases;
  for (const std::string& b : kelm::url::testing::corpus_bases()) bases.push_back(*parse(b));
  const std::vector<kelm::url::testing::CorpusEntry> corpus = kelm::url::testing::url_corpus();

  std::mt19937 rng(7);
  int parsed = 0, failures = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string input;
    if (i % 2 == 0) {
      const int length = std::uniform_int_distribution<int>(0, 48)(rng);
      for (int j = 0; j < length; ++j) input.push_back(random_byte(rng));
    } else {
      const size_t pick = std::uniform_int_distribution<size_t>(0, corpus.size() - 1)(rng);
      input = mutate(rng, corpus[pick].input);
    }
    const Url& base = bases[std::uniform_int_distribution<size_t>(0, bases.size() - 1)(rng)];
    for (const Url* b : {static_cast<const Url*>(nullptr), &base}) {
      auto url = parse(input, b);
      if (!url) {
        EXPECT_FALSE(url.error().description.empty());
        continue;
      }
      ++parsed;
      if (!check_invariants(input, *url) && ++failures > 10) return;
    }
  }
  EXPECT_GT(parsed, 20000);
}

}  // namespace
