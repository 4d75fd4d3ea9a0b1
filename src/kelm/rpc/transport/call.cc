#include "kelm/rpc/transport/call.h"

#include <deque>
#include <mutex>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "kelm/runtime/foreign.h"
#include "kelm/runtime/runtime.h"

namespace kelm::rpc::transport::detail {
namespace {

// Keys that carry the status itself, not metadata.
bool is_status_key(std::string_view key) {
  return key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin";
}

Metadata metadata_from(const std::multimap<grpc::string_ref, grpc::string_ref>& received) {
  Metadata out;
  for (const auto& [key, value] : received) {
    const std::string_view name(key.data(), key.size());
    if (is_status_key(name)) continue;
    out.append(std::string(name), std::string(value.data(), value.size()));
  }
  return out;
}

grpc::ByteBuffer byte_buffer_from(const std::vector<uint8_t>& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// Takes a received message out of `buffer`, with its bytes unless it is
// over `limit`.
MessageEvent take_message(grpc::ByteBuffer& buffer, uint64_t limit) {
  MessageEvent event;
  event.length = buffer.Length();
  if (event.length <= limit) {
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    event.bytes.reserve(event.length);
    for (const auto& slice : slices) event.bytes.insert(event.bytes.end(), slice.begin(), slice.end());
  }
  buffer.Clear();
  return event;
}

// The end of a call: its status with the trailers as metadata.
Status final_status(const grpc::Status& status, grpc::ClientContext& context) {
  Status finished(status_code_from_int(static_cast<int>(status.error_code())), status.error_message());
  const std::string& details = status.error_details();
  finished.details.assign(details.begin(), details.end());
  finished.metadata = metadata_from(context.GetServerTrailingMetadata());
  return finished;
}

}  // namespace

// The gRPC side of one unary call. It runs as a bidirectional call whose
// reads are all started from gRPC's side: the first with the call, each next
// one from the reaction to the previous, so the messages after the first are
// read and dropped without the task, and the first is judged (its length,
// then the caller's decoder) on the reaction's thread. A refused first
// message cancels the call at once, its outcome being known. The task hears
// of the call once, at its end: one hand-over between threads per call.
//
// Lifetime as for CallReactor below: only the task side owns it (the
// reactions hold a plain pointer), the end is handed to the task as the
// very last action of OnDone, and a call abandoned before its end is
// reaped. No hold is needed: reads are only started before StartCall or
// from within a reaction.
class UnaryReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  using End = UnaryEnd;

  static std::shared_ptr<UnaryReactor> start(std::shared_ptr<grpc::Channel> channel, CallRequest request,
                                             uint64_t limit, MessageJudge judge) {
    // The caller keeps `channel` alive until the call has ended; see UnaryCall.
    auto reactor = std::shared_ptr<UnaryReactor>(new UnaryReactor(limit, std::move(judge)));
    UnaryReactor* raw = reactor.get();
    for (const auto& [key, value] : request.metadata.entries()) raw->context_.AddMetadata(key, value);
    raw->request_ = byte_buffer_from(request.body);
    grpc::GenericStub stub(std::move(channel));
    stub.PrepareBidiStreamingCall(&raw->context_, request.path, grpc::StubOptions(), raw);
    raw->StartWriteLast(&raw->request_, grpc::WriteOptions());
    raw->StartRead(&raw->incoming_);
    raw->StartCall();
    return reactor;
  }

  // Hands the end to `sender`, now or when it comes. Once the end has been
  // handed out, a later call only closes its sender.
  void wait_for_end(runtime::OneshotSender<UnaryEnd> sender) {
    std::unique_lock lock(mutex_);
    if (!done_) {
      waiting_.emplace(std::move(sender));
      return;
    }
    std::optional<UnaryEnd> end = std::exchange(end_, std::nullopt);
    lock.unlock();
    if (end) (void)std::move(sender).send(std::move(*end));
  }

  void cancel() { context_.TryCancel(); }

