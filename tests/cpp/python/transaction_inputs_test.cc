// The inputs the transaction methods fetch on a worker, against a node
// double that scripts its replies and records every call in order.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kelm/python/transaction_inputs.h"
#include "kelm/types/system_state.h"

namespace kelm::python {
namespace {

using rpc::transport::Status;
using rpc::transport::StatusCode;
using types::Object;
using types::ObjectID;
using Item = std::expected<Object, Status>;

// The sender address for every fetch in these tests, parsed from a short hex form.
const types::KelmAddress kSender = *types::KelmAddress::from_str("0xabc");
// The same address written as 64 hex digits with no 0x prefix, which is how it appears in the
// listing request's owner field and in the fetchers' error messages.
const std::string kSenderHex = std::string(61, '0') + "abc";

// Builds a sender-owned object whose id is "0x" followed by the decimal digits of id, and whose
// version is id. Its 8-byte payload holds the balance lowest byte first, so a balance of 9 gives
// 09 00 00 00 00 00 00 00. The type defaults to a coin, so a different type can be passed to make
// something that is not one.
Object coin(uint8_t id, uint64_t balance, types::ObjectType type = {types::ObjectType::Coin{}}) {
  std::vector<uint8_t> payload(8);
  for (size_t i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(balance >> (8 * i));
  return Object(types::ObjectData::new_with_id(*ObjectID::from_str("0x" + std::to_string(id)), type,
                                               types::Version(id), payload),
                {types::AddressOwner{kSender}}, types::TransactionDigest());
}

// The item must hold an object; the reference is recomputed from it, so it matches what the
// fetcher derives from the same object.
types::ObjectRef ref_of(const Item& item) { return (*item)->compute_object_reference(); }

// A node double: each method logs one line to calls, in call order, and answers with the scripted
// field, so a test can assert both the result and the exact sequence of reads.
struct FakeNode {
  // Hands out the scripted coin items one read at a time. Each read logs "next" and an exhausted
  // stream yields nullopt, so reading a listing of n items to its end logs n + 1 reads.
  struct Stream {
    std::deque<Item> items;
    std::vector<std::string>* calls;
    asio::awaitable<std::optional<Item>> next() {
      calls->push_back("next");
      if (items.empty()) co_return std::nullopt;
      Item item = std::move(items.front());
      items.pop_front();
      co_return item;
    }
  };

  // Mutable because the node's methods are const, yet each of them must record its call.
  mutable std::vector<std::string> calls;
  std::vector<Item> coins;
  std::map<ObjectID, Item> objects;
  // Defaults to a version of 2, so tests that do not script it still get a value.
  std::expected<uint64_t, Status> architecture_version = 2;
  std::expected<types::SystemState, Status> state;

  // Logs the owner, the type, the page size and whether a token or mask was set, with "-" and 0
  // standing for absent fields. The stream copies the coins, so every listing starts again from
  // the first one.
  asio::awaitable<Stream> list_owned_objects(rpc::proto::ListOwnedObjectsRequest request) const {
    calls.push_back("list " + request.owner.value_or("-") + " " + request.object_type.value_or("-") + " " +
                    std::to_string(request.page_size.value_or(0)) + (request.page_token ? " token" : "") +
                    (request.read_mask ? " mask" : ""));
    co_return Stream{{coins.begin(), coins.end()}, &calls};
  }
  // Keeps only the last character of the id's text, which for the one-digit ids used here is that
  // digit, so the log reads "get_object 2".
  asio::awaitable<Item> get_object(ObjectID id) const {
    calls.push_back("get_object " + id.to_string().substr(65));
    auto found = objects.find(id);
    // An unscripted id answers NotFound, which lets a test place a failure in the middle of a list
    // of ids.
    if (found == objects.end()) co_return std::unexpected(Status(StatusCode::kNotFound, "no object returned"));
    co_return found->second;
  }
  asio::awaitable<std::expected<uint64_t, Status>> get_architecture_version() const {
    calls.push_back("architecture_version");
    co_return architecture_version;
  }
  asio::awaitable<std::expected<types::SystemState, Status>> get_latest_system_state() const {
    calls.push_back("system_state");
    co_return state;
  }
};

// Drives one awaitable to its end on a fresh io_context and hands back its value; the exception
// pointer passed to the completion handler is ignored.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr, T result) { out.emplace(std::move(result)); });
  io.run();
  return std::move(*out);
}

// Finds a method row by name; an unknown name records a test failure and returns the first row, so
// the test can go on.
const TransactionMethod& method(std::string_view name) {
  for (const auto& m : transaction_methods()) {
    if (m.name == name) return m;
  }
  ADD_FAILURE() << name;
  return transaction_methods()[0];
}

// "ok" for a success; otherwise the message, after checking that every fetch failure is reported
// as a runtime error.
std::string error_of(const Result<Fetched>& result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().kind, ExceptionKind::kRuntimeError);
  return result.error().message;
}

// Balances 5, 9, 9 and 7: the first 9 (coin 2) wins over the equal coin 3. The listing asks for
// type Coin with a page size of 100 and is read to its end: four items plus the final empty read
// make five "next" entries.
TEST(TransactionInputs, LargestCoinReadsEveryCoinAndKeepsTheFirstOfEqualOnes) {
  FakeNode node;
  node.coins = {coin(1, 5), coin(2, 9), coin(3, 9), coin(4, 7, {types::ObjectType::StakedKelm{}})};
  const auto fetched = run(fetch_inputs(node, method("transfer_coin"), {}, kSender));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->coin, ref_of(node.coins[1]));
  EXPECT_EQ(node.calls, (std::vector<std::string>{"list " + kSenderHex + " Coin 100", "next", "next", "next", "next",
                                                  "next"}));
}

