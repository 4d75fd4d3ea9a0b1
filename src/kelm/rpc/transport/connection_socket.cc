#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "kelm/rpc/transport/connection_io.h"

namespace kelm::rpc::transport::detail {

// --- The connection's end ----------------------------------------------

// The connection failed or was lost: every call on it ends with UNAVAILABLE.
void Connection::Io::die_locked(std::string cause) {
  if (phase_ == Phase::kDead) return;
  death_ = Status(StatusCode::kUnavailable, settings_received_
                                                ? fmt::format("connection to {} lost: {}", host_port_, cause)
                                                : fmt::format("failed to connect to {}: {}", host_port_, cause));
  phase_ = Phase::kDead;
  end_all_calls_locked();
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  // Shut down before closing: a child made by fork() may hold a copy of
  // the socket, which would otherwise keep the connection open.
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  asio::error_code ignored;
  socket_.close(ignored);
  settings_timer_.cancel();
  ping_timer_.cancel();
  tls_.reset();
  output_.drop();
  unfed_ = {};
  deferred_.clear();
  read_paused_ = false;
}

// Ends every call on the books with the connection's death. Once the
// connection had come up, a call the server never saw moves (still queued,
// or its HEADERS never sent), or ends as refused (beyond the server's
// GOAWAY), so it goes out again on another connection. The calls of a
// connection that never came up end with its failure, marked as never
// connected: none of them was sent, and the call runner places them again
// where a connection is up.
void Connection::Io::end_all_calls_locked() {
  accepting_.store(false, std::memory_order_release);
  const bool came_up = settings_received_;
  auto ending_for = [&](Stream& stream) {
    const bool unsent = stream.place == Stream::Place::kQueued || !stream.headers_sent;
    const bool beyond_goaway = !goaway_.empty() && stream.id > goaway_last_stream_;
    stream.unconnected = !came_up && (unsent || beyond_goaway);
    if (came_up && unsent) return CallEnding::moved(death_);
    return came_up && beyond_goaway ? CallEnding::refused(death_) : CallEnding::failed(death_);
  };
  for (auto& stream : queued_.take_all()) end_call_locked(*stream, ending_for(*stream));
  for (auto& [id, stream] : std::exchange(streams_, {})) end_call_locked(*stream, ending_for(*stream));
  up_waiters_.wake_all(ready_);
}

// The session is over when nghttp2 wants neither to read nor to write: a
// GOAWAY with no stream left, or a protocol failure.
void Connection::Io::check_session_done_locked() {
  if (session_ == nullptr || nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  if (!client_goaway_.empty()) {
    die_locked(client_goaway_);
  } else if (!protocol_error_.empty()) {
    die_locked(settings_received_ ? "HTTP/2 failure: " + protocol_error_
                                  : "the server does not speak HTTP/2 (" + protocol_error_ + ")");
  } else {
    die_locked("the server closed the connection (" + goaway_ + ")");
  }
}

// --- Reading -------------------------------------------------------------

// Reads go through asio's read operation, which tries the socket at once
// and otherwise waits for the reactor's event, without re-registering the
// socket for every read.
void Connection::Io::arm_read_locked() {
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = shared_from_this()](std::error_code error, size_t n) { self->on_read(error, n); });
}

void Connection::Io::on_read(std::error_code error, size_t n) {
  std::unique_lock lock(mutex_);
  if (phase_ != Phase::kOpen) return;
  if (error == asio::error::eof) {
    die_locked(goaway_.empty() ? "the server closed the connection"
                               : "the server closed the connection (" + goaway_ + ")");
  } else if (error) {
    die_locked(error.message());
  } else {
    received_locked(n);
  }
  if (phase_ == Phase::kOpen) flush_locked();
  if (phase_ == Phase::kOpen) check_session_done_locked();
  if (phase_ == Phase::kOpen) {
    if (output_.over_bound() || !unfed_.empty()) {
      read_paused_ = true;  // until the output drains (on_written)
    } else {
      arm_read_locked();
    }
  }
  finish_turn(lock, true);
}

