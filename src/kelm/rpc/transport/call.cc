/*
 * Starts the two kinds of call in flight and decides when a call goes out again. RawCall and
 * UnaryCall each build a stream with Channel::new_call, place it with Channel::start_call where
 * the caller's Attempts says, and hold the connection and stream until the end. Attempts carries
 * one call's state across its attempts: where the next attempt goes, how many free moves are
 * spent, and whether the one resend is used. A call dropped or reassigned before its end cancels
 * its stream on its connection.
 */
#include "kelm/rpc/transport/call.h"

namespace kelm::rpc::transport::detail {
namespace {

RequestParts parts_of(const CallRequest& request) {
  return RequestParts{request.path, request.metadata, std::span<const uint8_t>(request.body)};
}

// Starts `stream` where `attempts` says; the connection, or how the call
// ends without one.
std::expected<std::shared_ptr<Connection>, Status> start_attempt(const Channel& channel,
                                                                 const std::shared_ptr<Stream>& stream,
                                                                 const Attempts& attempts) {
  auto connection = channel.start_call(stream, attempts.placement());
  if (!connection) return std::unexpected(statuses::not_ready(connection.error()));
  // An empty connection means no connection of the target is up, so the call ends with the stored
  // failure of the connection that never came up.
  if (!*connection) return std::unexpected(attempts.unconnected_failure());  // no connection is up
  return std::move(*connection);
}

}  // namespace

// The checks run in order. A first unconnected attempt always goes again, placed where a
// connection is up, and spends nothing. A second one in a row falls through like any other ending.
// Example: a call moved 17 times goes again free 16 times; the 17th goes again only if `retry` is
// set and the resend is unused.
bool Attempts::again(const Status& status, bool retry, bool unconnected, bool moved) {
  if (unconnected && !unconnected_) {
    unconnected_ = status;
    return true;
  }
  // Any ending other than a first unconnected one clears the stored failure, so placement()
  // returns to kAnywhere.
  unconnected_.reset();
  if (moved && moves_ < kFreeMoves) {
    ++moves_;
    return true;
  }
  if (!retry || resent_) return false;
  resent_ = true;
  return true;
}

std::expected<RawCall, Status> RawCall::start(const Channel& channel, const CallRequest& request,
                                              const CallLimits& limits, const Attempts& attempts) {
  // kEvery with no judge passes every message to next() as an event, for the caller to decode.
  auto stream = channel.new_call(parts_of(request), ReplyReader::Keep::kEvery, limits.max_message_bytes, nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto connection = start_attempt(channel, *stream, attempts);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return RawCall(std::move(*connection), std::move(*stream));
}

RawCall::RawCall(RawCall&&) noexcept = default;

// Abandoning first cancels this call's unfinished stream before it is overwritten.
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
  // A finished stream is not cancelled, and a moved-from call holds no stream, so it does nothing.
  if (stream_ && !finished_) connection_->cancel(*stream_);
  stream_.reset();
  connection_.reset();
}

asio::awaitable<CallEvent> RawCall::next() {
  CallEvent event = co_await connection_->next_event(stream_);
  // Once finished, abandon() and the destructor no longer cancel.
  if (std::holds_alternative<FinishedEvent>(event)) finished_ = true;
  co_return event;
}

std::expected<UnaryCall, Status> UnaryCall::start(const Channel& channel, const CallRequest& request,
                                                  const CallLimits& limits, MessageJudge judge,
                                                  const Attempts& attempts) {
  // kFirst with the judge makes the connection decode the first message as soon as it is whole.
  auto stream =
      channel.new_call(parts_of(request), ReplyReader::Keep::kFirst, limits.max_message_bytes, std::move(judge));
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto connection = start_attempt(channel, *stream, attempts);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return UnaryCall(std::move(*connection), std::move(*stream));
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
    // Set so the destructor does not cancel a second time.
    finished_ = true;  // cancelled: the wait has reset the stream
    throw;
  }
}

}  // namespace kelm::rpc::transport::detail
