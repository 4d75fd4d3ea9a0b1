// ReplyReader: the reply half of one gRPC call, as its HTTP/2 stream
// delivers it (header blocks, DATA bytes, the stream's close), turned into
// the response headers, whole messages and the call's status. Plain logic
// over bytes, without I/O: the connection (connection.h) drives it, and so
// does the fuzz driver.
//
// Messages are followed by their 5-byte prefixes (a compression flag, then
// the big-endian length) as the bytes arrive, and a message is refused at
// its prefix, before any byte of it is kept:
//   - longer than the limit: OUT_OF_RANGE (statuses::message_too_large);
//   - compressed (flag not 0): the client accepts only the identity
//     encoding: INTERNAL (statuses::compressed_message).
// So no more than one message, of at most the limit, is ever in assembly,
// and its room grows with the bytes that arrive, not with what its prefix
// announces.
//
// The response headers (the first header block, after any 1xx ones):
//   - a block that ends the stream and holds "grpc-status" is a status-only
//     reply, read as trailers whatever its ":status" (a proxy may answer a
//     gRPC error with 503 and the status);
//   - else a ":status" other than 200 ends the call with the code gRPC gives it
//     (400 INTERNAL, 401 UNAUTHENTICATED, 403 PERMISSION_DENIED, 404
//     UNIMPLEMENTED, 429/502/503/504 UNAVAILABLE, any other UNKNOWN) and
//     "HTTP status {} from the server instead of a gRPC reply";
//   - a content-type that is not "application/grpc..." ends it with UNKNOWN
//     "the server's reply is not gRPC: content-type {quoted}";
//   - a block that also ends the stream is a status-only reply: it carries
//     the status and the trailers, and no headers.
// Trailers: "grpc-status" (a decimal code), "grpc-message" (percent-encoded)
// and "grpc-status-details-bin" (base64, padded or not) make the status; a
// reply whose end has no "grpc-status" ends with UNKNOWN "the server ended
// the call without a grpc-status", one whose DATA ended the stream with
// INTERNAL "the server ended the stream without trailers". An OK end in the
// middle of a message is INTERNAL "the server ended the stream inside a
// message". A stream the server resets gets the code gRPC gives the reset
// (REFUSED_STREAM UNAVAILABLE, CANCEL CANCELLED, ENHANCE_YOUR_CALM
// RESOURCE_EXHAUSTED, INADEQUATE_SECURITY PERMISSION_DENIED, any other
// INTERNAL) and "the stream was reset ({name})".
//
// Metadata (headers and trailers) are every entry but the pseudo-headers
// and the ones the protocol itself reads (content-type, te, grpc-status,
// grpc-message, grpc-status-details-bin, grpc-encoding,
// grpc-accept-encoding), in arrival order; values of "-bin" keys are
// base64-decoded (kept as sent when they are not base64).
//
// The first end wins: once the call has an end, later input changes
// nothing but the count of bytes seen. Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::transport {

// One header field as HTTP/2 carries it: the name in lower case.
struct HeaderField {
  std::string name;
  std::string value;
};

class ReplyReader {
 public:
  // Which messages are kept: every one (a streaming call), or only the
  // first (a unary call: later ones are checked at their prefixes, then
  // dropped).
  enum class Keep { kEvery, kFirst };

  ReplyReader(uint64_t max_message_bytes, Keep keep) : limit_(max_message_bytes), keep_(keep) {}

  // A header block as it arrived; `end_stream` when it ends the stream.
  void header_block(const std::vector<HeaderField>& fields, bool end_stream);
  // DATA bytes of the stream, in order.
  void data(std::span<const uint8_t> bytes);
  // A DATA frame ended the stream.
  void data_end();
  // The stream closed: `error_code` is the RST_STREAM code that closed it,
  // or 0. Gives the end when the call has none yet.
  void closed(uint32_t error_code);
  // Ends the call from outside (cancelled, connection lost); nothing when
  // it already has an end. `unprocessed`: the request never reached the
  // server.
  void fail(Status status, bool unprocessed = false);

  // The response headers, once they arrived (never for a status-only reply).
  const std::optional<Metadata>& headers() const { return headers_; }
  // Whole messages not yet taken, in order.
  bool has_message() const { return !messages_.empty(); }
  std::vector<uint8_t> take_message();
  // The room the messages not yet taken hold: their bytes plus
  // `kQueuedMessageCost` each, so that a flood of empty messages counts too.
  uint64_t queued_bytes() const { return queued_bytes_; }
  static constexpr uint64_t kQueuedMessageCost = 64;
  // The call's status, once known; its metadata are the trailers.
  const std::optional<Status>& end() const { return end_; }
  // The end was decided here, on something the server sent (a refused
  // message, the HTTP status, the content type), while the server may go
  // on sending: the stream should be reset.
  bool decided_by_client() const { return decided_by_client_; }
  // The request was not processed: the server refused the stream
  // (REFUSED_STREAM) before answering, or `fail` said so. It may be sent
  // again.
  bool unprocessed() const { return unprocessed_; }
  // Room taken by the message in assembly: never more than its length,
  // which is at most the limit.
  uint64_t assembling_bytes() const { return message_.capacity(); }

 private:
  void finish(Status status, bool decided_by_client);
  void response_headers(const std::vector<HeaderField>& fields);
  void trailers(const std::vector<HeaderField>& fields);

  const uint64_t limit_;
  const Keep keep_;
  bool headers_seen_ = false;  // the final response headers arrived
  std::optional<Metadata> headers_;
  std::deque<std::vector<uint8_t>> messages_;
  uint64_t queued_bytes_ = 0;
  uint64_t messages_seen_ = 0;

  // The message in assembly.
  uint8_t prefix_[5] = {};
  uint8_t prefix_length_ = 0;
  uint64_t message_length_ = 0;  // of the current message
  uint64_t body_left_ = 0;       // bytes of the current message still to come
  bool keeping_ = false;        // the current message is kept
  std::vector<uint8_t> message_;

  std::optional<Status> end_;
  bool decided_by_client_ = false;
  bool unprocessed_ = false;
};

// The helpers the reader is built from, for their tests.
namespace reply_text {

// "%41" and the like become their byte; anything else stays as it is.
std::string percent_decode(std::string_view text);
// Standard base64 with or without "=" padding; nullopt when it is not.
std::optional<std::string> base64_decode(std::string_view text);
// The gRPC code for an HTTP status other than 200.
StatusCode code_for_http_status(int status);
// The gRPC code and the name for an RST_STREAM error code.
StatusCode code_for_reset(uint32_t error_code);
std::string_view reset_name(uint32_t error_code);

}  // namespace reply_text

}  // namespace kelm::rpc::transport
