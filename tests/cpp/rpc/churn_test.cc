// The shared connections under churn: threads, each with its channels,
// start unary and streaming calls and cancel some, while the scripted peer
// (scripted_h2_peer.py), at moments drawn from a seed, winds connections
// down (GOAWAY NO_ERROR, and GOAWAY with an error code), closes them,
// holds and releases streams, lowers and raises its stream limit and
// delays its SETTINGS. After each run every call is held against the
// peer's account of it:
//   - every call ended, and every wait for a connection to come up;
//   - an attempt the client marked for a retry was never processed by the
//     peer (so no request is acted on twice);
//   - an attempt the peer refused, or never saw and the client never sent,
//     was marked for a retry (unless the test cancelled it): a call fails
//     only when its retry was refused too, or its server may have acted;
//   - an answer the client took is the one the peer sent, once;
//   - a call waited behind another channel's calls only in the corner of
//     the placement rules (connection_registry.h);
//   - the peer never had more connections that take calls than there are
//     channels, and none is left once the channels are dropped.
//
// The seeds: KELM_CHURN_SEEDS ("1,2,3"; default a short fixed set), each run
// for KELM_CHURN_SECONDS (default 2); scripts/churn runs it for longer. A
// failure names its seed; KELM_PEER_ECHO=1 shows the peer's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "scripted_peer.h"
#include "transport_test_support.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/connection.h"
#include "kelm/rpc/transport/stream.h"

namespace kelm::rpc::transport {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::wait_until;
using testing::ScriptedPeer;

constexpr int kThreads = 4;

// One attempt of a call, as the client saw it.
struct Attempt {
  std::string name;  // the peer's name for it ("x-call")
  detail::Admission::Rule admitted_by = detail::Admission::kAny;
  bool queued_behind_others = false;
  bool ended = false;  // false: cancelled while it waited
  Status status;
  bool retry = false;
  bool headers_sent = false;
  std::string answer;  // the last message, for an answered call
};

struct CallRecord {
  std::string id;
  bool streaming = false;
  bool cancelled = false;  // the test cancelled it
  std::vector<Attempt> attempts;
  std::string failure;  // a call that could not be started
};

// A call as the call runner makes it (one retry of an unprocessed
// request), at the level where each attempt's placement and end show.
asio::awaitable<void> make_call(Channel channel, CallRecord& record) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Attempt seen;
    seen.name = record.id + "." + std::to_string(attempt);
    const CallRequest request = testing::peer_request("Random", seen.name);
    const detail::RequestParts parts{request.path, request.metadata, request.body};
    auto stream = record.streaming
                      ? channel.new_call(parts, ReplyReader::Keep::kEvery, testing::kLimit, nullptr)
                      : channel.new_call(parts, ReplyReader::Keep::kFirst, testing::kLimit,
                                         testing::accept_every_message());
    if (!stream) {
      record.failure = stream.error().message;
      co_return;
    }
    auto connection = channel.start_call(*stream);
    if (!connection) {
      record.failure = connection.error();
      co_return;
    }
    seen.admitted_by = (*stream)->admitted_by;
    seen.queued_behind_others = (*stream)->queued_behind_others;
    record.attempts.push_back(seen);
    Attempt& current = record.attempts.back();
    bool retry = false;
    if (record.streaming) {
      bool headers = false;
      for (;;) {
        detail::CallEvent event = co_await (*connection)->next_event(*stream);
        if (std::holds_alternative<detail::HeadersEvent>(event)) headers = true;
        if (auto* message = std::get_if<detail::MessageEvent>(&event)) {
          current.answer.assign(message->bytes.begin(), message->bytes.end());
        }
        if (auto* finished = std::get_if<detail::FinishedEvent>(&event)) {
          current.status = finished->status;
          current.retry = finished->retry;
          retry = finished->retry && !headers;
          break;
        }
      }
    } else {
      detail::UnaryEnd end = co_await (*connection)->unary_end(*stream);
      current.status = end.status;
      current.retry = end.retry;
      retry = end.retry;
      current.answer = end.status.ok() ? "answered" : "";
    }
    current.ended = true;
    current.headers_sent = (*stream)->headers_sent;
    if (!retry) co_return;
  }
}

asio::awaitable<void> wait_until_up(Channel channel) {
  auto connection = channel.prepare_call();
  if (connection) (void)co_await (*connection)->wait_until_up();
}

// What the peer said of each attempt: its words in order ("seen",
// "answered", "refused", "killed", "reset", "late"), and the connection
// that answered it.
struct PeerAccount {
  std::vector<std::string> words;
  std::string answered_on;
  bool has(const std::string& word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
  }
  bool processed() const { return has("answered") || has("killed"); }
};

