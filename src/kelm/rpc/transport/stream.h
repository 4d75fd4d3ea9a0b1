// Stream: one call on a connection (connection.h), as the connection's
// internals see it: the request to send, the ReplyReader that reads the
// reply, and the task waiting for it. Everything but the request's
// construction is guarded by the connection's mutex. Internal to the
// transport.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>

#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/reply_reader.h"
#include "kelm/runtime/detail/resume.h"

namespace kelm::rpc::transport::detail {

// A task waiting on the connection: its completion handler, resumed with an
// error code (operation_aborted when cancelled). `may_run_inline`: the
// caller is an I/O handler on a runtime worker, holding no lock, so the
// task may run at once on this thread when its strand is free.
using Waiter = std::move_only_function<void(std::error_code, bool may_run_inline)>;

template <class Handler>
Waiter make_waiter(Handler handler) {
  return [handler = std::move(handler)](std::error_code error, bool may_run_inline) mutable {
    auto executor = asio::get_associated_executor(handler);
    runtime::detail::run_in_strand(
        std::move(executor), [handler = std::move(handler), error]() mutable { std::move(handler)(error); },
        may_run_inline);
  };
}

struct Wakeup {
  Waiter waiter;
  std::error_code error;
};

// The tasks waiting on a stream or on the connection's start, each under
// the id its cancellation names. A wait is entered before its handler is
// stored (Connection::Io::wait), so a cancellation that comes in between
// finds it and marks it. Guarded by the connection's mutex.
class Waiters {
 public:
  // Enters a wait whose handler is not stored yet; its id.
  uint64_t enter() {
    entries_.push_back(Entry{++last_id_, nullptr, false});
    return last_id_;
  }
  // Stores the handler of wait `id`, taking it from `waiter`; false when
  // the wait was cancelled meanwhile (it is then gone, and `waiter` keeps
  // the handler, to be resumed with the cancellation).
  bool store(uint64_t id, Waiter& waiter) {
    Entry* entry = find(id);
    if (entry->cancelled) {
      remove(id);
      return false;
    }
    entry->waiter = std::move(waiter);
    return true;
  }
  // Takes wait `id` out for its cancellation: its handler, or none when it
  // is not stored yet (the wait is then marked, and `store` refuses it) or
  // the wait has ended.
  std::optional<Waiter> cancel(uint64_t id) {
    Entry* entry = find(id);
    if (entry == nullptr) return std::nullopt;
    if (!entry->waiter) {
      entry->cancelled = true;
      return std::nullopt;
    }
    Waiter waiter = std::move(entry->waiter);
    remove(id);
    return waiter;
  }
  void remove(uint64_t id) {
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  }
  // Moves every stored handler to `out`, to be resumed.
  void wake_all(std::vector<Wakeup>& out) {
    std::erase_if(entries_, [&](Entry& entry) {
      if (!entry.waiter) return false;
      out.push_back({std::move(entry.waiter), {}});
      return true;
    });
  }

 private:
  struct Entry {
    uint64_t id;
    Waiter waiter;           // empty until stored
    bool cancelled = false;  // cancelled before its handler was stored
  };
  Entry* find(uint64_t id) {
    for (Entry& entry : entries_) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }

  std::vector<Entry> entries_;
  uint64_t last_id_ = 0;
};

class Stream;
// Where a call waits in its connection's RequestQueue (request_queue.h).
using QueuePosition = std::list<std::shared_ptr<Stream>>::iterator;

class Stream {
 public:
  Stream(ReplyReader::Keep keep, uint64_t limit)
      : unary(keep == ReplyReader::Keep::kFirst), limit(limit), reader(limit, keep) {}

  // A task waiting for this stream has something to take.
  bool ready() const {
    if (unary) return reader.end() && !judging;
    if (!headers_delivered) return reader.headers() || reader.end();
    return reader.has_message() || reader.end();
  }

  const bool unary;
  const uint64_t limit;
  uint64_t owner = 0;  // the channel it belongs to (Admission::owner)

  // The request: header names and values in turn, and the DATA payload.
  std::vector<std::string> header_text;
  std::vector<uint8_t> frame;
  size_t frame_sent = 0;

  // Where the call is on its connection's books. It enters them when it
  // starts (Connection::Io::joined_locked) and leaves them once, through
  // Connection::Io::end_call_locked.
  enum class Place {
    kNew,     // not started on a connection
    kQueued,  // on the books, not handed to nghttp2: in the RequestQueue at `queued_at`, or being handed over
    kOpen,    // handed to nghttp2, in the connection's streams by `id`
    kEnded,   // off the books
  };
  Place place = Place::kNew;
  std::optional<QueuePosition> queued_at;

  // How the call was placed, for tests: the rule its connection admitted it
  // by, the calls on that connection's books then, and whether it then
  // waited for a stream slot on a connection that was up, and behind calls
  // of other channels there.
  Admission::Rule admitted_by = Admission::kAny;
  size_t calls_ahead = 0;
  bool queued_when_up = false;
  bool queued_behind_others = false;

  size_t unanswered = 0;      // the request's bytes, until the server's reply begins (Connection::load)
  int32_t id = 0;             // the HTTP/2 stream, once handed to nghttp2
  bool headers_sent = false;  // the request's HEADERS went out
  bool reset_sent = false;    // RST_STREAM submitted
  bool unconnected = false;   // ended because its connection never came up (UnaryEnd::unconnected)
  bool moved = false;         // ended unseen on a connection that let no call out (UnaryEnd::moved)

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

  Waiters waiters;
};

}  // namespace kelm::rpc::transport::detail