// Both fetchers fail when the listing is empty, but each with its own message text.
TEST(TransactionInputs, CoinFailures) {
  FakeNode none;
  EXPECT_EQ(error_of(run(fetch_inputs(none, method("pay_coins"), {}, kSender))), "No coin found for " + kSenderHex);
  EXPECT_EQ(error_of(run(fetch_inputs(none, method("submit_data"), {}, kSender))),
            "No bond coin found for address " + kSenderHex);

  // A status ends the listing, even after coins were seen.
  FakeNode failing;
  // The status comes second, so the reads are list, next, next. Coin 2 is never read, and coin 1
  // is not returned.
  failing.coins = {coin(1, 5), std::unexpected(Status(StatusCode::kUnavailable, "later")), coin(2, 9)};
  // A status is reported in its full debug form: code, message, details and metadata.
  const std::string status_text = "status: Unavailable, message: \"later\", details: [], metadata: {}";
  EXPECT_EQ(error_of(run(fetch_inputs(failing, method("add_stake"), {}, kSender))), status_text);
  EXPECT_EQ(failing.calls.size(), 3u);
}

// The bond coin is the first coin listed, not the largest, and the listing
// asks for one coin and reads no further.
TEST(TransactionInputs, BondCoinIsTheFirstOfOne) {
  // Coin 1 is returned although coin 2 holds more.
  FakeNode node;
  node.coins = {coin(1, 5), coin(2, 9)};
  const auto fetched = run(fetch_inputs(node, method("submit_data"), {}, kSender));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->coin, ref_of(node.coins[0]));
  // A page size of 1 and a single read: the bond coin fetch never reaches the second coin.
  EXPECT_EQ(node.calls, (std::vector<std::string>{"list " + kSenderHex + " Coin 1", "next"}));
}

