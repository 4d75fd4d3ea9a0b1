/*
 * Handles nghttp2's callbacks for one connection; they run under the connection's mutex while
 * nghttp2 parses what was read or emits frames. A response's header fields gather in its stream's
 * block, bounded per block, and go to the stream's ReplyReader when the frame is whole. DATA
 * chunks go to the reader, and their flow-control window is released or held back. SETTINGS,
 * GOAWAY and PING update the connection's state. Stream closes and HEADERS that could not be sent
 * take calls off the books through end_call_locked.
 */
#include <string_view>

#include <fmt/format.h>

#include "kelm/rpc/transport/connection_io.h"

namespace kelm::rpc::transport::detail {
namespace {

// The debug data of the GOAWAY ENHANCE_YOUR_CALM with which gRPC's servers
// end a connection that sent PINGs more often than they allow.
constexpr std::string_view kTooManyPings = "too_many_pings";

}  // namespace

// --- nghttp2's callbacks (run under the lock, inside nghttp2) -------------

Stream* Connection::Io::stream_of(nghttp2_session* session, int32_t id) {
  // Null for a stream that carries no user data; the callbacks below then leave it alone, except
  // that DATA still has its window released.
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int Connection::Io::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Stream* stream = stream_of(session, frame->hd.stream_id)) {
    // Each HEADERS frame, whether initial headers or trailers, starts a fresh block and byte
    // count, so kMaxHeaderBytes applies to each block separately.
    stream->block.clear();
    stream->block_bytes = 0;
  }
  return 0;
}

int Connection::Io::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                              size_t name_length, const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted the way HTTP/2 counts a field: for example, name "grpc-status" (11 bytes) with value
  // "0" (1 byte) adds 44.
  stream->block_bytes += name_length + value_length + 32;
  if (stream->block_bytes > kMaxHeaderBytes) {
    // nghttp2 resets the stream.
    stream->reset_sent = true;
    // Headers already read mean this block is the trailers, which picks the text; reset_sent
    // records the reset that the temporal failure makes nghttp2 send.
    stream->reader.fail(Status(StatusCode::kResourceExhausted, stream->reader.headers()
                                                                   ? "received trailing metadata size exceeds limit"
                                                                   : "received initial metadata size exceeds limit"));
    static_cast<Io*>(user_data)->wake_locked(*stream);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  stream->block.push_back(HeaderField{std::string(reinterpret_cast<const char*>(name), name_length),
                                      std::string(reinterpret_cast<const char*>(value), value_length)});
  return 0;
}

int Connection::Io::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* io = static_cast<Io*>(user_data);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      // Any HEADERS or DATA counts as an arrival for the keep-alive, even on a stream that is
      // unknown here.
      io->keep_alive_.data_arrived();
      if (Stream* stream = stream_of(session, frame->hd.stream_id)) {
        stream->reader.header_block(stream->block, end_stream);
        stream->block.clear();
        // Order matters: the reader takes the block, including its end, before reply_ended_locked
        // decides whether the request must stop being sent.
        io->stepped_locked(*stream);
        if (end_stream) io->reply_ended_locked(*stream);
      }
      break;
    case NGHTTP2_DATA:
      io->keep_alive_.data_arrived();
      // The DATA payload already went through on_data_chunk_recv; only the end of the stream
      // matters here.
      if (Stream* stream = stream_of(session, frame->hd.stream_id); stream != nullptr && end_stream) {
        stream->reader.data_end();
        io->stepped_locked(*stream);
        io->reply_ended_locked(*stream);
      }
      break;
    case NGHTTP2_SETTINGS: {
      // An ACK only confirms the client's own SETTINGS and carries no values from the server.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) break;
      const bool was_up = io->settings_received_;
      // Both values are read before the update, so settings_changed_locked can tell the first
      // SETTINGS apart and see a limit falling to 0 or rising from it; before any SETTINGS,
      // let_out_before is true.
      const bool let_out_before = io->lets_calls_out_.load(std::memory_order_relaxed);
      if (!was_up) {
        io->settings_received_ = true;
        // The first SETTINGS ends the handshake: its deadline stops, and the tasks in
        // wait_until_up are queued in ready_, to be resumed once the lock is released.
        io->settings_timer_.cancel();
        io->up_waiters_.wake_all(io->ready_);
      }
      io->settings_changed_locked(was_up, let_out_before);
      break;
    }
    case NGHTTP2_GOAWAY: {
      const nghttp2_goaway& goaway = frame->goaway;
      // A later GOAWAY overwrites the last stream and the text of an earlier one.
      io->goaway_last_stream_ = goaway.last_stream_id;
      io->goaway_ = fmt::format("GOAWAY {}", reply_text::reset_name(goaway.error_code));
      const std::string_view debug(reinterpret_cast<const char*>(goaway.opaque_data), goaway.opaque_data_len);
      if (!debug.empty()) {
        io->goaway_ += ": " + first_line(std::span<const uint8_t>(goaway.opaque_data, goaway.opaque_data_len));
      }
      // The pace is told only when keep-alive pings were on, and it is given the interval that
      // drew the complaint.
      if (goaway.error_code == NGHTTP2_ENHANCE_YOUR_CALM && debug == kTooManyPings && io->pace_ &&
          io->settings_.keep_alive_interval) {
        io->pace_->too_many_pings(*io->settings_.keep_alive_interval);
      }
      io->wound_down_locked();
      break;
    }
    case NGHTTP2_PING:
      // Only the server's acknowledgement of a client PING counts; a PING from the server changes
      // nothing here.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) io->keep_alive_.ping_acknowledged();
      break;
    default:
      break;
  }
  return 0;
}

