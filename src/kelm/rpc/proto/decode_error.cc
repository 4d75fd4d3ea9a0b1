/*
 * Builds the full text: the fixed prefix, then each recorded frame as "Message.field: " in push
 * order, then the description.
 */
#include "kelm/rpc/proto/decode_error.h"

namespace kelm::rpc::proto {

std::string DecodeError::message() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : frames_) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description_;
  return text;
}

}  // namespace kelm::rpc::proto