// Only ids 1 and 3 exist, so a request for 2 fails.
TEST(TransactionInputs, ObjectReferencesInOrderUntilTheFirstFailure) {
  FakeNode node;
  for (uint8_t id : {1, 3}) node.objects[*ObjectID::from_str("0x" + std::to_string(id))] = coin(id, 1);
  const auto ids = [](std::vector<std::string> texts) {
    std::vector<ObjectID> out;
    for (const auto& t : texts) out.push_back(*ObjectID::from_str(t));
    return Slots{{}, {}, out};
  };
  // The references come back in the order the ids were given (3, then 1), not in the map's order;
  // rbegin is id 3 and begin is id 1.
  const auto all = run(fetch_inputs(node, method("transfer_objects"), ids({"0x3", "0x1"}), kSender));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->refs, (std::vector<types::ObjectRef>{ref_of(node.objects.rbegin()->second),
                                                      ref_of(node.objects.begin()->second)}));

  node.calls.clear();
  // Id 2 fails, so id 3 is never asked for: the log ends at "get_object 2".
  EXPECT_TRUE(error_of(run(fetch_inputs(node, method("transfer_objects"), ids({"0x1", "0x2", "0x3"}), kSender)))
                  .starts_with("status: NotFound, message: \"no object returned\""));
  EXPECT_EQ(node.calls, (std::vector<std::string>{"get_object 1", "get_object 2"}));

  node.calls.clear();
  // An empty id list succeeds with no references and makes no call to the node.
  const auto none = run(fetch_inputs(node, method("transfer_objects"), ids({}), kSender));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->refs.empty());
  EXPECT_TRUE(node.calls.empty());

  // withdraw_stake reads its single id from the second slot and yields exactly one reference.
  const auto staked = run(fetch_inputs(node, method("withdraw_stake"), Slots{{}, *ObjectID::from_str("0x3")}, kSender));
  ASSERT_TRUE(staked.has_value());
  EXPECT_EQ(staked->refs.size(), 1u);
}

// The architecture version is read first and always; the system state only
// when no stake was given (0.0 is a stake).
TEST(TransactionInputs, ModelCommitInputs) {
  // A minimum stake of 777, so the test can tell it apart from any given stake.
  types::SystemStateV1 v1;
  v1.parameters.model_min_stake = 777;
  // The stake goes in the seventh slot; all other slots are left empty.
  const auto commit_slots = [](Slot stake) { return Slots{{}, {}, {}, {}, {}, {}, std::move(stake)}; };

  FakeNode node;
  node.state = types::SystemState(v1);
  // With no stake given, both reads happen, architecture version first, and the minimum comes from
  // the system state's parameters.
  const auto minimum = run(fetch_inputs(node, method("commit_model"), commit_slots({}), kSender));
  ASSERT_TRUE(minimum.has_value());
  EXPECT_EQ(minimum->architecture_version, 2u);
  EXPECT_EQ(minimum->min_stake, 777u);
  EXPECT_EQ(node.calls, (std::vector<std::string>{"architecture_version", "system_state"}));

  node.calls.clear();
  // A stake of zero still counts as given: min_stake stays empty and the system state is never
  // read.
  const auto given = run(fetch_inputs(node, method("commit_model"), commit_slots(uint64_t{0}), kSender));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->min_stake, std::nullopt);
  EXPECT_EQ(node.calls, (std::vector<std::string>{"architecture_version"}));

  FakeNode failing;
  // When the first read fails, the fetch stops before the system state is asked for.
  failing.architecture_version = std::unexpected(Status(StatusCode::kNotFound, "protocol config not found"));
  EXPECT_TRUE(error_of(run(fetch_inputs(failing, method("commit_model"), commit_slots({}), kSender)))
                  .starts_with("status: NotFound, message: \"protocol config not found\""));
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"architecture_version"}));
}

// Every method marked as needing nothing succeeds with empty slots, and across all of them the
// node records no call at all.
TEST(TransactionInputs, MethodsWithoutInputsReadNothing) {
  FakeNode node;
  for (const auto& m : transaction_methods()) {
    if (m.fetch != Fetch::kNothing) continue;
    ASSERT_TRUE(run(fetch_inputs(node, m, {}, kSender)).has_value()) << m.name;
  }
  EXPECT_TRUE(node.calls.empty());
}

}  // namespace
}  // namespace kelm::python
