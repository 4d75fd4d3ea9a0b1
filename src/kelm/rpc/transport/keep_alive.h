// KeepAlive: when a connection sends its HTTP/2 keep-alive PING, and when
// it counts itself lost. Plain logic over times; the connection
// (connection_io.h) owns the timer and does what `next` says.
//
// The policy:
//   - PINGs go out only while at least one call is open on the connection
//     (submitted or waiting for a stream slot). An idle connection sends
//     nothing, so a server that polices idle PINGs (gRPC's default answers
//     a few with GOAWAY ENHANCE_YOUR_CALM "too_many_pings") never sees one.
//   - With calls open, a PING goes out once nothing has arrived for the
//     interval; the first call on an idle connection counts as something
//     arriving, so a call never leaves beside a PING.
//   - A PING that then hears nothing for the timeout loses the connection,
//     whether calls are still open or not.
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

  // Something arrived from the server: the connection is alive.
  void heard(Clock::time_point now) {
    quiet_since_ = now;
    ping_sent_.reset();
  }
  // The first call opened on a connection that had none.
  void calls_opened(Clock::time_point now) { quiet_since_ = std::max(quiet_since_, now); }
  void pinged(Clock::time_point now) { ping_sent_ = now; }

  // What the timer does when it fires at `now`.
  Step next(Clock::time_point now, bool calls_open) const {
    if (ping_sent_) {
      if (now - *ping_sent_ >= timeout_) return {Step::kLost};
      return {Step::kWait, std::min<Clock::duration>(*interval_, *ping_sent_ + timeout_ - now)};
    }
    if (!calls_open) return {Step::kStop};
    if (now - quiet_since_ >= *interval_) return {Step::kPing, std::min<Clock::duration>(*interval_, timeout_)};
    return {Step::kWait, quiet_since_ + *interval_ - now};
  }

 private:
  const std::optional<std::chrono::milliseconds> interval_;
  const std::chrono::milliseconds timeout_;
  Clock::time_point quiet_since_;
  std::optional<Clock::time_point> ping_sent_;
};

}  // namespace kelm::rpc::transport::detail
