// The clients of the scoring and admin services, whose bodies are canonical
// (BCS) records (codec/auxiliary_records.h).
//
//   auto scoring = co_await ScoringClient::connect("http://127.0.0.1:9124");
//   auto reply = co_await scoring->score(request);
//
// `connect` parses the URL with the HTTP URI grammar and connects at once,
// before returning. A URL that does not parse is the TransportError "invalid
// URI", a connection that fails is "transport error: {cause}" (the
// connection's own text, transport/channel.h). https gets TLS with the
// built-in web roots. There is no
// connect timeout and no keep-alive. Each call returns the decoded record
// or a status (show it with transport::service_status_text).
//
// Clients are cheap to copy and share their channel; the awaitables the
// calls return own a copy, so a client need not outlive them. Calls run in
// tasks on the runtime and may overlap; the SDK decides whether they do.
#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/codec/auxiliary_records.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::auxiliary {

namespace methods {
inline constexpr proto::Method<codec::ScoreRequest, codec::ScoreResponse> kScore{
    {"scoring.Scoring", "Score", "/scoring.Scoring/Score", proto::CallKind::kUnary}};
inline constexpr proto::Method<codec::HealthRequest, codec::HealthResponse> kHealth{
    {"scoring.Scoring", "Health", "/scoring.Scoring/Health", proto::CallKind::kUnary}};
inline constexpr proto::Method<codec::AdvanceEpochRequest, codec::AdvanceEpochResponse> kAdvanceEpoch{
    {"admin.Admin", "AdvanceEpoch", "/admin.Admin/AdvanceEpoch", proto::CallKind::kUnary}};
}  // namespace methods

// Connects a channel for an auxiliary service; see the file comment. With
// TlsPolicy::kNever the channel is plain-text whatever the scheme.
asio::awaitable<std::expected<transport::Channel, transport::TransportError>> connect_auxiliary_channel(
    std::string url, transport::TlsPolicy tls = transport::TlsPolicy::kForHttps);

class ScoringClient {
 public:
  static asio::awaitable<std::expected<ScoringClient, transport::TransportError>> connect(std::string url);

  asio::awaitable<std::expected<codec::ScoreResponse, transport::Status>> score(codec::ScoreRequest request) const;
  asio::awaitable<std::expected<codec::HealthResponse, transport::Status>> health(
      codec::HealthRequest request = {}) const;

 private:
  explicit ScoringClient(transport::Channel channel) : channel_(std::move(channel)) {}
  transport::Channel channel_;
};

class AdminClient {
 public:
  static asio::awaitable<std::expected<AdminClient, transport::TransportError>> connect(std::string url);

  asio::awaitable<std::expected<codec::AdvanceEpochResponse, transport::Status>> advance_epoch(
      codec::AdvanceEpochRequest request = {}) const;

 private:
  explicit AdminClient(transport::Channel channel) : channel_(std::move(channel)) {}
  transport::Channel channel_;
};

}  // namespace kelm::rpc::auxiliary
