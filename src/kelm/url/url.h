// URL parsing as browsers do it: the basic URL parser and URL serializer of
// the WHATWG URL Standard (https://url.spec.whatwg.org/).
//
//   auto url = kelm::url::parse("HTTPS://Example.com:443/a/./b/../c?q#f");
//   url->href();  // "https://example.com/a/c?q#f"
//
// Input is UTF-8. Invalid UTF-8 sequences are replaced by U+FFFD before
// parsing, as a browser decoding the same bytes would; in a path, query or
// fragment that shows up as "%EF%BF%BD", and in a host it is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::url {

namespace detail {
struct UrlRep;
}

// Why an input is not a URL. `description` is a short English phrase for
// logs and messages ("invalid port number", "empty host", "relative URL
// without a base", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name", ...);
// its wording is not part of the contract.
struct ParseError {
  std::string description;
};

// A successfully parsed URL. Immutable value type: copies share one
// reference-counted representation, so copying is cheap and a Url may be
// read from any number of threads at once.
//
// Every accessor returns a piece of the canonical serialization: all
// components are ASCII, percent-encoded where needed, with hosts lower-cased
// and converted to punycode, IP addresses normalized, and "." / ".."
// segments resolved.
class Url {
 public:
  // The full serialization, e.g. "https://user@example.com:8080/p?q#f".
  std::string_view href() const;
  // Lower-cased scheme without the trailing ':', e.g. "https".
  std::string_view scheme() const;
  // Percent-encoded credentials; empty when absent.
  std::string_view username() const;
  std::string_view password() const;
  // Serialized host ("example.com", "10.0.0.1", "[::1]"); empty for "file:///"
  // and absent for URLs without an authority ("mailto:x", "foo:/p").
  std::optional<std::string_view> host() const;
  // Explicit port; absent when none was given or it is the scheme's default
  // (80 for http and ws, 443 for https and wss, 21 for ftp).
  std::optional<uint16_t> port() const;
  // Serialized path: "/a/b" for hierarchical URLs, the opaque text as is for
  // URLs like "mailto:x@y" (see has_opaque_path()), possibly empty.
  std::string path() const;
  // Query without the '?', fragment without the '#'; absent when the URL
  // has no '?' / '#' at all, empty when it has one with nothing after it.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // True for URLs whose path is not a list of segments ("mailto:x",
  // "data:,x", "about:blank"). Such a URL can only serve as a base for
  // fragment-only references.
  bool has_opaque_path() const;

  // Equal when the serializations are equal.
  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  explicit Url(std::shared_ptr<const detail::UrlRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const detail::UrlRep> rep_;

  friend std::expected<Url, ParseError> parse(std::string_view input, const Url* base);
};

// Parses `input`, resolving it against `base` when it is a relative
// reference. Never throws for bad input; every failure is a ParseError.
// Leading and trailing C0 controls and spaces are ignored, as are tabs and
// newlines anywhere.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace kelm::url
