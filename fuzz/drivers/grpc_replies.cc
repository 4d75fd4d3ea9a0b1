// The reading of a gRPC reply (transport/reply_reader.h) over what a server
// sends: header blocks, DATA bytes and the stream's close, in any order.
//
// Input: a first byte (the message limit 2^(b & 31), whether only the first
// message is kept (b & 32), the size DATA is cut into for the second run),
// then records: 0 a header block (end-stream byte, field count, then each
// field as a length-prefixed name and value), 1 DATA (a length byte and the
// bytes), 2 DATA ending the stream, 3 a reset (its code byte), 4 a failure.
// Whatever the input: no message over the limit is ever kept or assembled,
// a unary reader keeps at most one message, the first end never changes,
// and cutting DATA differently changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "fuzz/engine/engine.h"
#include "kelm/rpc/transport/reply_reader.h"

using namespace kelm;
using rpc::transport::HeaderField;
using rpc::transport::ReplyReader;
using rpc::transport::Status;

namespace {

// Reads length-prefixed pieces of the input; empty past its end.
struct Input {
  std::span<const uint8_t> rest;
  bool empty() const { return rest.empty(); }
  uint8_t byte() {
    if (rest.empty()) return 0;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  std::string text() {
    auto b = bytes(byte());
    return std::string(b.begin(), b.end());
  }
};

struct Seen {
  std::vector<std::vector<uint8_t>> messages;
  std::optional<Status> end;
  bool headers = false;
  bool operator==(const Seen&) const = default;
};

Seen run(std::span<const uint8_t> records, uint64_t limit, ReplyReader::Keep keep, size_t cut) {
  ReplyReader reader(limit, keep);
  Seen seen;
  std::optional<Status> first_end;
  Input in{records};
  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: {
        const bool end_stream = (in.byte() & 1) != 0;
        std::vector<HeaderField> fields(in.byte() % 8);
        for (auto& field : fields) {
          field.name = in.text();
          field.value = in.text();
        }
        reader.header_block(fields, end_stream);
        break;
      }
      case 1: {
        auto data = in.bytes(in.byte());
        for (size_t at = 0; at < data.size(); at += cut) reader.data(data.subspan(at, std::min(cut, data.size() - at)));
        break;
      }
      case 2:
        reader.data_end();
        break;
      case 3:
        reader.closed(in.byte());
        break;
      default:
        reader.fail(Status(rpc::transport::StatusCode::kCancelled, "gone"));
        break;
    }
    fuzz::check(reader.assembling_bytes() <= limit, "no more than the limit in assembly");
    fuzz::check(!reader.decided_by_client() || reader.end(), "a decision is an end");
    if (first_end) fuzz::check(reader.end() == first_end, "the first end stays");
    first_end = reader.end();
    while (reader.has_message()) {
      seen.messages.push_back(reader.take_message());
      fuzz::check(seen.messages.back().size() <= limit, "no message over the limit is kept");
    }
    fuzz::check(reader.queued_bytes() == 0, "queued bytes count the queue");
  }
  if (keep == ReplyReader::Keep::kFirst) fuzz::check(seen.messages.size() <= 1, "a unary reader keeps one message");
  seen.end = reader.end();
  seen.headers = reader.headers().has_value();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t limit = uint64_t{1} << (data[0] & 31);
  const auto keep = (data[0] & 32) != 0 ? ReplyReader::Keep::kFirst : ReplyReader::Keep::kEvery;
  const size_t cut = 1 + (data[0] >> 6) * 2;
  const std::span<const uint8_t> records(data + 1, size - 1);
  fuzz::check(run(records, limit, keep, 1 << 16) == run(records, limit, keep, cut), "the cutting changes nothing");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  auto header_block = [](bool end_stream, std::vector<std::pair<std::string, std::string>> fields) {
    Bytes out{0, static_cast<uint8_t>(end_stream), static_cast<uint8_t>(fields.size())};
    for (const auto& [name, value] : fields) {
      out.push_back(static_cast<uint8_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
      out.push_back(static_cast<uint8_t>(value.size()));
      out.insert(out.end(), value.begin(), value.end());
    }
    return out;
  };
  auto data = [](Bytes payload) {
    Bytes out{1, static_cast<uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  const Bytes headers = header_block(false, {{":status", "200"}, {"content-type", "application/grpc"}, {"x-a-bin", "AQI"}});
  const Bytes trailers = header_block(true, {{"grpc-status", "5"}, {"grpc-message", "gone%20now"},
                                             {"grpc-status-details-bin", "CAkAAQI"}});
  const Bytes messages = data({0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0});
  const Bytes compressed = data({1, 0, 0, 0, 1, 'z'});
  Target target;
  for (uint8_t first : {uint8_t{0x04}, uint8_t{0x24}, uint8_t{0xc5}}) {
    Bytes seed{first};
    for (const auto& part : {headers, messages, compressed, trailers, Bytes{3, 7}, Bytes{2}}) {
      seed.insert(seed.end(), part.begin(), part.end());
    }
    target.seeds.push_back(std::move(seed));
  }
  Bytes status_only{0x04};
  const Bytes only = header_block(true, {{":status", "200"}, {"grpc-status", "0"}});
  status_only.insert(status_only.end(), only.begin(), only.end());
  target.seeds.push_back(std::move(status_only));
  target.dictionary = {":status", "200", "grpc-status", "grpc-message", "content-type", "application/grpc",
                       "grpc-status-details-bin", "-bin"};
  target.max_length = 4096;
  return target;
}
