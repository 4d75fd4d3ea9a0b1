// Internal to kelm_url: the WHATWG host parser. Not part of the public
// interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelm/url/url.h"

namespace kelm::url::detail {

// Parses the host part of a URL (already split out by the URL parser) and
// returns its serialization: a lower-case ASCII domain, a dotted-decimal IPv4
// address, a bracketed compressed IPv6 address, or, when `is_opaque` (the URL
// is not special), a percent-encoded opaque host, possibly empty.
std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque);

}  // namespace kelm::url::detail
