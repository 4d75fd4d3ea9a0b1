// The shared connections under churn: threads, each with its channels,
// start unary and streaming calls (some with requests past a stream's
// window, the bound on request bodies in a connection's output and the
// output's own bound) and cancel some, while the scripted peer
// (scripted_h2_peer.py), at moments drawn from a seed, winds connections
// down (GOAWAY NO_ERROR, and GOAWAY with an error code), closes them,
// drops new ones before their SETTINGS while another is up, holds and
// releases streams, lowers its stream limit (to 0 for a moment too, in a
// new connection's first SETTINGS too) and raises it, answers some
// requests whole before they are (its window for the rest shut), reads
// some connections slowly, and delays its SETTINGS; its windows are narrow
// (opened as it reads) or wide (a request needs no WINDOW_UPDATE). Then the
// peer freezes: it takes no more actions, its limits go back up, it reads
// at full speed and it holds what it holds; every call still in flight must
// then settle where it has something to wait for. Last, every call is held
// against the peer's account of it:
//   - once frozen, each call in flight is held, whole, by the peer, or
//     waits for a stream slot on a connection that takes calls and whose
//     slots the peer's held calls all take; every other call ends (so no
//     request is stuck half sent, and none waits on a connection that
//     takes no more calls);
//   - every call ended, and every wait for a connection to come up;
//   - an attempt the client marked for a retry was never processed by the
//     peer (so no request is acted on twice), and one it moved was never
//     seen by the peer;
//   - an attempt the peer refused, or never saw and the client never sent,
//     was marked for a retry, or as never connected (unless the test
//     cancelled it); one never connected went out again where a connection
//     was up, or failed because none was: a call fails only when its
//     retry was refused too, or its server may have acted;
//   - an answer the client took is the one the peer sent, once;
//   - a call placed into a free slot (idle or free-slot rules) did not
//     wait for one; a call placed behind its own calls had calls ahead of
//     it; a call waited behind another channel's calls only in the corner
//     of the placement rules (connection_registry.h);
//   - the peer never had more connections that take calls than there are
//     channels, the client closed none that let calls out soon after its
//     last call (a connection a call), and none is left once the channels
//     are dropped.
//
// Seeds 4 to 7 (mod 8) give the channels a keep-alive that falls due in a
// fraction of a second: no connection may be lost to it, slow readers
// included (the others have none, so that no PING's answer moves a request
// stuck half sent).
//
// The seeds: KELM_CHURN_SEEDS ("1,2,3"; default a short fixed set), each run
// for KELM_CHURN_SECONDS (default 2); scripts/churn runs it for longer. A
// failure names its seed; KELM_PEER_ECHO=1 shows the peer's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../runtime/runtime_test_support.h"
#include "scripted_peer.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/socket_output.h"
#include "kelm/rpc/transport/stream.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::cancel_and_wait;
using runtime::testing::make_runtime;
using testing::finishes_within;
using testing::ScriptedPeer;

constexpr int kThreads = 4;
// How long a call may take to end once the peer has let everything go, and
// how long the calls in flight may take to settle once it froze: only a
// hang reaches either.
constexpr auto kCallBound = std::chrono::seconds(60);
constexpr auto kSettleBound = std::chrono::seconds(20);

// One attempt of a call, as the client saw it.
struct Attempt {
  std::string name;  // the peer's name for it ("x-call")
  detail::Admission::Rule admitted_by = detail::Admission::kAny;
  size_t calls_ahead = 0;
  bool queued_when_up = false;
  bool queued_behind_others = false;
  bool where_up = false;  // placed where a connection is up, after an attempt never connected
  std::weak_ptr<detail::Connection> connection;
  bool ended = false;  // false: still in flight, or cancelled while it waited
  Status status;
  bool retry = false;
  bool unconnected = false;
  bool moved = false;
  bool headers_sent = false;
  std::string answer;  // the last message, for an answered call
};

struct CallRecord {
  std::string id;
  bool streaming = false;
  size_t body_bytes = 3;
  bool cancelled = false;  // the test cancelled it
  std::vector<Attempt> attempts;
  std::string failure;  // a call that could not be started
  bool none_up = false;  // never connected, and no connection was up to take it
  bool done = false;     // its task is over
};

// Guards every record: the calls' tasks write them while the test's
// thread reads the calls in flight.
std::mutex records_mutex;

