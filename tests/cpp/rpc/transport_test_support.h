// Helpers shared by the transport tests: channels to a test server, text
// requests and replies, and a call's outcome as one string.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/runtime/task.h"

namespace kelm::rpc::testing {

inline constexpr size_t kLimit = 4194304;

// Bytes the process's allocator has handed out and not had back; 0 under a
// sanitizer, whose allocator keeps glibc's heap, which mallinfo2() reads,
// empty.
inline size_t bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Bodies are taken as text; the text "bad" fails to decode.
inline std::expected<std::optional<std::string>, transport::Status> decode_text(std::span<const uint8_t> body) {
  std::string text(body.begin(), body.end());
  if (text == "bad") {
    return std::unexpected(transport::Status(transport::StatusCode::kInternal, "cannot decode \"bad\""));
  }
  return text;
}

inline transport::Channel lazy_channel(const std::string& uri, const transport::LazyChannelOptions& options = {}) {
  auto channel = transport::Channel::open_lazy(*transport::parse_http_uri(uri), options);
  EXPECT_TRUE(channel);
  return *channel;
}

inline transport::CallRequest request_for(std::string path, std::vector<uint8_t> body) {
  transport::CallRequest request;
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

inline transport::CallRequest request_for(std::string path) {
  return request_for(std::move(path), std::vector<uint8_t>(3, 7));
}

// A request to the scripted HTTP/2 peer (scripted_h2_peer.py): `action` is
// what it does with it ("Answer", "Hold", "Stream", "Random"), and `call`
// names it in the peer's account; its body is `body_bytes` long.
inline transport::CallRequest peer_request(const std::string& action, const std::string& call,
                                           size_t body_bytes = 3) {
  transport::CallRequest request = request_for("/test.Peer/" + action, std::vector<uint8_t>(body_bytes, 7));
  request.metadata.append("x-call", call);
  return request;
}

// Whether `task` finishes within `limit`; a generous wait, never a timing check.
template <class T>
bool finishes_within(runtime::TaskHandle<T>& task, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return task.is_finished();
}

// A unary call's judge that takes every first message.
inline transport::detail::MessageJudge accept_every_message() {
  return [](std::span<const uint8_t>) { return std::optional<transport::Status>(); };
}

using TextReply = std::expected<transport::Response<std::string>, transport::Status>;

inline asio::awaitable<TextReply> unary(transport::Channel channel, transport::CallRequest request) {
  const transport::CallLimits limits;
  co_return co_await transport::call_unary<std::string>(std::move(channel), std::move(request), limits, decode_text);
}

// "ok:{message}" or "{CodeName}:{message}".
inline std::string outcome(const TextReply& result) {
  if (result) return "ok:" + result->message;
  return std::string(transport::status_code_name(result.error().code)) + ":" + result.error().message;
}

}  // namespace kelm::rpc::testing
