// BcsError: the error of canonical encoding and decoding, one kind per
// failure with its fixed message text. Every decoder of canonical bytes
// reports these unchanged; the text is what users read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::bcs {

// Each kind pairs with one factory in Error below; the kind lets code branch on the failure
// without parsing the text.
enum class ErrorKind {
  kEndOfInput,
  kIoFailure,
  kSequenceTooLong,
  kDepthLimitExceeded,
  kExpectedBoolean,
  kExpectedMapKey,
  kExpectedMapValue,
  kNonCanonicalMap,
  kExpectedOption,
  kCustom,
  kMissingLength,
  kNotSupported,
  kRemainingInput,
  kMalformedUtf8,
  kNonCanonicalUleb128,
  kUleb128Overflow,
};

// Equality compares both kind and message, so two Custom errors with different text are unequal.
struct Error {
  ErrorKind kind;
  std::string message;  // the full text, placeholders filled

  static Error end_of_input() { return {ErrorKind::kEndOfInput, "unexpected end of input"}; }
  static Error io_failure(std::string_view sink_message) {
    return {ErrorKind::kIoFailure, "I/O error: " + std::string(sink_message)};
  }
  // The parameter is 64-bit so the writer can report a length above the 32-bit range before it
  // truncates it for ULEB128.
  static Error sequence_too_long(uint64_t length) {
    return {ErrorKind::kSequenceTooLong, "exceeded max sequence length: " + std::to_string(length)};
  }
  static Error depth_limit_exceeded(std::string_view container) {
    return {ErrorKind::kDepthLimitExceeded,
            "exceeded max container depth while entering: " + std::string(container)};
  }
  static Error expected_boolean() { return {ErrorKind::kExpectedBoolean, "expected boolean"}; }
  static Error expected_map_key() { return {ErrorKind::kExpectedMapKey, "expected map key"}; }
  static Error expected_map_value() { return {ErrorKind::kExpectedMapValue, "expected map value"}; }
  static Error non_canonical_map() {
    return {ErrorKind::kNonCanonicalMap,
            "keys of serialized maps must be unique and in increasing order"};
  }
  static Error expected_option() { return {ErrorKind::kExpectedOption, "expected option type"}; }
  // The text is used verbatim, with no prefix; records' own checks and the shared texts below both
  // come through here.
  static Error custom(std::string message) { return {ErrorKind::kCustom, std::move(message)}; }
  static Error missing_length() { return {ErrorKind::kMissingLength, "sequence missing length"}; }
  static Error not_supported(std::string_view shape) {
    return {ErrorKind::kNotSupported, "not supported: " + std::string(shape)};
  }
  static Error remaining_input() { return {ErrorKind::kRemainingInput, "remaining input"}; }
  static Error malformed_utf8() { return {ErrorKind::kMalformedUtf8, "malformed utf8"}; }
  static Error non_canonical_uleb128() {
    return {ErrorKind::kNonCanonicalUleb128, "ULEB128 encoding was not minimal in size"};
  }
  static Error uleb128_overflow() {
    return {ErrorKind::kUleb128Overflow, "ULEB128-encoded integer did not fit in the target size"};
  }

  // The Custom texts shared by all records.
  static Error invalid_variant_index(uint32_t index, size_t variant_count) {
    return custom("invalid value: integer `" + std::to_string(index) +
                  "`, expected variant index 0 <= i < " + std::to_string(variant_count));
  }
  // For example, length 31 read for a 32-byte array gives "invalid length 31, expected an byte
  // array of size 32"; the text is kept exactly as users see it.
  static Error invalid_byte_array_length(uint64_t length, size_t expected) {
    return custom("invalid length " + std::to_string(length) + ", expected an byte array of size " +
                  std::to_string(expected));
  }

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace kelm::bcs
