#include "kelm/rpc/transport/connection.h"

#include <netdb.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kelm/base/debug_text.h"
#include "kelm/runtime/fork_generation.h"
#include "kelm/rpc/transport/reply_reader.h"
#include "kelm/rpc/transport/tls.h"
#include "kelm/runtime/runtime.h"
#include "kelm/runtime/timeout.h"

namespace kelm::rpc::transport::detail {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The windows the client opens: per stream, and for the whole connection.
constexpr int32_t kStreamWindow = 2 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// The most a header block may hold (names, values and 32 bytes per field,
// as HTTP/2 counts them); advertised, and enforced on the stream.
constexpr size_t kMaxHeaderBytes = 65536;
constexpr size_t kReadChunk = 32768;
constexpr std::string_view kUserAgent = "kelm-sdk";

// A task waiting on the connection: its completion handler, resumed with an
// error code (operation_aborted when cancelled). `may_run_inline`: the
// caller is an I/O handler on a runtime worker, holding no lock, so the
// task may run at once on this thread when its strand is free.
using Waiter = std::move_only_function<void(std::error_code, bool may_run_inline)>;

template <class Handler>
Waiter make_waiter(Handler handler) {
  return [handler = std::move(handler)](std::error_code error, bool may_run_inline) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto resume = [handler = std::move(handler), error]() mutable { std::move(handler)(error); };
    if (may_run_inline) {
      asio::dispatch(executor, std::move(resume));
    } else {
      asio::post(executor, std::move(resume));
    }
  };
}

struct Wakeup {
  Waiter waiter;
  std::error_code error;
};

