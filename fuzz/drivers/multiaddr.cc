// The multiaddress parser: validator and committee addresses come from the
// node as text. What parses prints its canonical text, which parses to the
// same address and prints the same again.
#include <string>

#include "fuzz/engine/engine.h"
#include "kelm/types/multiaddr.h"

using namespace kelm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = types::Multiaddr::from_str(text);
  if (!parsed) return 0;
  const std::string canonical = parsed->to_string();
  auto again = types::Multiaddr::from_str(canonical);
  fuzz::check(again.has_value() && *again == *parsed, "canonical text parses to the same address");
  fuzz::check(again->to_string() == canonical, "canonical text is a fixed point");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  for (const char* text : {"/ip4/127.0.0.1/tcp/8080/http", "/ip6/::1/udp/9000/quic-v1", "/ip6/fe80::1/ip6zone/eth0",
                           "/dns/validator-0.example.com/tcp/443/https", "/dns4/a/tcp/1", "/dns6/b/udp/2/webtransport",
                           "/dnsaddr/c", "/ip4/10.0.0.1/udp/1/quic/ws/wss/tls/noise", "/memory/18446744073709551615",
                           "/ip6/2001:db8::ff00:42:8329/sctp/5", "/p2p-circuit/utp/udt", ""}) {
    target.seeds.push_back(fuzz::bytes_of(text));
  }
  target.dictionary = {"/ip4/", "/ip6/", "/tcp/", "/udp/", "/dns/", "/http", "/https", "/memory/", "::", "ffff:",
                       "255", "65535", "65536", "/ip6zone/", "%", "0"};
  target.max_length = 512;
  return target;
}
