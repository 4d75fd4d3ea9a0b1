// KeepAlive: when a connection sends its HTTP/2 keep-alive PING, and when
// it counts itself lost. Plain logic over times; the connection
// (connection_io.h) owns the timer and does what `next` says.
//
// The only sign of the peer's life is what arrives from it. Nothing the
// client does shows it: the socket taking bytes does not (a stopped
// process's kernel acknowledges into its receive buffer, and on a path that
// drops everything the socket still fills its own buffer), and neither
// does a new call, a call given up and its RST_STREAM, or a request body.
// The policy:
//   - PINGs go out only while at least one call is open on the connection
//     (submitted or waiting for a stream slot). An idle connection sends
//     nothing, so a server that polices idle PINGs (gRPC's default answers
//     a few with GOAWAY ENHANCE_YOUR_CALM "too_many_pings") never sees one.
//   - With a call open, a PING goes out once nothing has arrived for the
//     interval, counted from the last arrival whatever happened since: a
//     call opened on a connection silent for longer leaves with a PING.
//   - A PING's timeout runs from when its frame went to the socket (the
//     output's bounds keep it behind little of the client's own data, so
//     a slow upload's PING reaches the server soon), or from when it was
//     handed to the session while the socket has not taken it. The timeout
//     over with nothing arrived loses the connection, whether calls are
//     still open or not. So a connection whose peer sends nothing is lost
//     within the interval and the timeout of the last arrival while a call
//     is open, whatever the program does meanwhile; one whose server
//     answers PINGs, however slowly it reads, is not.
// Not thread-safe: the connection's mutex guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace kelm::rpc::transport::detail {

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    enum Kind {
      kStop,  // no call open, no PING unanswered: the timer rests
      kWait,  // look again after `wait`
      kPing,  // send a PING now (then call `pinged`), and look again after `wait`
      kLost,  // a PING went unanswered for the timeout
    };
    Kind kind;
    Clock::duration wait{};
  };

  // No interval: no PINGs at all.
  KeepAlive(std::optional<std::chrono::milliseconds> interval, std::chrono::milliseconds timeout)
      : interval_(interval), timeout_(timeout) {}

  bool enabled() const { return interval_.has_value(); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Something arrived from the server (or the connection came up): the
  // connection is alive, and any PING is answered.
  void heard(Clock::time_point now) {
    heard_at_ = now;
    ping_out_ = false;
  }
  // A PING was handed to the session.
  void pinged(Clock::time_point now) {
    ping_out_ = true;
    ping_written_ = false;
    ping_since_ = now;
  }
  // The socket took the frame of the PING out: its timeout starts again
  // from here.
  void ping_written(Clock::time_point now) {
    if (!ping_out_ || ping_written_) return;
    ping_written_ = true;
    ping_since_ = now;
  }

  // What the timer does when it fires at `now`. It looks at least once an
  // interval, so the PING after an answer goes out on time.
  Step next(Clock::time_point now, bool calls_open) const {
    if (ping_out_) {
      const Clock::time_point lost_at = ping_since_ + timeout_;
      if (now >= lost_at) return {Step::kLost};
      return {Step::kWait, std::min<Clock::duration>(*interval_, lost_at - now)};
    }
    if (!calls_open) return {Step::kStop};
    const Clock::time_point due = heard_at_ + *interval_;
    if (now >= due) return {Step::kPing, std::min<Clock::duration>(*interval_, timeout_)};
    return {Step::kWait, due - now};
  }

  // How long the timer waits before its first look, once a call opens.
  Clock::duration until_next(Clock::time_point now) const {
    const Step step = next(now, true);
    return step.kind == Step::kWait ? step.wait : Clock::duration::zero();
  }

 private:
  const std::optional<std::chrono::milliseconds> interval_;
  const std::chrono::milliseconds timeout_;
  Clock::time_point heard_at_;  // the last arrival
  bool ping_out_ = false;       // a PING is not answered yet
  bool ping_written_ = false;   // the socket took its frame
  Clock::time_point ping_since_;  // when it was handed to the session, or written
};

}  // namespace kelm::rpc::transport::detail
