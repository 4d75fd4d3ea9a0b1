/*
 * Turns an encoded google.rpc.Status detail block into ErrorDetails. decode_error_details decodes
 * the block and hands its details list to from_status_details. That function routes each Any, by
 * its exact type URL, to one optional slot through store.
 */
#include "kelm/rpc/proto/status_details.h"

#include <string_view>

namespace kelm::rpc::proto {

namespace {

// Decodes `value` into `slot`, leaving `slot` untouched when it fails.
template <class M>
bool store(const std::vector<uint8_t>& value, std::optional<M>& slot) {
  auto decoded = M::decode(value);
  if (!decoded) return false;
  slot = std::move(*decoded);
  return true;
}

}  // namespace

std::optional<ErrorDetails> ErrorDetails::from_status_details(
    const std::vector<google::protobuf::Any>& details) {
  ErrorDetails result;
  // Set only by a recognised detail whose value decoded; if every recognised detail fails to
  // decode, the result is still nullopt.
  bool any = false;
  for (const google::protobuf::Any& detail : details) {
    const std::string_view type = detail.type_url;
    if (type == "/google.rpc.ErrorInfo") {
      any |= store(detail.value, result.error_info);
    } else if (type == "/google.rpc.BadRequest") {
      any |= store(detail.value, result.bad_request);
    } else if (type == "/google.rpc.RetryInfo") {
      any |= store(detail.value, result.retry_info);
    }
  }
  if (!any) return std::nullopt;
  return result;
}

std::optional<ErrorDetails> decode_error_details(std::span<const uint8_t> status_details) {
  if (status_details.empty()) return std::nullopt;
  auto status = google::rpc::Status::decode(status_details);
  if (!status) return std::nullopt;
  return ErrorDetails::from_status_details(status->details);
}

}  // namespace kelm::rpc::proto
