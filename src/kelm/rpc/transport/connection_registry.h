// The process's shared connections: channels to the same target with the
// same connection settings (scheme and authority, TLS, the connect,
// handshake and keep-alive settings) share the target's pool of HTTP/2
// connections. The first connection of the pool is opened by the first
// call that needs it and stays while channels hold the target; the others,
// spares, are opened while calls are busy on every pooled one and close
// once idle for kSpareLinger. A channel may also have a connection of its
// own (rule 5 below), which closes once idle for kSpareLinger too, or when
// the channel goes. The pool closes once the last channel that
// holds it is gone (calls in flight keep their connection until they end).
// A connection that fails, is lost or is wound down by the server (GOAWAY)
// takes no more calls (Connection::accepts_calls): the pool forgets it the
// moment a call finds it so, and opens another when it has none.
//
// Each channel takes a ChannelSeat at the target. Where a call goes, the
// first rule that takes it (each decided on the connection, under its
// lock: Admission), among the connections that still take calls:
//   1. idle: the channel's own connection, or a pooled one, with no call
//      open or queued on it and a server that lets calls out (a stream
//      limit of 0 lets none out), the oldest first;
//   2. a new spare, while the pool is smaller than kConnectionsPerWorker
//      per runtime worker and the target's connections are fewer than its
//      channels;
//   3. a free slot: a pooled connection, or the channel's own, with a free
//      stream slot (the server's MAX_CONCURRENT_STREAMS, counting the calls
//      open and queued there), the least busy first (Connection::load: the
//      requests not yet answered weigh too, so a connection behind an
//      upload comes last);
//   4. behind its own calls: the channel's own connection, or a pooled one
//      whose calls (one at least) are all the channel's and whose server
//      lets calls out, where the call waits for a slot;
//   5. a connection of the channel's own (a channel has one at most): the
//      one a placement of another of its calls opened meanwhile, or a new
//      one while the target's connections are fewer than its channels;
//   6. the corner: the least busy pooled connection, behind other
//      channels' calls (one whose server lets no call out, with a stream
//      limit of 0, only when every one is so: the call then moves as soon
//      as a connection of the target lets calls out, see connection.h).
// So a channel's call waits behind another channel's calls only in the
// corner, where every connection is full and holds calls of other
// channels, and a new one would make more connections than channels.
// Sequential calls, however many channels make them, use one connection
// (rule 1); calls in flight at once are spread over up to two connections
// per runtime worker, never more than there are channels: one connection's
// replies are read and resumed by one worker at a time, while holding the
// connection's lock, which a call started on its caller's thread (a Python
// program's loop) takes too. A channel's own connection is used by its
// calls alone; it lingers after its last call like a spare, so that a
// channel making one call after another against a server that allows few
// streams per connection reuses it instead of opening a connection a call.
// So the connections a process opens to a target follow its channels:
// never more at once than there are channels, and new ones about as often
// as new channels come, whatever the server's stream limit. Idle spares
// past the number of channels close when channels go. Copies of a channel
// share its seat; channels made separately have seats of their own.
//
// The keep-alive's pace (keep_alive.h) is the target's too: once a server
// ends one of its connections with GOAWAY ENHANCE_YOUR_CALM
// "too_many_pings", the connections the target opens later, for any of its
// channels, PING at twice that connection's interval (up to the quiet
// interval), for as long as the target lives.
//
// A call whose connection never came up (nothing of it was sent; see
// connection.h) is placed again with Placement::kWhereUp, among the
// connections that are up, opening none: by rules 1 and 3 on any of them,
// the other channels' own connections included (a channel's connection is a
// preference, and failing a call the server never saw while a connection to
// it is up would be worse), then by rules 4 and 6 on its channel's own and
// the pool's; when none is up, the call runner fails it with its
// connection's failure. A call moved off a connection that lets no call out
// (connection.h) is placed again like a new call.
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

// Where a call may go: by all the rules above, or only on a connection
// that is up (see above).
enum class Placement { kAnywhere, kWhereUp };

// How long a spare connection may stay idle before it is closed.
inline constexpr std::chrono::seconds kSpareLinger{10};

// How many pooled connections a target may have per runtime worker. With
// one, 64 calls in flight from a PyPy program made about a sixth fewer
// calls a second than with two (means of nine runs each): each call is
// started on the program's loop thread and waits there for its
// connection's lock while a worker handles that connection's replies, and
// fewer calls a connection shorten that wait.
inline constexpr size_t kConnectionsPerWorker = 2;

// What a target holds, for tests: its pooled connections (the first one
// included) and the channels' own connections that take calls, and its
// channels.
struct TargetCounters {
  size_t pooled = 0;
  size_t own = 0;
  size_t channels = 0;
};

class ChannelSeat {
 public:
  // A seat at the target of `settings`, among the channels of this process.
  static std::unique_ptr<ChannelSeat> take(const ConnectionSettings& settings);
  ~ChannelSeat();
  ChannelSeat(const ChannelSeat&) = delete;
  ChannelSeat& operator=(const ChannelSeat&) = delete;

  // The first connection of the target's pool, opened when there is none
  // that takes calls. Fails, with the reason, only when no connection can
  // be made (no runtime).
  std::expected<std::shared_ptr<Connection>, std::string> shared_connection();

  // Starts `stream` (made by Connection::new_call for this target's
  // settings) on the connection the rules above give; that connection.
  // Fails, with the reason, when no connection can be made, or when every
  // connection stopped taking calls while the call was placed, three
  // times over. With Placement::kWhereUp, null when no connection is up.
  std::expected<std::shared_ptr<Connection>, std::string> start(const std::shared_ptr<Stream>& stream,
                                                                 Placement placement = Placement::kAnywhere);

  // Names this channel's calls on a connection (Stream::owner).
  uint64_t owner() const { return owner_; }

  TargetCounters counters() const;

 private:
  ChannelSeat(std::shared_ptr<TargetConnections> target, uint64_t owner);

  const std::shared_ptr<TargetConnections> target_;
  const uint64_t owner_;
};

}  // namespace kelm::rpc::transport::detail
