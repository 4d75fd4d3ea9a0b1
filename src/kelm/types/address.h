// KelmAddress, ObjectID and Version: the fixed-size identifiers of the ledger.
//
// Text forms: an address is 64 lowercase hex digits without "0x"; an object
// id is "0x" and 64 lowercase hex digits. Canonical form: an address is the
// container "AccountAddress" holding 32 raw bytes; an object id is the
// container "ObjectID" around an "AccountAddress" (two levels of depth);
// a version is the container "Version" around a u64.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"

namespace kelm::types {

using Bytes32 = std::array<uint8_t, 32>;

// Every address parse failure; its text names the address length 32.
struct AccountAddressParseError {
  std::string message() const { return "Unable to parse AccountAddress (must be hex string of length 32)"; }
  std::string debug() const { return "AccountAddressParseError"; }
  friend bool operator==(const AccountAddressParseError&, const AccountAddressParseError&) = default;
};

class KelmAddress {
 public:
  static constexpr size_t kLength = 32;

  KelmAddress() = default;
  explicit KelmAddress(const Bytes32& bytes) : bytes_(bytes) {}

  // "0x" followed by 0 to 64 hex digits of either case, left-padded with
  // zeros; "0X" is rejected.
  static std::expected<KelmAddress, AccountAddressParseError> from_hex_literal(std::string_view text);
  // from_hex_literal, or else exactly 64 hex digits without prefix.
  static std::expected<KelmAddress, AccountAddressParseError> from_str(std::string_view text);

  const Bytes32& bytes() const { return bytes_; }
  std::string to_hex() const;                  // 64 digits, no prefix
  std::string to_string() const { return to_hex(); }
  std::string to_lower_hex(bool alternate) const { return alternate ? "0x" + to_hex() : to_hex(); }

  void write_debug(base::DebugText& out) const { out.raw(to_hex()); }
  base::Render render() const { return base::Render::text(to_hex()); }
  static constexpr auto describe() { return base::newtype("AccountAddress", base::field(&KelmAddress::bytes_)); }

  friend auto operator<=>(const KelmAddress&, const KelmAddress&) = default;

 private:
  Bytes32 bytes_{};
};

enum class ObjectIDParseErrorKind { kHexLiteralPrefixMissing, kTryFromSliceError };

struct ObjectIDParseError {
  ObjectIDParseErrorKind kind = ObjectIDParseErrorKind::kHexLiteralPrefixMissing;
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ObjectIDParseError&, const ObjectIDParseError&) = default;
};

class ObjectID {
 public:
  static constexpr size_t kLength = 32;

  ObjectID() = default;
  explicit ObjectID(const Bytes32& bytes) : address_(bytes) {}

  // The two parsers are defined in terms of each other on ever shorter
  // texts (see address.cc); they run in a loop, in time linear in the text.
  // Every failure is HexLiteralPrefixMissing ("ObjectID hex literal must
  // start with 0x").
  static std::expected<ObjectID, ObjectIDParseError> from_str(std::string_view text);
  static std::expected<ObjectID, ObjectIDParseError> from_hex_literal(std::string_view text);

  const Bytes32& bytes() const { return address_.bytes(); }
  std::string to_hex() const { return address_.to_hex(); }  // 64 digits, no prefix
  std::string to_string() const { return "0x" + address_.to_hex(); }

  void write_debug(base::DebugText& out) const { out.raw(to_string()); }
  base::Render render() const { return base::Render::text(to_string()); }
  static constexpr auto describe() { return base::newtype("ObjectID", base::field(&ObjectID::address_)); }

  friend auto operator<=>(const ObjectID&, const ObjectID&) = default;

 private:
  KelmAddress address_;
};

// An object version. Debug text: Version(7).
class Version {
 public:
  constexpr Version() = default;
  constexpr explicit Version(uint64_t value) : value_(value) {}
  constexpr uint64_t value() const { return value_; }

  static constexpr auto describe() { return base::newtype("Version", base::field(&Version::value_)); }
  friend auto operator<=>(const Version&, const Version&) = default;

 private:
  uint64_t value_ = 0;
};

}  // namespace kelm::types