 private:
  UnaryReactor(uint64_t limit, MessageJudge judge) : limit_(limit), judge_(std::move(judge)) {}

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;  // a status-only reply: no headers
    Metadata headers = metadata_from(context_.GetServerInitialMetadata());
    std::lock_guard lock(mutex_);
    end_->headers = std::move(headers);
  }

  // Reads follow one another, so `first_seen_` and `judge_` need no lock.
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the messages are over; OnDone follows
    if (first_seen_) {
      incoming_.Clear();  // a later message: dropped
      StartRead(&incoming_);
      return;
    }
    first_seen_ = true;
    MessageEvent first = take_message(incoming_, limit_);
    std::optional<Status> refused = first.length > limit_
                                        ? std::optional<Status>(statuses::message_too_large(first.length, limit_))
                                        : judge_(std::span<const uint8_t>(first.bytes));
    if (!refused) {
      StartRead(&incoming_);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      end_->refused = std::move(refused);
    }
    context_.TryCancel();  // nothing more is needed; OnDone follows
  }

  void OnDone(const grpc::Status& status) override {
    Status finished = final_status(status, context_);
    std::unique_lock lock(mutex_);
    end_->status = std::move(finished);
    done_ = true;
    if (!waiting_) return;
    runtime::OneshotSender<UnaryEnd> sender = std::move(*waiting_);
    waiting_.reset();
    UnaryEnd end = std::move(*end_);
    end_.reset();
    lock.unlock();
    (void)std::move(sender).send(std::move(end));  // the task may destroy the reactor from here on
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  const uint64_t limit_;
  MessageJudge judge_;
  bool first_seen_ = false;

  std::mutex mutex_;
  bool done_ = false;                            // OnDone ran
  std::optional<UnaryEnd> end_{std::in_place};  // filled by the reactions; handed out once
  std::optional<runtime::OneshotSender<UnaryEnd>> waiting_;
};

