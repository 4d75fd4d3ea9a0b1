// The executor's pieces that need no node: the locked-coin id in an error
// text, the lock-conflict test, the gas-coin choice, and the attempt loop
// driven by scripted steps.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "kelm/base/log.h"
#include "kelm/sdk/executor.h"

namespace kelm::sdk {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::run;
using types::ObjectID;

// Checks the executor's node-free helpers against fixed inputs: pulling the locked object id out
// of an error text, spotting a lock conflict, choosing a gas coin, and building the coin-listing
// request and its no-coin text. The attempt-loop tests swap the build and sign-and-execute steps
// for ScriptedAttempts. Its execute step answers with the next scripted outcome, and its build
// step records the exclusion set it was handed, so a test checks both the final result and what
// each retry excluded. Warnings are gathered through a log sink that is set up only while the loop
// runs.
ObjectID id_ending(uint8_t last) {
  types::Bytes32 bytes{};
  bytes[31] = last;
  return ObjectID(bytes);
}

TEST(ParseLockedObjectId, ReadsFromTheHexPrefixToTheNextComma) {
  const std::string max_id(64, 'f');
  struct Case {
    std::string text;
    std::optional<ObjectID> id;
  };
  // Short hex is padded on the left, so "0xab" gives id_ending(0xab), and upper-case digits give
  // the same id. Only the first marker counts. Sixty-five digits, a missing "0x", a lower-case
  // "object", or no comma right after the hex all give nullopt.
  const std::vector<Case> cases = {
      {"Object (0xab, 3) already locked", id_ending(0xab)},
      {"Object (0xAB,", id_ending(0xab)},
      {"lock: Object (0x" + max_id + ", Version 1), Object (0x01, Version 2)",
       *ObjectID::from_hex_literal("0x" + max_id)},
      {"Object (0x, 3)", ObjectID()},
      {"ObjectLockConflict without the marker", std::nullopt},
      {"Object (0xab) and no comma", std::nullopt},
      {"Object (0x" + max_id + "0, 3)", std::nullopt},  // 65 digits
      {"Object (0xab) then, later", std::nullopt},       // not hex before the comma
      {"Object (ab, 3)", std::nullopt},
      {"object (0xab, 3)", std::nullopt},
  };
  // Streaming the text names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(parse_locked_object_id(c.text), c.id) << c.text;
}

TEST(IsLockConflict, ExactCaseSensitiveMarkersAnywhere) {
  // Either marker, "already locked" or "ObjectLockConflict", matches as a substring with exact
  // case, so padding around it still counts and other capitalisations do not.
  EXPECT_TRUE(is_lock_conflict("gRPC error: ... is already locked by another transaction"));
  EXPECT_TRUE(is_lock_conflict("xObjectLockConflicty"));
  EXPECT_FALSE(is_lock_conflict("Already Locked"));
  EXPECT_FALSE(is_lock_conflict("objectlockconflict"));
  EXPECT_FALSE(is_lock_conflict("Transaction executed but checkpoint wait timed out"));
}

// Owner, version and digest are fixed, so only the id, type and payload vary between the objects
// the choice compares.
types::Object object(ObjectID id, types::ObjectType type, std::vector<uint8_t> payload) {
  auto data = types::ObjectData::new_with_id(id, type, types::Version(1), payload);
  return types::Object(std::move(data), types::Owner{types::ImmutableOwner{}}, types::TransactionDigest{});
}

types::Object coin(uint8_t id, uint64_t balance) {
  std::vector<uint8_t> payload(8);
  // Writes the balance as eight little-endian bytes; for example, 0x0102 becomes 02 01 00 00 00 00
  // 00 00.
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(balance >> (8 * i));
  return object(id_ending(id), types::ObjectType{types::ObjectType::Coin{}}, payload);
}

// A default argument of an empty set means nothing is excluded; the test expects best() to hold
// the ObjectID alternative.
std::optional<ObjectID> chosen(const std::vector<types::Object>& objects, const ExcludedCoins& excluded = {}) {
  GasCoinChoice choice(excluded);
  for (const auto& o : objects) choice.consider(o);
  if (!choice.best()) return std::nullopt;
  return std::get<ObjectID>(*choice.best());
}

TEST(GasCoinChoice, LargestUnexcludedBalanceFirstOfEquals) {
  EXPECT_EQ(chosen({coin(1, 5), coin(2, 9), coin(3, 9)}), id_ending(2));
  EXPECT_EQ(chosen({coin(1, 5), coin(2, 9), coin(3, 9)}, {id_ending(2)}), id_ending(3));
  EXPECT_EQ(chosen({coin(1, 5)}, {id_ending(1)}), std::nullopt);
  // Compared as unsigned: the top bit set is the largest.
  EXPECT_EQ(chosen({coin(1, 1), coin(2, uint64_t{1} << 63)}), id_ending(2));
  // Not a coin (a staked coin; a coin with a short payload): balance 0,
  // still usable when nothing better is there.
  const auto staked = object(id_ending(4), types::ObjectType{types::ObjectType::StakedKelm{}}, std::vector<uint8_t>(8, 0xff));
  const auto short_coin = object(id_ending(5), types::ObjectType{types::ObjectType::Coin{}}, {0xff});
  // The staked object and the one-byte coin both count as balance 0, and on a tie the first one
  // seen wins, giving id 4.
  EXPECT_EQ(chosen({staked, short_coin}), id_ending(4));
  EXPECT_EQ(chosen({staked, coin(6, 0)}), id_ending(4));
  // A balance of 1 beats the 0 of the staked object, so the later coin wins.
  EXPECT_EQ(chosen({staked, coin(6, 1)}), id_ending(6));
  EXPECT_EQ(chosen({}), std::nullopt);
}

TEST(GasCoinListing, RequestAndNoCoinText) {
  types::Bytes32 bytes{};
  bytes[0] = 0x12;
  const types::KelmAddress owner(bytes);
  const auto request = gas_coin_listing_request(owner);
  // The owner is written as 64 lower-case hex digits with no "0x"; first byte 0x12 and zeros
  // elsewhere give "12" followed by 62 zeros.
  EXPECT_EQ(request.owner, "12" + std::string(62, '0'));
  EXPECT_EQ(request.page_size, 100u);
  EXPECT_EQ(request.object_type, "Coin");
  EXPECT_FALSE(request.page_token);
  EXPECT_FALSE(request.read_mask);
  EXPECT_EQ(no_gas_coin_text(owner, 1),
            "No available gas coin for address 12" + std::string(62, '0') + " (excluded 1 locked coins)");
}

// The attempt loop with scripted steps: each execution answers with the next
// scripted outcome, and the test sees the exclusion set of every build.
struct ScriptedAttempts {
  // Each execution takes the next outcome in order, so a test scripts exactly as many outcomes as
  // executions it expects.
  std::deque<std::expected<types::TransactionEffects, Error>> outcomes;
  std::optional<Error> build_failure_at;  // returned by the build after the first
  std::vector<ExcludedCoins> builds;

