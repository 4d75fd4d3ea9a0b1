// Connection: one HTTP/2 connection to a gRPC server and the calls in
// flight on it, for the call runner (call.h) and channels (channel.h).
//
// A connection is made by `open` and starts connecting at once, as a task
// on the process's runtime (runtime::Runtime::global): the host is resolved
// on the blocking pool (an IP address needs no lookup), its addresses are
// tried in order, then TLS (tls.h) when the settings ask for it, then
// HTTP/2 (libnghttp2). It is up once the server's SETTINGS arrive. With a
// connect timeout, all of that must be done within it. No proxy is used,
// whatever the environment says.
//
// Once connected, the connection's state (the nghttp2 session, TLS, the
// socket's output) is guarded by one mutex. Starting a call takes it,
// submits the request and writes it to the socket at once when the socket
// takes it (never blocking: the rest waits for the socket on the runtime).
// A call started before the connection is up, or while the server's
// MAX_CONCURRENT_STREAMS are all taken, waits in the connection's own
// queue (request_queue.h) and is handed to nghttp2 once the server's
// SETTINGS have arrived and a stream slot is free; a cancelled one leaves
// the queue at once. So no request goes out before the server's SETTINGS:
// none of a connection that never comes up has been sent, and none is sent
// beyond the server's stream limit. Reads happen on the runtime's workers:
// each read is fed to nghttp2 under the mutex, and the tasks whose calls
// progressed are resumed after it is released, inline on the reading
// worker when their strand allows (no hand-over between threads). What
// waits to be written is bounded (socket_output.h): request bodies wait
// while a few dozen KiB do, so the connection goes on reading however slow
// an upload; only past the bound on answers does it stop reading until the
// socket drains.
//
// With a keep-alive interval, a connection with calls open sends a PING
// once nothing has arrived from the server for that long, as long as fewer
// than the PING budget went out since DATA or HEADERS last arrived, and
// once nothing has arrived for the quiet interval otherwise; one on which
// nothing then arrives for the keep-alive timeout is lost, whatever the
// client sends meanwhile. An idle connection sends no PING (keep_alive.h).
// A server's GOAWAY ENHANCE_YOUR_CALM "too_many_pings" is told to the pace
// `open` was given, which the target's later connections take their
// interval from.
// A lost or failed connection ends every call on it with UNAVAILABLE and a
// text that names the cause:
//   "failed to connect to {host:port}: {cause}" before the server's
//   SETTINGS ("cannot resolve host ...", "Connection refused ({address})",
//   "TLS handshake failed: certificate verify failed (...)", "the server
//   does not speak HTTP/2 ...", "timed out after 5 s (connecting)", ...);
//   "connection to {host:port} lost: {cause}" afterwards, where a
//   connection the client ended because the server broke HTTP/2 names the
//   violation and the client's GOAWAY ("the server broke HTTP/2 (...);
//   the client sent GOAWAY PROTOCOL_ERROR").
//
// How calls end. Every call leaves the connection's books one way, whatever
// ends it (answered, failed, refused, cancelled, moved), so a call queued
// for a stream slot and one on the wire are ended alike. A connection that
// failed or was lost, and one the server asked to wind down (GOAWAY),
// takes no more calls (accepts_calls; start refuses them, and the channel
// places them elsewhere). A call the server has not seen (still queued, or
// its HEADERS not yet sent) leaves a connection that lets no call out: at
// the server's GOAWAY, when the connection is lost after it came up, and
// when the server's stream limit falls to 0 (its first SETTINGS included).
// Such a call is moved: it ends marked `moved` (and for a retry), with the
// connection's text ("the server refused the call (GOAWAY {code}:
// {text})", "connection to {host:port} lost: ...", or "connection to
// {host:port} lets no call out (the server's stream limit is 0)"), and the
// call runner places it again as a new call (call.h). A connection whose
// limit is 0 keeps the calls placed on it while no connection of the
// target lets calls out (the corner of connection_registry.h);
// move_stranded_calls moves them once one does. At the server's GOAWAY the
// calls beyond its last stream end at once too, marked for a retry; the
// calls it took run to their end. When a connection that had come up is
// lost, the calls on the wire fail for good (the server may have acted on
// them). The calls of a connection that never came up end with its
// failure, marked as never connected: nothing of them was sent, and the
// call runner places them again on a connection of the target that is up,
// if there is one (call.h).
//
// Replies are read by ReplyReader (reply_reader.h), which refuses a message
// at its prefix; a reply the client ends early (a refused message, the
// first message's judge, a bad HTTP status) and a cancelled call are reset
// towards the server with RST_STREAM CANCEL. A server may end its reply
// (END_STREAM) before the request has gone out whole, without resetting
// the stream (RFC 9113 8.1): the client then stops sending and resets it
// with RST_STREAM NO_ERROR, so the call leaves the books and frees its
// stream slot and its request's bytes. A stream's window is released as
// its bytes arrive, except that a streaming call whose unread messages
// reach the message limit stops releasing it until they are read.
//
// Dropping the last handle closes the connection (a GOAWAY, then the
// socket). Thread-safety: every member may be called from any thread; a
// stream is used by one task at a time.
//
// Fork: in a child made by fork(), a connection inherited from the parent
// is the parent's alone (runtime/fork_generation.h). It takes no calls; a call
// started on it sends nothing and ends with UNAVAILABLE "connection to
// {host:port} lost: it belongs to the process this one was forked from",
// marked for a retry; cancelling does nothing; dropping it neither closes
// nor frees it (its memory is leaked), so the parent's connection goes on
// undisturbed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kelm/rpc/transport/http_uri.h"
#include "kelm/rpc/transport/reply_reader.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::transport::detail {

