#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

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
  accepting_.store(false, std::memory_order_release);
  fail_streams_locked();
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
  queued_ = {};
}

void Connection::Io::fail_streams_locked() {
  accepting_.store(false, std::memory_order_release);
  for (auto& stream : std::exchange(pending_, {})) {
    stream->closed = true;
    stream->reader.fail(death_);
    wake_locked(*stream);
  }
  for (auto& [id, stream] : std::exchange(streams_, {})) {
    stream->closed = true;
    stream->reader.fail(death_);
    wake_locked(*stream);
  }
  if (up_wait_.waiter) ready_.push_back({std::exchange(up_wait_.waiter, nullptr), {}});
}

// The session is over when nghttp2 wants neither to read nor to write: a
// GOAWAY with no stream left, or a protocol failure.
void Connection::Io::check_session_done_locked() {
  if (session_ == nullptr || nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_)) return;
  if (!protocol_error_.empty()) {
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
  if (phase_ == Phase::kOpen) arm_read_locked();
  finish_turn(lock, true);
}

// `n` bytes arrived in the read buffer; a full buffer suggests more, read
// here for a while (the read operation then takes the rest).
void Connection::Io::received_locked(size_t n) {
  last_read_ = Clock::now();
  ping_sent_.reset();  // the connection is alive
  for (int round = 0;; ++round) {
    if (!deliver_locked(std::span<const uint8_t>(read_buffer_.data(), n))) return;
    if (n < read_buffer_.size() || round == 15) return;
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
  const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (used < 0) {
    const std::string reason = protocol_error_.empty() ? nghttp2_strerror(static_cast<int>(used)) : protocol_error_;
    die_locked(settings_received_ ? "HTTP/2 failure: " + reason : "the server does not speak HTTP/2 (" + reason + ")");
    return false;
  }
  return true;
}

// --- Writing -------------------------------------------------------------

// Moves what nghttp2 has to send to the socket.
void Connection::Io::flush_locked() {
  if (session_ == nullptr) return;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      die_locked(fmt::format("HTTP/2 failure: {}", nghttp2_strerror(static_cast<int>(n))));
      return;
    }
    if (n == 0) break;
    if (tls_) {
      if (!tls_->write(std::span<const uint8_t>(data, static_cast<size_t>(n)))) {
        die_locked(tls_->failure());  // the frames would be lost
        return;
      }
    } else {
      queued_.insert(queued_.end(), data, data + n);
    }
  }
  if (tls_) tls_->take_output(queued_);
  write_locked();
}

// Writes without blocking. What the socket does not take is written by an
// asio operation on the runtime, from `out_`, which stays untouched until
// it is done; output meanwhile gathers in `queued_`.
void Connection::Io::write_locked() {
  if (write_waiting_) return;
  for (;;) {
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      if (queued_.empty()) return;
      std::swap(out_, queued_);
    }
    const ssize_t n =
        ::send(socket_.native_handle(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      write_waiting_ = true;
      socket_.async_write_some(
          asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_),
          [self = shared_from_this()](std::error_code error, size_t written) { self->on_written(error, written); });
      return;
    }
    die_locked(system_error_text(errno));
    return;
  }
}

void Connection::Io::on_written(std::error_code error, size_t n) {
  std::unique_lock lock(mutex_);
  write_waiting_ = false;
  if (phase_ != Phase::kOpen) return;
  if (error) {
    die_locked(error.message());
  } else {
    out_sent_ += n;
    flush_locked();
  }
  if (phase_ == Phase::kOpen) check_session_done_locked();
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

void Connection::Io::arm_ping_locked(Clock::duration wait) {
  ping_timer_.expires_after(wait);
  ping_timer_.async_wait([self = shared_from_this()](std::error_code error) { self->on_ping_timer(error); });
}

// Sends a PING once nothing has arrived for the interval; a connection
// that then hears nothing for the timeout is lost.
void Connection::Io::on_ping_timer(std::error_code error) {
  std::unique_lock lock(mutex_);
  if (error || phase_ != Phase::kOpen) return;
  const auto now = Clock::now();
  const Clock::duration interval = *settings_.keep_alive_interval;
  const Clock::duration timeout = settings_.keep_alive_timeout;
  if (ping_sent_) {
    if (now - *ping_sent_ >= timeout) {
      die_locked(fmt::format("no answer to a keep-alive ping within {}", duration_text(settings_.keep_alive_timeout)));
    } else {
      arm_ping_locked(std::min(interval, *ping_sent_ + timeout - now));
    }
  } else if (now - last_read_ >= interval) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    ping_sent_ = now;
    flush_locked();
    if (phase_ == Phase::kOpen) arm_ping_locked(std::min(interval, timeout));
  } else {
    arm_ping_locked(last_read_ + interval - now);
  }
  finish_turn(lock, true);
}
}  // namespace kelm::rpc::transport::detail
