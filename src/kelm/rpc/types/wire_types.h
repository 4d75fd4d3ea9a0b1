// Wire-facing values: the middle step between a node reply and a chain
// record. Addresses, object ids and digests are parsed into 32 raw bytes and
// wire enumerations are checked; the records built from them live with
// their conversions.
//
// The primitive parsers, with failure values whose shape never reaches a
// text (callers wrap them in AddressParseError or DigestParseError, whose
// texts are fixed):
//   hex_address_bytes    hex text, optional "0x", at most 64 digits, right-
//                        aligned into 32 bytes
//   base58_digest_bytes  Base58 text of at most 32 bytes, left-aligned into
//                        32 bytes
//   parse_object_type    "SystemState", "Coin", "StakedKelm", "Target"
// All are pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelm::rpc::types {

using Bytes32 = std::array<uint8_t, 32>;

enum class ObjectType : uint8_t { kSystemState = 0, kCoin = 1, kStakedKelm = 2, kTarget = 3 };

// "SystemState", "Coin", "StakedKelm", "Target".
std::string_view object_type_text(ObjectType type);

// Exactly the four texts above, case-sensitive; anything else fails with
// "Unknown object type: {text}".
std::expected<ObjectType, std::string> parse_object_type(std::string_view text);

// Who owns an object: an address, shared since a version, or nobody.
struct Owner {
  struct Address {
    Bytes32 address;
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct Shared {
    uint64_t initial_shared_version = 0;
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  struct Immutable {
    friend bool operator==(const Immutable&, const Immutable&) = default;
  };

  std::variant<Address, Shared, Immutable> value;  // indices 0, 1, 2
  friend bool operator==(const Owner&, const Owner&) = default;
};

// Why hex address text did not parse.
struct HexError {
  enum class Kind : uint8_t { kEmpty, kTooLong, kInvalidCharacter };
  Kind kind;
  size_t digit_count = 0;  // kTooLong: the digits after the prefix
  char character = 0;      // kInvalidCharacter: the first bad one found
  friend bool operator==(const HexError&, const HexError&) = default;
};

// The address parser of the wire-facing types:
//   - the empty text fails;
//   - one character must be a hex digit and becomes byte 31 ("0x" is only a
//     prefix from two characters on: "x" is an invalid character);
//   - a leading "0x" (lower-case x only) is dropped;
//   - more than 64 digits fail;
//   - digits pair up from the end (the last two give byte 31, the later one
//     the low nibble); a leftover first digit alone gives the next byte; the
//     other bytes are zero, so "0x" gives 32 zero bytes;
//   - within a pair the later character is checked first; the first bad
//     one found is reported.
std::expected<Bytes32, HexError> hex_address_bytes(std::string_view text);

// Why Base58 digest text did not parse.
struct Base58Error {
  enum class Kind : uint8_t { kInvalidCharacter, kTooLong };
  Kind kind;
  friend bool operator==(const Base58Error&, const Base58Error&) = default;
};

// Base58 (Bitcoin alphabet) text of a value of at most 32 bytes, counting
// one zero byte per leading "1". The value's bytes come first and the rest
// of the 32 are zero, so "" and "1" both give 32 zero bytes and "2" gives
// 01 followed by 31 zero bytes.
std::expected<Bytes32, Base58Error> base58_digest_bytes(std::string_view text);

// "Unable to parse Address (must be hex string of length 32)", whatever the
// failure.
struct AddressParseError {
  std::optional<HexError> hex_error;
  std::string message() const;
  friend bool operator==(const AddressParseError&, const AddressParseError&) = default;
};

// "Unable to parse Digest (must be Base58 string of length 32)", whatever
// the failure.
struct DigestParseError {
  std::optional<Base58Error> bs58_error;
  std::string message() const;
  friend bool operator==(const DigestParseError&, const DigestParseError&) = default;
};

}  // namespace kelm::rpc::types
