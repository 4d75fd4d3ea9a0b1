/*
 * Connects a FaucetClient over an auxiliary channel, choosing TLS from the URL's prefix, then
 * sends each gas request as a BCS unary call on that channel.
 */
#include "kelm/sdk/faucet_client.h"

#include <utility>

#include "kelm/rpc/auxiliary/auxiliary_call.h"
#include "kelm/rpc/auxiliary/clients.h"

namespace kelm::sdk {
namespace {

inline constexpr rpc::proto::Method<GasRequest, GasResponse> kRequestGas{
    {"faucet.Faucet", "RequestGas", "/faucet.Faucet/RequestGas", rpc::proto::CallKind::kUnary}};

// Only the eight lowercase bytes "https://" ask for TLS.
rpc::transport::TlsPolicy faucet_tls(std::string_view url) {
  return url.starts_with("https://") ? rpc::transport::TlsPolicy::kForHttps : rpc::transport::TlsPolicy::kNever;
}

}  // namespace

asio::awaitable<std::expected<FaucetClient, rpc::transport::TransportError>> FaucetClient::connect(std::string url) {
  const rpc::transport::TlsPolicy tls = faucet_tls(url);
  auto channel = co_await rpc::auxiliary::connect_auxiliary_channel(url, tls);
  // The transport error is passed on unchanged, so the caller sees its kind prefix as written.
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return FaucetClient(std::move(*channel));
}

asio::awaitable<std::expected<GasResponse, rpc::transport::Status>> FaucetClient::request_gas(
    std::string recipient) const {
  GasRequest request;
  request.recipient = std::move(recipient);
  // The call's awaitable is returned as it is, so every status the caller sees comes from
  // call_bcs_unary and none from request_gas itself.
  return rpc::auxiliary::call_bcs_unary(channel_, kRequestGas, request);
}

}  // namespace kelm::sdk