std::map<std::string, PeerAccount> read_account(const std::vector<std::string>& lines) {
  std::map<std::string, PeerAccount> account;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string word, call, connection;
    words >> word >> call >> connection;
    if (word != "seen" && word != "answered" && word != "refused" && word != "killed" && word != "reset" &&
        word != "late") {
      continue;
    }
    PeerAccount& entry = account[call];
    entry.words.push_back(word);
    if (word == "answered") entry.answered_on = connection;
  }
  return account;
}

// Odd seeds crowd a few connections (one channel a thread, many calls at
// once: calls queue for stream slots); even seeds spread over more channels
// than the pool may have connections (channels then open their own).
void run_seed(uint64_t seed, std::chrono::milliseconds length) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const bool crowded = seed % 2 == 1;
  const int channels_each = crowded ? 1 : 6;
  const int most_at_once = crowded ? 16 : 8;
  auto rt = make_runtime(4);
  const std::string churn = crowded ? R"({"tick": [0.01, 0.05], "lower": [1, 1], "raise": [2, 3]})"
                                    : R"({"tick": [0.01, 0.05], "lower": [1, 3], "raise": [4, 100]})";
  ScriptedPeer peer(R"({"seed": )" + std::to_string(seed) + R"(, "max_streams": )" + (crowded ? "1" : "100") +
                    R"(, "settings_delay": [0, 0.3], "churn": )" + churn + R"(, "deadline": 900})");
  std::vector<std::vector<std::unique_ptr<CallRecord>>> records(kThreads);
  {
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + length;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 random(seed * 1000 + t);
        std::vector<Channel> channels;
        for (int i = 0; i < channels_each; ++i) channels.push_back(testing::lazy_channel(peer.uri()));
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
            CallRecord* raw = record.get();
            records[t].push_back(std::move(record));
            flying.emplace_back(rt->spawn(make_call(channels[random() % channels.size()], *raw)), raw);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
          for (auto& [task, record] : flying) {
            if (!record->cancelled && random() % 40 == 0) {
              record->cancelled = true;
              task.cancel();
            }
          }
          std::erase_if(flying, [](auto& entry) { return entry.first.is_finished(); });
        }
        for (auto& [task, record] : flying) (void)runtime::testing::finish(task);
        for (auto& task : up_waits) EXPECT_TRUE(runtime::testing::finish(task)) << "a wait for a connection";
      });
    }
    for (auto& thread : threads) thread.join();
  }
  peer.command("stop");
  int open = -1;
  const int most_live = peer.finish(&open);
  EXPECT_LE(most_live, kThreads * channels_each);
  EXPECT_EQ(open, 0) << "connections left after the channels were dropped";

  const std::map<std::string, PeerAccount> account = read_account(peer.lines());
  size_t calls = 0, answered = 0, retried = 0, failed = 0;
  for (const auto& thread_records : records) {
    for (const auto& record : thread_records) {
      ++calls;
      EXPECT_TRUE(record->failure.empty()) << record->id << ": " << record->failure;
      int processed = 0;
      for (const Attempt& attempt : record->attempts) {
        const auto found = account.find(attempt.name);
        const PeerAccount none;
        const PeerAccount& peer_said = found == account.end() ? none : found->second;
        const bool unprocessed = peer_said.has("refused") || !peer_said.processed();
        processed += peer_said.processed() ? 1 : 0;
        const std::string what = attempt.name + " (" + (attempt.ended ? attempt.status.message : "cancelled") + ")";
        EXPECT_FALSE(attempt.queued_behind_others && attempt.admitted_by != detail::Admission::kAny)
            << what << ": waited behind another channel's calls, though not in the corner";
        if (!attempt.ended) continue;
        if (attempt.retry) {
          EXPECT_TRUE(unprocessed) << what << ": marked for a retry, though the peer processed it";
          ++retried;
        }
        const bool cancelled = attempt.status.code == StatusCode::kCancelled && record->cancelled;
        const bool never_reached = peer_said.has("refused") || (peer_said.words.empty() && !attempt.headers_sent);
        const bool never_up = attempt.status.message.starts_with("failed to connect");
        if (never_reached && !cancelled && !never_up) {
          EXPECT_TRUE(attempt.retry) << what << ": the peer never processed it, yet it was not sent again";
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
        if (!attempt.status.ok() && !attempt.retry) ++failed;
      }
      EXPECT_LE(processed, 1) << record->id << ": processed twice";
    }
  }
  std::printf("seed %llu: %zu calls, %zu answered, %zu attempts sent again, %zu failed; most live connections %d\n",
              static_cast<unsigned long long>(seed), calls, answered, retried, failed, most_live);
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
  for (uint64_t seed : seeds()) run_seed(seed, length());
}

}  // namespace
}  // namespace kelm::rpc::transport
