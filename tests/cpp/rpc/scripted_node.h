// Scripting the fake server as a node: wire messages as reply bytes, and
// reading back what the client sent.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.h"
#include "kelm/rpc/proto/wire.h"
#include "test_util.h"

namespace kelm::rpc::testing {

template <class M>
std::string encoded(const M& message) {
  auto bytes = proto::wire::encode_to_bytes(message);
  return std::string(bytes.begin(), bytes.end());
}

// A message given in hex with optional spaces, e.g. "03 61 62 63".
inline std::string bytes_of(std::string_view hex) {
  auto bytes = proto::testing::unhex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// The messages, then OK.
inline ScriptedReply reply_with(std::vector<std::string> messages) {
  ScriptedReply reply;
  reply.messages = std::move(messages);
  return reply;
}

// A status alone, as a trailers-only response.
inline ScriptedReply status_only(grpc::StatusCode code, std::string message) {
  ScriptedReply reply;
  reply.send_headers = false;
  reply.status = grpc::Status(code, std::move(message));
  return reply;
}

// Headers, then nothing until the client cancels.
inline ScriptedReply hanging() {
  ScriptedReply reply;
  reply.hang = true;
  return reply;
}

// Headers and `messages`, then the call stays open until the client
// cancels it (a subscription with nothing more to say).
inline ScriptedReply open_stream(std::vector<std::string> messages) {
  ScriptedReply reply = reply_with(std::move(messages));
  reply.hang = true;
  return reply;
}

// The request messages the server received on `path`, decoded.
template <class M>
std::vector<M> requests_on(const FakeServer& server, const std::string& path) {
  std::vector<M> out;
  for (const auto& call : server.calls()) {
    if (call.path != path) continue;
    auto decoded = M::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(call.request.data()),
                                                     call.request.size()));
    EXPECT_TRUE(decoded) << path;
    if (decoded) out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace kelm::rpc::testing