// The attempt a call's task has started: its stream is reset when the task
// leaves it before its end, as the call runner's RawCall and UnaryCall do.
// A wait woken just before its task is cancelled has not reset the stream
// (the task's next co_await throws before any wait starts), and a stream
// left open would hold its stream slot for good.
struct StartedAttempt {
  std::shared_ptr<detail::Connection> connection;
  std::shared_ptr<detail::Stream> stream;
  StartedAttempt(std::shared_ptr<detail::Connection> on, std::shared_ptr<detail::Stream> started)
      : connection(std::move(on)), stream(std::move(started)) {}
  StartedAttempt(const StartedAttempt&) = delete;
  StartedAttempt& operator=(const StartedAttempt&) = delete;
  ~StartedAttempt() { connection->cancel(*stream); }  // nothing once the call has ended
};

// A call as the call runner makes it (the runner's Attempts decide whether
// and where it goes out again), at the level where each attempt's
// placement and end show.
asio::awaitable<void> make_call(Channel channel, CallRecord& record) {
  struct MarkDone {
    CallRecord& record;
    ~MarkDone() {
      std::lock_guard lock(records_mutex);
      record.done = true;
    }
  } mark_done{record};
  detail::Attempts attempts;
  for (int attempt = 1;; ++attempt) {
    Attempt seen;
    seen.name = record.id + "." + std::to_string(attempt);
    seen.where_up = attempts.placement() == detail::Placement::kWhereUp;
    const CallRequest request = testing::peer_request("Random", seen.name, record.body_bytes);
    const detail::RequestParts parts{request.path, request.metadata, request.body};
    auto stream = record.streaming
                      ? channel.new_call(parts, ReplyReader::Keep::kEvery, testing::kLimit, nullptr)
                      : channel.new_call(parts, ReplyReader::Keep::kFirst, testing::kLimit,
                                         testing::accept_every_message());
    if (!stream) {
      std::lock_guard lock(records_mutex);
      record.failure = stream.error().message;
      co_return;
    }
    auto connection = channel.start_call(*stream, attempts.placement());
    if (!connection || !*connection) {
      std::lock_guard lock(records_mutex);
      if (connection) record.none_up = true;
      else record.failure = connection.error();
      co_return;
    }
    const StartedAttempt started(*connection, *stream);
    seen.admitted_by = (*stream)->admitted_by;
    seen.calls_ahead = (*stream)->calls_ahead;
    seen.queued_when_up = (*stream)->queued_when_up;
    seen.queued_behind_others = (*stream)->queued_behind_others;
    seen.connection = *connection;
    {
      std::lock_guard lock(records_mutex);
      record.attempts.push_back(seen);
    }
    Status status;
    bool retry = false;
    bool unconnected = false;
    bool moved = false;
    std::string answer;
    if (record.streaming) {
      bool headers = false;
      for (;;) {
        detail::CallEvent event = co_await (*connection)->next_event(*stream);
        if (std::holds_alternative<detail::HeadersEvent>(event)) headers = true;
        if (auto* message = std::get_if<detail::MessageEvent>(&event)) {
          answer.assign(message->bytes.begin(), message->bytes.end());
        }
        if (auto* finished = std::get_if<detail::FinishedEvent>(&event)) {
          status = finished->status;
          // As the runner: a stream that had its headers is not sent again.
          retry = finished->retry && !headers;
          unconnected = finished->unconnected && !headers;
          moved = finished->moved && !headers;
          break;
        }
      }
    } else {
      detail::UnaryEnd end = co_await (*connection)->unary_end(*stream);
      status = end.status;
      retry = end.retry;
      unconnected = end.unconnected;
      moved = end.moved;
      answer = end.status.ok() ? "answered" : "";
    }
    {
      std::lock_guard lock(records_mutex);
      Attempt& current = record.attempts.back();
      current.ended = true;
      current.status = status;
      current.retry = retry;
      current.unconnected = unconnected;
      current.moved = moved;
      current.answer = answer;
      current.headers_sent = (*stream)->headers_sent;
    }
    if (!attempts.again(status, retry, unconnected, moved)) co_return;
  }
}

asio::awaitable<void> wait_until_up(Channel channel) {
  auto connection = channel.prepare_call();
  if (connection) (void)co_await (*connection)->wait_until_up();
}

// What the peer said of each attempt: its words in order ("seen", "whole",
// "answered", "refused", "killed", "reset", "late"), and the connection
// that answered it.
struct PeerAccount {
  std::vector<std::string> words;
  std::string answered_on;
  bool has(const std::string& word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
  }
  bool processed() const { return has("answered") || has("killed"); }
  // Arrived whole, and the peer has done nothing with it since.
  bool held() const {
    return has("whole") && !has("answered") && !has("refused") && !has("killed") && !has("reset");
  }
};

