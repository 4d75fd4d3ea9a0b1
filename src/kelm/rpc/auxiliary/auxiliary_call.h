// One unary call with canonical-encoded (BCS) bodies: the call pattern of
// the scoring and admin clients, and of the SDK's faucet client.
//
// The request record is encoded first (a failure is the encoder's INTERNAL
// status and nothing is sent); the call then follows the call runner's rules
// (transport/call.h) with BcsDecoder in place of a protobuf decoder, so an
// empty response body ends in INTERNAL "Missing response message.".
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kelm/rpc/codec/bcs_codec.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/transport/call.h"

namespace kelm::rpc::auxiliary {

namespace detail {

template <class Response>
asio::awaitable<std::expected<Response, transport::Status>> run_bcs_call(
    transport::Channel channel, std::expected<transport::CallRequest, transport::Status> request) {
  if (!request) co_return std::unexpected(std::move(request.error()));
  const transport::CallLimits limits;
  auto response = co_await transport::call_unary<Response>(std::move(channel), std::move(*request), limits,
                                                           &codec::BcsDecoder<Response>::decode);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->message);
}

}  // namespace detail

template <class Request, class Response>
asio::awaitable<std::expected<Response, transport::Status>> call_bcs_unary(
    transport::Channel channel, proto::Method<Request, Response> method, const Request& request) {
  std::expected<transport::CallRequest, transport::Status> call(std::in_place);
  call->path = std::string(method.path);
  call->service = std::string(method.service);
  call->method = std::string(method.name);
  if (auto encoded = codec::BcsEncoder<Request>::encode(request, call->body); !encoded) {
    call = std::unexpected(std::move(encoded.error()));
  }
  return detail::run_bcs_call<Response>(std::move(channel), std::move(call));
}

}  // namespace kelm::rpc::auxiliary