// `n` bytes arrived in the read buffer; a full buffer suggests more, read
// here for a while (the read operation then takes the rest), as long as
// the output stays within its bound (which request bodies never reach).
void Connection::Io::received_locked(size_t n) {
  keep_alive_.heard(Clock::now());
  for (int round = 0;; ++round) {
    if (!deliver_locked(std::span<const uint8_t>(read_buffer_.data(), n))) return;
    if (n < read_buffer_.size() || round == 15) return;
    flush_locked();  // the answers the frames asked for leave before more is read
    if (phase_ != Phase::kOpen || output_.over_bound() || !unfed_.empty()) return;
    const ssize_t more = ::recv(socket_.native_handle(), read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
    if (more > 0) {
      n = static_cast<size_t>(more);
      continue;
    }
    if (more == 0) {
      die_locked("the server closed the connection");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      die_locked(system_error_text(errno));
    }
    return;
  }
}

// Bytes from the socket, through TLS when it is on; false once the
// connection is over.
bool Connection::Io::deliver_locked(std::span<const uint8_t> bytes) {
  if (!tls_) return process_locked(bytes);
  tls_->feed(bytes);
  thread_local std::vector<uint8_t> plain;
  plain.clear();
  const bool open = tls_->read(plain);
  const std::string failure = open ? std::string() : tls_->failure();
  if (!plain.empty() && !process_locked(plain)) return false;
  if (!open) {
    die_locked(failure);
    return false;
  }
  return true;
}

bool Connection::Io::process_locked(std::span<const uint8_t> bytes) {
  if (!received_any_ && !bytes.empty()) {
    received_any_ = true;
    static constexpr std::string_view kHttp1 = "HTTP/";
    if (bytes.size() >= kHttp1.size() && std::equal(kHttp1.begin(), kHttp1.end(), bytes.begin())) {
      die_locked("the server does not speak HTTP/2: it answered " + quoted(first_line(bytes)));
      return false;
    }
  }
  // Fed in slices, with what they ask to send moved out between them, so
  // that libnghttp2's own limit on unsent answers (PING and SETTINGS ACKs)
  // is met only while the output is past its bound; past it, the rest
  // waits in `unfed_` until the output drains.
  while (!bytes.empty()) {
    if (output_.over_bound()) {
      unfed_.insert(unfed_.end(), bytes.begin(), bytes.end());
      return true;
    }
    const std::span<const uint8_t> slice = bytes.first(std::min(bytes.size(), kFeedSlice));
    const ssize_t used = nghttp2_session_mem_recv(session_, slice.data(), slice.size());
    if (used < 0) {
      const std::string reason = protocol_error_.empty() ? nghttp2_strerror(static_cast<int>(used)) : protocol_error_;
      die_locked(settings_received_ ? "HTTP/2 failure: " + reason
                                    : "the server does not speak HTTP/2 (" + reason + ")");
      return false;
    }
    bytes = bytes.subspan(slice.size());
    if (!bytes.empty()) {
      flush_locked();
      if (phase_ != Phase::kOpen) return false;
    }
  }
  return true;
}

// Reading goes on once the output has drained below its bound: first what
// was left unfed, then the socket.
void Connection::Io::resume_reading_locked() {
  if (phase_ != Phase::kOpen || !read_paused_ || output_.over_bound()) return;
  if (!unfed_.empty()) {
    const std::vector<uint8_t> rest = std::exchange(unfed_, {});
    if (!process_locked(rest)) return;
    flush_locked();
    if (phase_ != Phase::kOpen || !unfed_.empty() || output_.over_bound()) return;
  }
  read_paused_ = false;
  arm_read_locked();
}

// --- Writing -------------------------------------------------------------

// Moves what nghttp2 has to send to the socket. Frames are taken while the
// output is within its bound, request bodies while it is within
// kRequestBound (socket_output.h); past them they stay with nghttp2. What
// flush leaves behind always has something armed to move it on: it returns
// only once nghttp2 has nothing it may send now (flow control holds the
// rest: the server's WINDOW_UPDATE, read like any frame, flushes again),
// or with a write under way, whose end (on_written) flushes again. So after
// a write that took everything, it goes on taking frames: a request of any
// size goes out whole, whatever the server's windows, without waiting for
// the server to send anything. Streams that close meanwhile (a reset sent)
// free slots for waiting calls.
void Connection::Io::flush_locked() {
  if (session_ == nullptr) return;
  for (;;) {
    resume_requests_locked();
    bool taken_all = false;  // nghttp2 has nothing more it may send now
    do {
      pump_queue_locked();
      taken_all = false;
      while (!output_.over_bound()) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          die_locked(fmt::format("HTTP/2 failure: {}", nghttp2_strerror(static_cast<int>(n))));
          return;
        }
        if (n == 0) {
          taken_all = true;
          break;
        }
        const std::span<const uint8_t> frames(data, static_cast<size_t>(n));
        if (!tls_) {
          output_.append(frames);
        } else if (tls_->write(frames)) {
          tls_->take_output(output_.tail());
        } else {
          die_locked(tls_->failure());  // the frames would be lost
          return;
        }
        if (std::exchange(ping_in_frames_, false)) ping_end_ = output_.appended();
      }
    } while (!queued_.empty() && may_submit_locked() && !output_.over_bound());
    write_locked();
    if (phase_ != Phase::kOpen) return;
    // Deferred request bodies go on once the socket has taken the rest.
    if (output_.write_pending() || (taken_all && deferred_.empty())) return;
  }
}

