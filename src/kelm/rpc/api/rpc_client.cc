/*
 * Builds clients from a URI, merges the shared headers into outgoing requests, and turns
 * conversion errors into statuses.
 */
#include "kelm/rpc/api/rpc_client.h"

namespace kelm::rpc::rpc_client {

transport::CallRequest HeadersInterceptor::call(transport::CallRequest request) const {
  // A null or empty map returns the request untouched; otherwise replace lets a map entry override
  // a request header of the same name.
  if (!headers_ || headers_->empty()) return request;
  for (const auto& [key, value] : headers_->entries()) request.metadata.replace(key, value);
  return request;
}

std::expected<Client, Status> Client::create(std::string_view uri) {
  auto parsed = transport::parse_http_uri(uri);
  // Both failures map to UNKNOWN; nothing touches the network here, since the channel opens
  // lazily.
  if (!parsed) return std::unexpected(Status(transport::StatusCode::kUnknown, parsed.error()));
  auto channel = transport::Channel::open_lazy(*parsed, transport::node_channel_options());
  if (!channel) return std::unexpected(Status(transport::StatusCode::kUnknown, channel.error().message));
  return Client(std::move(*channel));
}

Status status_from_error_with_metadata(const TryFromProtoError& error, transport::Metadata metadata) {
  Status status(transport::StatusCode::kUnknown, error.message());
  status.source = error.debug_text();
  status.metadata = std::move(metadata);
  return status;
}

}  // namespace kelm::rpc::rpc_client