struct ConnectionSettings {
  HttpUri uri;
  bool tls = false;
  // For the TCP connection, TLS and the server's SETTINGS; none: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Without a connect timeout: for TLS and the server's SETTINGS once the
  // TCP connection is up; none: no limit.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // None: no keep-alive pings. The rest as in keep_alive.h: the PINGs due
  // the interval after the last arrival since DATA or HEADERS last arrived,
  // and the quiet interval later ones wait.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  std::chrono::milliseconds keep_alive_timeout{20000};
  size_t keep_alive_ping_budget = 3;
  std::chrono::milliseconds keep_alive_quiet_interval{300000};
};

// Judges a unary call's first message once it is whole, on the reading
// worker, outside the connection's lock: the status that refuses it (the
// call then ends at once, with that status), or nullopt. One that throws
// refuses it with INTERNAL "the reply could not be decoded: {what}".
using MessageJudge = std::move_only_function<std::optional<Status>(std::span<const uint8_t>)>;

// How a unary call ended, all at once: the response headers (none when the
// server answered with a status only), the judge's refusal of the first
// message, and the status with the trailers as its metadata. `retry`: the
// request never reached the server's processing (see "How calls end"
// above), so it may be sent again, on the connection the channel then
// gives (Channel::start_call): the same one while it still takes calls (a
// REFUSED_STREAM alone, as a server at its stream limit sends), another
// one otherwise. `unconnected`: the call's connection never came up, so
// nothing of it was sent. `moved`: the call left a connection that let no
// call out before the server saw it, so it goes out again as a new call
// would, `retry` set too (see "How calls end" above).
struct UnaryEnd {
  Metadata headers;
  std::optional<Status> refused;
  Status status;
  bool retry = false;
  bool unconnected = false;
  bool moved = false;
};

// The events of a streaming call, in order: the headers (absent when the
// server answered with a status only), messages, then the end.
struct HeadersEvent {
  Metadata metadata;
};
struct MessageEvent {
  std::vector<uint8_t> bytes;
};
struct FinishedEvent {
  Status status;  // code OK for a clean end; its metadata are the trailers
  bool retry = false;        // as in UnaryEnd
  bool unconnected = false;  // as in UnaryEnd
  bool moved = false;        // as in UnaryEnd
};
using CallEvent = std::variant<HeadersEvent, MessageEvent, FinishedEvent>;

// What a call sends: one uncompressed message with the request metadata.
struct RequestParts {
  std::string_view path;
  const Metadata& metadata;
  std::span<const uint8_t> body;
};

class Stream;
class KeepAlivePace;  // keep_alive.h

// The longest message body a gRPC length prefix (four bytes) can frame.
inline constexpr uint64_t kMaxRequestMessageBytes = 0xFFFFFFFF;
// RESOURCE_EXHAUSTED "the request message is {n} bytes, more than a gRPC
// message can carry (4294967295)": nothing is sent.
Status request_too_large(uint64_t bytes);

// Whether a connection takes a call (Connection::start), for the sharing
// of connections among channels (connection_registry.h), decided under
// the connection's lock. A stream slot is free while the calls open or
// queued on the connection are fewer than the server's
// MAX_CONCURRENT_STREAMS (before its SETTINGS: no limit). A connection
// that takes no more calls (accepts_calls) refuses every rule, and so does
// one that is not up yet when `up_only` asks for an up one. A stream limit
// of 0 lets no call out: only kAny takes a call there.
struct Admission {
  enum Rule {
    kAny,           // always: the call waits for a slot if it must
    kIdle,          // only when no call is open or queued on the connection and the server lets one out
    kFreeSlot,      // only into a free stream slot
    kOwnCallsOnly,  // only behind calls open or queued there that are all the owner's (it waits for a
                    // slot), where the server lets calls out
  };
  uint64_t owner;  // the channel the call belongs to
  Rule rule;
  bool up_only = false;  // only on a connection whose server's SETTINGS arrived
};

