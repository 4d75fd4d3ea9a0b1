// BcsCodec: the body codec of the services whose messages are canonical
// (BCS) bytes, one record per gRPC message: the scoring and admin services
// here, the faucet in the SDK.
//
//   BcsEncoder<T>::encode(record, body)  appends the record's bytes; the
//                                        gRPC length prefix is the only
//                                        framing
//   BcsDecoder<T>::decode(body)          the record; or nullopt when the body
//                                        is empty and no record reads from
//                                        zero bytes (the call then reports
//                                        "Missing response message.")
// Both work with the container depth limit of 500. A failure is status
// INTERNAL whose message is the BcsError text ("remaining input",
// "unexpected end of input", "expected boolean", ...), with no metadata and
// no details. The codec keeps no state; everything is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kelm/bcs/bcs.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::codec {

inline transport::Status bcs_status(const bcs::Error& error) {
  return transport::Status(transport::StatusCode::kInternal, error.message);
}

template <class T>
struct BcsEncoder {
  static std::expected<void, transport::Status> encode(const T& record, std::vector<uint8_t>& body) {
    auto bytes = bcs::to_bcs_bytes(record);
    if (!bytes) return std::unexpected(bcs_status(bytes.error()));
    body.insert(body.end(), bytes->begin(), bytes->end());
    return {};
  }
};

template <class T>
struct BcsDecoder {
  static std::expected<std::optional<T>, transport::Status> decode(std::span<const uint8_t> body) {
    auto record = bcs::from_bcs_bytes<T>(body);
    if (record) return std::optional<T>(std::move(*record));
    if (body.empty()) return std::optional<T>();  // no record, and no error
    return std::unexpected(bcs_status(record.error()));
  }
};

// The codec of one method: its request encoder and response decoder.
template <class Request, class Response>
struct BcsCodec {
  using Encoder = BcsEncoder<Request>;
  using Decoder = BcsDecoder<Response>;
};

}  // namespace kelm::rpc::codec
