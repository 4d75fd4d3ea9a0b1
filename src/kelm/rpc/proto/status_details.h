// Recognising the details of a failed node call: the detail block is an
// encoded google.rpc.Status whose `details` hold google.protobuf.Any values.
// Only the type URLs "/google.rpc.ErrorInfo", "/google.rpc.BadRequest" and
// "/google.rpc.RetryInfo" are recognised, compared byte for byte (nothing
// before the slash). Nothing here fails: a block that does not decode gives
// no details, a detail that does not decode is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelm/rpc/proto/google/protobuf/any.pb.h"
#include "kelm/rpc/proto/google/rpc/error_details.pb.h"
#include "kelm/rpc/proto/google/rpc/status.pb.h"

namespace kelm::rpc::proto {

struct ErrorDetails {
  std::optional<google::rpc::ErrorInfo> error_info{};
  std::optional<google::rpc::BadRequest> bad_request{};
  std::optional<google::rpc::RetryInfo> retry_info{};

  // Walks the list in order; a later detail of a kind replaces an earlier
  // one. Absent when no detail was recognised.
  static std::optional<ErrorDetails> from_status_details(
      const std::vector<google::protobuf::Any>& details);

  bool operator==(const ErrorDetails&) const = default;
};

// Decodes the block as a google.rpc.Status (its own code and message are not
// used) and recognises its details. Absent when the block is empty, does not
// decode, or holds no recognised detail.
std::optional<ErrorDetails> decode_error_details(std::span<const uint8_t> status_details);

}  // namespace kelm::rpc::proto
