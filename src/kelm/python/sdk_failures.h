// The failures of the SDK and of remote calls as Python sees them:
// RuntimeError with the text users read, nothing added. Plain C++.
#pragma once

#include "kelm/python/failure.h"
#include "kelm/rpc/transport/status.h"
#include "kelm/sdk/error.h"

namespace kelm::python {

// A gRPC status in the node form ("status: {}, message: {}, ...").
inline Failure runtime_failure(const rpc::transport::Status& status) {
  return Failure::runtime_error(rpc::transport::node_status_text(status));
}
// An SDK error's display text.
inline Failure runtime_failure(const sdk::Error& error) { return Failure::runtime_error(error.to_string()); }

}  // namespace kelm::python