// What a connection holds, for tests: the calls on its books (open or
// queued), those queued for a stream slot, the requests handed to nghttp2
// so far, the bytes not yet taken by the socket, and the request bytes of
// the calls on the books not yet handed to nghttp2.
struct ConnectionCounters {
  size_t open_calls = 0;
  size_t waiting_calls = 0;
  uint64_t requests_submitted = 0;
  size_t unsent_bytes = 0;
  size_t request_bytes = 0;
};

class Connection {
 public:
  // Starts connecting. `when_calls_may_go`, when given, runs on a runtime
  // worker and outside the connection's lock each time the server starts
  // letting calls out: its first SETTINGS with a stream limit above 0, or a
  // limit raised from 0. `pace`, when given, is told when the server ends
  // the connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings"
  // (keep_alive.h). Fails, with the reason, only when the runtime cannot be
  // built.
  static std::expected<std::shared_ptr<Connection>, std::string> open(
      ConnectionSettings settings, std::function<void()> when_calls_may_go = nullptr,
      std::shared_ptr<KeepAlivePace> pace = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False once the connection failed, was lost, or the server asked it to
  // wind down, and in a process forked from the one that opened it: a new
  // call needs a new connection.
  bool accepts_calls() const;

  // Waits until the server's SETTINGS arrive (nothing) or the connection
  // fails (its status text). Cancelling the task stops the wait.
  asio::awaitable<std::expected<void, std::string>> wait_until_up();

  // A call's stream, its request framed for connections with `settings`,
  // ready to be started on one of them. A unary call keeps only the first
  // message, handed to `judge`; a streaming call (no judge) keeps every
  // message. `owner`: the channel it belongs to (Admission::owner). A body
  // that a gRPC message cannot frame (more than kMaxRequestMessageBytes)
  // is refused with RESOURCE_EXHAUSTED (request_too_large).
  static std::expected<std::shared_ptr<Stream>, Status> new_call(const ConnectionSettings& settings,
                                                                 const RequestParts& request, ReplyReader::Keep keep,
                                                                 uint64_t limit, MessageJudge judge, uint64_t owner);
  // Starts the call unless the connection takes no more calls or
  // `admission` refuses it here (false; nothing changed).
  bool start(const std::shared_ptr<Stream>& stream, Admission admission);

  // The end of a unary call; call once. Cancelling the task resets the
  // stream and ends the wait at once with asio::error::operation_aborted.
  asio::awaitable<UnaryEnd> unary_end(std::shared_ptr<Stream> stream);
  // The next event of a streaming call, after its end a FinishedEvent
  // again. Cancelling the task resets the stream, as above.
  asio::awaitable<CallEvent> next_event(std::shared_ptr<Stream> stream);

  // Ends the call with CANCELLED and resets its stream, unless it has ended.
  void cancel(Stream& stream);

  ConnectionCounters counters() const;

  // Moves the calls the server has not seen (see "How calls end") when
  // the server's stream limit is 0; nothing otherwise.
  void move_stranded_calls();

  // Since when no call has been open or waiting on the connection (since
  // it was opened, if none ever was); nullopt while one is.
  std::optional<std::chrono::steady_clock::time_point> idle_since() const;
  // How busy the connection is, read without its lock: a hint that may be
  // stale at once (Admission decides under the lock). The calls open or
  // waiting on it, and one more for each kBusyBytes of the requests whose
  // reply has not begun (sent or not: once the socket has taken them they
  // may still wait in the server's buffers, ahead of any new frame), so a
  // connection behind an upload counts as busy as the upload is long,
  // until the server answers it.
  size_t load() const;
  static constexpr size_t kBusyBytes = size_t{64} << 10;
  // False while the server's stream limit is 0 (no call goes out there
  // until it rises); a hint like load().
  bool lets_calls_out() const;

 private:
  class Io;
  explicit Connection(std::shared_ptr<Io> io) : io_(std::move(io)) {}
  // True in a process forked from the one that opened the connection.
  bool inherited() const;
  Status inherited_status() const;

  std::shared_ptr<Io> io_;
};

}  // namespace kelm::rpc::transport::detail
