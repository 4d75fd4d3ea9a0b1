// DecodeError: why a protobuf body did not decode, with the path of message
// fields that led to the failure.
//
// Its text is "failed to decode Protobuf message: ", then one frame
// "Message.field: " per message level, innermost first, then the
// description, for example
//   failed to decode Protobuf message: Owner.kind: Object.owner:
//   GetObjectResponse.object: invalid wire type: LengthDelimited (expected Varint)
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::rpc::proto {

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records that the failure passed through `field` of `message` (a message
  // name without its package). Called innermost level first. Both views must
  // outlive the error; the generated code passes string literals.
  void push_frame(std::string_view message, std::string_view field) {
    frames_.emplace_back(message, field);
  }

  // The failure itself, without prefix or frames, e.g. "invalid varint".
  const std::string& description() const { return description_; }

  // The full text: prefix, frames innermost first, description.
  std::string message() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> frames_;
};

// The result of merging a body into an existing value.
using DecodeStatus = std::expected<void, DecodeError>;

}  // namespace kelm::rpc::proto
