// The call runner: one gRPC call over a Channel, unary or server-streaming,
// with the request and response bodies as bytes and a decoder chosen by the
// caller (protobuf for the node, the canonical encoding for the scoring,
// admin and faucet services).
//
// Both kinds run as bidirectional calls: one request message, then the
// client reads whatever the server sends. A unary call's reads and the
// judging of its first message happen on gRPC's threads, and its task is
// resumed once, at the end. The runner enforces:
//   1. readiness (Channel::prepare_call); a failure gives UNKNOWN
//      "Service was not ready: {reason}" and nothing is sent;
//   2. the request goes out as one uncompressed gRPC message, with the
//      request's metadata;
//   3. a status the server sends instead of a response comes back unchanged:
//      code, message, detail bytes and trailing metadata;
//   4. unary: the first message is decoded and becomes the result; later
//      messages are read and dropped; a non-OK status at the end still wins
//      (the channel's reply guard ends a reply with such a status at a later
//      message over the limit, too);
//      no message at all gives INTERNAL "Missing response message." (a
//      zero-length message is a message);
//   5. a message longer than the limit (4,194,304 bytes unless set) gives
//      OUT_OF_RANGE "Error, decoded message length too large: found {}
//      bytes, the limit is: {} bytes"; a message that fails to decode gives
//      the decoder's status. Either ends the call at once.
// A server-streaming call returns as soon as the response headers arrive;
// each message then becomes one item, a message that is too long or fails
// to decode becomes a status item, a non-OK end becomes a final status item,
// and no item follows a status item.
//
// Decoders are callables `(std::span<const uint8_t>) ->
// std::expected<std::optional<T>, Status>`; `nullopt` means the body holds
// no value, which a unary call treats like no message at all.
//
// Cancellation: cancelling the task that awaits a call cancels the call on
// the wire (the server may still have acted on it) and the `co_await` ends
// with `asio::error::operation_aborted`, as everywhere in the runtime.
// Dropping a ResponseStream cancels its call. A call's state lives until
// gRPC is done with it, even when its task is gone (see call.cc).
//
// Thread-safety: calls run in tasks on the runtime; any number may run at
// once over one Channel. A ResponseStream is used by one task at a time and
// is dropped on a runtime thread (or any thread of the program, but never
// inside a gRPC callback).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::transport {

// What one call sends.
struct CallRequest {
  std::string path;     // "/kelm.rpc.LedgerService/GetEpoch"
  std::string service;  // "kelm.rpc.LedgerService", for interceptors
  std::string method;   // "GetEpoch", for interceptors
  Metadata metadata;    // sent as request headers
  std::vector<uint8_t> body;
};

struct CallLimits {
  uint64_t max_message_bytes = statuses::kMaxMessageBytes;
};

// A unary call's result: the message with the response headers and
// trailers.
template <class T>
struct Response {
  Metadata metadata;
  T message;
};

template <class T>
using Decoder = std::function<std::expected<std::optional<T>, Status>(std::span<const uint8_t>)>;

namespace detail {

class CallReactor;

struct HeadersEvent {
  Metadata metadata;
};
struct MessageEvent {
  uint64_t length = 0;
  std::vector<uint8_t> bytes;  // empty when `length` is over the limit
};
struct FinishedEvent {
  Status status;  // code OK for a clean end; its metadata are the trailers
};
using CallEvent = std::variant<HeadersEvent, MessageEvent, FinishedEvent>;

// One streaming call in flight, seen as the sequence of its events: headers
// (absent when the server answered with a status only), messages, then the
// end. Messages are read one at a time, when asked for. Dropping a call that
// has not finished cancels it. It holds the gRPC channel for the call (see
// call.cc) and must be dropped on a runtime thread.
class RawCall {
 public:
  static RawCall start(std::shared_ptr<grpc::Channel> channel, CallRequest request, const CallLimits& limits);

  RawCall(RawCall&&) noexcept;
  RawCall& operator=(RawCall&&) noexcept;
  ~RawCall();

  // The next event. With `drop_messages`, the messages still to come are
  // read and dropped, and the next event is the end.
  asio::awaitable<CallEvent> next(bool drop_messages = false);

 private:
  RawCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<CallReactor> reactor);
  void abandon();

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<CallReactor> reactor_;
  bool finished_ = false;
};

// Judges a unary call's first message when it is within the limit, on a
// gRPC thread: the status that refuses it (the call then ends at once), or
// nullopt.
using MessageJudge = std::move_only_function<std::optional<Status>(std::span<const uint8_t>)>;

// How a unary call ended, all at once: the response headers (none when the
// server answered with a status only), the refusal of the first message
// (over the limit, or the judge's status), and the status with the trailers
// as its metadata.
struct UnaryEnd {
  Metadata headers;
  std::optional<Status> refused;
  Status status;
};

class UnaryReactor;

// One unary call in flight. Dropping it before its end cancels the call.
// It holds the gRPC channel for the call (see call.cc) and must be dropped
// on a runtime thread.
class UnaryCall {
 public:
  static UnaryCall start(std::shared_ptr<grpc::Channel> channel, CallRequest request, const CallLimits& limits,
                         MessageJudge judge);