// The gRPC side of one call. gRPC invokes the On* reactions on its own
// threads, possibly at the same time, and OnDone last. The task side asks
// for events with `next`. All state is guarded by `mutex_`; gRPC operations
// and deliveries to the task happen after the lock is released, since gRPC
// may run a reaction inline.
//
// Reads started outside a reaction need a hold (gRPC's rule): the one hold
// is taken before StartCall and released once no read will be started any
// more (a read failed, the headers never came, or the task abandoned the
// call).
//
// Lifetime: the reactor must live until OnDone, and must never be destroyed
// on one of gRPC's threads. gRPC runs the reactions on the threads of a
// process-wide completion queue; the reactor's ClientContext holds a
// reference to the channel, and dropping the process's last channel on such
// a thread tears that queue down under the running thread. So only the task
// side owns the reactor (and the channel): RawCall drops both once the call
// has ended, and a call abandoned before its end is handed to a reaper task
// that waits for the end (see `reap_after_end`). Each reaction therefore
// hands its event to the task as its very last action.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static std::shared_ptr<CallReactor> start(std::shared_ptr<grpc::Channel> channel, CallRequest request,
                                            uint64_t limit) {
    // The caller keeps `channel` alive until the call has ended; see RawCall.
    auto reactor = std::shared_ptr<CallReactor>(new CallReactor(limit));
    for (const auto& [key, value] : request.metadata.entries()) reactor->context_.AddMetadata(key, value);
    reactor->request_ = byte_buffer_from(request.body);
    grpc::GenericStub stub(std::move(channel));
    stub.PrepareBidiStreamingCall(&reactor->context_, request.path, grpc::StubOptions(), reactor.get());
    reactor->AddHold();
    reactor->StartWriteLast(&reactor->request_, grpc::WriteOptions());
    reactor->StartCall();
    return reactor;
  }

  // Hands the next event to `sender`, now or when it comes.
  void next(runtime::OneshotSender<CallEvent> sender, bool drop_messages) {
    std::unique_lock lock(mutex_);
    if (drop_messages) {
      dropping_ = true;
      std::erase_if(events_, [](const CallEvent& e) { return std::holds_alternative<MessageEvent>(e); });
    }
    waiting_.emplace(std::move(sender));
    settle(lock);
  }

  // Asks gRPC to end the call; a pending `next` is answered when it ends.
  void cancel() { context_.TryCancel(); }

  // Hands the end to `sender` once it comes, dropping messages meanwhile.
  using End = CallEvent;
  void wait_for_end(runtime::OneshotSender<CallEvent> sender) { next(std::move(sender), true); }

  // The task lost interest: cancel, read nothing more. Only the end is
  // still delivered, to whoever asks.
  void abandon() {
    context_.TryCancel();
    std::unique_lock lock(mutex_);
    reads_over_ = true;
    std::erase_if(events_, [](const CallEvent& e) { return !std::holds_alternative<FinishedEvent>(e); });
    settle(lock);
  }

 private:
  explicit CallReactor(uint64_t limit) : limit_(limit) {}

  void OnReadInitialMetadataDone(bool ok) override {
    std::unique_lock lock(mutex_);
    headers_done_ = true;
    if (ok) {
      events_.emplace_back(HeadersEvent{metadata_from(context_.GetServerInitialMetadata())});
    } else {
      reads_over_ = true;  // gRPC allows no more reads; OnDone follows
    }
    settle(lock);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex_);
    reading_ = false;
    if (!ok) {
      reads_over_ = true;
    } else if (dropping_ || reads_over_) {
      incoming_.Clear();
    } else {
      events_.emplace_back(take_message(incoming_, limit_));
    }
    settle(lock);
  }

  void OnDone(const grpc::Status& status) override {
    std::unique_lock lock(mutex_);
    events_.emplace_back(FinishedEvent{final_status(status, context_)});
    done_ = true;
    settle(lock);  // the task may destroy the reactor from here on
  }

  // Decides what follows from the current state, releases the lock, then
  // acts: start a read, release the hold, and last of all answer the
  // waiting task, which may then destroy the reactor.
  void settle(std::unique_lock<std::mutex>& lock) {
    std::optional<runtime::OneshotSender<CallEvent>> answer_to;
    std::optional<CallEvent> answer;
    bool start_read = false;
    bool release_hold = false;

    if (waiting_ && !events_.empty()) {
      answer_to = std::move(waiting_);
      waiting_.reset();
      answer.emplace(std::move(events_.front()));
      events_.pop_front();
    } else if (waiting_ && done_) {
      answer_to = std::move(waiting_);  // nothing more will come: closes it
      waiting_.reset();
    }
    if ((waiting_ || dropping_) && headers_done_ && !reads_over_ && !reading_ && !done_) {
      reading_ = true;
      start_read = true;
    }
    if (reads_over_ && !reading_ && !hold_released_) {
      hold_released_ = true;
      release_hold = true;
    }
    lock.unlock();

    if (start_read) StartRead(&incoming_);
    if (release_hold) RemoveHold();
    if (answer_to && answer) (void)std::move(*answer_to).send(std::move(*answer));
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  const uint64_t limit_;

  std::mutex mutex_;
  std::deque<CallEvent> events_;
  std::optional<runtime::OneshotSender<CallEvent>> waiting_;
  bool headers_done_ = false;  // OnReadInitialMetadataDone ran
  bool reading_ = false;       // a StartRead is in flight
  bool reads_over_ = false;    // no read will be started any more
  bool hold_released_ = false;
  bool dropping_ = false;      // messages are read and dropped
  bool done_ = false;          // OnDone ran
};

RawCall RawCall::start(std::shared_ptr<grpc::Channel> channel, CallRequest request, const CallLimits& limits) {
  auto reactor = CallReactor::start(channel, std::move(request), limits.max_message_bytes);
  return RawCall(std::move(channel), std::move(reactor));
}

RawCall::RawCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<CallReactor> reactor)
    : channel_(std::move(channel)), reactor_(std::move(reactor)) {}
RawCall::RawCall(RawCall&&) noexcept = default;
RawCall& RawCall::operator=(RawCall&& other) noexcept {
  if (this != &other) {
    abandon();
    channel_ = std::move(other.channel_);
    reactor_ = std::move(other.reactor_);
    finished_ = other.finished_;
  }
  return *this;
}
RawCall::~RawCall() { abandon(); }

