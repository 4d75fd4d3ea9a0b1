/*
 * Turns URL text into ManifestUrl values. parse wraps the URL parser and turns a rejection into an
 * error that quotes the input, read_bcs sends decoded text through parse, and default construction
 * copies one shared about:blank URL.
 */
#include "kelm/types/manifest.h"

#include "kelm/base/invariant.h"

namespace kelm::types {
namespace {

const url::Url& blank_url() {
  // Built once, on first call.
  static const url::Url blank = [] {
    auto parsed = url::parse("about:blank");
    base::expect_invariant(parsed.has_value(), "about:blank should parse");
    return *parsed;
  }();
  return blank;
}

}  // namespace

ManifestUrl::ManifestUrl() : url_(blank_url()) {}

std::expected<ManifestUrl, base::Error> ManifestUrl::parse(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    base::DebugText message;
    message.raw(parsed.error().description);
    message.raw(": ");
    message.quoted(text);
    return std::unexpected(base::Error{message.take()});
  }
  return ManifestUrl(std::move(*parsed));
}

void ManifestUrl::read_bcs(bcs::Reader& reader) {
  std::string text;
  reader.read(text);
  if (!reader.ok()) return;
  auto parsed = parse(text);
  // On rejection the reader is failed and *this keeps its previous URL.
  if (!parsed) return reader.fail(bcs::Error::custom(std::move(parsed.error().message)));
  *this = std::move(*parsed);
}

}  // namespace kelm::types
