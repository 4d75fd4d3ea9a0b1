// Multiaddr: a network address as a sequence of protocol components, each a
// protocol with its value where the protocol has one, in the multiaddr text
// form "/ip4/10.0.0.1/tcp/8080/http".
//
// The parser is driven by one table of protocols (multiaddr.cc). A parsed
// address keeps each value in its canonical text (an IPv6 address
// compressed, a port without leading zeros), so printing a parsed address
// gives its canonical text and two addresses are equal when their canonical
// texts are. Debug text: Multiaddr(<text>); rendered form: the text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/debug_text.h"
#include "kelm/base/error.h"
#include "kelm/base/render.h"

namespace kelm::types {

struct MultiaddrComponent {
  uint32_t protocol_code = 0;  // the protocol's multicodec number, e.g. 4 for ip4
  std::string protocol_name;   // e.g. "ip4"
  std::string value;           // canonical text of the value; empty for a protocol without one
  friend auto operator<=>(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  // The address with no components; its text is empty.
  Multiaddr() = default;
  static Multiaddr empty() { return Multiaddr(); }

  // Parses the text form. The empty text is the empty address. Errors:
  //   "invalid multiaddr"                   the text does not begin with "/"
  //   "unknown protocol string: {name}"     a name missing from the table
  //   "invalid protocol string"             a protocol whose value is missing
  //   "invalid value for {name}: {value}"   a value the protocol rejects
  static std::expected<Multiaddr, base::Error> from_str(std::string_view text);

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool is_empty() const { return components_.empty(); }
  std::string to_string() const;

  void write_debug(base::DebugText& out) const {
    out.raw("Multiaddr(");
    out.raw(to_string());
    out.raw(')');
  }
  base::Render render() const { return base::Render::text(to_string()); }

  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace kelm::types