void Connection::Io::resume_requests_locked() {
  if (deferred_.empty() || output_.over_request_bound()) return;
  for (const int32_t id : std::exchange(deferred_, {})) nghttp2_session_resume_data(session_, id);
}

void Connection::Io::write_locked() {
  const SocketOutput::Written outcome = output_.write_to(socket_.native_handle());
  note_ping_written_locked();
  switch (outcome) {
    case SocketOutput::Written::kAll:
    case SocketOutput::Written::kWaiting:
      return;
    case SocketOutput::Written::kBlocked: {
      const std::span<const uint8_t> rest = output_.blocked();
      socket_.async_write_some(
          asio::buffer(rest.data(), rest.size()),
          [self = shared_from_this()](std::error_code error, size_t written) { self->on_written(error, written); });
      return;
    }
    case SocketOutput::Written::kFailed:
      die_locked(system_error_text(errno));
      return;
  }
}

void Connection::Io::on_written(std::error_code error, size_t n) {
  std::unique_lock lock(mutex_);
  output_.written(error ? 0 : n);
  if (phase_ != Phase::kOpen) return;
  note_ping_written_locked();
  if (error) {
    die_locked(error.message());
  } else {
    flush_locked();
  }
  if (phase_ == Phase::kOpen) check_session_done_locked();
  resume_reading_locked();
  finish_turn(lock, true);
}

// --- Timers ----------------------------------------------------------------

void Connection::Io::on_settings_deadline(std::error_code error) {
  std::unique_lock lock(mutex_);
  const auto limit = settings_limit();
  if (error || phase_ != Phase::kOpen || settings_received_ || !limit) return;
  die_locked(
      fmt::format("timed out after {} (waiting for the server's HTTP/2 settings)", duration_text(limit->second)));
  finish_turn(lock, true);
}

// Looks at once when nothing has arrived for the interval: a call opened
// on a connection silent that long leaves with a PING.
void Connection::Io::wake_keep_alive_locked() {
  if (!keep_alive_.enabled() || ping_timer_armed_ || phase_ != Phase::kOpen) return;
  arm_ping_locked(keep_alive_.until_next(Clock::now()));
}

void Connection::Io::note_ping_written_locked() {
  if (!ping_end_ || output_.taken() < *ping_end_) return;
  ping_end_.reset();
  keep_alive_.ping_written(Clock::now());
}

void Connection::Io::arm_ping_locked(Clock::duration wait) {
  ping_timer_armed_ = true;
  ping_timer_.expires_after(wait);
  ping_timer_.async_wait([self = shared_from_this()](std::error_code error) { self->on_ping_timer(error); });
}

void Connection::Io::on_ping_timer(std::error_code error) {
  std::unique_lock lock(mutex_);
  ping_timer_armed_ = false;
  if (error || phase_ != Phase::kOpen) return;
  const auto now = Clock::now();
  const KeepAlive::Step step = keep_alive_.next(now, open_calls_ > 0);
  switch (step.kind) {
    case KeepAlive::Step::kStop:
      break;
    case KeepAlive::Step::kWait:
      arm_ping_locked(step.wait);
      break;
    case KeepAlive::Step::kPing:
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      keep_alive_.pinged(now);
      flush_locked();
      if (phase_ == Phase::kOpen) arm_ping_locked(step.wait);
      break;
    case KeepAlive::Step::kLost:
      die_locked(fmt::format("no answer to a keep-alive ping within {}", duration_text(keep_alive_.timeout())));
      break;
  }
  finish_turn(lock, true);
}

}  // namespace kelm::rpc::transport::detail
