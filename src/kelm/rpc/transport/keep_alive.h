// KeepAlive: when a connection sends its HTTP/2 keep-alive PING, and when
// it counts itself lost. Plain logic over times; the connection
// (connection_io.h) owns the timer and does what `next` says.
//
// A connection shows life in two ways: something arrives from the server,
// or the socket takes some of the client's bytes (the peer's TCP
// acknowledges what it had, as it does all along a slow upload). The
// policy:
//   - PINGs go out only while at least one call is open on the connection
//     (submitted or waiting for a stream slot). An idle connection sends
//     nothing, so a server that polices idle PINGs (gRPC's default answers
//     a few with GOAWAY ENHANCE_YOUR_CALM "too_many_pings") never sees one.
//   - With calls open, a PING goes out once the connection has shown no
//     life for the interval; the first call on an idle connection counts as
//     life, so a call never leaves beside a PING.
//   - A PING unanswered, with no life shown since it went out (its own
//     bytes taken by the socket count: its timeout starts once it is
//     written), for the timeout loses the connection, whether calls are
//     still open or not. So a connection whose peer neither sends nor
//     takes anything is lost within the interval and the timeout of its
//     last sign of life, and one whose socket keeps taking a slow upload
//     is never lost, however long the server's answer takes behind it.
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
      kLost,  // a PING went unanswered, and no life was shown, for the timeout
    };
    Kind kind;
    Clock::duration wait{};
  };

  // No interval: no PINGs at all.
  KeepAlive(std::optional<std::chrono::milliseconds> interval, std::chrono::milliseconds timeout)
      : interval_(interval), timeout_(timeout) {}

  bool enabled() const { return interval_.has_value(); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Something arrived from the server: the connection is alive, and any
  // PING is answered.
  void heard(Clock::time_point now) {
    alive_at_ = now;
    ping_sent_.reset();
  }
  // The socket took some of the client's bytes.
  void wrote(Clock::time_point now) { alive_at_ = now; }
  // The first call opened on a connection that had none.
  void calls_opened(Clock::time_point now) { alive_at_ = std::max(alive_at_, now); }
  void pinged(Clock::time_point now) { ping_sent_ = now; }

  // What the timer does when it fires at `now`.
  Step next(Clock::time_point now, bool calls_open) const {
    if (ping_sent_) {
      const Clock::time_point since = std::max(*ping_sent_, alive_at_);
      if (now - since >= timeout_) return {Step::kLost};
      return {Step::kWait, std::min<Clock::duration>(*interval_, since + timeout_ - now)};
    }
    if (!calls_open) return {Step::kStop};
    if (now - alive_at_ >= *interval_) return {Step::kPing, std::min<Clock::duration>(*interval_, timeout_)};
    return {Step::kWait, alive_at_ + *interval_ - now};
  }

 private:
  const std::optional<std::chrono::milliseconds> interval_;
  const std::chrono::milliseconds timeout_;
  Clock::time_point alive_at_;  // the last sign of life
  std::optional<Clock::time_point> ping_sent_;
};

}  // namespace kelm::rpc::transport::detail
