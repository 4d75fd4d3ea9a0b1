// The reply guard's view of the HTTP/2 frames: which replies it stops, where
// it puts the trailers that stop them, and what it lets through unchanged.
#include "kelm/rpc/transport/frame_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/base/hex.h"
#include "support/python_oracle.h"

namespace kelm::rpc::transport {
namespace {

using Bytes = std::vector<uint8_t>;

// Frame types and flags use their HTTP/2 codes. kLimit is the largest message the scanner under
// test lets through, so a prefix declaring 17 bytes is one over it, which is what kTooLarge
// reports.
constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kPadded = 8;
constexpr uint64_t kLimit = 16;
const std::string kTooLarge = "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes";
const std::string kCompressed = "Compressed response message, but only the identity encoding is accepted";

// Builds one HTTP/2 frame: a 9-byte header (24-bit payload length, type, flags, then the stream id
// in four big-endian bytes) followed by the payload. For example, a 5-byte payload on stream 1
// starts 00 00 05 and ends its header with 00 00 00 01.
Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes out = {static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
               static_cast<uint8_t>(payload.size()), type, flags, static_cast<uint8_t>(stream >> 24),
               static_cast<uint8_t>(stream >> 16), static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A message prefix and `body` bytes of the message (all of it or a start).
Bytes message(uint8_t flag, uint32_t length, size_t body = 0) {
  // The 5-byte gRPC prefix is the compressed flag followed by the declared length, big-endian. The
  // body is filled with 0x61, so a `body` smaller than `length` gives only the start of a message.
  Bytes out = {flag, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.resize(out.size() + body, 0x61);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

const Bytes kResponseHeaders = frame(kHeaders, kEndHeaders, 1, {0x88});  // ":status 200", indexed

TEST(ReplyScanner, StopsARefusedMessageBeforeItsFirstByteReachesTheClient) {
  // This message declares 17 bytes but carries only 3, so the scanner has to refuse it from the
  // prefix alone, before any body byte passes.
  const Bytes too_large = message(0, 17, 3);
  // One padded DATA payload: the pad-length byte 4, a complete 2-byte message, then 4 pad bytes
  // that the scanner must skip rather than read as the start of a next prefix.
  const Bytes padded_good = cat({{4}, message(0, 2, 2), {0, 0, 0, 0}});  // pad length 4
  struct Case {
    const char* name;
    std::vector<Bytes> frames;     // from the server, in order
    int stopped_before = -1;       // the frame the trailers go in front of
    std::string status_message;    // of the trailers
  };
  // Only stream 1 is opened below. So the cases on stream 3, or on stream 1 after END_STREAM or
  // RST_STREAM, expect the oversized message to pass with no trailers.
  const std::vector<Case> cases = {
      {"messages within the limit", {kResponseHeaders, frame(kData, 0, 1, cat({message(0, 16, 16), message(0, 0)}))}, -1, ""},
      {"one byte over", {kResponseHeaders, frame(kData, 0, 1, too_large)}, 1, kTooLarge},
      {"prefix split over frames",
       {kResponseHeaders, frame(kData, 0, 1, slice(too_large, 0, 2)), frame(kData, 0, 1, slice(too_large, 2, 8))},
       2, kTooLarge},
      {"second message over the limit",
       {kResponseHeaders, frame(kData, 0, 1, message(0, 3, 3)), frame(kData, 0, 1, cat({message(0, 1, 1), too_large}))},
       2, kTooLarge},
      {"body over frames, then a refused prefix",
       {kResponseHeaders, frame(kData, 0, 1, message(0, 10, 4)), frame(kData, 0, 1, cat({Bytes(6, 0x62), too_large}))},
       2, kTooLarge},
      {"compressed", {kResponseHeaders, frame(kData, 0, 1, message(1, 3, 3))}, 1, kCompressed},
      {"padding is not message bytes",
       {kResponseHeaders, frame(kData, kPadded, 1, padded_good), frame(kData, 0, 1, message(0, 16))}, -1, ""},
      {"a stream the client did not open", {frame(kData, 0, 3, too_large)}, -1, ""},
      {"a stream the server ended",
       {frame(kHeaders, kEndHeaders | kEndStream, 1, {0x88}), frame(kData, 0, 1, too_large)}, -1, ""},
      {"a stream the server reset", {frame(kRst, 0, 1, {0, 0, 0, 8}), frame(kData, 0, 1, too_large)}, -1, ""},
      {"after the trailers the stream passes unchanged",
       {frame(kData, 0, 1, too_large), frame(kData, 0, 1, too_large)}, 0, kTooLarge},
      {"connection frames", {frame(kSettings, 0, 0, {}), kResponseHeaders, frame(kData, kEndStream, 1, message(0, 0))}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // The trailers are inserted whole in front of the stopped frame, and every input byte
      // follows unchanged, including the refused frame and any later ones. The scanner only adds
      // bytes; it never drops them.
      if (static_cast<int>(i) == c.stopped_before) {
        // The compressed case expects status 13, and every other stopped case expects 11.
        const int code = c.status_message == kCompressed ? 13 : 11;
        const Bytes trailers = trailers_frame(1, code, c.status_message);
        expected.insert(expected.end(), trailers.begin(), trailers.end());
      }
      expected.insert(expected.end(), c.frames[i].begin(), c.frames[i].end());
    }
    const Bytes input = [&] {
      Bytes all;
      for (const auto& f : c.frames) all.insert(all.end(), f.begin(), f.end());
      return all;
    }();
    // Whole, and one byte at a time: the same output.
    for (size_t step : {input.size(), size_t{1}}) {
      // Each pass gets a fresh scanner, so the whole-input pass leaves no state behind. With step
      // 1, every prefix and frame header is split across separate scan calls.
      ReplyScanner scanner(kLimit);
      // Only stream 1 is followed; frames on a stream not opened here pass without checks.
      scanner.stream_opened(1);
      Bytes out;
      for (size_t at = 0; at < input.size(); at += step) {
        // The last chunk is min(step, remaining), so a step equal to the input size makes exactly
        // one call. Scan must return true for every chunk.
        ASSERT_TRUE(scanner.scan(std::span(input).subspan(at, std::min(step, input.size() - at)), out));
      }
      EXPECT_EQ(base::to_hex(out), base::to_hex(expected)) << "step " << step;
    }
  }
}

TEST(ReplyScanner, StreamsAreFollowedFromOpenToEnd) {
  ReplyScanner scanner(kLimit);
  RequestScanner requests;
  // The client's bytes are the hex block, then SETTINGS, then HEADERS opening streams 1 and 3,
  // then RST_STREAM on 3, which takes 3 out of the followed set.
  const Bytes client = cat({base::from_hex("505249202a20485454502f322e300d0a0d0a534d0d0a0d0a").value(),
                            frame(kSettings, 0, 0, {}), frame(kHeaders, kEndHeaders, 1, {0x83}),
                            frame(kHeaders, kEndHeaders, 3, {0x83}), frame(kRst, 0, 3, {0, 0, 0, 8})});
  // The request scanner passes the stream openings and resets it sees in the client's bytes on to
  // the reply scanner.
  ASSERT_TRUE(requests.scan(client, scanner));
  EXPECT_EQ(scanner.followed_streams(), 1u);  // 1 open, 3 reset
  Bytes out;
  // END_STREAM from the server on stream 1 ends that stream, so no stream is followed any more.
  ASSERT_TRUE(scanner.scan(frame(kData, kEndStream, 1, message(0, 1, 1)), out));
  EXPECT_EQ(scanner.followed_streams(), 0u);

  RequestScanner not_http2;
  // Client bytes that open with an HTTP/1.1 request line instead of the expected block make scan
  // return false.
  EXPECT_FALSE(not_http2.scan(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("GET / HTTP/1.1\r\n"), 16),
                              scanner));
}

TEST(ReplyScanner, RefusesFramesLongerThanTheClientAdvertises) {
  ReplyScanner scanner(kLimit);
  Bytes out;
  // A payload of exactly kMaxFrameSize is accepted, even on stream 5, which was never opened. One
  // byte more makes scan fail, whatever the stream.
  EXPECT_TRUE(scanner.scan(frame(kData, 0, 5, Bytes(ReplyScanner::kMaxFrameSize, 0)), out));
  EXPECT_FALSE(scanner.scan(frame(kData, 0, 5, Bytes(ReplyScanner::kMaxFrameSize + 1, 0)), out));
}

// The trailers, decoded by the hpack package (python3-h2's HPACK codec).
TEST(ReplyScanner, TrailersAreHeadersAnyHpackDecoderReads) {
  // The message is 200 'x's, a space, a percent sign, byte 0x01 and a two-byte UTF-8 character.
  // The decoded result shows which bytes come out percent-encoded: '%' as %25, 0x01 as %01, the
  // UTF-8 bytes as %C3%A9; letters and spaces stay as they are.
  const std::string long_message = std::string(200, 'x') + " 100% \x01\xc3\xa9";
  const std::vector<Bytes> frames = {trailers_frame(1, 11, kTooLarge), trailers_frame(7, 13, long_message),
                                     trailers_frame(9, 0, "")};
  std::vector<std::string> blocks;
  for (const auto& f : frames) {
    // Each trailers block must be a single HEADERS frame that ends both the headers and the
    // stream.
    EXPECT_EQ(f[3], kHeaders);
    EXPECT_EQ(f[4], kEndStream | kEndHeaders);
    // The 24-bit length field, read back from the header, must equal the size of the payload after
    // the 9-byte header.
    EXPECT_EQ(f.size() - 9, static_cast<size_t>(f[0]) << 16 | f[1] << 8 | f[2]);
    blocks.push_back(base::to_hex(std::span(f).subspan(9)));
  }
  // Each block goes to the Python decoder as one hex line and comes back as one printed line, so
  // decoded[i] belongs to frames[i].
  const auto decoded = testing::run_python(R"(
import sys
import hpack
decoder = hpack.Decoder()
for line in sys.stdin:
    print(repr(decoder.decode(bytes.fromhex(line.strip()), raw=True)))
)",
                                           blocks);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0], "[(b'grpc-status', b'11'), (b'grpc-message', b'" + kTooLarge + "')]");
  EXPECT_EQ(decoded[1], "[(b'grpc-status', b'13'), (b'grpc-message', b'" + std::string(200, 'x') +
                            " 100%25 %01%C3%A9')]");
  // Status 0 with an empty message yields grpc-status alone, with no grpc-message header.
  EXPECT_EQ(decoded[2], "[(b'grpc-status', b'0')]");
}

}  // namespace
}  // namespace kelm::rpc::transport
