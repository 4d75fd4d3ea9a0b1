// The reading of a gRPC reply as its HTTP/2 stream delivers it: message
// prefixes checked as the bytes arrive, the response headers, the trailers
// and the stream's end.
#include "kelm/rpc/transport/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/base/hex.h"
#include "support/python_oracle.h"

namespace kelm::rpc::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<HeaderField>;

// The message size limit every reader here gets; a prefix claiming 17 bytes is the smallest one
// refused, as the numbers in kTooLarge show.
constexpr uint64_t kLimit = 16;
const std::string kTooLarge = "Error, decoded message length too large: found 17 bytes, the limit is: 16 bytes";
const std::string kCompressed = "Compressed response message, but only the identity encoding is accepted";
// Headers that open a gRPC reply and trailers that end it with status 0 (Ok).
const Fields kOkHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
const Fields kOkTrailers = {{"grpc-status", "0"}};

// Appends `b` to a copy of `a`, used to put grpc-status into a headers block that ends the stream,
// i.e. a status-only reply.
Fields cat_fields(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message prefix and `body` bytes of the message (all of it or a start).
Bytes message(uint8_t flag, uint32_t length, size_t body) {
  // The 5-byte gRPC prefix is a flag byte, then the length big-endian, then `body` filler bytes.
  // Length and body are independent, so a prefix can claim more than is sent: message(0, 17, 3) is
  // 00 00 00 00 11 followed by three 'a'.
  Bytes out = {flag, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  out.resize(out.size() + body, 'a');
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "msg:{length}" per message taken, then "end:{code}:{message}" and "reset"
// when the client decided the end.
std::string outcome(ReplyReader& reader) {
  // Drains every queued message before reading the end, so messages precede the status. " reset"
  // marks an end the reader decided itself, as for a refused message or bad headers, rather than
  // one the server sent.
  std::string out;
  while (reader.has_message()) out += "msg:" + std::to_string(reader.take_message().size()) + " ";
  if (reader.end()) {
    out += "end:" + std::string(status_code_name(reader.end()->code)) + ":" + reader.end()->message;
  }
  if (reader.decided_by_client()) out += " reset";
  return out;
}

// Messages are checked at their prefixes however the bytes are cut, and a
// refused one is never kept.
TEST(ReplyReaderTest, MessagePrefixes) {
  struct Case {
    const char* name;
    Bytes body;  // the DATA bytes of the reply
    std::string expected;
  };
  // Each body is fed whole, then one byte and three bytes at a time, and must give the same
  // outcome each way. Any nonzero flag counts as compressed, and three prefix bytes or a 4-byte
  // claim with 2 bytes sent leave the stream ended inside a message.
  const std::vector<Case> cases = {
      {"within the limit", cat({message(0, 16, 16), message(0, 0, 0)}), "msg:16 msg:0 end:Ok:"},
      {"one byte over", message(0, 17, 3), "end:OutOfRange:" + kTooLarge + " reset"},
      {"over the limit after a good message", cat({message(0, 3, 3), message(0, 17, 0)}),
       "msg:3 end:OutOfRange:" + kTooLarge + " reset"},
      {"announced far over, nothing of it sent", message(0, 0xffffffff, 0),
       "end:OutOfRange:Error, decoded message length too large: found 4294967295 bytes, the limit is: 16 bytes reset"},
      {"compressed", message(1, 3, 3), "end:Internal:" + kCompressed + " reset"},
      {"any flag other than 0", message(0x80, 0, 0), "end:Internal:" + kCompressed + " reset"},
      {"ended inside a prefix", Bytes{0, 0, 0}, "end:Internal:the server ended the stream inside a message"},
      {"ended inside a body", message(0, 4, 2), "end:Internal:the server ended the stream inside a message"},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.body.size(), size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      ReplyReader reader(kLimit, ReplyReader::Keep::kEvery);
      reader.header_block(kOkHeaders, false);
      for (size_t at = 0; at < c.body.size(); at += step) {
        // The last slice takes only what remains: for a 5-byte body at step 3 the slices are 3 and
        // 2 bytes.
        reader.data(std::span(c.body).subspan(at, std::min(step, c.body.size() - at)));
        // Even a prefix claiming 0xffffffff bytes never makes the reader hold more than kLimit,
        // since the claim is refused at the prefix.
        EXPECT_LE(reader.assembling_bytes(), kLimit);
      }
      // Trailers still arrive after a refusal; the expected strings show they do not replace the
      // reader's own end.
      reader.header_block(kOkTrailers, true);
      EXPECT_EQ(outcome(reader), c.expected);
    }
  }
}

TEST(ReplyReaderTest, AUnaryReaderKeepsOnlyTheFirstMessage) {
  ReplyReader reader(kLimit, ReplyReader::Keep::kFirst);
  reader.header_block(kOkHeaders, false);
  reader.data(cat({message(0, 2, 2), message(0, 5, 5), message(0, 0, 0)}));
  // With Keep::kFirst only the first message is queued: its 2 bytes plus the fixed per-message
  // cost, while the 5- and 0-byte messages are dropped. Taking it brings the count back to 0.
  EXPECT_EQ(reader.queued_bytes(), 2 + ReplyReader::kQueuedMessageCost);
  reader.header_block(kOkTrailers, true);
  EXPECT_EQ(outcome(reader), "msg:2 end:Ok:");
  EXPECT_EQ(reader.queued_bytes(), 0u);
}

TEST(ReplyReaderTest, HeadersAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<Fields, bool>> blocks;  // header blocks, and whether each ends the stream
    std::string expected;
    bool headers = false;  // response headers were read
  };
  // A 100 interim block is passed over and the 200 block that follows becomes the headers. Without
  // grpc-status, a non-200 HTTP status maps to a code: 404 Unimplemented, 503 Unavailable, 401
  // Unauthenticated, 302 Unknown. A grpc-status above 16 becomes Unknown but keeps its message.
  const std::vector<Case> cases = {
      {"headers, then trailers", {{kOkHeaders, false}, {kOkTrailers, true}}, "end:Ok:", true},
      {"status only", {{cat_fields(kOkHeaders, {{"grpc-status", "5"}, {"grpc-message", "gone"}}), true}},
       "end:NotFound:gone"},
      {"interim 100 first", {{Fields{{":status", "100"}}, false}, {kOkHeaders, false}, {kOkTrailers, true}}, "end:Ok:",
       true},
      {"HTTP 404", {{Fields{{":status", "404"}, {"content-type", "text/html"}}, false}},
       "end:Unimplemented:HTTP status 404 from the server instead of a gRPC reply reset"},
      // A status-only reply's grpc-status wins over its HTTP status, which
      // gives the status only when grpc-status is absent.
      {"HTTP 503 as a status-only reply with grpc-status",
       {{Fields{{":status", "503"}, {"grpc-status", "8"}, {"grpc-message", "slow down"}}, true}},
       "end:ResourceExhausted:slow down"},
      {"HTTP 503 as a status-only reply without grpc-status", {{Fields{{":status", "503"}}, true}},
       "end:Unavailable:HTTP status 503 from the server instead of a gRPC reply reset"},
      {"HTTP 401", {{Fields{{":status", "401"}}, false}},
       "end:Unauthenticated:HTTP status 401 from the server instead of a gRPC reply reset"},
      {"HTTP 302", {{Fields{{":status", "302"}}, false}}, "end:Unknown:HTTP status 302 from the server instead of a gRPC reply reset"},
      {"no :status", {{Fields{{"content-type", "application/grpc"}}, false}},
       "end:Internal:the server's reply has no valid :status reset"},
      {"not gRPC", {{Fields{{":status", "200"}, {"content-type", "text/html; charset=utf-8"}}, false}},
       "end:Unknown:the server's reply is not gRPC: content-type \"text/html; charset=utf-8\" reset"},
      {"gRPC with a suffix", {{Fields{{":status", "200"}, {"content-type", "application/grpc+proto"}}, false},
                              {kOkTrailers, true}},
       "end:Ok:", true},
      {"trailers without grpc-status", {{kOkHeaders, false}, {Fields{{"x-a", "b"}}, true}},
       "end:Unknown:the server ended the call without a grpc-status", true},
      {"grpc-status not a number", {{kOkHeaders, false}, {Fields{{"grpc-status", "1x"}}, true}},
       "end:Unknown:invalid grpc-status \"1x\"", true},
      {"grpc-status above 16", {{kOkHeaders, false}, {Fields{{"grpc-status", "99"}, {"grpc-message", "m"}}, true}},
       "end:Unknown:m", true},
      {"headers in the middle", {{kOkHeaders, false}, {Fields{{"x-a", "b"}}, false}},
       "end:Internal:the server sent headers in the middle of the reply reset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(kLimit, ReplyReader::Keep::kEvery);
    for (const auto& [fields, end_stream] : c.blocks) reader.header_block(fields, end_stream);
    EXPECT_EQ(outcome(reader), c.expected);
    // headers() is set only after a 200 gRPC block that did not end the stream; status-only and
    // refused replies leave it empty.
    EXPECT_EQ(reader.headers().has_value(), c.headers);
  }
}

TEST(ReplyReaderTest, EndsWithoutTrailers) {
  struct Case {
    const char* name;
    bool headers;
    // Reset values are HTTP/2 RST_STREAM codes: 7 REFUSED_STREAM, 8 CANCEL, 11 ENHANCE_YOUR_CALM,
    // 12 INADEQUATE_SECURITY, and 0 NO_ERROR.
    int reset;  // -1: DATA ended the stream
    std::string expected;
    bool unprocessed;
  };
  const std::vector<Case> cases = {
      {"DATA ends the stream", true, -1, "end:Internal:the server ended the stream without trailers", false},
      {"refused before any answer", false, 7, "end:Unavailable:the stream was reset (REFUSED_STREAM)", true},
      {"refused after the headers", true, 7, "end:Unavailable:the stream was reset (REFUSED_STREAM)", false},
      {"cancelled", true, 8, "end:Cancelled:the stream was reset (CANCEL)", false},
      {"enhance your calm", true, 11, "end:ResourceExhausted:the stream was reset (ENHANCE_YOUR_CALM)", false},
      {"inadequate security", false, 12, "end:PermissionDenied:the stream was reset (INADEQUATE_SECURITY)", false},
      {"no error", true, 0, "end:Internal:the stream was reset (NO_ERROR)", false},
      {"an unknown code", true, 99, "end:Internal:the stream was reset (unknown error code)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader(kLimit, ReplyReader::Keep::kEvery);
    if (c.headers) reader.header_block(kOkHeaders, false);
    if (c.reset < 0) {
      reader.data_end();
    } else {
      reader.closed(static_cast<uint32_t>(c.reset));
    }
    EXPECT_EQ(outcome(reader), c.expected);
    // Only a refusal before any headers counts as unprocessed; the same code after the headers
    // does not.
    EXPECT_EQ(reader.unprocessed(), c.unprocessed);
    // Once ended, neither a later close nor trailers change the outcome.
    reader.closed(8);  // a later close changes nothing
    reader.header_block(kOkTrailers, true);
    EXPECT_EQ(outcome(reader), c.expected);
  }
}

TEST(ReplyReaderTest, TheFirstEndWins) {
  ReplyReader reader(kLimit, ReplyReader::Keep::kEvery);
  reader.header_block(kOkHeaders, false);
  // The oversize prefix ends the reply first, so the later grpc-status 5 and fail() are both
  // ignored.
  reader.data(message(0, 17, 0));
  reader.header_block({{"grpc-status", "5"}}, true);
  reader.fail(Status(StatusCode::kCancelled, "late"));
  EXPECT_EQ(outcome(reader), "end:OutOfRange:" + kTooLarge + " reset");
}

// Metadata, details and messages as the server wrote them, decoded by
// Python's urllib and base64 as well.
TEST(ReplyReaderTest, TrailersDecodeLikeTheOracle) {
  // Mixes valid escapes with malformed ones (%zz, %4, a trailing %); the expected bytes come from
  // Python's unquote_to_bytes on the same string.
  const std::string message = "caf%C3%A9 100%25 %zz %4 %";
  const std::string details_unpadded = "CAkAAQI";  // 08 09 00 01 02
  const std::string details_padded = "CAkAAQI=";
  const std::string bin_value = "AQI";
  // The oracle percent-decodes its first input line and base64-decodes the rest after padding each
  // with "=" to a multiple of 4. For example, 7 characters get one "=".
  const auto oracle = testing::run_python(R"(
import base64, sys, urllib.parse
lines = [l.rstrip("\n") for l in sys.stdin]
print(urllib.parse.unquote_to_bytes(lines[0]).hex())
for l in lines[1:]:
    print(base64.b64decode(l + "=" * (-len(l) % 4)).hex())
)",
                                          {message, details_unpadded, details_padded, bin_value});
  ASSERT_EQ(oracle.size(), 4u);

  // The unpadded and padded forms of the details must both decode to the oracle's bytes.
  for (const std::string& details : {details_unpadded, details_padded}) {
    ReplyReader reader(kLimit, ReplyReader::Keep::kFirst);
    reader.header_block({{":status", "200"}, {"content-type", "application/grpc"}, {"x-head", "h"}}, false);
    // grpc-status 9 is expected to come out as FailedPrecondition.
    reader.header_block({{"grpc-status", "9"},
                         {"grpc-message", message},
                         {"grpc-status-details-bin", details},
                         {"x-trace", "abc"},
                         {"x-raw-bin", bin_value},
                         {"x-not-base64-bin", "!!"},
                         {"grpc-encoding", "identity"}},
                        true);
    ASSERT_TRUE(reader.end());
    const Status& status = *reader.end();
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_EQ(base::to_hex(std::span(reinterpret_cast<const uint8_t*>(status.message.data()), status.message.size())),
              oracle[0]);
    EXPECT_EQ(base::to_hex(status.details), oracle[details == details_padded ? 2 : 1]);
    // Metadata leaves out grpc-status, grpc-message, grpc-status-details-bin and grpc-encoding. A
    // -bin value is base64-decoded ("AQI" to 01 02), and "!!", which does not decode, is kept as
    // sent.
    EXPECT_EQ(status.metadata, (Metadata{{"x-trace", "abc"}, {"x-raw-bin", std::string("\x01\x02", 2)},
                                         {"x-not-base64-bin", "!!"}}));
    // The response headers' metadata leaves out :status and content-type.
    EXPECT_EQ(*reader.headers(), (Metadata{{"x-head", "h"}}));
  }
  // The oracle agrees that "AQI" is 01 02, the bytes the metadata check above expects.
  EXPECT_EQ(oracle[3], "0102");
}

}  // namespace
}  // namespace kelm::rpc::transport
