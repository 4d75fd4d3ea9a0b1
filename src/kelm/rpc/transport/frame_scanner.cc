/*
 * Watches the HTTP/2 bytes of a connection in both directions without decoding headers.
 * RequestScanner follows the client's bytes: it checks the preface and skips payloads, reading
 * only frame headers, and tells a ReplyScanner which streams HEADERS open and RST_STREAM ends.
 * ReplyScanner rebuilds whole frames from the server's bytes and passes each one on unchanged. For
 * each followed stream it walks the gRPC length-prefixed messages in DATA frames. A compressed or
 * oversized message makes it place a trailers-only HEADERS frame carrying the status ahead of that
 * frame, and it then stops following the stream.
 */
#include "kelm/rpc/transport/frame_scanner.h"

#include <algorithm>
#include <string>

#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::transport {
namespace {

// HTTP/2 wire constants: the 9-byte frame header, the frame types, the flags, and the client
// connection preface.
constexpr size_t kFrameHeaderSize = 9;
constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint8_t kPadded = 0x8;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHeader {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

FrameHeader read_header(const uint8_t* h) {
  // Reads a 24-bit big-endian length, then type and flags, then a 31-bit stream id with the
  // reserved top bit masked off.
  return {static_cast<uint32_t>(h[0]) << 16 | static_cast<uint32_t>(h[1]) << 8 | h[2], h[3], h[4],
          (static_cast<uint32_t>(h[5]) << 24 | static_cast<uint32_t>(h[6]) << 16 |
           static_cast<uint32_t>(h[7]) << 8 | h[8]) &
              0x7fffffffu};
}

// An HPACK integer with a 7-bit prefix (the string-length form, Huffman
// bit clear).
void put_length(std::vector<uint8_t>& out, size_t value) {
  // Values up to 126 fit in the prefix. For 300, the bytes are 0x7f, then 173 less 128 (0xad, with
  // the continuation bit), then 0x01, since 127 + 45 + 1·128 = 300.
  if (value < 127) {
    out.push_back(static_cast<uint8_t>(value));
    return;
  }
  out.push_back(127);
  value -= 127;
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value % 128 + 128));
    value /= 128;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// "Literal Header Field without Indexing - New Name".
void put_literal(std::vector<uint8_t>& out, std::string_view name, std::string_view value) {
  // A first byte of zero means a new literal name that is not indexed, so the receiver's HPACK
  // dynamic table is left unchanged.
  out.push_back(0x00);
  put_length(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  put_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// gRPC's grpc-message encoding: bytes outside printable ASCII, and "%".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // For example "50%" becomes "50%25" and a newline becomes "%0A".
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> trailers_frame(uint32_t stream, int status_code, std::string_view message) {
  std::vector<uint8_t> block;
  put_literal(block, "grpc-status", std::to_string(status_code));
  // An empty message is left out, so the trailers carry only grpc-status.
  if (!message.empty()) put_literal(block, "grpc-message", percent_encode(message));
  // One frame carries the whole block and both ends the headers and ends the stream; the stream
  // id's top bit is cleared.
  std::vector<uint8_t> frame = {static_cast<uint8_t>(block.size() >> 16),
                                static_cast<uint8_t>(block.size() >> 8),
                                static_cast<uint8_t>(block.size()),
                                kHeaders,
                                kEndStream | kEndHeaders,
                                static_cast<uint8_t>(stream >> 24 & 0x7f),
                                static_cast<uint8_t>(stream >> 16),
                                static_cast<uint8_t>(stream >> 8),
                                static_cast<uint8_t>(stream)};
  frame.insert(frame.end(), block.begin(), block.end());
  return frame;
}

void ReplyScanner::stream_opened(uint32_t stream) {
  // Stream 0 is the connection itself. try_emplace keeps an existing cursor, so a second HEADERS
  // on a stream does not reset its place within a message.
  if (stream != 0) streams_.try_emplace(stream);
}

void ReplyScanner::stream_reset(uint32_t stream) { streams_.erase(stream); }

bool ReplyScanner::scan(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  while (!in.empty()) {
    // Complete the header, then the payload, of the frame in `pending_`.
    const size_t have = pending_.size();
    // `need` is 9 until the header is complete, then 9 plus the payload length. With 4 bytes
    // pending and 20 arriving, 5 complete the header; if it gives a length of 10, the next round
    // takes 10 more.
    size_t need = kFrameHeaderSize;
    if (have >= kFrameHeaderSize) need += read_header(pending_.data()).length;
    const size_t take = std::min(need - have, in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    // The length is checked once, at the moment the header is complete; an oversized frame stops
    // the scan with false.
    if (pending_.size() == kFrameHeaderSize && read_header(pending_.data()).length > kMaxFrameSize) return false;
    if (pending_.size() < kFrameHeaderSize || pending_.size() < kFrameHeaderSize + read_header(pending_.data()).length) {
      continue;
    }
    // A whole frame is handled, then the buffer is cleared for the next one.
    frame(pending_, out);
    pending_.clear();
  }
  return true;
}

void ReplyScanner::frame(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  const FrameHeader header = read_header(bytes.data());
  std::span<const uint8_t> payload = bytes.subspan(kFrameHeaderSize);
  auto followed = streams_.find(header.stream);
  if (followed != streams_.end()) {
    if (header.type == kData) {
      std::span<const uint8_t> data = payload;
      bool malformed = false;
      if (header.flags & kPadded) {
        // gRPC refuses such a frame itself; only stop following the stream.
        malformed = payload.empty() || payload[0] >= payload.size();
        if (!malformed) data = payload.subspan(1, payload.size() - 1 - payload[0]);
      }
      std::vector<uint8_t> trailers;
      if (malformed) {
        streams_.erase(followed);
      } else if (this->data(followed->second, data, header.stream, trailers)) {
        out.insert(out.end(), trailers.begin(), trailers.end());
        streams_.erase(followed);
      } else if (header.flags & kEndStream) {
        streams_.erase(followed);
      }
    } else if ((header.type == kHeaders && (header.flags & kEndStream)) || header.type == kRstStream) {
      streams_.erase(followed);
    }
  }
  // Every frame, followed or not, is passed on byte for byte.
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool ReplyScanner::data(Cursor& cursor, std::span<const uint8_t> data, uint32_t stream,
                        std::vector<uint8_t>& trailers) {
  // The cursor persists between calls, so a prefix or body split across DATA frames continues
  // where it stopped.
  size_t at = 0;
  while (at < data.size()) {
    if (cursor.body_left > 0) {
      const uint64_t take = std::min<uint64_t>(cursor.body_left, data.size() - at);
      cursor.body_left -= take;
      at += static_cast<size_t>(take);
      continue;
    }
    cursor.prefix[cursor.prefix_length++] = data[at++];
    if (cursor.prefix_length < sizeof cursor.prefix) continue;
    cursor.prefix_length = 0;
    // The 5-byte prefix is a flag byte and then a big-endian length; 00 00 00 01 00 announces a
    // 256-byte body.
    const uint64_t length = static_cast<uint64_t>(cursor.prefix[1]) << 24 | static_cast<uint64_t>(cursor.prefix[2]) << 16 |
                            static_cast<uint64_t>(cursor.prefix[3]) << 8 | cursor.prefix[4];
    std::optional<Status> refused;
    // A set compressed flag is refused whatever the length.
    if (cursor.prefix[0] != 0) {
      refused = statuses::compressed_message();
    } else if (length > max_message_bytes_) {
      refused = statuses::message_too_large(length, max_message_bytes_);
    }
    if (refused) {
      trailers = trailers_frame(stream, static_cast<int>(refused->code), refused->message);
      return true;
    }
    cursor.body_left = length;
  }
  // False means the frame's data held no refused message.
  return false;
}

bool RequestScanner::scan(std::span<const uint8_t> in, ReplyScanner& replies) {
  while (!in.empty()) {
    if (preface_left_ > 0) {
      const size_t take = std::min(preface_left_, in.size());
      // preface_left_ counts the preface bytes still expected, so a preface split across calls is
      // compared from where the last call stopped.
      const std::string_view expected = kPreface.substr(kPreface.size() - preface_left_, take);
      if (!std::equal(expected.begin(), expected.end(), in.begin())) return false;
      preface_left_ -= take;
      in = in.subspan(take);
    } else if (payload_left_ > 0) {
      // Payloads are skipped without being buffered; only the 9 header bytes are kept, in header_,
      // and they may span calls.
      const uint64_t take = std::min<uint64_t>(payload_left_, in.size());
      payload_left_ -= take;
      in = in.subspan(static_cast<size_t>(take));
    } else {
      header_[header_length_++] = in[0];
      in = in.subspan(1);
      if (header_length_ < kFrameHeaderSize) continue;
      header_length_ = 0;
      const FrameHeader header = read_header(header_);
      // Only stream ids are taken from the client's frames; HEADERS payloads are never inspected.
      if (header.type == kHeaders) replies.stream_opened(header.stream);
      if (header.type == kRstStream) replies.stream_reset(header.stream);
      payload_left_ = header.length;
    }
  }
  return true;
}

}  // namespace kelm::rpc::transport
