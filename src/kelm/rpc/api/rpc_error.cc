/*
 * Converts a transport status into an RpcError and formats its text.
 */
#include "kelm/rpc/api/rpc_error.h"

#include <utility>

namespace kelm::rpc {

RpcError RpcError::from_status(transport::Status status) {
  RpcError error;
  error.code = status.code;
  // An empty message stays nullopt, so text() prints the code description alone.
  if (!status.message.empty()) error.message = std::move(status.message);
  error.details = proto::decode_error_details(status.details);
  return error;
}

std::string RpcError::text() const {
  std::string out(transport::status_code_description(code));
  if (message) out += ": " + *message;
  return out;
}

}  // namespace kelm::rpc
