// SocketOutput: the bytes a connection has for its socket and not yet
// written, with the bounds that keep them few whatever the peer does.
//
// Writes go out at once, without blocking, as far as the socket takes
// them; the rest is written by an asio operation on the runtime, from a
// buffer that stays untouched until it is done, while newer output gathers
// behind it. The socket itself holds back few bytes too: the connection
// sets TCP_NOTSENT_LOWAT to kSocketUnsent, so it takes more only as the
// peer acknowledges what it has.
//
// Two bounds:
//   - kRequestBound (64 KiB): request bodies (DATA) are taken from
//     libnghttp2 only while what waits here is below it; past it their
//     streams wait (their DATA deferred) until it drains. So another
//     stream's HEADERS, a reset or a PING waits behind a few dozen KiB of
//     an upload, never behind megabytes, and a slow upload does not hold
//     up the connection's reading.
//   - kBound (1 MiB): past it the connection takes nothing more from
//     libnghttp2 and stops reading the socket, and goes on once the output
//     drains below it. Only frames the peer's own frames ask for (PING and
//     SETTINGS acknowledgements, WINDOW_UPDATEs, resets) can take the
//     output past kRequestBound: a peer that never reads and floods the
//     connection with frames that each want an answer so meets
//     libnghttp2's own limit on unsent answers, or a stalled connection;
//     never a client whose memory grows with what the peer sends.
// Calls started meanwhile are still submitted (or queued) and go out as
// the socket drains. Not thread-safe: the connection's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelm::rpc::transport::detail {

class SocketOutput {
 public:
  static constexpr size_t kBound = size_t{1} << 20;
  static constexpr size_t kRequestBound = size_t{64} << 10;
  // The socket's TCP_NOTSENT_LOWAT: the unsent bytes past which it takes
  // no more.
  static constexpr int kSocketUnsent = 64 << 10;

  enum class Written {
    kAll,      // nothing is left
    kBlocked,  // the socket takes no more: write `blocked()` asynchronously, then `written`
    kWaiting,  // an asynchronous write is under way: it goes on when it ends
    kFailed,   // the socket failed: errno tells why
  };

  void append(std::span<const uint8_t> bytes) { queued_.insert(queued_.end(), bytes.begin(), bytes.end()); }
  // Where output that is built in place (TLS records) goes.
  std::vector<uint8_t>& tail() { return queued_; }

  // Bytes not yet taken by the socket.
  size_t unsent() const { return queued_.size() + (out_.size() - out_sent_); }
  bool over_bound() const { return unsent() >= kBound; }
  // Request bodies wait: see kRequestBound.
  bool over_request_bound() const { return unsent() >= kRequestBound; }
  // An asynchronous write is under way: its end (`written`) is due.
  bool write_pending() const { return waiting_; }
  // Bytes the socket has taken since the connection began: it grows while
  // the peer takes what the client sends.
  uint64_t taken() const { return taken_; }
  // Bytes given to the output since the connection began: once taken()
  // reaches the figure read after appending a frame, the socket has it.
  uint64_t appended() const { return taken_ + unsent(); }

  // Writes to `fd` without blocking, as much as it takes.
  Written write_to(int fd);
  // What the asynchronous write is to send (after kBlocked).
  std::span<const uint8_t> blocked() const {
    return std::span<const uint8_t>(out_.data() + out_sent_, out_.size() - out_sent_);
  }
  // The asynchronous write ended, having written `n` bytes.
  void written(size_t n) {
    waiting_ = false;
    out_sent_ += n;
    taken_ += n;
  }
  // The connection ended: frees the buffers. An asynchronous write still
  // under way keeps its buffer until it ends.
  void drop() { queued_ = {}; }

 private:
  std::vector<uint8_t> out_;  // being written
  size_t out_sent_ = 0;
  std::vector<uint8_t> queued_;  // to write after `out_`
  bool waiting_ = false;         // an asynchronous write of `out_` is under way
  uint64_t taken_ = 0;
};

}  // namespace kelm::rpc::transport::detail
