// The WHATWG URL parser: manifest URLs come from the caller and from the
// ledger. The first byte of an input picks the base (none, or one of the
// corpus bases); the rest is the text.
#include <string>

#include "fuzz/engine/engine.h"
#include "kelm/url/url.h"
#include "url/url_corpus.h"

using namespace kelm;

namespace {

const std::vector<url::Url>& bases() {
  static const std::vector<url::Url> parsed = [] {
    std::vector<url::Url> out;
    for (const auto& text : url::testing::corpus_bases()) out.push_back(*url::parse(text));
    return out;
  }();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0] % (bases().size() + 1);
  const url::Url* base = pick == 0 ? nullptr : &bases()[pick - 1];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = url::parse(text, base);
  if (!parsed) return 0;
  // The serialization is a fixed point: it parses, alone, to itself.
  const std::string href(parsed->href());
  auto again = url::parse(href);
  fuzz::check(again.has_value(), "a URL's serialization parses");
  fuzz::check(again->href() == href, "a URL's serialization is a fixed point");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  const auto& base_texts = url::testing::corpus_bases();
  for (const auto& entry : url::testing::url_corpus()) {
    uint8_t pick = 0;
    for (size_t i = 0; i < base_texts.size(); ++i) {
      if (base_texts[i] == entry.base) pick = static_cast<uint8_t>(i + 1);
    }
    Bytes seed{pick};
    seed.insert(seed.end(), entry.input.begin(), entry.input.end());
    target.seeds.push_back(std::move(seed));
  }
  target.dictionary = {"://", "http:", "https:", "file:", "ws:", "data:", "blob:", "%2e", "%2E", "..", "./",
                       "[::", "]",   "xn--",  "@",     ":",   "#",     "?",     "\\",  "%00", "0x",  "%",
                       "\t", ".",    "//",    "\xc3\xa9", "\xe2\x80\x8b", "127.0.0.1", "0177.1"};
  target.max_length = 1024;
  return target;
}
