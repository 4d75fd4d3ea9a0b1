// The URI of a gRPC endpoint, parsed with the HTTP URI grammar of RFC 3986
// (scheme, authority, path), not the WHATWG URL rules: the node URI, and the
// scoring and admin service URLs.
//
// Accepted forms:
//   scheme "://" authority [path] ["?" query] ["#" fragment]
//   authority                      e.g. "127.0.0.1:9000", plain HTTP/2
// where authority = [userinfo "@"] host [":" port], the host being a
// registered name (possibly empty), an IPv4 address or a bracketed IPv6
// address. The path, query and fragment are checked and kept, but a channel
// uses only the scheme and the authority.
//
// Errors are values whose text is this parser's own (see parse_http_uri).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::rpc::transport {

struct HttpUri {
  std::string scheme;          // lower case; empty for the authority form
  std::string host;            // without the brackets of an IPv6 literal
  bool host_is_ipv6 = false;   // the host was written in brackets
  std::optional<uint16_t> port;
  std::string path_and_query;  // "" or starting with "/" or "?"

  bool is_https() const { return scheme == "https"; }
  // The port, or 443 for https and 80 otherwise.
  uint16_t port_or_default() const;
  // The host (bracketed when IPv6) and ":port" when a port was written.
  std::string authority() const;
  // The host (bracketed when IPv6) and the effective port, for connecting.
  std::string host_port() const;
};

// Fails with one of "empty URI", "invalid URI character", "invalid URI
// scheme", "invalid URI authority", "invalid URI port".
std::expected<HttpUri, std::string> parse_http_uri(std::string_view text);

}  // namespace kelm::rpc::transport