int Connection::Io::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                       size_t length, void* user_data) {
  // The connection's window is released for every chunk, so a stream that holds back its own
  // window never stalls the others.
  nghttp2_session_consume_connection(session, length);
  Stream* stream = stream_of(session, id);
  if (stream == nullptr) {
    nghttp2_session_consume_stream(session, id, length);
    return 0;
  }
  stream->reader.data(std::span<const uint8_t>(data, length));
  // For example, with a limit of 100 and 120 bytes queued, a 30-byte chunk adds to unreleased; a
  // later chunk that arrives while 50 are queued releases its own bytes plus those 30.
  if (stream->unary || stream->reader.end() || stream->reader.queued_bytes() < stream->limit) {
    nghttp2_session_consume_stream(session, id, length + std::exchange(stream->unreleased, 0));
  } else {
    stream->unreleased += length;
  }
  static_cast<Io*>(user_data)->stepped_locked(*stream);
  return 0;
}

int Connection::Io::on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
  auto* io = static_cast<Io*>(user_data);
  auto it = io->streams_.find(id);
  if (it == io->streams_.end()) return 0;
  const std::shared_ptr<Stream> stream = it->second;
  // Only REFUSED_STREAM on a stream above the GOAWAY's last stream is treated as refused; any
  // other close lets the reader judge the end from what arrived.
  if (error_code == NGHTTP2_REFUSED_STREAM && !io->goaway_.empty() && id > io->goaway_last_stream_) {
    // Beyond the server's GOAWAY: never processed, and no RST_STREAM came.
    io->end_call_locked(*stream, CallEnding::refused(io->refused_by_goaway_locked()));
  } else {
    io->end_call_locked(*stream, CallEnding::closed(error_code));
  }
  return 0;
}

int Connection::Io::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // From here on the server may have seen the call, so move_unseen_locked no longer moves it.
    if (Stream* stream = stream_of(session, frame->hd.stream_id)) stream->headers_sent = true;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    // The keep-alive's PING, in the bytes flush is about to append.
    static_cast<Io*>(user_data)->ping_in_frames_ = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
  // The client's own GOAWAY with an error code ends the connection for the
  // server's protocol violation: the calls on it are told which.
  auto* io = static_cast<Io*>(user_data);
  const nghttp2_goaway& goaway = frame->goaway;
  // The reason comes from the debug data of the client's GOAWAY, or else from nghttp2's last
  // complaint, recorded by on_error.
  std::string reason = goaway.opaque_data_len > 0
                           ? first_line(std::span<const uint8_t>(goaway.opaque_data, goaway.opaque_data_len))
                           : io->protocol_error_;
  io->client_goaway_ = fmt::format("the server broke HTTP/2{}; the client sent GOAWAY {}",
                                   reason.empty() ? std::string() : " (" + reason + ")",
                                   reply_text::reset_name(goaway.error_code));
  return 0;
}

// A request's HEADERS that nghttp2 would not send (after a GOAWAY, or with
// the stream IDs spent): nothing of it went out, so it moves, to go out
// again elsewhere. When nghttp2 had opened the stream, it closes it next
// (on_stream_close), and the call leaves the books there.
int Connection::Io::on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int error,
                                      void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* io = static_cast<Io*>(user_data);
  auto it = io->streams_.find(frame->hd.stream_id);
  if (it == io->streams_.end()) return 0;
  const std::shared_ptr<Stream> stream = it->second;
  Status refused = !io->goaway_.empty()
                       ? io->refused_by_goaway_locked()
                       : Status(StatusCode::kUnavailable,
                                fmt::format("the request could not be sent: {}", nghttp2_strerror(error)));
  if (nghttp2_session_find_stream(session, frame->hd.stream_id) != nullptr) {
    // A reader that already has an end keeps it and is not marked moved; fail is still called in
    // either case.
    if (!stream->reader.end()) stream->moved = true;
    stream->reader.fail(std::move(refused), /*unprocessed=*/true);
    io->wake_locked(*stream);
  } else {
    io->end_call_locked(*stream, CallEnding::moved(std::move(refused)));
  }
  return 0;
}

int Connection::Io::on_error(nghttp2_session*, int, const char* message, size_t length, void* user_data) {
  // Each complaint replaces the one before it; on_frame_send only uses it for a client GOAWAY that
  // has no debug data.
  static_cast<Io*>(user_data)->protocol_error_.assign(message, length);
  return 0;
}
}  // namespace kelm::rpc::transport::detail
