// Helpers shared by the wire-schema tests: hex input, and decoding any
// message type into either its error text or its re-encoded bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/hex.h"
#include "kelm/rpc/proto/wire.h"

namespace kelm::rpc::proto::testing {

// Hex with optional spaces, e.g. "0A 02 61 62". Aborts the test binary on
// bad hex, which only a typo in a test can cause.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto bytes = base::from_hex(digits);
  if (!bytes) std::abort();
  return *bytes;
}

inline std::string hex(std::span<const uint8_t> bytes) { return base::to_hex(bytes); }

template <class M>
std::string hex_of(const M& message) {
  const auto bytes = wire::encode_to_bytes(message);
  return hex(bytes);
}

// "ok: " and the re-encoded body in hex, or the decode error's text.
using Decoder = std::string (*)(std::span<const uint8_t> body, int budget);

template <class M>
std::string decode_outcome(std::span<const uint8_t> body, int budget) {
  M message;
  if (auto st = message.merge(body, budget); !st) return st.error().message();
  return "ok: " + hex_of(message);
}

}  // namespace kelm::rpc::proto::testing
