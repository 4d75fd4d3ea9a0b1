// The node's four service clients, one operation per method (see
// rpc/proto/methods.h for the paths and messages).
//
// A unary operation returns the response (headers and trailers with the
// decoded message) or a status; SubscribeCheckpoints returns a stream of
// items, each a message or a status. Every call follows the call runner's
// rules (transport/call.h): readiness, one request message, a status from
// the node passed on unchanged, "Missing response message.", the 4 MiB
// limit, and the decoder's text for a body that does not decode.
//
// A service client is cheap to make and to copy: it holds a channel handle,
// the header map its interceptor adds to each request, and the decoding
// limit. The returned awaitables hold copies of all three, so the client
// itself need not outlive them. Calls may overlap freely.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "kelm/rpc/codec/protobuf_codec.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/transport/call.h"

namespace kelm::rpc::rpc_client {

using transport::Response;
using transport::ResponseStream;
using transport::Status;

// Headers added to every request. It starts empty, and nothing in the
// system fills it.
using HeaderMap = transport::Metadata;

// The request interceptor of every service client: merges the header map
// into the request's metadata, an entry of the map replacing one of the
// same name. With an empty map the request passes unchanged. Never fails.
class HeadersInterceptor {
 public:
  explicit HeadersInterceptor(std::shared_ptr<const HeaderMap> headers) : headers_(std::move(headers)) {}

  transport::CallRequest call(transport::CallRequest request) const;

 private:
  std::shared_ptr<const HeaderMap> headers_;
};

// What every service client holds; the one body behind all four.
class ServiceChannel {
 public:
  ServiceChannel(transport::Channel channel, std::shared_ptr<const HeaderMap> headers,
                 std::optional<uint64_t> max_decoding_message_size)
      : channel_(std::move(channel)), headers_(std::move(headers)), max_decoding_(max_decoding_message_size) {}

  template <class M>
  asio::awaitable<std::expected<Response<typename M::Response>, Status>> unary(const M& method,
                                                                             typename M::Request request) const {
    return run_unary<typename M::Response>(*this, build_request(method, request));
  }

  template <class M>
  asio::awaitable<std::expected<ResponseStream<typename M::Response>, Status>> server_streaming(
      const M& method, typename M::Request request) const {
    return run_server_streaming<typename M::Response>(*this, build_request(method, request));
  }

 private:
  template <class Request>
  transport::CallRequest build_request(const proto::MethodInfo& method, const Request& request) const {
    transport::CallRequest call;
    call.path = std::string(method.path);
    call.service = std::string(method.service);
    call.method = std::string(method.name);
    call.body = codec::encode_protobuf(request);
    return HeadersInterceptor(headers_).call(std::move(call));
  }

  transport::CallLimits limits() const {
    transport::CallLimits limits;
    if (max_decoding_) limits.max_message_bytes = *max_decoding_;
    return limits;
  }

  // Coroutines take the service channel by value, so the awaitable owns
  // everything it uses.
  template <class T>
  static asio::awaitable<std::expected<Response<T>, Status>> run_unary(ServiceChannel self,
                                                                       transport::CallRequest request) {
    const transport::CallLimits limits = self.limits();
    co_return co_await transport::call_unary<T>(self.channel_, std::move(request), limits,
                                                &codec::decode_protobuf<T>);
  }

  template <class T>
  static asio::awaitable<std::expected<ResponseStream<T>, Status>> run_server_streaming(
      ServiceChannel self, transport::CallRequest request) {
    const transport::CallLimits limits = self.limits();
    co_return co_await transport::call_server_streaming<T>(self.channel_, std::move(request), limits,
                                                           &codec::decode_protobuf<T>);
  }

  transport::Channel channel_;
  std::shared_ptr<const HeaderMap> headers_;
  std::optional<uint64_t> max_decoding_;
};

// kelm.rpc.LedgerService
class LedgerServiceClient {
 public:
  explicit LedgerServiceClient(ServiceChannel channel) : channel_(std::move(channel)) {}

  auto get_service_info(proto::GetServiceInfoRequest request) const {
    return channel_.unary(proto::methods::kGetServiceInfo, std::move(request));
  }
  auto get_epoch(proto::GetEpochRequest request) const {
    return channel_.unary(proto::methods::kGetEpoch, std::move(request));
  }
  auto get_object(proto::GetObjectRequest request) const {
    return channel_.unary(proto::methods::kGetObject, std::move(request));
  }
  auto get_checkpoint(proto::GetCheckpointRequest request) const {
    return channel_.unary(proto::methods::kGetCheckpoint, std::move(request));
  }
  auto get_transaction(proto::GetTransactionRequest request) const {
    return channel_.unary(proto::methods::kGetTransaction, std::move(request));
  }

 private:
  ServiceChannel channel_;
};

// kelm.rpc.StateService
class StateServiceClient {
 public:
  explicit StateServiceClient(ServiceChannel channel) : channel_(std::move(channel)) {}

  auto get_balance(proto::GetBalanceRequest request) const {
    return channel_.unary(proto::methods::kGetBalance, std::move(request));
  }
  auto list_owned_objects(proto::ListOwnedObjectsRequest request) const {
    return channel_.unary(proto::methods::kListOwnedObjects, std::move(request));
  }
  auto list_targets(proto::ListTargetsRequest request) const {
    return channel_.unary(proto::methods::kListTargets, std::move(request));
  }

 private:
  ServiceChannel channel_;
};

// kelm.rpc.SubscriptionService
class SubscriptionServiceClient {
 public:
  explicit SubscriptionServiceClient(ServiceChannel channel) : channel_(std::move(channel)) {}

  auto subscribe_checkpoints(proto::SubscribeCheckpointsRequest request) const {
    return channel_.server_streaming(proto::methods::kSubscribeCheckpoints, std::move(request));
  }

 private:
  ServiceChannel channel_;
};

// kelm.rpc.TransactionExecutionService
class TransactionExecutionServiceClient {
 public:
  explicit TransactionExecutionServiceClient(ServiceChannel channel) : channel_(std::move(channel)) {}

  auto execute_transaction(proto::ExecuteTransactionRequest request) const {
    return channel_.unary(proto::methods::kExecuteTransaction, std::move(request));
  }
  auto simulate_transaction(proto::SimulateTransactionRequest request) const {
    return channel_.unary(proto::methods::kSimulateTransaction, std::move(request));
  }

 private:
  ServiceChannel channel_;
};

}  // namespace kelm::rpc::rpc_client
