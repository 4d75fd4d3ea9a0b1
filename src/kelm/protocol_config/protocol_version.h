// ProtocolVersion: the protocol version number an epoch change carries.
// Canonical form: the container "ProtocolVersion" around a u64 (8 bytes,
// little-endian). Debug text: ProtocolVersion(3).
#pragma once

#include <compare>
#include <cstdint>

#include "kelm/base/record.h"

namespace kelm::protocol_config {

class ProtocolVersion {
 public:
  constexpr ProtocolVersion() = default;
  constexpr explicit ProtocolVersion(uint64_t value) : value_(value) {}
  constexpr uint64_t value() const { return value_; }

  static constexpr auto describe() { return base::newtype("ProtocolVersion", base::field(&ProtocolVersion::value_)); }
  friend auto operator<=>(const ProtocolVersion&, const ProtocolVersion&) = default;

 private:
  uint64_t value_ = 0;
};

}  // namespace kelm::protocol_config
