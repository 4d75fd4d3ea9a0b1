#include "kelm/types/multiaddr.h"

#include <array>
#include <charconv>
#include <optional>

namespace kelm::types {
namespace {

// What follows a protocol's name in the text form.
enum class ValueKind {
  kNone,  // nothing
  kIp4,   // dotted quad
  kIp6,   // IPv6 text, printed compressed
  kPort,  // 16-bit decimal
  kName,  // a non-empty text without "/" (host names, IPv6 zones)
  kU64,   // 64-bit decimal
};

struct Protocol {
  std::string_view name;
  uint32_t code;
  ValueKind kind;
};

constexpr std::array kProtocols = {
    Protocol{"ip4", 4, ValueKind::kIp4},
    Protocol{"tcp", 6, ValueKind::kPort},
    Protocol{"dccp", 33, ValueKind::kPort},
    Protocol{"ip6", 41, ValueKind::kIp6},
    Protocol{"ip6zone", 42, ValueKind::kName},
    Protocol{"dns", 53, ValueKind::kName},
    Protocol{"dns4", 54, ValueKind::kName},
    Protocol{"dns6", 55, ValueKind::kName},
    Protocol{"dnsaddr", 56, ValueKind::kName},
    Protocol{"sctp", 132, ValueKind::kPort},
    Protocol{"udp", 273, ValueKind::kPort},
    Protocol{"webrtc-direct", 280, ValueKind::kNone},
    Protocol{"p2p-webrtc-direct", 276, ValueKind::kNone},
    Protocol{"p2p-circuit", 290, ValueKind::kNone},
    Protocol{"udt", 301, ValueKind::kNone},
    Protocol{"utp", 302, ValueKind::kNone},
    Protocol{"https", 443, ValueKind::kNone},
    Protocol{"tls", 448, ValueKind::kNone},
    Protocol{"noise", 454, ValueKind::kNone},
    Protocol{"quic", 460, ValueKind::kNone},
    Protocol{"quic-v1", 461, ValueKind::kNone},
    Protocol{"webtransport", 465, ValueKind::kNone},
    Protocol{"ws", 477, ValueKind::kNone},
    Protocol{"wss", 478, ValueKind::kNone},
    Protocol{"http", 480, ValueKind::kNone},
    Protocol{"memory", 777, ValueKind::kU64},
};

const Protocol* find_protocol(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Four decimal octets without leading zeros ("0" itself is allowed).
std::optional<std::array<uint8_t, 4>> parse_ip4(std::string_view text) {
  std::array<uint8_t, 4> octets{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto value = parse_decimal<uint32_t>(part);
    if (!value || *value > 255) return std::nullopt;
    octets[i] = static_cast<uint8_t>(*value);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return octets;
}

std::string ip4_text(const std::array<uint8_t, 4>& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

// Reads up to `limit` groups ("1:ab:...") from the front of `text` into
// `groups`; a dotted quad may stand for the last two groups, and then ends
// the groups (`ended_by_ip4`). Returns the number of groups read and leaves
// `text` after them; a trailing ":" that does not begin a group is left
// unread.
size_t read_ip6_groups(std::string_view& text, std::array<uint16_t, 8>& groups, size_t limit, bool& ended_by_ip4) {
  size_t count = 0;
  ended_by_ip4 = false;
  while (count < limit) {
    // An embedded IPv4 address, when two groups are still free.
    if (count + 2 <= limit) {
      size_t end = 0;
      while (end < text.size() && text[end] != ':') ++end;
      const std::string_view candidate = text.substr(0, end);
      if (candidate.find('.') != std::string_view::npos) {
        const auto octets = parse_ip4(candidate);
        if (!octets) return count;
        groups[count++] = static_cast<uint16_t>((*octets)[0] << 8 | (*octets)[1]);
        groups[count++] = static_cast<uint16_t>((*octets)[2] << 8 | (*octets)[3]);
        text = text.substr(end);
        ended_by_ip4 = true;
        return count;
      }
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < text.size() && digits < 5) {
      const char c = text[digits];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) break;
      value = value * 16 + static_cast<uint32_t>(d);
      ++digits;
    }
    if (digits == 0 || digits > 4) return count;
    groups[count++] = static_cast<uint16_t>(value);
    text = text.substr(digits);
    // Continue only over a single ":" that is followed by another group.
    if (count < limit && text.size() >= 2 && text[0] == ':' && text[1] != ':') {
      text = text.substr(1);
    } else {
      return count;
    }
  }
  return count;
}

// Eight groups, or fewer around one "::" that stands for at least one
// zero group; a dotted quad may end the address, but not come before "::".
std::optional<std::array<uint16_t, 8>> parse_ip6(std::string_view text) {
  std::array<uint16_t, 8> head{};
  bool head_ended_by_ip4 = false;
  const size_t head_count = read_ip6_groups(text, head, 8, head_ended_by_ip4);
  if (head_count == 8) {
    if (!text.empty()) return std::nullopt;
    return head;
  }
  if (head_ended_by_ip4 || !text.starts_with("::")) return std::nullopt;
  text = text.substr(2);
  std::array<uint16_t, 8> tail{};
  bool tail_ended_by_ip4 = false;
  const size_t tail_count = read_ip6_groups(text, tail, 7 - head_count, tail_ended_by_ip4);
  if (!text.empty()) return std::nullopt;
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  for (size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  return groups;
}

// Lowercase hex groups with the longest run of two or more zero groups (the
// first of equal runs) written as "::"; an IPv4-mapped address as
// "::ffff:" and its dotted quad.
std::string ip6_text(const std::array<uint16_t, 8>& groups) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto group_text = [](uint16_t g) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = g >> shift & 0xf;
      if (nibble != 0 || started || shift == 0) {
        s += kHex[nibble];
        started = true;
      }
    }
    return s;
  };
  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    return "::ffff:" + ip4_text({static_cast<uint8_t>(groups[6] >> 8), static_cast<uint8_t>(groups[6]),
                                 static_cast<uint8_t>(groups[7] >> 8), static_cast<uint8_t>(groups[7])});
  }
  size_t best_start = 0, best_len = 0;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  if (best_len < 2) {
    for (size_t i = 0; i < 8; ++i) out += (i ? ":" : "") + group_text(groups[i]);
    return out;
  }
  for (size_t i = 0; i < best_start; ++i) out += (i ? ":" : "") + group_text(groups[i]);
  out += "::";
  for (size_t i = best_start + best_len; i < 8; ++i)
    out += (i > best_start + best_len ? ":" : "") + group_text(groups[i]);
  return out;
}

// The canonical text of a value, or nullopt when the protocol rejects it.
std::optional<std::string> canonical_value(ValueKind kind, std::string_view value) {
  switch (kind) {
    case ValueKind::kNone:
      return std::string();
    case ValueKind::kIp4:
      if (auto octets = parse_ip4(value)) return ip4_text(*octets);
      return std::nullopt;
    case ValueKind::kIp6:
      if (auto groups = parse_ip6(value)) return ip6_text(*groups);
      return std::nullopt;
    case ValueKind::kPort:
      if (auto port = parse_decimal<uint16_t>(value)) return std::to_string(*port);
      return std::nullopt;
    case ValueKind::kU64:
      if (auto number = parse_decimal<uint64_t>(value)) return std::to_string(*number);
      return std::nullopt;
    case ValueKind::kName:
      if (value.empty()) return std::nullopt;
      return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Multiaddr, base::Error> Multiaddr::from_str(std::string_view text) {
  Multiaddr out;
  if (text.empty()) return out;
  if (text[0] != '/') return std::unexpected(base::Error{"invalid multiaddr"});
  text.remove_prefix(1);
  // Splits off the next "/"-separated part; nullopt once the text is used up.
  bool exhausted = false;
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (exhausted) return std::nullopt;
    const size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (slash == std::string_view::npos) {
      exhausted = true;
      text = {};
    } else {
      text.remove_prefix(slash + 1);
    }
    return part;
  };
  while (auto name = next_part()) {
    const Protocol* protocol = find_protocol(*name);
    if (protocol == nullptr) return std::unexpected(base::Error{"unknown protocol string: " + std::string(*name)});
    std::string value;
    if (protocol->kind != ValueKind::kNone) {
      const auto raw = next_part();
      if (!raw) return std::unexpected(base::Error{"invalid protocol string"});
      auto canonical = canonical_value(protocol->kind, *raw);
      if (!canonical) {
        return std::unexpected(
            base::Error{"invalid value for " + std::string(protocol->name) + ": " + std::string(*raw)});
      }
      value = std::move(*canonical);
    }
    out.components_.push_back({protocol->code, std::string(protocol->name), std::move(value)});
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.protocol_name;
    if (!c.value.empty()) {
      out += '/';
      out += c.value;
    }
  }
  return out;
}

}  // namespace kelm::types
