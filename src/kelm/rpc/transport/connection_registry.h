// The process's shared connections: channels to the same target with the
// same connection settings (scheme and authority, TLS, the connect,
// handshake and keep-alive settings) share the target's pool of HTTP/2
// connections: the shared connection, opened by the first call that needs
// it, and spare connections, opened while calls are busy on every pooled
// one. The pool closes once the last channel that holds it is gone (calls
// in flight keep their connection until they end). A connection that
// fails, is lost or is wound down by the server (GOAWAY) is replaced for
// the next call, for every channel.
//
// Each channel takes a ChannelSeat at the target. Where a call goes:
//   1. a pooled connection with no call open or waiting on it, the shared
//      one first;
//   2. else a new spare, while the pool is smaller than twice the
//      runtime's workers and the target's connections are fewer than its
//      channels;
//   3. else a pooled connection with a free stream slot (the server's
//      MAX_CONCURRENT_STREAMS, counting the calls open there and those
//      waiting there for a slot);
//   4. else the channel's own connection, when it has one;
//   5. else the shared connection all the same, waiting there for a slot,
//      when every call open or waiting there is the channel's own;
//   6. else a connection of the channel's own, opened for it, when that
//      keeps the target's connections at most as many as its channels;
//   7. else (the corner) the shared connection, waiting there for a slot.
// Sequential calls, however many channels make them, so use one
// connection; calls in flight at once are spread over up to two
// connections per runtime worker, never more than there are channels: one
// connection's replies are read and resumed by one worker at a time, while
// holding the connection's lock, which a call started on its caller's
// thread (a Python program's loop) takes too. A spare idle for
// kSpareLinger, or one past the number of channels once channels are gone,
// is closed at the next call or channel change.
//
// Rules 4 to 7 keep a channel's calls waiting behind its own calls, not
// another channel's, except in the corner of 7: every other channel with
// calls on the shared connection already has a connection of its own open,
// so a new one would make more connections than channels. A channel's own
// connection is used by its calls alone and closes once its last call ends
// (a later overflow opens another). Copies of a channel share its seat;
// channels made separately have seats of their own.
//
// Which calls are a channel's own, and whether a connection is idle, is
// decided on the connection, under its lock, as the call is started
// (Connection::start with an Admission), so two channels starting calls at
// once cannot both take the last slot.
//
// Fork: the registry is kept per process (runtime/fork_generation.h). A
// child made by fork() finds it empty and opens connections of its own; it
// never takes the parent's locks nor touches the parent's connections
// (connection.h), which stay allocated in the child.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kelm/rpc/transport/connection.h"

namespace kelm::rpc::transport::detail {

class TargetConnections;

// How long a spare connection may stay idle before it is closed.
inline constexpr std::chrono::seconds kSpareLinger{10};

// How many pooled connections a target may have per runtime worker. With
// one, 64 calls in flight from a PyPy program made about a sixth fewer
// calls a second than with two (means of nine runs each): each call is started on the program's loop thread
// and waits there for its connection's lock while a worker handles that
// connection's replies, and fewer calls a connection shorten that wait.
inline constexpr size_t kConnectionsPerWorker = 2;

class ChannelSeat {
 public:
  // A seat at the target of `settings`, among the channels of this process.
  static std::unique_ptr<ChannelSeat> take(const ConnectionSettings& settings);
  ~ChannelSeat();
  ChannelSeat(const ChannelSeat&) = delete;
  ChannelSeat& operator=(const ChannelSeat&) = delete;

  // The target's shared connection, opened when there is none or it takes
  // no more calls. Fails, with the reason, only when no connection can be
  // made (no runtime).
  std::expected<std::shared_ptr<Connection>, std::string> shared_connection();

  // Starts `stream` (made by Connection::new_call for this target's
  // settings) on the connection the rule above gives; that connection.
  std::expected<std::shared_ptr<Connection>, std::string> start(const std::shared_ptr<Stream>& stream);

  // Names this channel's calls on a connection (Stream::owner).
  uint64_t owner() const { return owner_; }

 private:
  ChannelSeat(std::shared_ptr<TargetConnections> target, uint64_t owner);

  const std::shared_ptr<TargetConnections> target_;
  const uint64_t owner_;
  std::weak_ptr<Connection> own_;  // guarded by the target's mutex
};

}  // namespace kelm::rpc::transport::detail
