// Connection::Io: the inside of one HTTP/2 connection (connection.h), for
// the transport's own files only. One mutex guards it all; members named
// `..._locked` expect it held, and nghttp2's callbacks run under it.
//
// Its members are defined by concern:
//   connection.cc          starting, waiting for and cancelling calls
//   connection_setup.cc    connecting: resolving, TCP, TLS, the session
//   connection_socket.cc   reading and writing the socket, timers, the end
//   connection_frames.cc   nghttp2's callbacks: frames as they arrive
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/keep_alive.h"
#include "kelm/rpc/transport/request_queue.h"
#include "kelm/rpc/transport/socket_output.h"
#include "kelm/rpc/transport/stream.h"
#include "kelm/rpc/transport/tls.h"
#include "kelm/runtime/fork_generation.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport::detail {

using Clock = std::chrono::steady_clock;

// The windows the client opens: per stream, and for the whole connection.
inline constexpr int32_t kStreamWindow = 2 << 20;
inline constexpr int32_t kConnectionWindow = 16 << 20;
// The most a header block may hold (names, values and 32 bytes per field,
// as HTTP/2 counts them); advertised, and enforced on the stream.
inline constexpr size_t kMaxHeaderBytes = 65536;
inline constexpr size_t kReadChunk = 32768;
// What nghttp2 is given at a time: fewer PINGs than its limit of unsent
// answers (1,000).
inline constexpr size_t kFeedSlice = 8192;

// Texts shared by the connection's files.
std::string duration_text(std::chrono::milliseconds duration);
std::string quoted(std::string_view text);
std::string system_error_text(int error);
// The first line of a reply, as it can be shown.
std::string first_line(std::span<const uint8_t> bytes);

class Connection::Io : public std::enable_shared_from_this<Connection::Io> {
 public:
  Io(ConnectionSettings settings, std::function<void()> when_calls_may_go, std::shared_ptr<KeepAlivePace> pace,
     runtime::Runtime& rt);
  ~Io();

  // The process that made the connection (runtime/fork_generation.h).
  uint64_t generation() const { return generation_; }
  const std::string& host_port() const { return host_port_; }

  // Starts the connect task.
  void begin();
  // The owner is gone: no call is left on the connection.
  void close();
  bool accepts_calls() const { return accepting_.load(std::memory_order_acquire); }

  bool start(const std::shared_ptr<Stream>& stream, Admission admission);
  void cancel(Stream& stream);
  void move_stranded_calls();
  ConnectionCounters counters() const;
  std::optional<Clock::time_point> idle_since() const;
  size_t load() const { return load_.load(std::memory_order_relaxed); }
  bool lets_calls_out() const { return lets_calls_out_.load(std::memory_order_relaxed); }

  // Waits until `stream` has something for its task.
  asio::awaitable<void> wait_for(std::shared_ptr<Stream> stream);
  asio::awaitable<void> wait_until_up();
  std::expected<void, std::string> up_outcome();
  UnaryEnd take_unary_end(Stream& stream);
  CallEvent take_event(Stream& stream);

 private:
  using tcp = asio::ip::tcp;
  enum class Phase { kConnecting, kOpen, kDead };

  struct Transport {
    tcp::socket socket;
    std::optional<TlsSession> tls;
  };

