/*
 * Turns a service URL into a connected channel and wraps that channel in a scoring or admin
 * client. Each client call hands a copy of the client's channel to call_bcs_unary. That function
 * encodes the record before it returns, and the returned awaitable then runs the unary call with
 * BCS decoding. Connection failures come back as TransportError; call failures come back as
 * Status.
 */
#include "kelm/rpc/auxiliary/clients.h"

#include "kelm/rpc/auxiliary/auxiliary_call.h"

namespace kelm::rpc::auxiliary {

asio::awaitable<std::expected<transport::Channel, transport::TransportError>> connect_auxiliary_channel(
    std::string url, transport::TlsPolicy tls) {
  auto uri = transport::parse_http_uri(url);
  // A URL that fails to parse never reaches Channel::connect, and the error text is always the
  // kInvalidUri constant, whatever the parse problem was.
  if (!uri) co_return std::unexpected(transport::TransportError{std::string(transport::TransportError::kInvalidUri)});
  co_return co_await transport::Channel::connect(*uri, tls);
}

// Uses the default TLS policy, so only an https URL gets TLS.
asio::awaitable<std::expected<ScoringClient, transport::TransportError>> ScoringClient::connect(std::string url) {
  auto channel = co_await connect_auxiliary_channel(std::move(url));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return ScoringClient(std::move(*channel));
}

asio::awaitable<std::expected<codec::ScoreResponse, transport::Status>> ScoringClient::score(
    codec::ScoreRequest request) const {
  // The request is encoded into bytes before this returns, so the awaitable keeps only those bytes
  // and its own copy of the channel, not the request.
  return call_bcs_unary(channel_, methods::kScore, std::move(request));
}

asio::awaitable<std::expected<codec::HealthResponse, transport::Status>> ScoringClient::health(
    codec::HealthRequest request) const {
  return call_bcs_unary(channel_, methods::kHealth, std::move(request));
}

asio::awaitable<std::expected<AdminClient, transport::TransportError>> AdminClient::connect(std::string url) {
  auto channel = co_await connect_auxiliary_channel(std::move(url));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return AdminClient(std::move(*channel));
}

asio::awaitable<std::expected<codec::AdvanceEpochResponse, transport::Status>> AdminClient::advance_epoch(
    codec::AdvanceEpochRequest request) const {
  return call_bcs_unary(channel_, methods::kAdvanceEpoch, std::move(request));
}

}  // namespace kelm::rpc::auxiliary
