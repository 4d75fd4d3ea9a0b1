// The reply guard's frame scanner, over what a server sends: the first byte
// of an input sets the message limit and how the rest is cut into reads.
// Whatever the bytes, the scanner only ever adds trailers frames in front of
// frames it passes unchanged, and the cutting changes nothing.
#include <vector>

#include "fuzz/engine/engine.h"
#include "kelm/rpc/transport/frame_scanner.h"

using namespace kelm;
using rpc::transport::ReplyScanner;

namespace {

constexpr size_t kFrameHeader = 9;

size_t frame_length(const uint8_t* at) { return kFrameHeader + (size_t{at[0]} << 16 | size_t{at[1]} << 8 | at[2]); }

ReplyScanner scanner_for(uint64_t limit) {
  ReplyScanner scanner(limit);
  for (uint32_t stream : {1, 3, 5, 7}) scanner.stream_opened(stream);
  return scanner;
}

// `out` is `in` (its whole frames) with trailers frames put in between.
void check_only_trailers_added(std::span<const uint8_t> in, const std::vector<uint8_t>& out) {
  size_t i = 0, o = 0;
  while (o < out.size()) {
    fuzz::check(out.size() - o >= kFrameHeader && frame_length(&out[o]) <= out.size() - o, "whole frames out");
    const size_t length = frame_length(&out[o]);
    if (i + length <= in.size() && std::equal(out.begin() + o, out.begin() + o + length, in.begin() + i)) {
      i += length;
    } else {
      // An added frame: HEADERS that end the stream, starting with the
      // literal "grpc-status".
      fuzz::check(out[o + 3] == 1 && out[o + 4] == 5 && length > kFrameHeader + 12 && out[o + kFrameHeader] == 0 &&
                      out[o + kFrameHeader + 1] == 11,
                  "only trailers are added");
    }
    o += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t limit = uint64_t{1} << (data[0] & 31);
  const size_t cut = 1 + (data[0] >> 5) * 3;
  const std::span<const uint8_t> in(data + 1, size - 1);

  ReplyScanner whole = scanner_for(limit);
  std::vector<uint8_t> out;
  const bool ok = whole.scan(in, out);

  ReplyScanner pieces = scanner_for(limit);
  std::vector<uint8_t> out_in_pieces;
  bool ok_in_pieces = true;
  for (size_t at = 0; at < in.size() && ok_in_pieces; at += cut) {
    ok_in_pieces = pieces.scan(in.subspan(at, std::min(cut, in.size() - at)), out_in_pieces);
  }
  fuzz::check(ok == ok_in_pieces, "the cutting does not change the verdict");
  if (ok) fuzz::check(out == out_in_pieces, "the cutting does not change the output");
  check_only_trailers_added(in, out);
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  auto frame = [](uint8_t type, uint8_t flags, uint8_t stream, Bytes payload) {
    Bytes out = {0, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()), type, flags, 0, 0, 0,
                 stream};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  Target target;
  const Bytes headers = frame(1, 4, 1, {0x88});
  const Bytes small = frame(0, 0, 1, {0, 0, 0, 0, 3, 'a', 'b', 'c'});
  const Bytes large = frame(0, 0, 1, {0, 0, 0x10, 0, 0, 'x'});
  const Bytes compressed = frame(0, 1, 3, {1, 0, 0, 0, 1, 'z'});
  const Bytes padded = frame(0, 8, 5, {2, 0, 0, 0, 0, 1, 'p', 0, 0});
  for (uint8_t first : {uint8_t{0x0a}, uint8_t{0x2c}, uint8_t{0xe4}}) {
    Bytes seed{first};
    for (const auto& f : {headers, small, large, compressed, padded}) seed.insert(seed.end(), f.begin(), f.end());
    target.seeds.push_back(std::move(seed));
  }
  target.max_length = 20000;
  return target;
}