  AttemptSteps steps() {
    AttemptSteps s;
    s.build = [this](const ExcludedCoins& excluded) -> asio::awaitable<std::expected<types::TransactionData, Error>> {
      builds.push_back(excluded);
      // The first build always succeeds, so a scripted build failure can only end a retry.
      if (build_failure_at && builds.size() > 1) co_return std::unexpected(*build_failure_at);
      co_return types::TransactionData{};
    };
    s.sign_and_execute = [this](types::TransactionData) -> asio::awaitable<std::expected<types::TransactionEffects, Error>> {
      auto next = outcomes.front();
      outcomes.pop_front();
      co_return next;
    };
    return s;
  }
};

// Only warnings aimed at "sdk" are kept, in the order they were logged; the sink is removed when
// this returns.
std::vector<std::string> warnings_of(std::function<void()> body) {
  std::vector<std::string> seen;
  base::log::ScopedSink sink([&](const base::log::Event& e) {
    if (e.level == base::log::Level::kWarn && e.target == "sdk") seen.emplace_back(e.message);
  });
  body();
  return seen;
}

// Trace: attempt 1 names 0xab, so it is excluded; attempt 2 has the marker but no id, so the
// exclusions stay as they were and a generic warning is logged; attempt 3 adds 0xcd. Attempt 4
// fails after all three retries are spent, so its error comes back unchanged and no fourth warning
// is logged. That makes four builds.
TEST(AttemptLoop, RetriesLockConflictsAtMostThreeTimes) {
  const std::string id_ab = id_ending(0xab).to_string();
  const std::string id_cd = id_ending(0xcd).to_string();
  auto rt = make_runtime();
  ScriptedAttempts script;
  script.outcomes = {
      std::unexpected(Error::grpc("Object (0xab, Version 2) already locked")),
      std::unexpected(Error::grpc("ObjectLockConflict: no id here")),
      std::unexpected(Error::transaction_failed("ObjectLockConflict on Object (0xcd, 1)")),
      std::unexpected(Error::grpc("Object (0xef, 1) already locked, the fourth")),
  };
  std::expected<types::TransactionEffects, Error> result;
  const auto warnings = warnings_of([&] { result = run(*rt, run_attempts(script.steps(), "TransferCoin")); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::grpc("Object (0xef, 1) already locked, the fourth"));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Gas coin " + id_ab + " is locked, excluding and retrying TransferCoin (attempt 1/3)",
                          "Lock conflict on TransferCoin, retrying with fresh coins (attempt 2/3)",
                          "Gas coin " + id_cd + " is locked, excluding and retrying TransferCoin (attempt 3/3)",
                      }));
  EXPECT_EQ(script.builds, (std::vector<ExcludedCoins>{
                               {}, {id_ending(0xab)}, {id_ending(0xab)}, {id_ending(0xab), id_ending(0xcd)}}));
}

