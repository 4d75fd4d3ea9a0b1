/*
 * Turns the text of an endpoint into an HttpUri. It checks every character and each percent escape
 * first, takes a scheme only before "://", and cuts the authority at the first "/", "?" or "#".
 * The authority yields a host, bracketed IPv6 or not, and an optional port; userinfo is checked,
 * then dropped. The rest is checked as path, query and fragment, and kept without the fragment.
 */
#include "kelm/rpc/transport/http_uri.h"

#include <algorithm>
#include <cctype>

namespace kelm::rpc::transport {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_gen_delim(char c) { return std::string_view(":/?#[]@").find(c) != std::string_view::npos; }

// Every character may appear somewhere in a URI, and each "%" starts a
// percent-encoded octet.
bool valid_characters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two hex digits after it: "a%4" fails, while "a%41" passes and skips to the
      // end.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && !is_gen_delim(c)) return false;
  }
  return true;
}

// Characters of `text` other than percent-encoded octets (already checked)
// satisfy `allowed`.
template <class Allowed>
bool all_of_text(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The text is a slice of text that valid_characters already passed, cut only at delimiters,
      // which are never hex digits, so both digits after a "%" are inside it.
      i += 2;
      continue;
    }
    if (!allowed(text[i])) return false;
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool valid_ipv6_literal(std::string_view host) {
  // Only the characters are checked: "::1" and "fe80::1" pass, while "abc" without a colon fails.
  if (host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

std::expected<void, std::string> parse_authority(std::string_view authority, HttpUri& uri) {
  // The last "@" ends the userinfo, so an "@" inside the userinfo still leaves the host after it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!all_of_text(userinfo, [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; })) {
      return std::unexpected("invalid URI authority");
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid URI authority");
    const std::string_view literal = authority.substr(1, close - 1);
    if (!valid_ipv6_literal(literal)) return std::unexpected("invalid URI authority");
    uri.host = std::string(literal);
    uri.host_is_ipv6 = true;
    rest = authority.substr(close + 1);
    // After "]" only ":port" may follow, so "[::1]x" fails.
    if (!rest.empty() && rest[0] != ':') return std::unexpected("invalid URI authority");
  } else {
    // Without brackets the host ends at the first colon: in "a:b:c" the port text is "b:c", which
    // fails the digit check as an invalid port.
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!all_of_text(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) {
      return std::unexpected("invalid URI authority");
    }
    uri.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (rest.empty()) return {};
  const std::string_view port = rest.substr(1);  // after ':'
  if (port.empty()) return {};                    // "host:" keeps the default port
  // Capping the port at five digits keeps the sum below overflow; "65536" still gets through this
  // check, and the range check below rejects it.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
    return std::unexpected("invalid URI port");
  }
  uint32_t value = 0;
  for (char c : port) value = value * 10 + static_cast<uint32_t>(c - '0');
  if (value > 65535) return std::unexpected("invalid URI port");
  uri.port = static_cast<uint16_t>(value);
  return {};
}

bool valid_path_and_query(std::string_view text) {
  const auto pchar = [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@'; };
  // The fragment is split off before the query, so a "?" after the "#" stays in the fragment.
  const size_t hash = text.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : text.substr(hash + 1);
  text = text.substr(0, hash);
  const size_t question = text.find('?');
  const std::string_view path = text.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? "" : text.substr(question + 1);
  return all_of_text(path, [&](char c) { return pchar(c) || c == '/'; }) &&
         all_of_text(query, [&](char c) { return pchar(c) || c == '/' || c == '?'; }) &&
         all_of_text(fragment, [&](char c) { return pchar(c) || c == '/' || c == '?'; });
}

}  // namespace

uint16_t HttpUri::port_or_default() const {
  if (port) return *port;
  // A written port always wins, even ":443" on http.
  return is_https() ? 443 : 80;
}

std::string HttpUri::authority() const {
  // The port appears only when it was written, unlike host_port, which always adds the effective
  // one.
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string HttpUri::host_port() const {
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port_or_default());
}

std::expected<HttpUri, std::string> parse_http_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty URI");
  if (!valid_characters(text)) return std::unexpected("invalid URI character");

  HttpUri uri;
  std::string_view rest = text;
  // Only "://" marks a scheme, so "localhost:80" is read as a bare authority with host
  // "localhost".
  if (const size_t separator = text.find("://"); separator != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, separator);
    if (!valid_scheme(scheme)) return std::unexpected("invalid URI scheme");
    uri.scheme = std::string(scheme);
    std::transform(uri.scheme.begin(), uri.scheme.end(), uri.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = text.substr(separator + 3);
  }

  const size_t authority_end = rest.find_first_of("/?#");
  // In the authority form any "/", "?" or "#" is an error, so "host:80/x" fails.
  if (authority_end != std::string_view::npos && uri.scheme.empty()) {
    // Without a scheme the whole text is an authority.
    return std::unexpected("invalid URI authority");
  }
  const std::string_view authority = rest.substr(0, authority_end);
  if (auto parsed = parse_authority(authority, uri); !parsed) return std::unexpected(parsed.error());

  if (authority_end != std::string_view::npos) {
    const std::string_view tail = rest.substr(authority_end);
    if (!valid_path_and_query(tail)) return std::unexpected("invalid URI character");
    uri.path_and_query = std::string(tail.substr(0, tail.find('#')));
  }
  if (uri.scheme.empty() && uri.host.empty()) return std::unexpected("invalid URI authority");
  return uri;
}

}  // namespace kelm::rpc::transport
