// Multiaddr text parsing and printing.
#include "kelm/types/multiaddr.h"

#include <gtest/gtest.h>

#include <random>

#include "support/python_oracle.h"

namespace kelm::types {
namespace {

// Each case is parsed and then checked four ways: to_string, the debug text wrapped in
// Multiaddr(...), render as plain text, and a reparse of the printed text that must equal the
// first parse. This keeps printing and parsing on one canonical form.
TEST(Multiaddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    std::string text;
    std::string printed;  // the canonical text
  };
  // The typed and printed texts differ only where the printer canonicalizes. Ports drop leading
  // zeros, so 0080 gives 80, and IPv6 goes to lowercase with the longest zero run folded to ::. In
  // 1:0:0:2:0:0:0:3 the three-group run beats the two-group run. In 1:0:0:2:3:0:0:4 both runs are
  // two groups long and the first wins. A lone zero group stays 0.
  const Case cases[] = {
      {"", ""},
      {"/ip4/127.0.0.1/tcp/8080", "/ip4/127.0.0.1/tcp/8080"},
      {"/ip4/0.0.0.0/udp/0", "/ip4/0.0.0.0/udp/0"},
      {"/ip4/255.255.255.255/tcp/65535/http", "/ip4/255.255.255.255/tcp/65535/http"},
      {"/dns/validator-1.example.org/tcp/443/https", "/dns/validator-1.example.org/tcp/443/https"},
      {"/dns4/localhost/udp/9000/quic-v1", "/dns4/localhost/udp/9000/quic-v1"},
      {"/dns6/node/tcp/1/ws", "/dns6/node/tcp/1/ws"},
      {"/tcp/0080", "/tcp/80"},
      {"/ip6/::1/tcp/8080", "/ip6/::1/tcp/8080"},
      {"/ip6/::", "/ip6/::"},
      {"/ip6/2001:0DB8:0000:0000:0000:0000:0000:0001", "/ip6/2001:db8::1"},
      {"/ip6/1:0:0:2:0:0:0:3", "/ip6/1:0:0:2::3"},
      {"/ip6/1:0:0:2:3:0:0:4", "/ip6/1::2:3:0:0:4"},
      {"/ip6/1:0:2:3:4:5:6:7", "/ip6/1:0:2:3:4:5:6:7"},
      {"/ip6/1:2:3:4:5:6:7::", "/ip6/1:2:3:4:5:6:7:0"},
      {"/ip6/::ffff:10.0.0.1/udp/53", "/ip6/::ffff:10.0.0.1/udp/53"},
      {"/ip6/::ffff:a00:1", "/ip6/::ffff:10.0.0.1"},
      {"/ip6/64:ff9b::192.0.2.33", "/ip6/64:ff9b::c000:221"},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", "/ip6/fe80::1/ip6zone/eth0/tcp/1"},
      {"/memory/18446744073709551615", "/memory/18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto parsed = Multiaddr::from_str(c.text);
    // The streamed error() is evaluated only when the assertion fails, that is only when parsing
    // produced no value.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->to_string(), c.printed) << c.text;
    EXPECT_EQ(base::debug_text(*parsed), "Multiaddr(" + c.printed + ")");
    EXPECT_EQ(base::render(*parsed), base::Render::text(c.printed));
    // The canonical text parses back to the same address.
    EXPECT_EQ(*Multiaddr::from_str(c.printed), *parsed) << c.text;
  }
  EXPECT_EQ(base::debug_text(Multiaddr::empty()), "Multiaddr()");
  EXPECT_TRUE(Multiaddr::from_str("")->is_empty());
  // Components keep the numeric protocol code, which is 4 for ip4 and 6 for tcp in the multiaddr
  // code table. They keep the value as text, so the port is the string 5.
  const auto components = Multiaddr::from_str("/ip4/1.2.3.4/tcp/5")->components();
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].protocol_code, 4u);
  EXPECT_EQ(components[1].protocol_code, 6u);
  EXPECT_EQ(components[1].value, "5");
}