// One wait at a time, on a stream or on the connection's start.
struct WaitSlot {
  Waiter waiter;
  uint64_t id = 0;         // counts the waits
  uint64_t cancelled = 0;  // a wait cancelled before its waiter was stored
};

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string quoted(std::string_view text) {
  base::DebugText out;
  out.quoted(text);
  return out.take();
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The server's addresses in the resolver's order, or the resolver's text.
// Blocks: runs on the blocking pool.
std::expected<std::vector<tcp::endpoint>, std::string> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0) {
    return std::unexpected(std::string(result == EAI_SYSTEM ? system_error_text(errno) : ::gai_strerror(result)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      out.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return std::unexpected(std::string("no address"));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Request headers the call runner sets itself: metadata cannot replace them.
bool is_reserved_request_key(std::string_view key) {
  return key.starts_with(':') || key == "content-type" || key == "te" || key == "user-agent" ||
         key == "grpc-accept-encoding" || key == "grpc-encoding";
}

// The first line of a reply, as it can be shown.
std::string first_line(std::span<const uint8_t> bytes) {
  std::string line;
  for (uint8_t b : bytes) {
    if (b == '\r' || b == '\n' || line.size() == 80) break;
    line.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?');
  }
  return line;
}

}  // namespace

// One call on the connection. Everything but the request's construction is
// guarded by the connection's mutex.
class Stream {
 public:
  Stream(ReplyReader::Keep keep, uint64_t limit) : unary(keep == ReplyReader::Keep::kFirst), limit(limit), reader(limit, keep) {}

  // A task waiting for this stream has something to take.
  bool ready() const {
    if (unary) return reader.end() && !judging;
    if (!headers_delivered) return reader.headers() || reader.end();
    return reader.has_message() || reader.end();
  }

  const bool unary;
  const uint64_t limit;

  // The request: header names and values in turn, and the DATA payload.
  std::vector<std::string> header_text;
  std::vector<uint8_t> frame;
  size_t frame_sent = 0;

  int32_t id = 0;           // the HTTP/2 stream, once submitted
  bool closed = false;      // nghttp2 closed the stream, or never will open it
  bool reset_sent = false;  // RST_STREAM submitted

  ReplyReader reader;
  std::vector<HeaderField> block;  // the header block being received
  size_t block_bytes = 0;

  // Unary: the judge of the first message, and its verdict.
  MessageJudge judge;
  bool judge_started = false;
  bool judging = false;  // the judge runs, outside the lock
  std::optional<Status> refused;

  // Streaming: whether the headers were handed out, and DATA bytes kept
  // out of the stream's window until unread messages are read.
  bool headers_delivered = false;
  uint64_t unreleased = 0;

  WaitSlot wait;
};

class Connection::Io : public std::enable_shared_from_this<Connection::Io> {
 public:
  Io(ConnectionSettings settings, runtime::Runtime& rt)
      : settings_(std::move(settings)),
        host_port_(settings_.uri.host_port()),
        authority_(settings_.uri.authority()),
        rt_(rt),
        socket_(rt.executor()),
        settings_timer_(rt.executor()),
        ping_timer_(rt.executor()) {}

  ~Io() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The process that made the connection (runtime/fork_generation.h).
  uint64_t generation() const { return generation_; }
  const std::string& host_port() const { return host_port_; }

  void begin() {
    {
      std::lock_guard lock(mutex_);
      started_at_ = Clock::now();
    }
    // Spawned outside the lock: on a worker the task runs inline up to its
    // first suspension, and a connect that fails before it suspends ends
    // under this lock (start_session).
    auto task = rt_.spawn(connect(shared_from_this()));
    std::lock_guard lock(mutex_);
    connect_task_.emplace(std::move(task));
    if (closed_ && phase_ == Phase::kConnecting) connect_task_->cancel();  // closed meanwhile
  }

  // The owner is gone: no call is left on the connection.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    accepting_.store(false, std::memory_order_release);
    if (phase_ == Phase::kConnecting) {
      if (connect_task_) connect_task_->cancel();  // it finds `closed_` and ends
      return;
    }
    if (phase_ == Phase::kOpen) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      flush_locked();
    }
    die_locked("the channel was closed");
    finish_turn(lock, false);
  }

  bool accepts_calls() const { return accepting_.load(std::memory_order_acquire); }

  std::shared_ptr<Stream> start(const RequestParts& request, ReplyReader::Keep keep, uint64_t limit,
                                MessageJudge judge) {
    auto stream = std::make_shared<Stream>(keep, limit);
    stream->judge = std::move(judge);
    build_request(*stream, request);
    std::unique_lock lock(mutex_);
    switch (phase_) {
      case Phase::kConnecting:
        pending_.push_back(stream);
        break;
      case Phase::kOpen:
        submit_locked(stream);
        flush_locked();
        break;
      case Phase::kDead:
        // Found closed as it started: nothing was sent.
        stream->reader.fail(death_, /*unprocessed=*/true);
        break;
    }
    finish_turn(lock, false);
    return stream;
  }

  void cancel(Stream& stream) {
    std::unique_lock lock(mutex_);
    cancel_locked(stream);
    finish_turn(lock, false);
  }

  // Waits until `stream` has something for its task.
  asio::awaitable<void> wait_for(std::shared_ptr<Stream> stream) {
    Stream* raw = stream.get();
    co_await wait(raw->wait, std::move(stream), [raw] { return raw->ready(); });
  }

  asio::awaitable<void> wait_until_up() {
    co_await wait(up_wait_, nullptr, [this] { return settings_received_ || phase_ == Phase::kDead; });
  }

  std::expected<void, std::string> up_outcome() {
    std::lock_guard lock(mutex_);
    if (settings_received_ && phase_ != Phase::kDead) return {};
    return std::unexpected(death_.message);
  }

  UnaryEnd take_unary_end(Stream& stream) {
    std::lock_guard lock(mutex_);
    UnaryEnd end;
    if (stream.reader.headers()) end.headers = *stream.reader.headers();
    end.refused = std::move(stream.refused);
    end.status = *stream.reader.end();
    end.retry = stream.reader.unprocessed();
    return end;
  }

  CallEvent take_event(Stream& stream) {
    std::unique_lock lock(mutex_);
    CallEvent event = next_event_locked(stream);
    finish_turn(lock, false);
    return event;
  }

 private:
  enum class Phase { kConnecting, kOpen, kDead };

  struct Transport {
    tcp::socket socket;
    std::optional<TlsSession> tls;
  };

  // Runs when the task waiting on a slot is cancelled, on its strand.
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

  // --- Waiting ---------------------------------------------------------

  template <class Ready>
  asio::awaitable<void> wait(WaitSlot& slot, std::shared_ptr<Stream> stream, Ready ready) {
    auto initiation = [this, &slot, &stream, &ready](auto handler) {
      uint64_t id = 0;
      {
        std::lock_guard lock(mutex_);
        id = ++slot.id;
      }
      // Outside the lock: this replaces what an earlier wait left there.
      auto cancel_slot = asio::get_associated_cancellation_slot(handler);
      if (cancel_slot.is_connected()) {
        cancel_slot.template emplace<CancelWait>(CancelWait{weak_from_this(), stream, stream != nullptr, id});
      }
      std::unique_lock lock(mutex_);
      if (slot.cancelled == id) {
        if (stream) cancel_locked(*stream);
        ready_.push_back({make_waiter(std::move(handler)), asio::error::operation_aborted});
      } else if (ready()) {
        ready_.push_back({make_waiter(std::move(handler)), {}});
      } else {
        slot.waiter = make_waiter(std::move(handler));
      }
      finish_turn(lock, false);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation,
                                                                                          asio::use_awaitable);
  }

  void cancel_wait(std::shared_ptr<Stream> stream, bool for_stream, uint64_t id) {
    if (for_stream && !stream) return;
    std::unique_lock lock(mutex_);
    WaitSlot& slot = for_stream ? stream->wait : up_wait_;
    if (slot.id != id) return;  // a later wait
    if (!slot.waiter) {
      slot.cancelled = id;  // the wait is being set up on another thread
      return;
    }
    // Taken first: resetting the stream may end it, which would wake it.
    ready_.push_back({std::exchange(slot.waiter, nullptr), asio::error::operation_aborted});
    if (for_stream) cancel_locked(*stream);
    finish_turn(lock, false);
  }

  void wake_locked(Stream& stream) {
    if (stream.wait.waiter && stream.ready()) ready_.push_back({std::exchange(stream.wait.waiter, nullptr), {}});
  }

  // Judges the first messages that became whole, then resumes the tasks
  // whose calls progressed; releases the lock.
  void finish_turn(std::unique_lock<std::mutex>& lock, bool may_run_inline) {
    while (!to_judge_.empty()) {
      std::vector<std::shared_ptr<Stream>> judging = std::exchange(to_judge_, {});
      bool reset = false;
      for (auto& stream : judging) {
        std::vector<uint8_t> message = stream->reader.take_message();
        lock.unlock();
        std::optional<Status> refusal = stream->judge(std::span<const uint8_t>(message));
        lock.lock();
        stream->judging = false;
        if (refusal) {
          stream->reader.fail(*refusal);
          stream->refused = std::move(refusal);
          reset = reset_locked(*stream) || reset;
        }
        wake_locked(*stream);
      }
      if (reset) flush_locked();
    }
    std::vector<Wakeup> wakeups = std::exchange(ready_, {});
    lock.unlock();
    for (auto& wakeup : wakeups) wakeup.waiter(wakeup.error, may_run_inline);
  }

  // --- Calls -------------------------------------------------------------

  void build_request(Stream& stream, const RequestParts& request) {
    auto add = [&](std::string name, std::string value) {
      stream.header_text.push_back(std::move(name));
      stream.header_text.push_back(std::move(value));
    };
    add(":method", "POST");
    add(":scheme", settings_.tls ? "https" : "http");
    add(":path", std::string(request.path));
    add(":authority", authority_);
    add("te", "trailers");
    add("content-type", "application/grpc");
    add("grpc-accept-encoding", "identity");
    add("user-agent", std::string(kUserAgent));
    for (const auto& [key, value] : request.metadata.entries()) {
      std::string name = key;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (is_reserved_request_key(name)) continue;
      std::string sent = name.ends_with("-bin") ? base64_encode(value) : value;
      add(std::move(name), std::move(sent));
    }
    const uint32_t length = static_cast<uint32_t>(request.body.size());
    stream.frame.reserve(5 + request.body.size());
    stream.frame = {0, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    stream.frame.insert(stream.frame.end(), request.body.begin(), request.body.end());
  }

  static ssize_t read_request(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const size_t n = std::min(length, stream->frame.size() - stream->frame_sent);
    std::memcpy(buffer, stream->frame.data() + stream->frame_sent, n);
    stream->frame_sent += n;
    if (stream->frame_sent == stream->frame.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->frame = {};
    }
    return static_cast<ssize_t>(n);
  }

  void submit_locked(const std::shared_ptr<Stream>& stream) {
    std::vector<nghttp2_nv> fields;
    fields.reserve(stream->header_text.size() / 2);
    for (size_t i = 0; i + 1 < stream->header_text.size(); i += 2) {
      std::string& name = stream->header_text[i];
      std::string& value = stream->header_text[i + 1];
      fields.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = stream.get();
    body.read_callback = &Io::read_request;
    const int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &body, stream.get());
    stream->header_text = {};
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) accepting_.store(false, std::memory_order_release);  // spent
    if (id < 0) {
      stream->closed = true;
      stream->reader.fail(Status(StatusCode::kUnavailable,
                                 fmt::format("the request could not be sent: {}", nghttp2_strerror(id))),
                          /*unprocessed=*/true);
      wake_locked(*stream);
      return;
    }
    stream->id = id;
    streams_.emplace(id, stream);
  }

  // Submits RST_STREAM CANCEL once, for a stream still open; true when it did.
  bool reset_locked(Stream& stream) {
    if (stream.id <= 0 || stream.closed || stream.reset_sent || session_ == nullptr) return false;
    stream.reset_sent = true;
    return nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL) == 0;
  }

  void cancel_locked(Stream& stream) {
    stream.reader.fail(Status(StatusCode::kCancelled, "the call was cancelled"));
    if (stream.id == 0) {
      std::erase_if(pending_, [&](const auto& s) { return s.get() == &stream; });
      return;
    }
    // A request still queued behind the server's stream limit is never sent
    // now; its bytes go at once, not when a slot frees. (The stream itself
    // stays: nghttp2 keeps pointing at it until it drops the request.)
    if (session_ != nullptr && nghttp2_session_find_stream(session_, stream.id) == nullptr) {
      std::vector<uint8_t>().swap(stream.frame);
    }
    if (reset_locked(stream)) flush_locked();
  }

  // After the reader took a step on `stream`.
  void stepped_locked(Stream& stream) {
    if (stream.reader.decided_by_client()) reset_locked(stream);
    if (stream.unary && !stream.judge_started && stream.reader.has_message()) {
      stream.judge_started = true;
      stream.judging = true;
      if (auto it = streams_.find(stream.id); it != streams_.end()) to_judge_.push_back(it->second);
    }
    wake_locked(stream);
  }

  CallEvent next_event_locked(Stream& stream) {
    if (!stream.headers_delivered) {
      stream.headers_delivered = true;
      if (stream.reader.headers()) return HeadersEvent{*stream.reader.headers()};
    }
    if (stream.reader.has_message()) {
      MessageEvent event{stream.reader.take_message()};
      if (stream.unreleased > 0 && stream.reader.queued_bytes() < stream.limit && session_ != nullptr &&
          !stream.closed) {
        nghttp2_session_consume_stream(session_, stream.id, std::exchange(stream.unreleased, 0));
        flush_locked();
      }
      return event;
    }
    return FinishedEvent{*stream.reader.end(), stream.reader.unprocessed()};
  }

  // --- Connecting --------------------------------------------------------

  asio::awaitable<void> connect(std::shared_ptr<Io> self) {
    std::expected<Transport, std::string> opened = std::unexpected(std::string("cancelled"));
    try {
      if (settings_.connect_timeout) {
        auto raced = co_await runtime::timeout(*settings_.connect_timeout, open_transport());
        if (raced) {
          opened = std::move(*raced);
        } else {
          opened = std::unexpected(
              fmt::format("timed out after {} ({})", duration_text(*settings_.connect_timeout), stage_));
        }
      } else {
        opened = co_await open_transport();
      }
    } catch (const std::exception& e) {
      opened = std::unexpected(std::string(e.what()));  // cancelled: the owner is gone (see close)
    }
    self->start_session(std::move(opened));
  }

  asio::awaitable<std::expected<Transport, std::string>> open_transport() {
    const HttpUri& uri = settings_.uri;
    const uint16_t port = uri.port_or_default();
    std::vector<tcp::endpoint> endpoints;
    asio::error_code error;
    const asio::ip::address literal = asio::ip::make_address(uri.host, error);
    if (!error) {
      endpoints.emplace_back(literal, port);
    } else {
      stage_ = "resolving";
      auto lookup = [host = uri.host, port] { return resolve(host, port); };
      auto found = co_await rt_.spawn_blocking(std::move(lookup));
      if (!found) co_return std::unexpected(fmt::format("cannot resolve host \"{}\": {}", uri.host, found.error()));
      endpoints = std::move(*found);
    }

    stage_ = "connecting";
    std::string failures;
    std::optional<tcp::socket> connected;
    for (const auto& endpoint : endpoints) {
      tcp::socket attempt(rt_.executor());
      co_await attempt.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) throw std::system_error(error);
      if (!error) {
        // Registered afresh: the connect left the socket watched for
        // writability, which every ACK would then report to the reactor.
        connected.emplace(rt_.executor());
        connected->assign(endpoint.protocol(), attempt.release(error), error);
        if (error) co_return std::unexpected(error.message());
        break;
      }
      if (!failures.empty()) failures += ", ";
      failures += fmt::format("{} ({})", error.message(), endpoint_text(endpoint));
    }
    if (!connected) co_return std::unexpected(std::move(failures));
    connected->set_option(tcp::no_delay(true), error);
    tcp_up_at_ = Clock::now();
    if (!settings_.tls) co_return Transport{std::move(*connected), std::nullopt};

    stage_ = "TLS handshake";
    std::expected<TlsSession, std::string> session = std::unexpected(std::string());
    if (const auto limit = handshake_limit()) {
      auto raced = co_await runtime::timeout(limit->second, tls_handshake(*connected));
      if (!raced) co_return std::unexpected(fmt::format("timed out after {} ({})", duration_text(limit->second), stage_));
      session = std::move(*raced);
    } else {
      session = co_await tls_handshake(*connected);
    }
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return Transport{std::move(*connected), std::move(*session)};
  }

  // A client TLS session on `socket`, handshake done and "h2" negotiated.
  asio::awaitable<std::expected<TlsSession, std::string>> tls_handshake(tcp::socket& socket) {
    auto session = TlsSession::client(settings_.uri.host);
    if (!session) co_return std::unexpected(std::move(session.error()));
    asio::error_code error;
    std::vector<uint8_t> buffer(16384);
    std::vector<uint8_t> output;
    for (;;) {
      const TlsSession::Handshake step = session->handshake();
      output.clear();
      session->take_output(output);
      if (!output.empty()) {
        co_await asio::async_write(socket, asio::buffer(output), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted) throw std::system_error(error);
        if (error) co_return std::unexpected("TLS handshake failed: " + error.message());
      }
      if (step == TlsSession::Handshake::kDone) break;
      if (step == TlsSession::Handshake::kFailed) co_return std::unexpected("TLS handshake failed: " + session->failure());
      const size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) throw std::system_error(error);
      if (error == asio::error::eof) co_return std::unexpected(std::string("TLS handshake failed: the server closed the connection"));
      if (error) co_return std::unexpected("TLS handshake failed: " + error.message());
      session->feed(std::span<const uint8_t>(buffer.data(), n));
    }
    if (!session->negotiated_h2()) {
      co_return std::unexpected(std::string("the server does not speak HTTP/2 (TLS negotiated no \"h2\")"));
    }
    co_return std::move(*session);
  }

  // Where there is no connect timeout, the limit on TLS and the server's
  // SETTINGS once the TCP connection is up: its start and length.
  std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> handshake_limit() const {
    if (settings_.connect_timeout || !settings_.handshake_timeout) return std::nullopt;
    return std::pair(tcp_up_at_, *settings_.handshake_timeout);
  }

  // The limit on the wait for the server's SETTINGS: its start and length.
  std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> settings_limit() const {
    if (settings_.connect_timeout) return std::pair(started_at_, *settings_.connect_timeout);
    return handshake_limit();
  }

  void start_session(std::expected<Transport, std::string> opened) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      phase_ = Phase::kDead;
      death_ = Status(StatusCode::kUnavailable, fmt::format("failed to connect to {}: the channel was closed", host_port_));
      fail_streams_locked();
      finish_turn(lock, false);
      return;
    }
    if (!opened) {
      die_locked(std::move(opened.error()));
      finish_turn(lock, false);
      return;
    }
    socket_ = std::move(opened->socket);
    tls_ = std::move(opened->tls);
    if (!create_session_locked()) {
      die_locked("cannot set up HTTP/2");
      finish_turn(lock, false);
      return;
    }
    phase_ = Phase::kOpen;
    for (const auto& stream : std::exchange(pending_, {})) submit_locked(stream);
    if (tls_) deliver_locked({});  // what arrived with the end of the handshake
    if (phase_ == Phase::kOpen) flush_locked();
    if (phase_ == Phase::kOpen) {
      arm_read_locked();
      last_read_ = Clock::now();
      if (const auto limit = settings_limit(); limit && !settings_received_) {
        settings_timer_.expires_at(limit->first + limit->second);
        settings_timer_.async_wait([self = shared_from_this()](std::error_code e) { self->on_settings_deadline(e); });
      }
      if (settings_.keep_alive_interval) arm_ping_locked(*settings_.keep_alive_interval);
    }
    finish_turn(lock, false);
  }

  bool create_session_locked() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* options = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Io::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Io::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Io::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Io::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Io::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Io::on_frame_not_send);
    nghttp2_session_callbacks_set_error_callback2(callbacks, &Io::on_error);
    nghttp2_option_set_no_auto_window_update(options, 1);
    const int made = nghttp2_session_client_new2(&session_, callbacks, this, options);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(options);
    if (made != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  // --- The connection's end ----------------------------------------------

  // The connection failed or was lost: every call on it ends with UNAVAILABLE.
  void die_locked(std::string cause) {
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

  void fail_streams_locked() {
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
  void check_session_done_locked() {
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
  void arm_read_locked() {
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](std::error_code error, size_t n) { self->on_read(error, n); });
  }

  void on_read(std::error_code error, size_t n) {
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
  void received_locked(size_t n) {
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
  bool deliver_locked(std::span<const uint8_t> bytes) {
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

  bool process_locked(std::span<const uint8_t> bytes) {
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
  void flush_locked() {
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
  void write_locked() {
    if (write_waiting_) return;
    for (;;) {
      if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
        if (queued_.empty()) return;
        std::swap(out_, queued_);
      }
      const ssize_t n = ::send(socket_.native_handle(), out_.data() + out_sent_, out_.size() - out_sent_,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        out_sent_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        write_waiting_ = true;
        socket_.async_write_some(asio::buffer(out_.data() + out_sent_, out_.size() - out_sent_),
                                 [self = shared_from_this()](std::error_code error, size_t written) {
                                   self->on_written(error, written);
                                 });
        return;
      }
      die_locked(system_error_text(errno));
      return;
    }
  }

  void on_written(std::error_code error, size_t n) {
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

  void on_settings_deadline(std::error_code error) {
    std::unique_lock lock(mutex_);
    const auto limit = settings_limit();
    if (error || phase_ != Phase::kOpen || settings_received_ || !limit) return;
    die_locked(fmt::format("timed out after {} (waiting for the server's HTTP/2 settings)",
                           duration_text(limit->second)));
    finish_turn(lock, true);
  }

  void arm_ping_locked(Clock::duration wait) {
    ping_timer_.expires_after(wait);
    ping_timer_.async_wait([self = shared_from_this()](std::error_code error) { self->on_ping_timer(error); });
  }

  // Sends a PING once nothing has arrived for the interval; a connection
  // that then hears nothing for the timeout is lost.
  void on_ping_timer(std::error_code error) {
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

  // --- nghttp2's callbacks (run under the lock, inside nghttp2) -------------

  static Stream* stream_of(nghttp2_session* session, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Stream* stream = stream_of(session, frame->hd.stream_id)) {
      stream->block.clear();
      stream->block_bytes = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->block_bytes += name_length + value_length + 32;
    if (stream->block_bytes > kMaxHeaderBytes) {
      // nghttp2 resets the stream.
      stream->reset_sent = true;
      stream->reader.fail(Status(StatusCode::kInternal,
                                 fmt::format("the server's headers exceed {} bytes", kMaxHeaderBytes)));
      static_cast<Io*>(user_data)->wake_locked(*stream);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    stream->block.push_back(HeaderField{std::string(reinterpret_cast<const char*>(name), name_length),
                                        std::string(reinterpret_cast<const char*>(value), value_length)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto* io = static_cast<Io*>(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (Stream* stream = stream_of(session, frame->hd.stream_id)) {
          stream->reader.header_block(stream->block, end_stream);
          stream->block.clear();
          io->stepped_locked(*stream);
        }
        break;
      case NGHTTP2_DATA:
        if (Stream* stream = stream_of(session, frame->hd.stream_id); stream != nullptr && end_stream) {
          stream->reader.data_end();
          io->stepped_locked(*stream);
        }
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !io->settings_received_) {
          io->settings_received_ = true;
          io->settings_timer_.cancel();
          if (io->up_wait_.waiter) io->ready_.push_back({std::exchange(io->up_wait_.waiter, nullptr), {}});
        }
        break;
      case NGHTTP2_GOAWAY: {
        io->accepting_.store(false, std::memory_order_release);
        const nghttp2_goaway& goaway = frame->goaway;
        io->goaway_ = fmt::format("GOAWAY {}", reply_text::reset_name(goaway.error_code));
        if (goaway.opaque_data_len > 0) {
          io->goaway_ += ": " + first_line(std::span<const uint8_t>(goaway.opaque_data, goaway.opaque_data_len));
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                                void* user_data) {
    nghttp2_session_consume_connection(session, length);
    Stream* stream = stream_of(session, id);
    if (stream == nullptr) {
      nghttp2_session_consume_stream(session, id, length);
      return 0;
    }
    stream->reader.data(std::span<const uint8_t>(data, length));
    if (stream->unary || stream->reader.end() || stream->reader.queued_bytes() < stream->limit) {
      nghttp2_session_consume_stream(session, id, length + std::exchange(stream->unreleased, 0));
    } else {
      stream->unreleased += length;
    }
    static_cast<Io*>(user_data)->stepped_locked(*stream);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    auto* io = static_cast<Io*>(user_data);
    auto it = io->streams_.find(id);
    if (it == io->streams_.end()) return 0;
    std::shared_ptr<Stream> stream = std::move(it->second);
    io->streams_.erase(it);
    stream->closed = true;
    stream->reader.closed(error_code);
    io->wake_locked(*stream);
    return 0;
  }

  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int error, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->reader.fail(
        Status(StatusCode::kUnavailable, fmt::format("the request could not be sent: {}", nghttp2_strerror(error))),
        /*unprocessed=*/true);
    static_cast<Io*>(user_data)->wake_locked(*stream);
    return 0;
  }

  static int on_error(nghttp2_session*, int, const char* message, size_t length, void* user_data) {
    static_cast<Io*>(user_data)->protocol_error_.assign(message, length);
    return 0;
  }

  // --- State -------------------------------------------------------------------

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
  std::string goaway_;          // the server's GOAWAY, as text
  std::string protocol_error_;  // nghttp2's last complaint
  Clock::time_point started_at_;
  Clock::time_point tcp_up_at_;  // set by the connect task before the session starts
  std::optional<runtime::TaskHandle<void>> connect_task_;

  tcp::socket socket_;
  std::optional<TlsSession> tls_;
  nghttp2_session* session_ = nullptr;
  std::vector<uint8_t> out_;  // being written
  size_t out_sent_ = 0;
  std::vector<uint8_t> queued_;  // to write after `out_`
  std::array<uint8_t, kReadChunk> read_buffer_;
  bool write_waiting_ = false;

  std::vector<std::shared_ptr<Stream>> pending_;  // calls waiting for the connection
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> to_judge_;
  std::vector<Wakeup> ready_;
  WaitSlot up_wait_;

  asio::steady_timer settings_timer_;
  asio::steady_timer ping_timer_;
  Clock::time_point last_read_;
  std::optional<Clock::time_point> ping_sent_;
};

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(ConnectionSettings settings) {
  auto rt = runtime::Runtime::global();
  if (!rt) return std::unexpected(std::move(rt.error()));
  auto io = std::make_shared<Io>(std::move(settings), **rt);
  io->begin();
  return std::shared_ptr<Connection>(new Connection(std::move(io)));
}

// In a child made by fork(), a connection inherited from the parent is left
// exactly as it was: closing it would send a GOAWAY on the socket the
// parent still uses, and freeing it would remove that socket from the epoll
// instance the two processes share (the parent's reads would stop); its
// mutex may have been held by one of the parent's threads at the fork. Its
// memory is leaked instead (the parent's runtime, which holds the rest of
// it, is leaked in the child too).
Connection::~Connection() {
  if (inherited()) {
    [[maybe_unused]] auto* leaked = new std::shared_ptr<Io>(std::move(io_));
    return;
  }
  io_->close();
}

bool Connection::inherited() const { return io_->generation() != runtime::fork_generation(); }

// How calls on an inherited connection end: nothing was sent, so the call
// runner sends them again, on a connection of this process.
Status Connection::inherited_status() const {
  return Status(StatusCode::kUnavailable,
                fmt::format("connection to {} lost: it belongs to the process this one was forked from",
                            io_->host_port()));
}

bool Connection::accepts_calls() const { return !inherited() && io_->accepts_calls(); }

asio::awaitable<std::expected<void, std::string>> Connection::wait_until_up() {
  if (inherited()) co_return std::unexpected(inherited_status().message);
  co_await io_->wait_until_up();
  co_return io_->up_outcome();
}

std::shared_ptr<Stream> Connection::start_unary(const RequestParts& request, uint64_t limit, MessageJudge judge) {
  if (inherited()) return std::make_shared<Stream>(ReplyReader::Keep::kFirst, limit);
  return io_->start(request, ReplyReader::Keep::kFirst, limit, std::move(judge));
}

std::shared_ptr<Stream> Connection::start_streaming(const RequestParts& request, uint64_t limit) {
  if (inherited()) return std::make_shared<Stream>(ReplyReader::Keep::kEvery, limit);
  return io_->start(request, ReplyReader::Keep::kEvery, limit, nullptr);
}

asio::awaitable<UnaryEnd> Connection::unary_end(std::shared_ptr<Stream> stream) {
  if (inherited()) co_return UnaryEnd{{}, std::nullopt, inherited_status(), /*retry=*/true};
  co_await io_->wait_for(stream);
  co_return io_->take_unary_end(*stream);
}

asio::awaitable<CallEvent> Connection::next_event(std::shared_ptr<Stream> stream) {
  if (inherited()) co_return FinishedEvent{inherited_status(), /*retry=*/true};
  co_await io_->wait_for(stream);
  co_return io_->take_event(*stream);
}

void Connection::cancel(Stream& stream) {
  if (!inherited()) io_->cancel(stream);
}

}  // namespace kelm::rpc::transport::detail