  UnaryCall(UnaryCall&&) noexcept;
  UnaryCall& operator=(UnaryCall&&) = delete;
  ~UnaryCall();

  // Waits for the end; call once. Cancelling the task cancels the call, and
  // the wait still lasts until gRPC reports the end.
  asio::awaitable<UnaryEnd> end();

 private:
  UnaryCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<UnaryReactor> reactor);

  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<UnaryReactor> reactor_;
  bool finished_ = false;  // the end was waited for: gRPC is done with the reactor
};

}  // namespace detail

template <class T, class DecodeFn>
asio::awaitable<std::expected<Response<T>, Status>> call_unary(Channel channel, CallRequest request,
                                                               CallLimits limits, DecodeFn decode) {
  auto ready = channel.prepare_call();
  if (!ready) co_return std::unexpected(statuses::not_ready(ready.error()));
  // The first message is decoded where it is read; a message that does not
  // decode ends the call at once and decides the outcome, as one over the
  // limit does, even when a failing status follows it.
  auto message = std::make_shared<std::optional<T>>();
  detail::MessageJudge judge = [message, decode = std::move(decode)](
                                   std::span<const uint8_t> bytes) mutable -> std::optional<Status> {
    std::expected<std::optional<T>, Status> decoded = decode(bytes);
    if (!decoded) return std::move(decoded.error());
    *message = std::move(*decoded);
    return std::nullopt;
  };
  detail::UnaryCall call = detail::UnaryCall::start(std::move(*ready), std::move(request), limits, std::move(judge));
  detail::UnaryEnd end = co_await call.end();
  if (end.refused) co_return std::unexpected(std::move(*end.refused));
  if (!end.status.ok()) co_return std::unexpected(std::move(end.status));
  if (!*message) co_return std::unexpected(statuses::missing_response_message());
  end.headers.extend(end.status.metadata);
  co_return Response<T>{std::move(end.headers), std::move(**message)};
}

// The items of a server-streaming call; see the file comment.
template <class T>
class ResponseStream {
 public:
  // The response headers.
  const Metadata& metadata() const { return metadata_; }

  // A message, a status (after which the stream has ended), or nullopt once
  // the stream has ended.
  asio::awaitable<std::optional<std::expected<T, Status>>> next() {
    while (call_) {
      detail::CallEvent event = co_await call_->next();
      if (auto* received = std::get_if<detail::MessageEvent>(&event)) {
        if (received->length > limits_.max_message_bytes) {
          call_.reset();
          co_return std::unexpected(statuses::message_too_large(received->length, limits_.max_message_bytes));
        }
        std::expected<std::optional<T>, Status> decoded = decode_(std::span<const uint8_t>(received->bytes));
        if (!decoded) {
          call_.reset();
          co_return std::unexpected(std::move(decoded.error()));
        }
        if (*decoded) co_return std::move(**decoded);
      } else if (auto* finished = std::get_if<detail::FinishedEvent>(&event)) {
        call_.reset();
        if (!finished->status.ok()) co_return std::unexpected(std::move(finished->status));
      }
    }
    co_return std::nullopt;
  }

 private:
  template <class U, class DecodeFn>
  friend asio::awaitable<std::expected<ResponseStream<U>, Status>> call_server_streaming(
      Channel, CallRequest, CallLimits, DecodeFn);

  ResponseStream(std::optional<detail::RawCall> call, Metadata metadata, CallLimits limits, Decoder<T> decode)
      : call_(std::move(call)), metadata_(std::move(metadata)), limits_(limits), decode_(std::move(decode)) {}

  std::optional<detail::RawCall> call_;  // empty once ended
  Metadata metadata_;
  CallLimits limits_;
  Decoder<T> decode_;
};

template <class T, class DecodeFn>
asio::awaitable<std::expected<ResponseStream<T>, Status>> call_server_streaming(Channel channel,
                                                                                CallRequest request,
                                                                                CallLimits limits,
                                                                                DecodeFn decode) {
  auto ready = channel.prepare_call();
  if (!ready) co_return std::unexpected(statuses::not_ready(ready.error()));
  detail::RawCall call = detail::RawCall::start(std::move(*ready), std::move(request), limits);
  // Nothing is read before the headers, so the first event is either the
  // headers or the end.
  detail::CallEvent event = co_await call.next();
  if (auto* headers = std::get_if<detail::HeadersEvent>(&event)) {
    co_return ResponseStream<T>(std::move(call), std::move(headers->metadata), limits, Decoder<T>(std::move(decode)));
  }
  auto& finished = std::get<detail::FinishedEvent>(event);
  if (!finished.status.ok()) co_return std::unexpected(std::move(finished.status));
  co_return ResponseStream<T>(std::nullopt, std::move(finished.status.metadata), limits, Decoder<T>(std::move(decode)));
}

}  // namespace kelm::rpc::transport