std::map<std::string, PeerAccount> read_account(const std::vector<std::string>& lines) {
  static const std::set<std::string> kWords = {"seen", "whole", "answered", "refused", "killed", "reset", "late"};
  std::map<std::string, PeerAccount> account;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string word, call, connection;
    words >> word >> call >> connection;
    if (!kWords.contains(word)) continue;
    PeerAccount& entry = account[call];
    entry.words.push_back(word);
    if (word == "answered") entry.answered_on = connection;
  }
  return account;
}

using Records = std::vector<std::vector<std::unique_ptr<CallRecord>>>;

// Once the peer froze: why the calls in flight are still in flight. Empty
// when each waits for something the peer holds: the peer holds it whole,
// or has not seen it while the peer's held calls take every stream slot of
// its connection, which takes calls. A line per connection whose calls do
// not, otherwise (a call the peer saw but does not hold whole is stuck
// half sent, or its answer was not taken; one the peer has not seen beside
// a free slot, or on a connection that takes no more calls, waits for
// nothing).
std::vector<std::string> unexplained_waits(const Records& records, const ScriptedPeer& peer, size_t max_streams) {
  const std::map<std::string, PeerAccount> account = read_account(peer.lines());
  struct OnConnection {
    std::vector<std::string> calls;
    size_t seen = 0;
    size_t held = 0;
  };
  std::map<std::shared_ptr<detail::Connection>, OnConnection> by_connection;
  std::vector<std::string> out;
  {
    std::lock_guard lock(records_mutex);
    for (const auto& thread_records : records) {
      for (const auto& record : thread_records) {
        if (record->done || record->attempts.empty() || record->attempts.back().ended) continue;
        const Attempt& attempt = record->attempts.back();
        auto connection = attempt.connection.lock();
        if (!connection) {
          out.push_back(attempt.name + ": in flight on a connection that is gone");
          continue;
        }
        OnConnection& on = by_connection[connection];
        on.calls.push_back(attempt.name);
        const auto found = account.find(attempt.name);
        if (found == account.end()) continue;
        on.seen += found->second.has("seen") ? 1 : 0;
        on.held += found->second.held() ? 1 : 0;
      }
    }
  }
  for (const auto& [connection, on] : by_connection) {
    const bool takes_calls = connection->accepts_calls();
    const bool seen_not_held = on.seen != on.held;
    const bool waits_for_nothing = on.calls.size() > on.seen && (!takes_calls || on.held < max_streams);
    if (!seen_not_held && !waits_for_nothing) continue;
    std::string calls;
    for (const std::string& name : on.calls) {
      std::string words;
      if (const auto found = account.find(name); found != account.end()) {
        for (const std::string& word : found->second.words) words += (words.empty() ? "" : " ") + word;
      }
      calls += (calls.empty() ? "" : ", ") + name + " (" + (words.empty() ? "unseen" : words) + ")";
    }
    const detail::ConnectionCounters counters = connection->counters();
    out.push_back(fmt::format(
        "{}: {} seen by the peer, {} held whole; the connection has {} calls on its books, {} of them waiting for "
        "a slot, and {} calls",
        calls, on.seen, on.held, counters.open_calls, counters.waiting_calls, takes_calls ? "takes" : "takes no more"));
  }
  return out;
}

