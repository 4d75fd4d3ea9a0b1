// RequestQueue: the calls of one connection that wait to be handed to
// libnghttp2: while the connection connects, and beyond the server's
// MAX_CONCURRENT_STREAMS once it is up. The connection hands the oldest one
// over each time a stream slot frees (connection_io.h), so libnghttp2
// itself never queues a request for a slot.
//
// A waiting call holds its place (Stream::queued_at), so taking it out, as
// a cancelled call is at once, costs O(1) whatever the queue's length, and
// its request's bytes go with it. Not thread-safe: the connection's mutex
// guards it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>

#include "kelm/rpc/transport/stream.h"

namespace kelm::rpc::transport::detail {

class RequestQueue {
 public:
  void push(std::shared_ptr<Stream> stream) {
    Stream& queued = *stream;
    calls_.push_back(std::move(stream));
    queued.queued_at = std::prev(calls_.end());
  }

  // The oldest call; the queue must not be empty.
  std::shared_ptr<Stream> pop() {
    std::shared_ptr<Stream> stream = std::move(calls_.front());
    calls_.pop_front();
    stream->queued_at.reset();
    return stream;
  }

  // Takes `stream` out when it waits here; false when it does not.
  bool remove(Stream& stream) {
    if (!stream.queued_at) return false;
    calls_.erase(*stream.queued_at);
    stream.queued_at.reset();
    return true;
  }

  // Empties the queue, oldest first.
  std::list<std::shared_ptr<Stream>> take_all() {
    for (auto& stream : calls_) stream->queued_at.reset();
    return std::exchange(calls_, {});
  }

  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }

 private:
  std::list<std::shared_ptr<Stream>> calls_;
};

}  // namespace kelm::rpc::transport::detail