// Protocol names match case-sensitively. A doubled or trailing slash gives an empty unknown name.
// A protocol with no value gives invalid protocol string. Values are echoed exactly as given,
// spaces and signs included.
TEST(Multiaddr, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"ip4/1.2.3.4", "invalid multiaddr"},
      {" /ip4/1.2.3.4", "invalid multiaddr"},
      {"/", "unknown protocol string: "},
      {"/ip4/1.2.3.4/", "unknown protocol string: "},
      {"//ip4/1.2.3.4", "unknown protocol string: "},
      {"/ip5/1.2.3.4", "unknown protocol string: ip5"},
      {"/IP4/1.2.3.4", "unknown protocol string: IP4"},
      {"/ip4", "invalid protocol string"},
      {"/ip4/1.2.3.4/tcp", "invalid protocol string"},
      {"/ip4/1.2.3", "invalid value for ip4: 1.2.3"},
      {"/ip4/1.2.3.4.5", "invalid value for ip4: 1.2.3.4.5"},
      {"/ip4/256.0.0.1", "invalid value for ip4: 256.0.0.1"},
      {"/ip4/01.2.3.4", "invalid value for ip4: 01.2.3.4"},
      {"/ip4/1..3.4", "invalid value for ip4: 1..3.4"},
      {"/ip4/1.2.3.4 ", "invalid value for ip4: 1.2.3.4 "},
      {"/ip4/-1.2.3.4", "invalid value for ip4: -1.2.3.4"},
      {"/tcp/65536", "invalid value for tcp: 65536"},
      {"/tcp/-1", "invalid value for tcp: -1"},
      {"/tcp/+80", "invalid value for tcp: +80"},
      {"/tcp/", "invalid value for tcp: "},
      {"/udp/8a", "invalid value for udp: 8a"},
      {"/memory/18446744073709551616", "invalid value for memory: 18446744073709551616"},
      {"/dns//tcp/1", "invalid value for dns: "},
      {"/ip6/1:2:3:4:5:6:7:8:9", "invalid value for ip6: 1:2:3:4:5:6:7:8:9"},
      {"/ip6/1:2:3:4:5:6:7", "invalid value for ip6: 1:2:3:4:5:6:7"},
      {"/ip6/1::2::3", "invalid value for ip6: 1::2::3"},
      {"/ip6/1:2:3:4:5:6:7::8", "invalid value for ip6: 1:2:3:4:5:6:7::8"},
      {"/ip6/:1::", "invalid value for ip6: :1::"},
      {"/ip6/1::2:", "invalid value for ip6: 1::2:"},
      {":::", "invalid multiaddr"},
      {"/ip6/:::", "invalid value for ip6: :::"},
      {"/ip6/12345::", "invalid value for ip6: 12345::"},
      {"/ip6/g::", "invalid value for ip6: g::"},
      {"/ip6/::1.2.3", "invalid value for ip6: ::1.2.3"},
      {"/ip6/1.2.3.4::", "invalid value for ip6: 1.2.3.4::"},
      {"/ip6/1:2:3:4:5:6:7:1.2.3.4", "invalid value for ip6: 1:2:3:4:5:6:7:1.2.3.4"},
      {"/ip6/[::1]", "invalid value for ip6: [::1]"},
  };
  for (const auto& c : cases) {
    auto parsed = Multiaddr::from_str(c.text);
    // parsed->to_string() in the message runs only when the assertion fails, which is when a value
    // was parsed, so the dereference always finds a value.
    ASSERT_FALSE(parsed.has_value()) << c.text << " parsed as " << parsed->to_string();
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
}

// IPv6 texts in full, uncompressed form with random zero runs compress as
// Python's ipaddress module compresses them (RFC 5952). IPv4-mapped
// addresses are left out: they print as ::ffff: and a dotted quad.
TEST(Multiaddr, Ip6CompressionMatchesPython) {
  // The fixed seed 3 gives the same addresses on every run, so a mismatch with Python can be
  // replayed.
  std::mt19937 rng(3);
  std::vector<std::string> full_texts;
  std::vector<std::string> ours;
  for (int i = 0; i < 400; ++i) {
    uint16_t groups[8];
    // About two groups in three are zero. The rest are a random 16-bit value shifted right by 0 to
    // 15 bits, giving every hex width and zero runs of varied length.
    for (auto& g : groups) g = (rng() % 3 == 0) ? static_cast<uint16_t>(rng()) >> (rng() % 16) : 0;
    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff) {
      continue;
    }
    char buffer[64];
    // Mixing %04x, %04X and %x feeds zero-padded, uppercase and unpadded groups, so both parsers
    // must accept all three.
    std::snprintf(buffer, sizeof buffer, "%04x:%04X:%x:%x:%04x:%x:%x:%04x", groups[0], groups[1], groups[2], groups[3],
                  groups[4], groups[5], groups[6], groups[7]);
    full_texts.emplace_back(buffer);
    auto parsed = Multiaddr::from_str("/ip6/" + full_texts.back());
    ASSERT_TRUE(parsed.has_value()) << buffer;
    // The ip6 component's value is our printed text.
    ours.push_back(parsed->components()[0].value);
  }
  const auto oracle = testing::run_python(
      "import sys, ipaddress\n"
      "for line in sys.stdin:\n"
      "    print(ipaddress.IPv6Address(line.strip()).compressed)\n",
      full_texts);
  // Vectors compare in order, so output line i must match address i.
  EXPECT_EQ(oracle, ours);
}

}  // namespace
}  // namespace kelm::types