// Odd seeds crowd a few connections (one channel a thread, many calls at
// once: calls queue for stream slots); even seeds spread over more channels
// than the pool may have connections, which allow few streams (channels
// then open connections of their own). Seeds
// 2 and 3 (mod 4) run the peer with wide windows, the others with narrow
// ones.
void run_seed(uint64_t seed, std::chrono::milliseconds length) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const bool crowded = seed % 2 == 1;
  const bool wide = seed % 4 >= 2;
  const int channels_each = crowded ? 1 : 6;
  const int most_at_once = crowded ? 16 : 12;
  const size_t max_streams = crowded ? 1 : 2;
  auto rt = make_runtime(4);
  const bool keep_alive = seed % 8 >= 4;
  const std::string churn = fmt::format(
      R"({{"tick": [0.01, 0.05], "lower": [1, 1], "raise": [2, {}], "drop": 0.2, "zero_first": 0.1, )"
      R"("early": 0.05, "slow_chance": 0.2, "slow": [524288, 4194304]}})",
      crowded ? 3 : 4);
  ScriptedPeer peer(fmt::format(R"({{"seed": {}, "max_streams": {}, "window": "{}", "settings_delay": [0, 0.3], )"
                                R"("churn": {}, "deadline": 900}})",
                                seed, max_streams, wide ? "wide" : "narrow", churn));
  // No keep-alive PING in the way, but in the keep-alive seeds: a request
  // stuck half sent must show.
  LazyChannelOptions options;
  options.keep_alive_interval = keep_alive ? std::chrono::milliseconds(200) : std::chrono::hours(1);
  options.keep_alive_timeout = std::chrono::seconds(3);
  Records records(kThreads);
  std::latch calls_made(kThreads);  // every thread has stopped starting calls
  std::latch let_go(1);             // the peer let everything go
  size_t large = 0;
  {
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + length;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 random(seed * 1000 + t);
        std::vector<Channel> channels;
        for (int i = 0; i < channels_each; ++i) channels.push_back(testing::lazy_channel(peer.uri(), options));
        int next = 0;
        // Calls in flight, kept topped up to a number that wanders; some
        // are cancelled as they go.
        std::vector<std::pair<runtime::TaskHandle<void>, CallRecord*>> flying;
        // Waits for a channel's connection to come up, beside the calls
        // (an eager connect's wait): each must end, up or failed.
        std::vector<runtime::TaskHandle<void>> up_waits;
        while (std::chrono::steady_clock::now() < until) {
          if (random() % 8 == 0) up_waits.push_back(rt->spawn(wait_until_up(channels[random() % channels.size()])));
          const size_t wanted = 1 + random() % most_at_once;
          while (flying.size() < wanted) {
            auto record = std::make_unique<CallRecord>();
            record->id = std::to_string(t) + "-" + std::to_string(next++);
            record->streaming = random() % 10 < 3;
            // One request in ten is past a stream's window and the bound on
            // request bodies in the output, and most of those past the
            // output's own bound too.
            if (random() % 10 == 0) {
              record->body_bytes = detail::SocketOutput::kRequestBound + random() % (3 * detail::SocketOutput::kBound);
            }
            CallRecord* raw = record.get();
            {
              std::lock_guard lock(records_mutex);
              records[t].push_back(std::move(record));
            }
            flying.emplace_back(rt->spawn(make_call(channels[random() % channels.size()], *raw)), raw);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
          for (auto& [task, record] : flying) {
            if (!record->cancelled && random() % 40 == 0) {
              {
                std::lock_guard lock(records_mutex);
                record->cancelled = true;
              }
              task.cancel();
            }
          }
          std::erase_if(flying, [](auto& entry) { return entry.first.is_finished(); });
        }
        calls_made.count_down();
        let_go.wait();
        for (auto& [task, record] : flying) {
          if (finishes_within(task, kCallBound)) continue;
          ADD_FAILURE() << "call " << record->id << " did not end once the peer let everything go";
          cancel_and_wait(task, "call " + record->id);  // it uses the record, which the test owns
        }
        for (auto& task : up_waits) {
          EXPECT_TRUE(finishes_within(task, kCallBound)) << "a wait for a connection to come up did not end";
        }
      });
    }
    calls_made.wait();
    peer.command("freeze");
    std::vector<std::string> unexplained;
    const auto settle_by = std::chrono::steady_clock::now() + kSettleBound;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      unexplained = unexplained_waits(records, peer, max_streams);
    } while (!unexplained.empty() && std::chrono::steady_clock::now() < settle_by);
    for (const std::string& line : unexplained) ADD_FAILURE() << "once the peer froze, " << line;
    peer.command("stop");
    let_go.count_down();
    for (auto& thread : threads) thread.join();
  }
  int open = -1;
  const int most_live = peer.finish(&open);
  EXPECT_LE(most_live, kThreads * channels_each);
  EXPECT_EQ(open, 0) << "connections left after the channels were dropped";
  // Before the peer let go (from then on channels go, and their
  // connections with them).
  for (const std::string& line : peer.lines()) {
    if (line.starts_with("command stop")) break;
    EXPECT_FALSE(line.starts_with("churned ")) << line << ": closed by the client soon after its last call";
  }

  const std::map<std::string, PeerAccount> account = read_account(peer.lines());
  size_t calls = 0, answered = 0, retried = 0, moved = 0, failed = 0, unconnected = 0, none_up = 0;
  std::lock_guard lock(records_mutex);
  for (const auto& thread_records : records) {
    for (const auto& record : thread_records) {
      ++calls;
      if (record->body_bytes > detail::SocketOutput::kRequestBound) ++large;
      none_up += record->none_up ? 1 : 0;
      EXPECT_TRUE(record->failure.empty()) << record->id << ": " << record->failure;
      int processed = 0;
      for (size_t n = 0; n < record->attempts.size(); ++n) {
        const Attempt& attempt = record->attempts[n];
        const auto found = account.find(attempt.name);
        const PeerAccount none;
        const PeerAccount& peer_said = found == account.end() ? none : found->second;
        const bool unprocessed = peer_said.has("refused") || !peer_said.processed();
        processed += peer_said.processed() ? 1 : 0;
        const std::string what = attempt.name + " (" + (attempt.ended ? attempt.status.message : "cancelled") + ")";
        EXPECT_FALSE(attempt.queued_behind_others && attempt.admitted_by != detail::Admission::kAny)
            << what << ": waited behind another channel's calls, though not in the corner";
        const bool into_free_slot = attempt.admitted_by == detail::Admission::kIdle ||
                                    attempt.admitted_by == detail::Admission::kFreeSlot;
        EXPECT_FALSE(into_free_slot && attempt.queued_when_up)
            << what << ": placed into a free stream slot, it waited for one";
        EXPECT_FALSE(attempt.admitted_by == detail::Admission::kOwnCallsOnly && attempt.calls_ahead == 0)
            << what << ": placed behind its own calls, with no call ahead of it";
        if (!attempt.ended) continue;
        if (attempt.retry) {
          EXPECT_TRUE(unprocessed) << what << ": marked for a retry, though the peer processed it";
          ++retried;
        }
        if (attempt.moved) {
          ++moved;
          EXPECT_TRUE(peer_said.words.empty()) << what << ": moved, though the peer saw it";
        }
        EXPECT_EQ(attempt.status.message.find("keep-alive"), std::string::npos) << what;
        if (attempt.unconnected) {
          ++unconnected;
          EXPECT_TRUE(peer_said.words.empty()) << what << ": never connected, though the peer saw it";
          const bool went_again = n + 1 < record->attempts.size() && record->attempts[n + 1].where_up;
          EXPECT_TRUE(went_again || record->none_up || record->cancelled)
              << what << ": never connected, and not placed again where a connection was up";
        }
        const bool cancelled = attempt.status.code == StatusCode::kCancelled && record->cancelled;
        const bool never_reached = peer_said.has("refused") || (peer_said.words.empty() && !attempt.headers_sent);
        if (never_reached && !cancelled) {
          EXPECT_TRUE(attempt.retry || attempt.unconnected)
              << what << ": the peer never processed it, yet it was not sent again";
        }
        if (attempt.status.ok()) {
          ++answered;
          EXPECT_TRUE(peer_said.has("answered")) << what << ": answered, though the peer never answered it";
          if (record->streaming) {
            EXPECT_EQ(attempt.answer, peer_said.answered_on) << what;
          }
        } else if (peer_said.has("answered") && !record->cancelled) {
          ADD_FAILURE() << what << ": the peer answered it, the client did not take the answer";
        }
        if (!attempt.status.ok() && !attempt.retry && !attempt.unconnected) ++failed;
      }
      EXPECT_LE(processed, 1) << record->id << ": processed twice";
    }
  }
  std::printf(
      "seed %llu (%s, %s windows%s): %zu calls (%zu large), %zu answered, %zu attempts sent again (%zu moved), "
      "%zu never connected (%zu with no connection up), %zu failed; %zu connections dropped before their SETTINGS, "
      "%zu early answers the client reset, most live %d\n",
      static_cast<unsigned long long>(seed), crowded ? "crowded" : "spread", wide ? "wide" : "narrow",
      keep_alive ? ", keep-alive" : "", calls, large, answered, retried, moved, unconnected, none_up, failed,
      peer.count("dropped "), peer.count("abandoned "), most_live);
}

std::vector<uint64_t> seeds() {
  std::vector<uint64_t> out;
  const char* text = std::getenv("KELM_CHURN_SEEDS");
  std::istringstream list(text != nullptr ? text : "1,2,3,4");
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) out.push_back(std::stoull(item));
  }
  return out;
}

std::chrono::milliseconds length() {
  const char* text = std::getenv("KELM_CHURN_SECONDS");
  return std::chrono::milliseconds(static_cast<int64_t>(1000 * (text != nullptr ? std::atof(text) : 2.0)));
}

TEST(ChurnTest, EveryCallEndsWhereItShould) {
  // Two workers, so a pool of four connections at most whatever the
  // machine: the channels of the spread seeds then also open connections
  // of their own. (This binary's only test: the global runtime is built
  // here, by the first connection.)
  ::setenv("KELM_WORKER_THREADS", "2", 1);
  for (uint64_t seed : seeds()) run_seed(seed, length());
}

}  // namespace
}  // namespace kelm::rpc::transport
