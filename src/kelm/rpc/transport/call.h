// The call runner: one gRPC call over a Channel, unary or server-streaming,
// with the request and response bodies as bytes and a decoder chosen by the
// caller (protobuf for the node, the canonical encoding for the scoring,
// admin and faucet services).
//
// A call goes out on a connection its channel gives (channel.h,
// connection.h). The runner enforces:
//   1. readiness (Channel::start_call); a failure gives UNKNOWN
//      "Service was not ready: {reason}" and nothing is sent;
//   2. the request goes out as one uncompressed gRPC message, with the
//      request's metadata; a body its length prefix cannot frame (over
//      4,294,967,295 bytes) gives RESOURCE_EXHAUSTED (request_too_large in
//      connection.h) and nothing is sent;
//   3. a status the server sends instead of a response comes back unchanged:
//      code, message, detail bytes and trailing metadata;
//   4. unary: the first message is decoded as soon as it is whole, on the
//      worker that read it, and becomes the result; later messages are
//      checked at their prefixes and dropped; a non-OK status at the end
//      still wins; no message at all gives INTERNAL "Missing response
//      message." (a zero-length message is a message); a decoder that
//      throws fails the call with INTERNAL "the reply could not be decoded:
//      {what}";
//   5. a message longer than the limit (4,194,304 bytes unless set) gives
//      OUT_OF_RANGE "Error, decoded message length too large: found {}
//      bytes, the limit is: {} bytes" from its prefix, before any of it is
//      kept; a compressed one INTERNAL (statuses::compressed_message); a
//      message that fails to decode gives the decoder's status. Each ends
//      the call at once and resets its stream;
//   6. a request the server never processed goes out once more, through
//      readiness (1) again: on a connection that still takes calls (the
//      same one when the server refused the stream with REFUSED_STREAM
//      before answering, as one at its concurrent-stream limit does), never
//      on one that takes no more: the request was beyond the server's
//      GOAWAY or still queued when it came, its connection was lost before
//      it was sent, or the connection was inherited across fork()
//      (connection.h). A request whose connection never came up was not
//      sent at all: it goes out on a connection of the target that is up,
//      without counting as that one resend, and fails with its
//      connection's failure when none is up (Attempts). A request that
//      left a connection that let no call out before the server saw it
//      (moved: connection.h, "How calls end") goes out again as a new
//      call would, without counting as that one resend either, up to
//      kFreeMoves times (past them a move counts as the resend, so a
//      server that winds down every connection as it comes cannot keep a
//      call going round for good).
// A unary call's task is resumed once, at the end. A server-streaming call
// returns as soon as the response headers arrive; each message then becomes
// one item, a message that is too long or fails to decode becomes a status
// item, a non-OK end becomes a final status item, and no item follows a
// status item.
//
// Decoders are callables `(std::span<const uint8_t>) ->
// std::expected<std::optional<T>, Status>`; `nullopt` means the body holds
// no value, which a unary call treats like no message at all. A unary
// call's decoder runs on a runtime worker, and must be copyable.
//
// Cancellation: cancelling the task that awaits a call resets its stream
// (RST_STREAM CANCEL; the server may still have acted on it) and the
// `co_await` ends at once with `asio::error::operation_aborted`, as
// everywhere in the runtime. Dropping a ResponseStream before its end
// resets its stream too.
//
// Thread-safety: a call may be started on any thread, a runtime worker or
// not; nothing on its way out blocks. Any number may run at once over one
// Channel. A ResponseStream is used by one task at a time and may be
// dropped on any thread.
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
#include "kelm/rpc/transport/connection.h"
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

// The attempts of one call (6 above): where each goes, and whether the
// request goes out again after one that ended without an answer.
class Attempts {
 public:
  // The moves a call makes without counting them as its one resend.
  static constexpr int kFreeMoves = 16;

  // Where the next attempt goes: anywhere, or only on a connection that is
  // up once an attempt's connection never came up.
  Placement placement() const { return unconnected_ ? Placement::kWhereUp : Placement::kAnywhere; }
  // The outcome of the call when no connection is up for it then: the
  // failure of the connection that never came up.
  const Status& unconnected_failure() const { return *unconnected_; }

  // An attempt ended with `status` and no answer for the caller; `retry`,
  // `unconnected` and `moved` as in UnaryEnd. True when the request goes
  // out again.
  bool again(const Status& status, bool retry, bool unconnected, bool moved);

 private:
  std::optional<Status> unconnected_;  // set for an attempt placed where a connection is up
  int moves_ = 0;                      // the moves made so far
  bool resent_ = false;                // the one resend of a request the server never processed
};