  // Runs when a waiting task is cancelled, on its strand.
  struct CancelWait {
    std::weak_ptr<Io> io;
    std::weak_ptr<Stream> stream;
    bool for_stream;
    uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto connection = io.lock()) connection->cancel_wait(stream.lock(), for_stream, id);
    }
  };

  // How a call leaves the connection's books (end_call_locked).
  struct CallEnding {
    // nghttp2 closed its stream, with this RST_STREAM code or 0: the reader
    // decides the end from what arrived.
    static CallEnding closed(uint32_t code) { return {code, std::nullopt, false, false}; }
    // Ended by the client or the connection's fate, with this status.
    static CallEnding failed(Status status) { return {0, std::move(status), false, false}; }
    // Never processed by the server: the call runner sends it again.
    static CallEnding refused(Status status) { return {0, std::move(status), true, false}; }
    // Never seen by the server, on a connection that lets no call out: the
    // call runner places it again as a new call.
    static CallEnding moved(Status status) { return {0, std::move(status), true, true}; }

    uint32_t reset_code;
    std::optional<Status> status;
    bool unprocessed;
    bool moves;  // the call moves (UnaryEnd::moved)
  };

  // --- Waiting (connection.cc) ----------------------------------------------
  template <class Ready>
  asio::awaitable<void> wait(Waiters& waiters, std::shared_ptr<Stream> stream, Ready ready);
  void cancel_wait(std::shared_ptr<Stream> stream, bool for_stream, uint64_t id);
  void wake_locked(Stream& stream);
  // Judges the first messages that became whole, then resumes the tasks
  // whose calls progressed; releases the lock.
  void finish_turn(std::unique_lock<std::mutex>& lock, bool may_run_inline);
  // A judge's verdict on a first message; one that throws refuses it.
  static std::optional<Status> judged(Stream& stream, std::span<const uint8_t> message);

  // --- Calls (connection.cc) -------------------------------------------------
  // The server's MAX_CONCURRENT_STREAMS (before its SETTINGS: no limit).
  size_t stream_limit_locked() const;
  bool admits_locked(const Admission& admission) const;
  // Whether a request may go to nghttp2 now: the connection is up, not
  // wound down, and has a free stream slot.
  bool may_submit_locked() const;
  // Hands queued calls to nghttp2 while they may go.
  void pump_queue_locked();
  // A call enters the connection's books (queued or handed to nghttp2).
  void joined_locked(Stream& stream);
  // The one way a call leaves the books, whatever ended it: out of the
  // queue or the open streams, its request dropped, its reader given the
  // ending (unless it has an end already), counted out, its task woken.
  // The stream must not be one nghttp2 still holds (see on_frame_not_send).
  void end_call_locked(Stream& stream, CallEnding ending);
  static ssize_t read_request(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*);
  void submit_locked(const std::shared_ptr<Stream>& stream);
  // The request bytes of `stream` not yet handed to nghttp2.
  static size_t request_left(const Stream& stream);
  // Drops the request bytes of `stream` nghttp2 has not taken.
  void drop_request_locked(Stream& stream);
  // Submits RST_STREAM with `code` once, for a stream still open, and drops
  // the rest of its request; true when it did.
  bool reset_locked(Stream& stream, uint32_t code = NGHTTP2_CANCEL);
  void cancel_locked(Stream& stream);
  // After the reader took a step on `stream`.
  void stepped_locked(Stream& stream);
  CallEvent next_event_locked(Stream& stream);
  // The status of a call the server's GOAWAY refused.
  Status refused_by_goaway_locked() const;
  // The server's GOAWAY arrived: no call is offered to the connection any
  // more, and the calls it has not seen move.
  void wound_down_locked();
  // The calls the server has not seen (queued, or their HEADERS not sent;
  // a request nghttp2 holds is cancelled there) end as moved, with
  // `status`.
  void move_unseen_locked(const Status& status);
  // The status of a call moved off a connection whose stream limit is 0.
  Status stranded_status_locked() const;
  // After the server's SETTINGS: moves the calls stranded by a stream
  // limit that fell to 0, or runs the hook once the limit lets calls out.
  void settings_changed_locked(bool was_up, bool let_out_before);
  // The server ended `stream`'s reply: when the request has not gone out
  // whole, the client stops sending it and resets the stream.
  void reply_ended_locked(Stream& stream);
  // The server's reply to `stream` began, or the call ended: its request
  // no longer weighs on load().
  void answered_locked(Stream& stream);
  // Publishes the hint load() reads.
  void publish_load_locked();

  // --- Connecting (connection_setup.cc) --------------------------------------
  asio::awaitable<void> connect(std::shared_ptr<Io> self);
  asio::awaitable<std::expected<Transport, std::string>> open_transport();
  // A client TLS session on `socket`, handshake done and "h2" negotiated.
  asio::awaitable<std::expected<TlsSession, std::string>> tls_handshake(tcp::socket& socket);
  // Where there is no connect timeout, the limit on TLS and the server's
  // SETTINGS once the TCP connection is up: its start and length.
  std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> handshake_limit() const;
  // The limit on the wait for the server's SETTINGS: its start and length.
  std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> settings_limit() const;
  void start_session(std::expected<Transport, std::string> opened);
  bool create_session_locked();

  // --- The end, reading, writing, timers (connection_socket.cc) -------------
  // The connection failed or was lost: every call on it ends with UNAVAILABLE.
  void die_locked(std::string cause);
  // Ends every call on the books with the connection's death; those the
  // server never saw, once it had come up, as refused.
  void end_all_calls_locked();
  // The session is over when nghttp2 wants neither to read nor to write: a
  // GOAWAY with no stream left, or a protocol failure.
  void check_session_done_locked();
  void arm_read_locked();
  void on_read(std::error_code error, size_t n);
  // `n` bytes arrived in the read buffer; a full buffer suggests more, read
  // here for a while (the read operation then takes the rest).
  void received_locked(size_t n);
  // Bytes from the socket, through TLS when it is on; false once the
  // connection is over.
  bool deliver_locked(std::span<const uint8_t> bytes);
  bool process_locked(std::span<const uint8_t> bytes);
  void resume_reading_locked();
  // Moves what nghttp2 has to send to the socket, while the output is
  // within its bounds.
  void flush_locked();
  // Request bodies wait while the output is past kRequestBound: their DATA
  // is deferred (read_request), and resumed here once it is not.
  void resume_requests_locked();
  // Writes without blocking; the rest waits for the socket on the runtime.
  void write_locked();
  void on_written(std::error_code error, size_t n);
  void on_settings_deadline(std::error_code error);
  // Starts the keep-alive timer when it rests and calls are open.
  void wake_keep_alive_locked();
  // Tells the keep-alive once the socket has taken its PING's frame.
  void note_ping_written_locked();
  void arm_ping_locked(Clock::duration wait);
  // Does what the keep-alive policy says (keep_alive.h).
  void on_ping_timer(std::error_code error);

  // --- nghttp2's callbacks (connection_frames.cc) ----------------------------
  static Stream* stream_of(nghttp2_session* session, int32_t id);
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*);
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user_data);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                                void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int error, void* user_data);
  static int on_error(nghttp2_session*, int, const char* message, size_t length, void* user_data);

  // --- State ------------------------------------------------------------------

  const uint64_t generation_ = runtime::fork_generation();
  const ConnectionSettings settings_;
  const std::string host_port_;
  const std::string authority_;
  runtime::Runtime& rt_;
  std::string stage_ = "connecting";  // the connect task's step, for its timeout's text

  mutable std::mutex mutex_;
  std::atomic<bool> accepting_{true};
  Phase phase_ = Phase::kConnecting;
  bool closed_ = false;  // the owner is gone
  bool settings_received_ = false;
  bool received_any_ = false;
  Status death_;
  std::string goaway_;              // the server's GOAWAY, as text; empty until one arrives
  int32_t goaway_last_stream_ = 0;  // the last stream the server's latest GOAWAY takes
  std::string client_goaway_;       // the client's own GOAWAY for a protocol error, as text
  std::string protocol_error_;      // nghttp2's last complaint
  Clock::time_point started_at_;
  Clock::time_point tcp_up_at_;  // set by the connect task before the session starts
  std::optional<runtime::TaskHandle<void>> connect_task_;

  tcp::socket socket_;
  std::optional<TlsSession> tls_;
  nghttp2_session* session_ = nullptr;
  SocketOutput output_;
  std::array<uint8_t, kReadChunk> read_buffer_;
  bool read_paused_ = false;      // the output is past its bound: no read is armed
  std::vector<uint8_t> unfed_;    // read, not yet given to nghttp2 (the output was past its bound)

  RequestQueue queued_;                                           // calls not yet handed to nghttp2
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;  // handed to nghttp2, not closed
  std::unordered_map<uint64_t, size_t> calls_by_owner_;           // open and waiting calls, by channel
  std::vector<int32_t> deferred_;  // streams whose DATA waits for the output to drain (read_request)
  size_t open_calls_ = 0;
  size_t request_bytes_ = 0;                     // request bytes of the calls on the books, not given to nghttp2
  size_t unanswered_bytes_ = 0;                  // Stream::unanswered of the calls on the books
  Clock::time_point idle_since_ = Clock::now();  // when `open_calls_` last fell to 0
  std::atomic<size_t> load_{0};                   // load(), for reading without the lock
  std::atomic<bool> lets_calls_out_{true};        // the server's stream limit is not 0, for the same
  const std::function<void()> calls_may_go_;      // the hook open was given
  bool calls_may_go_due_ = false;                 // the hook is to run once the lock is released
  uint64_t requests_submitted_ = 0;
  std::vector<std::shared_ptr<Stream>> to_judge_;
  std::vector<Wakeup> ready_;
  Waiters up_waiters_;  // tasks waiting for the server's SETTINGS

  asio::steady_timer settings_timer_;
  asio::steady_timer ping_timer_;
  KeepAlive keep_alive_;
  const std::shared_ptr<KeepAlivePace> pace_;  // told of GOAWAY "too_many_pings"; may be null
  bool ping_timer_armed_ = false;
  bool ping_in_frames_ = false;      // nghttp2 just gave out the keep-alive's PING (on_frame_send)
  std::optional<uint64_t> ping_end_;  // output_.appended() past that PING, until the socket takes it
};

}  // namespace kelm::rpc::transport::detail
