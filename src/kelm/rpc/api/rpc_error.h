// RpcError: a failed node call as the SDK reports it — the status's code
// and message, plus the google.rpc details the node attached (ErrorInfo,
// BadRequest, RetryInfo).
//
// Made from a status in one step that never fails: the code is copied, an
// empty message becomes no message, and the detail bytes are read as one
// google.rpc.Status whose `details` list is recognised by
// ErrorDetails::from_status_details (its own code and message are ignored).
// Detail bytes that do not decode, and entries that are not recognised,
// are dropped silently. The status's metadata and source are dropped.
//
// The text is the code's description ("Some requested entity was not
// found"), followed by ": " and the message when there is one. The details
// never appear in the text.
#pragma once

#include <optional>
#include <string>

#include "kelm/rpc/proto/status_details.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc {

using proto::ErrorDetails;

struct RpcError {
  transport::StatusCode code = transport::StatusCode::kUnknown;
  std::optional<std::string> message;
  std::optional<ErrorDetails> details;

  static RpcError from_status(transport::Status status);

  // "{description}" or "{description}: {message}".
  std::string text() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace kelm::rpc