namespace {

// Waits for the end of an abandoned call, then drops the reactor and the
// channel on a worker thread.
template <class Reactor>
asio::awaitable<void> wait_for_end(std::shared_ptr<Reactor> reactor, std::shared_ptr<grpc::Channel> channel) {
  using End = typename Reactor::End;
  Reactor* raw = reactor.get();
  auto start = [raw](runtime::OneshotSender<End> sender) { raw->wait_for_end(std::move(sender)); };
  (void)co_await runtime::await_foreign<End>(std::move(start), nullptr);
  reactor.reset();
  channel.reset();
}

// The reaper runs on the process's runtime, which is never shut down, so it
// always gets to the end, whatever happens to the runtime the call ran on.
template <class Reactor>
void reap_after_end(std::shared_ptr<Reactor> reactor, std::shared_ptr<grpc::Channel> channel) {
  auto rt = runtime::Runtime::global();
  if (!rt) {
    // No runtime can be built: keep both for the rest of the process rather
    // than destroy them under gRPC.
    (void)new std::pair(std::move(reactor), std::move(channel));
    return;
  }
  (void)(*rt)->spawn(wait_for_end(std::move(reactor), std::move(channel)));
}

}  // namespace

void RawCall::abandon() {
  if (reactor_ && !finished_) {
    reactor_->abandon();
    reap_after_end(std::move(reactor_), std::move(channel_));
  }
  reactor_.reset();
  channel_.reset();
}

asio::awaitable<CallEvent> RawCall::next(bool drop_messages) {
  CallReactor* reactor = reactor_.get();
  auto start = [reactor, drop_messages](runtime::OneshotSender<CallEvent> sender) {
    reactor->next(std::move(sender), drop_messages);
  };
  auto request_cancel = [reactor] { reactor->cancel(); };
  auto event = co_await runtime::await_foreign<CallEvent>(std::move(start), std::move(request_cancel));
  if (!event) {
    // Only a call that already ended can close the channel; report the end
    // again rather than leave the caller waiting.
    finished_ = true;
    co_return FinishedEvent{Status(StatusCode::kInternal, "the call has already ended")};
  }
  if (std::holds_alternative<FinishedEvent>(*event)) finished_ = true;
  co_return std::move(*event);
}

UnaryCall UnaryCall::start(std::shared_ptr<grpc::Channel> channel, CallRequest request, const CallLimits& limits,
                           MessageJudge judge) {
  auto reactor = UnaryReactor::start(channel, std::move(request), limits.max_message_bytes, std::move(judge));
  return UnaryCall(std::move(channel), std::move(reactor));
}

UnaryCall::UnaryCall(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<UnaryReactor> reactor)
    : channel_(std::move(channel)), reactor_(std::move(reactor)) {}
UnaryCall::UnaryCall(UnaryCall&&) noexcept = default;

UnaryCall::~UnaryCall() {
  if (reactor_ && !finished_) {
    reactor_->cancel();
    reap_after_end(std::move(reactor_), std::move(channel_));
  }
}

asio::awaitable<UnaryEnd> UnaryCall::end() {
  UnaryReactor* reactor = reactor_.get();
  auto start = [reactor](runtime::OneshotSender<UnaryEnd> sender) { reactor->wait_for_end(std::move(sender)); };
  auto request_cancel = [reactor] { reactor->cancel(); };
  std::expected<UnaryEnd, runtime::ChannelClosed> end;
  try {
    end = co_await runtime::await_foreign<UnaryEnd>(std::move(start), std::move(request_cancel));
  } catch (...) {
    // Cancelled: the wait ended only once OnDone had handed over the end.
    finished_ = true;
    throw;
  }
  finished_ = true;
  if (!end) {
    // Only a second wait finds the channel closed; report an end rather
    // than leave the caller waiting.
    co_return UnaryEnd{{}, std::nullopt, Status(StatusCode::kInternal, "the call has already ended")};
  }
  co_return std::move(*end);
}

}  // namespace kelm::rpc::transport::detail
