#include "kelm/rpc/transport/connection.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "kelm/base/debug_text.h"
#include "kelm/rpc/transport/connection_io.h"

namespace kelm::rpc::transport::detail {
namespace {

constexpr std::string_view kUserAgent = "kelm-sdk";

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

// Frames a request: its headers and its one message, which must fit its
// length prefix.
void build_request(const ConnectionSettings& settings, Stream& stream, const RequestParts& request) {
  auto add = [&](std::string name, std::string value) {
    stream.header_text.push_back(std::move(name));
    stream.header_text.push_back(std::move(value));
  };
  add(":method", "POST");
  add(":scheme", settings.tls ? "https" : "http");
  add(":path", std::string(request.path));
  add(":authority", settings.uri.authority());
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

}  // namespace

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

std::string quoted(std::string_view text) {
  base::DebugText out;
  out.quoted(text);
  return out.take();
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::string first_line(std::span<const uint8_t> bytes) {
  std::string line;
  for (uint8_t b : bytes) {
    if (b == '\r' || b == '\n' || line.size() == 80) break;
    line.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?');
  }
  return line;
}

Connection::Io::Io(ConnectionSettings settings, std::function<void()> when_calls_may_go,
                   std::shared_ptr<KeepAlivePace> pace, runtime::Runtime& rt)
    : settings_(std::move(settings)),
      host_port_(settings_.uri.host_port()),
      authority_(settings_.uri.authority()),
      rt_(rt),
      socket_(rt.executor()),
      calls_may_go_(std::move(when_calls_may_go)),
      settings_timer_(rt.executor()),
      ping_timer_(rt.executor()),
      keep_alive_(settings_.keep_alive_interval, settings_.keep_alive_timeout, settings_.keep_alive_ping_budget,
                  settings_.keep_alive_quiet_interval),
      pace_(std::move(pace)) {}

Connection::Io::~Io() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Connection::Io::begin() {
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
void Connection::Io::close() {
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

bool Connection::Io::start(const std::shared_ptr<Stream>& stream, Admission admission) {
  std::unique_lock lock(mutex_);
  // Wound down, lost or closed: the call goes elsewhere.
  if (!accepting_.load(std::memory_order_relaxed) || !admits_locked(admission)) return false;
  stream->admitted_by = admission.rule;
  stream->calls_ahead = open_calls_;
  joined_locked(*stream);
  if (queued_.empty() && may_submit_locked()) {
    submit_locked(stream);
  } else {
    stream->queued_when_up = settings_received_;
    stream->queued_behind_others = settings_received_ && calls_by_owner_.size() > 1;
    queued_.push(stream);
  }
  if (phase_ == Phase::kOpen) flush_locked();
  finish_turn(lock, false);
  return true;
}

void Connection::Io::cancel(Stream& stream) {
  std::unique_lock lock(mutex_);
  cancel_locked(stream);
  finish_turn(lock, false);
}

void Connection::Io::move_stranded_calls() {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::kOpen && settings_received_ && accepts_calls() && stream_limit_locked() == 0) {
    move_unseen_locked(stranded_status_locked());
    flush_locked();
  }
  finish_turn(lock, false);
}

ConnectionCounters Connection::Io::counters() const {
  std::lock_guard lock(mutex_);
  return ConnectionCounters{open_calls_, queued_.size(), requests_submitted_, output_.unsent(), request_bytes_};
}

std::optional<Clock::time_point> Connection::Io::idle_since() const {
  std::lock_guard lock(mutex_);
  if (open_calls_ > 0) return std::nullopt;
  return idle_since_;
}

// Waits until `stream` has something for its task.
asio::awaitable<void> Connection::Io::wait_for(std::shared_ptr<Stream> stream) {
  Stream* raw = stream.get();
  co_await wait(raw->waiters, std::move(stream), [raw] { return raw->ready(); });
}

asio::awaitable<void> Connection::Io::wait_until_up() {
  co_await wait(up_waiters_, nullptr, [this] { return settings_received_ || phase_ == Phase::kDead; });
}

std::expected<void, std::string> Connection::Io::up_outcome() {
  std::lock_guard lock(mutex_);
  if (settings_received_ && phase_ != Phase::kDead) return {};
  return std::unexpected(death_.message);
}

UnaryEnd Connection::Io::take_unary_end(Stream& stream) {
  std::lock_guard lock(mutex_);
  UnaryEnd end;
  if (stream.reader.headers()) end.headers = *stream.reader.headers();
  end.refused = std::move(stream.refused);
  end.status = *stream.reader.end();
  end.retry = stream.reader.unprocessed();
  end.unconnected = stream.unconnected;
  end.moved = stream.moved;
  return end;
}

CallEvent Connection::Io::take_event(Stream& stream) {
  std::unique_lock lock(mutex_);
  CallEvent event = next_event_locked(stream);
  finish_turn(lock, false);
  return event;
}

// --- Waiting ---------------------------------------------------------

template <class Ready>
asio::awaitable<void> Connection::Io::wait(Waiters& waiters, std::shared_ptr<Stream> stream, Ready ready) {
  auto initiation = [this, &waiters, &stream, &ready](auto handler) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = waiters.enter();
    }
    // Outside the lock: this replaces what an earlier wait left there.
    auto cancel_slot = asio::get_associated_cancellation_slot(handler);
    if (cancel_slot.is_connected()) {
      cancel_slot.template emplace<CancelWait>(CancelWait{weak_from_this(), stream, stream != nullptr, id});
    }
    Waiter waiter = make_waiter(std::move(handler));
    std::unique_lock lock(mutex_);
    if (ready()) {
      waiters.remove(id);
      ready_.push_back({std::move(waiter), {}});
    } else if (!waiters.store(id, waiter)) {
      // Cancelled while being set up; `store` left the handler in `waiter`.
      if (stream) cancel_locked(*stream);
      ready_.push_back({std::move(waiter), asio::error::operation_aborted});
    }
    finish_turn(lock, false);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation, asio::use_awaitable);
}

void Connection::Io::cancel_wait(std::shared_ptr<Stream> stream, bool for_stream, uint64_t id) {
  if (for_stream && !stream) return;
  std::unique_lock lock(mutex_);
  Waiters& waiters = for_stream ? stream->waiters : up_waiters_;
  std::optional<Waiter> waiter = waiters.cancel(id);
  if (!waiter) return;  // not stored yet (its setup ends it), or already woken
  // Taken first: resetting the stream may end it, which would wake it.
  ready_.push_back({std::move(*waiter), asio::error::operation_aborted});
  if (for_stream) cancel_locked(*stream);
  finish_turn(lock, false);
}

void Connection::Io::wake_locked(Stream& stream) {
  if (stream.ready()) stream.waiters.wake_all(ready_);
}

std::optional<Status> Connection::Io::judged(Stream& stream, std::span<const uint8_t> message) {
  try {
    return stream.judge(message);
  } catch (const std::exception& e) {
    return Status(StatusCode::kInternal, fmt::format("the reply could not be decoded: {}", e.what()));
  } catch (...) {
    return Status(StatusCode::kInternal, "the reply could not be decoded: unknown exception");
  }
}

// Judges the first messages that became whole, then resumes the tasks
// whose calls progressed; releases the lock.
void Connection::Io::finish_turn(std::unique_lock<std::mutex>& lock, bool may_run_inline) {
  while (!to_judge_.empty()) {
    std::vector<std::shared_ptr<Stream>> judging = std::exchange(to_judge_, {});
    bool reset = false;
    for (auto& stream : judging) {
      std::vector<uint8_t> message = stream->reader.take_message();
      lock.unlock();
      std::optional<Status> refusal = judged(*stream, std::span<const uint8_t>(message));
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
  // Posted, not run here: the hook takes the target's lock, under which a
  // connection may be dropped, and so run its last turn.
  std::function<void()> hook = std::exchange(calls_may_go_due_, false) ? calls_may_go_ : nullptr;
  lock.unlock();
  for (auto& wakeup : wakeups) wakeup.waiter(wakeup.error, may_run_inline);
  if (hook) asio::post(rt_.executor(), std::move(hook));
}

// --- Calls -------------------------------------------------------------

// A request's next DATA, while the output is within kRequestBound
// (socket_output.h); past it the stream waits, until resume_requests_locked.
ssize_t Connection::Io::read_request(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                                     nghttp2_data_source* source, void* user_data) {
  auto* io = static_cast<Io*>(user_data);
  if (io->output_.over_request_bound()) {
    io->deferred_.push_back(id);
    return NGHTTP2_ERR_DEFERRED;
  }
  auto* stream = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, stream->frame.size() - stream->frame_sent);
  std::memcpy(buffer, stream->frame.data() + stream->frame_sent, n);
  stream->frame_sent += n;
  io->request_bytes_ -= n;
  if (stream->frame_sent == stream->frame.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    std::vector<uint8_t>().swap(stream->frame);
  }
  return static_cast<ssize_t>(n);
}

size_t Connection::Io::request_left(const Stream& stream) {
  return stream.frame.empty() ? 0 : stream.frame.size() - stream.frame_sent;
}

void Connection::Io::drop_request_locked(Stream& stream) {
  request_bytes_ -= request_left(stream);
  std::vector<uint8_t>().swap(stream.frame);
  stream.header_text = {};
}

void Connection::Io::submit_locked(const std::shared_ptr<Stream>& stream) {
  std::vector<nghttp2_nv> fields;
  fields.reserve(stream->header_text.size() / 2);
  for (size_t i = 0; i + 1 < stream->header_text.size(); i += 2) {
    std::string& name = stream->header_text[i];
    std::string& value = stream->header_text[i + 1];
    fields.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.source.ptr = stream.get();
  body.read_callback = &Io::read_request;
  const int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &body, stream.get());
  stream->header_text = {};
  if (id < 0) {
    // Nothing was sent: it goes out again elsewhere.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) accepting_.store(false, std::memory_order_release);  // spent
    end_call_locked(*stream, CallEnding::moved(Status(
                                 StatusCode::kUnavailable,
                                 fmt::format("the request could not be sent: {}", nghttp2_strerror(id)))));
    return;
  }
  stream->place = Stream::Place::kOpen;
  stream->id = id;
  streams_.emplace(id, stream);
  ++requests_submitted_;
}

// Submits RST_STREAM once, for a stream still open; nghttp2 then sends
// none of its request's DATA, whose bytes go at once.
bool Connection::Io::reset_locked(Stream& stream, uint32_t code) {
  if (stream.place != Stream::Place::kOpen || stream.reset_sent || session_ == nullptr) return false;
  stream.reset_sent = true;
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code) != 0) return false;
  drop_request_locked(stream);
  return true;
}

void Connection::Io::cancel_locked(Stream& stream) {
  const Status cancelled(StatusCode::kCancelled, "the call was cancelled");
  if (stream.place == Stream::Place::kQueued) {
    // Never handed to nghttp2: it leaves at once, and its request with it.
    end_call_locked(stream, CallEnding::failed(cancelled));
    return;
  }
  // Open: it leaves the books once nghttp2 closes the reset stream.
  stream.reader.fail(cancelled);
  if (reset_locked(stream)) flush_locked();
}

size_t Connection::Io::stream_limit_locked() const {
  if (session_ == nullptr) return SIZE_MAX;
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool Connection::Io::admits_locked(const Admission& admission) const {
  if (admission.up_only && !settings_received_) return false;
  switch (admission.rule) {
    case Admission::kAny:
      return true;
    case Admission::kIdle:
      return open_calls_ == 0 && stream_limit_locked() > 0;
    case Admission::kFreeSlot:
      return open_calls_ < stream_limit_locked();
    case Admission::kOwnCallsOnly:
      return calls_by_owner_.size() == 1 && calls_by_owner_.begin()->first == admission.owner &&
             stream_limit_locked() > 0;
  }
  return false;
}

// Requests go out once the connection is up: none is sent before the
// server's SETTINGS (so none of a connection that never comes up has gone
// out, and the server's stream limit is known first), nor after its GOAWAY.
bool Connection::Io::may_submit_locked() const {
  return phase_ == Phase::kOpen && settings_received_ && goaway_.empty() && streams_.size() < stream_limit_locked();
}

void Connection::Io::pump_queue_locked() {
  while (!queued_.empty() && may_submit_locked()) submit_locked(queued_.pop());
}

void Connection::Io::joined_locked(Stream& stream) {
  stream.place = Stream::Place::kQueued;  // until submit_locked hands it to nghttp2
  ++calls_by_owner_[stream.owner];
  request_bytes_ += request_left(stream);
  stream.unanswered = request_left(stream);
  unanswered_bytes_ += stream.unanswered;
  if (open_calls_++ == 0) wake_keep_alive_locked();
  publish_load_locked();
}

void Connection::Io::answered_locked(Stream& stream) {
  if (stream.unanswered == 0) return;
  unanswered_bytes_ -= std::exchange(stream.unanswered, 0);
  publish_load_locked();
}

void Connection::Io::publish_load_locked() {
  load_.store(open_calls_ + unanswered_bytes_ / Connection::kBusyBytes, std::memory_order_relaxed);
}

void Connection::Io::end_call_locked(Stream& stream, CallEnding ending) {
  switch (stream.place) {
    case Stream::Place::kNew:
    case Stream::Place::kEnded:
      return;
    case Stream::Place::kQueued:
      queued_.remove(stream);  // unless the queue was emptied whole
      break;
    case Stream::Place::kOpen:
      streams_.erase(stream.id);  // the caller holds the stream meanwhile
      break;
  }
  stream.place = Stream::Place::kEnded;
  drop_request_locked(stream);
  unanswered_bytes_ -= std::exchange(stream.unanswered, 0);
  if (ending.moves && !stream.reader.end()) stream.moved = true;
  if (ending.status) {
    stream.reader.fail(std::move(*ending.status), ending.unprocessed);
  } else {
    stream.reader.closed(ending.reset_code);
  }
  if (--open_calls_ == 0) idle_since_ = Clock::now();
  publish_load_locked();
  auto it = calls_by_owner_.find(stream.owner);
  if (--it->second == 0) calls_by_owner_.erase(it);
  wake_locked(stream);
}

// RFC 9113 8.1 lets a server answer whole before the request is, and stop
// reading it without a reset: nghttp2 would keep the stream, its slot and
// the rest of the request for as long as the server's window stays shut.
void Connection::Io::reply_ended_locked(Stream& stream) {
  if (session_ != nullptr && nghttp2_session_get_stream_local_close(session_, stream.id) == 0) {
    reset_locked(stream, NGHTTP2_NO_ERROR);
  }
}

// After the reader took a step on `stream`.
void Connection::Io::stepped_locked(Stream& stream) {
  answered_locked(stream);
  if (stream.reader.decided_by_client()) reset_locked(stream);
  if (stream.unary && !stream.judge_started && stream.reader.has_message()) {
    stream.judge_started = true;
    stream.judging = true;
    if (auto it = streams_.find(stream.id); it != streams_.end()) to_judge_.push_back(it->second);
  }
  wake_locked(stream);
}

CallEvent Connection::Io::next_event_locked(Stream& stream) {
  if (!stream.headers_delivered) {
    stream.headers_delivered = true;
    if (stream.reader.headers()) return HeadersEvent{*stream.reader.headers()};
  }
  if (stream.reader.has_message()) {
    MessageEvent event{stream.reader.take_message()};
    if (stream.unreleased > 0 && stream.reader.queued_bytes() < stream.limit && session_ != nullptr &&
        stream.place == Stream::Place::kOpen) {
      nghttp2_session_consume_stream(session_, stream.id, std::exchange(stream.unreleased, 0));
      flush_locked();
    }
    return event;
  }
  return FinishedEvent{*stream.reader.end(), stream.reader.unprocessed(), stream.unconnected, stream.moved};
}

Status Connection::Io::refused_by_goaway_locked() const {
  return Status(StatusCode::kUnavailable, fmt::format("the server refused the call ({})", goaway_));
}

// The server's GOAWAY arrived. nghttp2 closes the streams beyond its last
// stream as refused (on_stream_close); the calls it has not seen move.
void Connection::Io::wound_down_locked() {
  accepting_.store(false, std::memory_order_release);
  move_unseen_locked(refused_by_goaway_locked());
}

// A request nghttp2 holds whose HEADERS have not gone out (beyond a stream
// limit lowered meanwhile, or behind the output's bound) is cancelled
// there: nghttp2 drops its HEADERS unsent, and never reads its stream
// again (it may open and close the stream as it drops them, which
// on_frame_not_send and on_stream_close, not finding it, ignore).
void Connection::Io::move_unseen_locked(const Status& status) {
  for (auto& stream : queued_.take_all()) end_call_locked(*stream, CallEnding::moved(status));
  std::vector<std::shared_ptr<Stream>> unseen;
  for (const auto& [id, stream] : streams_) {
    if (!stream->headers_sent) unseen.push_back(stream);
  }
  for (const auto& stream : unseen) {
    if (session_ != nullptr) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    end_call_locked(*stream, CallEnding::moved(status));
  }
}

Status Connection::Io::stranded_status_locked() const {
  return Status(StatusCode::kUnavailable,
                fmt::format("connection to {} lets no call out (the server's stream limit is 0)", host_port_));
}

// The server's SETTINGS arrived (on_frame_recv), the first ones unless
// `was_up`; `let_out_before`: whether its stream limit let calls out until
// then. Only a change counts: calls placed on a connection that already
// let none out stay (the corner), and the hook runs once per opening.
void Connection::Io::settings_changed_locked(bool was_up, bool let_out_before) {
  const bool lets_out = stream_limit_locked() > 0;
  lets_calls_out_.store(lets_out, std::memory_order_relaxed);
  if (lets_out && (!was_up || !let_out_before)) calls_may_go_due_ = calls_may_go_ != nullptr;
  if (!lets_out && (!was_up || let_out_before) && accepts_calls()) move_unseen_locked(stranded_status_locked());
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(ConnectionSettings settings,
                                                                        std::function<void()> when_calls_may_go,
                                                                        std::shared_ptr<KeepAlivePace> pace) {
  auto rt = runtime::Runtime::global();
  if (!rt) return std::unexpected(std::move(rt.error()));
  auto io = std::make_shared<Io>(std::move(settings), std::move(when_calls_may_go), std::move(pace), **rt);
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
  return Status(
      StatusCode::kUnavailable,
      fmt::format("connection to {} lost: it belongs to the process this one was forked from", io_->host_port()));
}

bool Connection::accepts_calls() const { return !inherited() && io_->accepts_calls(); }

asio::awaitable<std::expected<void, std::string>> Connection::wait_until_up() {
  if (inherited()) co_return std::unexpected(inherited_status().message);
  co_await io_->wait_until_up();
  co_return io_->up_outcome();
}

Status request_too_large(uint64_t bytes) {
  return Status(StatusCode::kResourceExhausted,
                fmt::format("the request message is {} bytes, more than a gRPC message can carry ({})", bytes,
                            kMaxRequestMessageBytes));
}

std::expected<std::shared_ptr<Stream>, Status> Connection::new_call(const ConnectionSettings& settings,
                                                                    const RequestParts& request,
                                                                    ReplyReader::Keep keep, uint64_t limit,
                                                                    MessageJudge judge, uint64_t owner) {
  if (request.body.size() > kMaxRequestMessageBytes) return std::unexpected(request_too_large(request.body.size()));
  auto stream = std::make_shared<Stream>(keep, limit);
  stream->judge = std::move(judge);
  stream->owner = owner;
  build_request(settings, *stream, request);
  return stream;
}

bool Connection::start(const std::shared_ptr<Stream>& stream, Admission admission) {
  if (inherited()) return true;  // the stream ends at once, marked for a retry
  return io_->start(stream, admission);
}

ConnectionCounters Connection::counters() const {
  if (inherited()) return {};
  return io_->counters();
}

std::optional<Clock::time_point> Connection::idle_since() const {
  if (inherited()) return std::nullopt;
  return io_->idle_since();
}

size_t Connection::load() const {
  if (inherited()) return 0;
  return io_->load();
}

bool Connection::lets_calls_out() const { return !inherited() && io_->lets_calls_out(); }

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

void Connection::move_stranded_calls() {
  if (!inherited()) io_->move_stranded_calls();
}

}  // namespace kelm::rpc::transport::detail
