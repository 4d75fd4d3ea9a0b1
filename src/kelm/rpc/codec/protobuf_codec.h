// The body codec of the node API: the protobuf messages of rpc/proto.
//
// Encoding cannot fail. Decoding reads one whole response body with the
// nesting budget of a response; a failure is status INTERNAL whose message
// is the decode error's text ("failed to decode Protobuf message: ...").
// A zero-length body is a valid message with every field absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kelm/rpc/proto/wire.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::codec {

template <class M>
std::vector<uint8_t> encode_protobuf(const M& message) {
  return proto::wire::encode_to_bytes(message);
}

template <class M>
std::expected<std::optional<M>, transport::Status> decode_protobuf(std::span<const uint8_t> body) {
  auto message = M::decode(body);
  if (!message) return std::unexpected(transport::Status(transport::StatusCode::kInternal, message.error().message()));
  return std::optional<M>(std::move(*message));
}

}  // namespace kelm::rpc::codec