// One streaming call in flight, seen as the sequence of its events (see
// connection.h). Dropping a call that has not finished cancels it.
class RawCall {
 public:
  // Fails with the status that refuses the request (request_too_large),
  // or UNKNOWN "Service was not ready: ..." when no connection can be made.
  static std::expected<RawCall, Status> start(const Channel& channel, const CallRequest& request,
                                                   const CallLimits& limits, const Attempts& attempts);

  RawCall(RawCall&&) noexcept;
  RawCall& operator=(RawCall&&) noexcept;
  ~RawCall();

  // The next event.
  asio::awaitable<CallEvent> next();

 private:
  RawCall(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  void abandon();

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
  bool finished_ = false;
};

// One unary call in flight. Dropping it before its end cancels the call.
class UnaryCall {
 public:
  // Fails as RawCall::start does.
  static std::expected<UnaryCall, Status> start(const Channel& channel, const CallRequest& request,
                                                     const CallLimits& limits, MessageJudge judge,
                                                     const Attempts& attempts);

  UnaryCall(UnaryCall&&) noexcept;
  UnaryCall& operator=(UnaryCall&&) = delete;
  ~UnaryCall();

  // Waits for the end; call once.
  asio::awaitable<UnaryEnd> end();

 private:
  UnaryCall(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
  bool finished_ = false;  // the end was waited for
};

}  // namespace detail

// g++ 12 sees asio's recycled coroutine frames (allocated by asio's aligned
// new, released by asio's own delete) as a mismatched pair once the call
// runners below are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <class T, class DecodeFn>
asio::awaitable<std::expected<Response<T>, Status>> call_unary(Channel channel, CallRequest request,
                                                               CallLimits limits, DecodeFn decode) {
  detail::Attempts attempts;
  for (;;) {
    // The first message is decoded where it is read; a message that does
    // not decode ends the call at once and decides the outcome, as one over
    // the limit does, even when a failing status follows it.
    auto message = std::make_shared<std::optional<T>>();
    detail::MessageJudge judge = [message, decode](std::span<const uint8_t> bytes) mutable -> std::optional<Status> {
      std::expected<std::optional<T>, Status> decoded = decode(bytes);
      if (!decoded) return std::move(decoded.error());
      *message = std::move(*decoded);
      return std::nullopt;
    };
    auto started = detail::UnaryCall::start(channel, request, limits, std::move(judge), attempts);
    if (!started) co_return std::unexpected(std::move(started.error()));
    detail::UnaryCall call = std::move(*started);
    detail::UnaryEnd end = co_await call.end();
    if (attempts.again(end.status, end.retry, end.unconnected, end.moved)) continue;
    if (end.refused) co_return std::unexpected(std::move(*end.refused));
    if (!end.status.ok()) co_return std::unexpected(std::move(end.status));
    if (!*message) co_return std::unexpected(statuses::missing_response_message());
    end.headers.extend(end.status.metadata);
    co_return Response<T>{std::move(end.headers), std::move(**message)};
  }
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

  ResponseStream(std::optional<detail::RawCall> call, Metadata metadata, Decoder<T> decode)
      : call_(std::move(call)), metadata_(std::move(metadata)), decode_(std::move(decode)) {}

  std::optional<detail::RawCall> call_;  // empty once ended
  Metadata metadata_;
  Decoder<T> decode_;
};

template <class T, class DecodeFn>
asio::awaitable<std::expected<ResponseStream<T>, Status>> call_server_streaming(Channel channel,
                                                                                CallRequest request,
                                                                                CallLimits limits,
                                                                                DecodeFn decode) {
  detail::Attempts attempts;
  for (;;) {
    auto started = detail::RawCall::start(channel, request, limits, attempts);
    if (!started) co_return std::unexpected(std::move(started.error()));
    detail::RawCall call = std::move(*started);
    // Messages come after the headers, so the first event is either the
    // headers or the end.
    detail::CallEvent event = co_await call.next();
    if (auto* headers = std::get_if<detail::HeadersEvent>(&event)) {
      co_return ResponseStream<T>(std::move(call), std::move(headers->metadata), Decoder<T>(std::move(decode)));
    }
    auto& finished = std::get<detail::FinishedEvent>(event);
    if (attempts.again(finished.status, finished.retry, finished.unconnected, finished.moved)) continue;
    if (!finished.status.ok()) co_return std::unexpected(std::move(finished.status));
    co_return ResponseStream<T>(std::nullopt, std::move(finished.status.metadata), Decoder<T>(std::move(decode)));
  }
}

#pragma GCC diagnostic pop

}  // namespace kelm::rpc::transport
