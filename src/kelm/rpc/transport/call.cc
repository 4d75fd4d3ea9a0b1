#include "kelm/rpc/transport/call.h"

namespace kelm::rpc::transport::detail {
namespace {

RequestParts parts_of(const CallRequest& request) {
  return RequestParts{request.path, request.metadata, std::span<const uint8_t>(request.body)};
}

}  // namespace

std::expected<RawCall, Status> RawCall::start(const Channel& channel, const CallRequest& request,
                                              const CallLimits& limits) {
  auto stream = channel.new_call(parts_of(request), ReplyReader::Keep::kEvery, limits.max_message_bytes, nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto connection = channel.start_call(*stream);
  if (!connection) return std::unexpected(statuses::not_ready(connection.error()));
  return RawCall(std::move(*connection), std::move(*stream));
}

RawCall::RawCall(RawCall&&) noexcept = default;

RawCall& RawCall::operator=(RawCall&& other) noexcept {
  if (this != &other) {
    abandon();
    connection_ = std::move(other.connection_);
    stream_ = std::move(other.stream_);
    finished_ = other.finished_;
  }
  return *this;
}

RawCall::~RawCall() { abandon(); }

void RawCall::abandon() {
  if (stream_ && !finished_) connection_->cancel(*stream_);
  stream_.reset();
  connection_.reset();
}

asio::awaitable<CallEvent> RawCall::next() {
  CallEvent event = co_await connection_->next_event(stream_);
  if (std::holds_alternative<FinishedEvent>(event)) finished_ = true;
  co_return event;
}

std::expected<UnaryCall, Status> UnaryCall::start(const Channel& channel, const CallRequest& request,
                                                  const CallLimits& limits, MessageJudge judge) {
  auto stream =
      channel.new_call(parts_of(request), ReplyReader::Keep::kFirst, limits.max_message_bytes, std::move(judge));
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto connection = channel.start_call(*stream);
  if (!connection) return std::unexpected(statuses::not_ready(connection.error()));
  return UnaryCall(std::move(connection.value()), std::move(*stream));
}

UnaryCall::UnaryCall(UnaryCall&&) noexcept = default;

UnaryCall::~UnaryCall() {
  if (stream_ && !finished_) connection_->cancel(*stream_);
}

asio::awaitable<UnaryEnd> UnaryCall::end() {
  try {
    UnaryEnd end = co_await connection_->unary_end(stream_);
    finished_ = true;
    co_return end;
  } catch (...) {
    finished_ = true;  // cancelled: the wait has reset the stream
    throw;
  }
}

}  // namespace kelm::rpc::transport::detail
