// The HTTP/2 frames between gRPC and a server, as the reply guard
// (reply_guard.h) sees them on their way through: it follows each reply's
// gRPC messages by their 5-byte prefixes (a compression flag, then the
// length) and stops a reply at the prefix of a message the client must not
// take, before any byte of that message reaches gRPC, which would otherwise
// buffer the whole message before it is checked:
//   - longer than the limit: OUT_OF_RANGE "Error, decoded message length too
//     large: found {} bytes, the limit is: {} bytes";
//   - compressed (flag not 0): the client accepts only the identity
//     encoding, and a compressed message would reach the decoder as if it
//     were plain: INTERNAL (statuses::compressed_message).
// A reply is stopped by putting, in front of the frame that completes the
// prefix, a HEADERS frame that ends the stream with that status (trailers
// the client reads like any other). The frames that follow for the stream
// still pass, so that flow control stays in step; gRPC drops them, since the
// stream has ended.
//
// Only streams the client opened are followed. A frame is buffered until it
// is whole, so a frame longer than kMaxFrameSize (what the client
// advertises) ends the connection: scan() returns false.
//
// Plain logic over bytes, without I/O; not thread-safe (the guard runs both
// directions of a connection on one strand).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelm::rpc::transport {

class ReplyScanner {
 public:
  // The largest frame payload the client accepts (SETTINGS_MAX_FRAME_SIZE).
  static constexpr uint32_t kMaxFrameSize = 16384;

  explicit ReplyScanner(uint64_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // What the client does to its streams (see RequestScanner).
  void stream_opened(uint32_t stream);
  void stream_reset(uint32_t stream);

  // Takes bytes from the server and appends to `out` what the client gets.
  // False when the bytes are not frames the guard can follow.
  bool scan(std::span<const uint8_t> in, std::vector<uint8_t>& out);

  size_t followed_streams() const { return streams_.size(); }

 private:
  struct Cursor {
    uint8_t prefix[5] = {};
    uint8_t prefix_length = 0;  // prefix bytes seen of the next message
    uint64_t body_left = 0;     // bytes of the current message still to come
  };

  void frame(std::span<const uint8_t> frame, std::vector<uint8_t>& out);
  // The status that stops the reply, if `data` (a DATA frame's data) holds
  // the prefix of a message the client must not take.
  bool data(Cursor& cursor, std::span<const uint8_t> data, uint32_t stream, std::vector<uint8_t>& trailers);

  uint64_t max_message_bytes_;
  std::vector<uint8_t> pending_;  // the start of a frame not yet whole
  std::unordered_map<uint32_t, Cursor> streams_;
};

// Follows the client's side of the connection: the connection preface, then
// frames, reporting each stream the client opens (HEADERS) or resets
// (RST_STREAM) to the reply scanner. Bytes pass unchanged. False when they
// are not HTTP/2.
class RequestScanner {
 public:
  bool scan(std::span<const uint8_t> in, ReplyScanner& replies);

 private:
  size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  uint8_t header_[9] = {};
  size_t header_length_ = 0;
  uint64_t payload_left_ = 0;
};

// The HEADERS frame that ends `stream` with a gRPC status: "grpc-status"
// and, when not empty, "grpc-message" (percent-encoded), as HPACK literals
// that leave the decoder's dynamic table alone.
std::vector<uint8_t> trailers_frame(uint32_t stream, int status_code, std::string_view message);

}  // namespace kelm::rpc::transport
