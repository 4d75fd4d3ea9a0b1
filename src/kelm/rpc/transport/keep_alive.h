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
//     nothing, so a server that polices idle PINGs never sees one.
//   - With a call open, a PING goes out once nothing has arrived for the
//     interval, counted from the last arrival whatever happened since: a
//     call opened on a connection silent for longer leaves with a PING.
//   - The PING budget. gRPC's servers (C core and Go, at their defaults)
//     take a PING that comes less than 5 minutes after the previous one,
//     while they have written no DATA or HEADERS since, for a strike, and
//     answer the third strike with GOAWAY ENHANCE_YOUR_CALM
//     "too_many_pings"; writing DATA or HEADERS clears their count, and
//     the first PING after it is free. So the client counts the PINGs sent
//     since DATA or HEADERS last arrived (any stream; a PING's ACK,
//     SETTINGS, WINDOW_UPDATE or RST_STREAM are life but do not clear the
//     count): while fewer than the budget (3) were, a PING is due the
//     interval after the last arrival; past it, the quiet interval (5 min)
//     after it. The last arrival is then the previous PING's ACK, sent
//     after the server took that PING, so the next PING reaches the server
//     more than the quiet interval after the previous one and is never a
//     strike. A PING whose ACK has not arrived when DATA or HEADERS do may
//     have reached the server after it wrote them, so it stays counted.
//   - A PING's timeout runs from when its frame went to the socket (the
//     output's bounds keep it behind little of the client's own data, so
//     a slow upload's PING reaches the server's kernel soon, behind what
//     that holds of the upload), or from when it was handed to the session
//     while the socket has not taken it. The timeout over with nothing
//     arrived loses the connection, whether calls are still open or not.
// So while a call is open on a connection whose peer sends nothing, the
// connection is lost within the interval and the timeout of the last
// arrival (25 s at the defaults) when fewer than the budget of PINGs went
// out since DATA or HEADERS last arrived, and within the quiet interval and
// the timeout in every case (5 min 20 s), whatever the program does
// meanwhile; a peer that still takes bytes, slowly, but sends nothing may
// keep the PING out of the socket for up to a timeout more (45 s and
// 5 min 40 s). One whose server answers each PING within the timeout of
// the socket taking it is not lost, however slowly it reads: a server
// reads what its kernel holds ahead of the PING first, so a slow upload
// stays whole while that takes it less than the timeout.
//
// KeepAlivePace: the interval a target's new connections start with. A
// server stricter than the budget allows ends a connection with GOAWAY
// ENHANCE_YOUR_CALM "too_many_pings"; the connections opened after it then
// PING at twice the interval the GOAWAY's connection had, and so on, up to
// the quiet interval at most, so the bound above holds whatever the
// server says.
//
// KeepAlive is not thread-safe: the connection's mutex guards it.
// KeepAlivePace may be used from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // No interval: no PINGs at all. `ping_budget`: the PINGs due the interval
  // after the last arrival, counted since DATA or HEADERS last arrived;
  // later ones are due `quiet_interval` after it (never sooner than the
  // interval).
  KeepAlive(std::optional<std::chrono::milliseconds> interval, std::chrono::milliseconds timeout,
            size_t ping_budget, std::chrono::milliseconds quiet_interval)
      : interval_(interval),
        timeout_(timeout),
        ping_budget_(ping_budget),
        quiet_interval_(interval ? std::max(*interval, quiet_interval) : quiet_interval) {}

  bool enabled() const { return interval_.has_value(); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Something arrived from the server (or the connection came up): the
  // connection is alive, and any PING is answered.
  void heard(Clock::time_point now) {
    heard_at_ = now;
    ping_out_ = false;
  }
  // A DATA or HEADERS frame arrived (after `heard` for the bytes that held
  // it): the server's count of PINGs started again when it wrote it. The
  // PINGs whose ACK is still to come may have reached it later.
  void data_arrived() { quiet_pings_ = unacknowledged_pings_; }
  // A PING's ACK arrived (after `heard`).
  void ping_acknowledged() {
    if (unacknowledged_pings_ > 0) --unacknowledged_pings_;
  }
  // A PING was handed to the session.
  void pinged(Clock::time_point now) {
    ping_out_ = true;
    ping_written_ = false;
    ping_since_ = now;
    ++quiet_pings_;
    ++unacknowledged_pings_;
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
    const Clock::time_point due = heard_at_ + (quiet_pings_ < ping_budget_ ? *interval_ : quiet_interval_);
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
  const size_t ping_budget_;
  const std::chrono::milliseconds quiet_interval_;
  Clock::time_point heard_at_;  // the last arrival
  bool ping_out_ = false;       // a PING is not answered yet
  bool ping_written_ = false;   // the socket took its frame
  Clock::time_point ping_since_;  // when it was handed to the session, or written
  size_t quiet_pings_ = 0;           // PINGs the server may count since it last wrote DATA or HEADERS
  size_t unacknowledged_pings_ = 0;  // PINGs whose ACK has not arrived
};

// The interval after GOAWAY ENHANCE_YOUR_CALM "too_many_pings" on a
// connection that had `interval`: twice it, but no more than `cap` (and
// never less than `interval`).
inline std::chrono::milliseconds backed_off(std::chrono::milliseconds interval, std::chrono::milliseconds cap) {
  return std::max(interval, std::min(interval * 2, cap));
}

class KeepAlivePace {
 public:
  // `interval`: the one configured; `cap`: the quiet interval.
  KeepAlivePace(std::chrono::milliseconds interval, std::chrono::milliseconds cap)
      : interval_ms_(interval.count()), cap_(cap) {}

  // What a new connection starts with.
  std::chrono::milliseconds interval() const {
    return std::chrono::milliseconds(interval_ms_.load(std::memory_order_relaxed));
  }

  // A connection whose interval was `had` got GOAWAY "too_many_pings": new
  // connections take backed_off(had), unless they already take more. So
  // connections that were opened together and fail together double it
  // once, and a late report from an older connection never lowers it.
  void too_many_pings(std::chrono::milliseconds had) {
    const int64_t wanted = backed_off(had, cap_).count();
    int64_t seen = interval_ms_.load(std::memory_order_relaxed);
    while (seen < wanted && !interval_ms_.compare_exchange_weak(seen, wanted, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<int64_t> interval_ms_;
  const std::chrono::milliseconds cap_;
};

}  // namespace kelm::rpc::transport::detail
