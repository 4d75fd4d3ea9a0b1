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

// One wait at a time, on a stream or on the connection's start.
struct WaitSlot {
  Waiter waiter;
  uint64_t id = 0;         // counts the waits
  uint64_t cancelled = 0;  // a wait cancelled before its waiter was stored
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

  std::optional<QueuePosition> queued_at;  // waiting in the connection's RequestQueue
  bool counted = false;                    // among the connection's open calls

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

}  // namespace kelm::rpc::transport::detail
