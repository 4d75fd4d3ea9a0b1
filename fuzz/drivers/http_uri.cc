// The node URI parser (the HTTP URI grammar of the channels). What parses
// gives an authority and an address to connect to that parse again to the
// same host and port.
#include "fuzz/engine/engine.h"
#include "kelm/rpc/transport/http_uri.h"

using namespace kelm;
using rpc::transport::parse_http_uri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto uri = parse_http_uri(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!uri) return 0;
  const std::string authority = uri->authority();
  if (uri->host.empty()) return 0;  // "http://:80": no authority to parse alone
  auto again = parse_http_uri(uri->scheme.empty() ? authority : uri->scheme + "://" + authority);
  fuzz::check(again.has_value(), "the authority parses alone");
  fuzz::check(again->host == uri->host && again->port == uri->port && again->host_is_ipv6 == uri->host_is_ipv6,
              "the authority gives the same host and port");
  fuzz::check(again->host_port() == uri->host_port(), "the same address to connect to");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  for (const char* text : {"http://127.0.0.1:9000", "https://node.example:443/path?q#f", "127.0.0.1:9124",
                           "http://[::1]:50051", "https://user:pw@h", "http://h:", "HTTPS://Example.COM",
                           "http://%41b.c/%2F"}) {
    target.seeds.push_back(fuzz::bytes_of(text));
  }
  target.dictionary = {"://", "[", "]", ":", "@", "%", "/", "?", "#", "65535", "65536", "::"};
  target.max_length = 512;
  return target;
}