TEST(AttemptLoop, EndsAtOnceOnOtherFailures) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    std::deque<std::expected<types::TransactionEffects, Error>> outcomes;
    std::optional<Error> build_failure;
    std::expected<types::TransactionEffects, Error> result;
    size_t builds;
  };
  const Error timed_out = Error::grpc("Transaction executed but checkpoint wait timed out");
  const Error locked = Error::grpc("Object (0xab, 1) already locked");
  // A building failure ends the call even when its text shows a conflict.
  const Error listing = Error::data("already locked listing");
  std::vector<Case> cases;
  cases.push_back({"success", {types::TransactionEffects{}}, std::nullopt, types::TransactionEffects{}, 1});
  cases.push_back({"no marker", {std::unexpected(timed_out)}, std::nullopt, std::unexpected(timed_out), 1});
  cases.push_back({"success after a conflict", {std::unexpected(locked), types::TransactionEffects{}}, std::nullopt,
                   types::TransactionEffects{}, 2});
  cases.push_back({"build fails on the retry", {std::unexpected(locked)}, listing, std::unexpected(listing), 2});
  // Each case gets a fresh script, so recorded builds and leftover outcomes do not carry over
  // between cases.
  for (auto& c : cases) {
    ScriptedAttempts script;
    script.outcomes = c.outcomes;
    script.build_failure_at = c.build_failure;
    // The build count shows where the loop stopped: one build for a plain success or an error
    // without a marker, two when a conflict led to a retry.
    EXPECT_EQ(run(*rt, run_attempts(script.steps(), "X")), c.result) << c.name;
    EXPECT_EQ(script.builds.size(), c.builds) << c.name;
  }
}

}  // namespace
}  // namespace kelm::sdk
