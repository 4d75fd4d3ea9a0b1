// The SDK client against a scripted node: building, the API-version check,
// the order in which the node lock serves real concurrent calls, and the
// retrying executor.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../rpc/fake_server.h"
#include "../rpc/scripted_node.h"
#include "../runtime/runtime_test_support.h"
#include "kelm/base/log.h"
#include "kelm/rpc/convert/transaction_to_wire.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/sdk/client.h"
#include "open_connections.h"

namespace kelm::sdk {

// Reaches into a client: a shorter checkpoint wait, and the node lock's
// queue.
struct KelmClientTestAccess {
  // Writes the private checkpoint_wait_, so tests can make the checkpoint wait expire in seconds.
  static void set_checkpoint_wait(KelmClient& client, std::chrono::steady_clock::duration wait) {
    client.checkpoint_wait_ = wait;
  }
  // The number of calls queued on the node lock, read through the client's node_.
  static size_t node_waiters(const KelmClient& client) { return client.node_->waiter_count(); }
};

namespace {

using namespace std::chrono_literals;
using rpc::testing::encoded;
using rpc::testing::FakeServer;
using rpc::testing::hanging;
using rpc::testing::open_stream;
using rpc::testing::RefusedPort;
using rpc::testing::reply_with;
using rpc::testing::requests_on;
using rpc::testing::ScriptedReply;
using rpc::testing::status_only;
using rpc::transport::node_status_text;
using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;

namespace methods = rpc::proto::methods;
// Method paths as strings, used both as keys for scripting the FakeServer and for comparing with
// the paths it recorded.
const std::string kGetServiceInfo(methods::kGetServiceInfo.path);
const std::string kGetObject(methods::kGetObject.path);
const std::string kGetBalance(methods::kGetBalance.path);
const std::string kListOwnedObjects(methods::kListOwnedObjects.path);
const std::string kListTargets(methods::kListTargets.path);
const std::string kSubscribe(methods::kSubscribeCheckpoints.path);
const std::string kExecute(methods::kExecuteTransaction.path);

// Aborts the whole binary if building fails, since no test can go on without a client; ADD_FAILURE
// records the builder's error text first.
KelmClient built(runtime::Runtime& rt, KelmClientBuilder builder, const std::string& node_url) {
  auto client = run(rt, builder.build(node_url));
  if (!client) {
    ADD_FAILURE() << client.error().to_string();
    std::abort();
  }
  return *client;
}

// A service info reply with chain "kelm", whose server field carries the version string the check
// compares, or leaves it absent.
std::string service_info(std::optional<std::string> server) {
  rpc::proto::GetServiceInfoResponse info;
  info.chain = "kelm";
  info.server = std::move(server);
  return encoded(info);
}

std::string balance_reply(uint64_t balance) {
  rpc::proto::GetBalanceResponse reply;
  reply.balance = balance;
  return encoded(reply);
}

// "ok" or the error's display text.
template <class T, class E>
std::string outcome_text(const std::expected<T, E>& result) {
  if (result) return "ok";
  // Only Error has to_string; any other error type is a transport status, rendered by
  // node_status_text, and the branch is chosen at compile time.
  if constexpr (std::is_same_v<E, Error>) {
    return result.error().to_string();
  } else {
    return node_status_text(result.error());
  }
}

// The paths the node saw, in arrival order.
std::vector<std::string> paths(const FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& call : server.calls()) out.push_back(call.path);
  return out;
}

// --- Building and the version check ------------------------------------------

TEST(KelmClientBuildTest, TheNodeIsContactedLazilyTheServicesAtOnce) {
  // The node URL points at a refused port, yet building succeeds because the node is contacted
  // only by a call.
  auto rt = make_runtime();
  RefusedPort refused;
  FakeServer scoring;

  // A node that is down is noticed by the first call only.
  KelmClient client = built(*rt, KelmClientBuilder(), refused.uri());
  auto version = run(*rt, client.get_server_version());
  ASSERT_FALSE(version);
  // The first call is where the refused node shows up, as kUnavailable.
  EXPECT_EQ(version.error().code, rpc::transport::StatusCode::kUnavailable);

  struct Case {
    const char* name;
    std::optional<std::string> scoring, admin;
    std::string node;
    std::string error;
  };
  // The refused port's address is written into the expected connect error text.
  const std::string at = "127.0.0.1:" + std::to_string(refused.port());
  const std::string refused_text = "failed to connect to " + at + ": Connection refused (" + at + ")";
  // Cases: an empty node URL fails to parse; a refused scoring URL fails; scoring connects but
  // admin is refused; an admin URL with a space fails to parse. In the last three the node URL is
  // the refused one, yet each error comes from the scoring or admin service.
  const std::vector<Case> cases = {
      {"node URL that does not parse", std::nullopt, std::nullopt, "",
       R"(Error initializing RPC client: status: Unknown, message: "empty URI", details: [], metadata: {})"},
      {"scoring down", refused.uri(), std::nullopt, refused.uri(),
       "Error initializing RPC client: transport error: " + refused_text},
      {"admin down after scoring connected", scoring.uri(), refused.uri(), refused.uri(),
       "Error initializing RPC client: transport error: " + refused_text},
      {"admin URL that does not parse", std::nullopt, "http://bad host", refused.uri(),
       "Error initializing RPC client: invalid URI"},
  };
  for (const auto& c : cases) {
    KelmClientBuilder builder;
    if (c.scoring) builder.scoring_url(*c.scoring);
    if (c.admin) builder.admin_url(*c.admin);
    // Each build must fail with exactly the expected text.
    auto failed = run(*rt, builder.build(c.node));
    EXPECT_EQ(outcome_text(failed), c.error) << c.name;
  }
  // No partial client: the scoring channel of the failed build is closed.
  wait_until([&] { return testing::open_connections_to(scoring.port()) == 0; }, "scoring connection closed");
}

TEST(KelmClientVersionTest, ComparesThePartAfterTheLastSlash) {
  auto rt = make_runtime();
  FakeServer node;
  const KelmClient client = built(*rt, KelmClientBuilder(), node.uri());
  const std::string mismatch = "Client/Server api version mismatch, client api version : 0.1.9, server api version : ";
  struct Case {
    std::optional<std::string> server;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"0.1.9", "ok"},
      {"node/0.1.9", "ok"},
      {"a/b/0.1.9", "ok"},
      {"0.1.9/x", mismatch + "0.1.9/x"},
      {"0.1.90", mismatch + "0.1.90"},
      {"v0.1.9", mismatch + "v0.1.9"},
      {"node/0.1.8", mismatch + "node/0.1.8"},
      {"", mismatch},
      {std::nullopt, "Some requested entity was not found: server_version not found in service info response"},
  };
  for (const auto& c : cases) {
    // Each case rescripts GetServiceInfo on the same node and client before its check.
    node.script(kGetServiceInfo, reply_with({service_info(c.server)}));
    // The client's version is 0.1.9. Only the text after the last slash is compared, so
    // "a/b/0.1.9" passes while "0.1.9/x", "0.1.90" and "v0.1.9" fail; an empty version fails with
    // an empty server part, and an absent one is NotFound.
    EXPECT_EQ(outcome_text(run(*rt, client.check_api_version())), c.outcome) << c.server.value_or("(absent)");
  }
  // An UNAVAILABLE status from the node becomes the SDK's own unavailable text.
  node.script(kGetServiceInfo, status_only(grpc::StatusCode::UNAVAILABLE, ""));
  EXPECT_EQ(outcome_text(run(*rt, client.check_api_version())), "The service is currently unavailable");

  // An empty encoded message has no chain, so get_chain_name reports NotFound.
  node.script(kGetServiceInfo, reply_with({""}));
  EXPECT_EQ(outcome_text(run(*rt, client.get_chain_name())),
            R"(status: NotFound, message: "chain not found in service info response", details: [], metadata: {})");
}

// --- The node lock under concurrent calls ---------------------------------

class KelmClientLockTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so rt_ and node_ exist before client_ is built
  // from them.
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer node_;
  KelmClient client_ = built(*rt_, KelmClientBuilder(), node_.uri());
};

// Two reads started together: the second reaches the node only after the
// first has returned; a read that failed with NOT_FOUND released the lock.
TEST_F(KelmClientLockTest, ReadsGoOutOneAtATime) {
  // The node holds its first reply until the "first" gate opens; the empty message has no balance,
  // so the read ends as NotFound.
  ScriptedReply held = reply_with({""});
  held.wait_before[0] = "first";
  node_.script(kGetBalance, held);
  node_.script(kListTargets, reply_with({""}));

  auto first = rt_->spawn(client_.get_balance(types::KelmAddress()));
  wait_until([&] { return node_.calls().size() == 1; }, "first read at the node");
  auto second = rt_->spawn(client_.list_targets(rpc::proto::ListTargetsRequest{}));
  // The second read waits on the node lock while the first is held at the node, and the node has
  // still seen a single call.
  wait_until([&] { return KelmClientTestAccess::node_waiters(client_) == 1; }, "second read queued");
  EXPECT_EQ(node_.calls().size(), 1u);

  // Opening the gate lets the first read fail, and its failure must release the lock for the
  // second read to reach the node.
  node_.open_gate("first");
  EXPECT_EQ(outcome_text(*finish(first)),
            R"(status: NotFound, message: "balance not found in response", details: [], metadata: {})");
  auto targets = finish(second);
  ASSERT_TRUE(targets && *targets);
  EXPECT_EQ(**targets, rpc::proto::ListTargetsResponse{});  // an empty page is a page
  EXPECT_EQ(paths(node_), (std::vector<std::string>{kGetBalance, kListTargets}));
}

// A coin of `owner` whose id ends in the byte `id`, holding `balance`.
types::Object chain_coin(uint8_t id, uint64_t balance, const types::KelmAddress& owner = {}) {
  // Every byte of the id is zero except the last, and the payload is the balance as eight
  // little-endian bytes, so balance 9 gives 09 followed by seven zero bytes.
  types::Bytes32 bytes{};
  bytes[31] = id;
  std::vector<uint8_t> payload(8);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(balance >> (8 * i));
  auto data = types::ObjectData::new_with_id(types::ObjectID(bytes), types::ObjectType{types::ObjectType::Coin{}},
                                             types::Version(1), payload);
  return types::Object(std::move(data), types::Owner{types::AddressOwner{owner}}, types::TransactionDigest());
}

// A next page token makes the listing ask for another page; none ends it.
std::string page_of(const std::vector<types::Object>& coins, std::optional<std::vector<uint8_t>> next = {}) {
  rpc::proto::ListOwnedObjectsResponse page;
  for (const auto& coin : coins) page.objects.push_back(rpc::convert::object_to_proto(coin));
  page.next_page_token = std::move(next);
  return encoded(page);
}

// The stream's three outcomes: ended gives "end", an error item gives its status text, and an
// object gives its id.
asio::awaitable<std::string> next_id(rpc::client::OwnedObjectStream* stream) {
  auto item = co_await stream->next();
  if (!item) co_return "end";
  if (!*item) co_return node_status_text(item->error());
  co_return (**item)->id().to_string();
}

// A listing stream opened before a read fetches its next page while the
// read holds the lock; a read cancelled while it holds the lock releases it.
TEST_F(KelmClientLockTest, AnOpenListingPagesBesideAHeldRead) {
  // The first page carries token {7}, so the stream asks again; the second page has no token and
  // ends the stream.
  node_.script_calls(kListOwnedObjects, {reply_with({page_of({chain_coin(1, 0)}, std::vector<uint8_t>{7})}),
                                         reply_with({page_of({chain_coin(2, 0)})})});
  // GetObject never answers, so the read holds the lock until it is cancelled.
  node_.script_calls(kGetObject, {hanging()});
  node_.script(kGetBalance, reply_with({balance_reply(3)}));

  auto stream = run(*rt_, client_.list_owned_objects(rpc::proto::ListOwnedObjectsRequest{}));
  EXPECT_EQ(run(*rt_, next_id(&stream)), chain_coin(1, 0)->id().to_string());

  auto read = rt_->spawn(client_.get_object(types::ObjectID()));
  // The node now has the first listing call and the read.
  wait_until([&] { return node_.calls().size() == 2; }, "read at the node");
  // The second page is fetched while the read still hangs at the node, so the open stream's paging
  // is not held back by the read.
  EXPECT_EQ(run(*rt_, next_id(&stream)), chain_coin(2, 0)->id().to_string());
  EXPECT_EQ(run(*rt_, next_id(&stream)), "end");

  // The read is cancelled while it holds the lock; the node then sees its call cancelled, and the
  // balance read that follows succeeds only if the lock was released.
  read.cancel();
  auto cancelled = finish(read);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  wait_until([&] { return node_.cancelled_calls() == 1; }, "the read cancelled at the node");
  auto balance = run(*rt_, client_.get_balance(types::KelmAddress()));
  ASSERT_TRUE(balance);
  EXPECT_EQ(*balance, 3u);
  EXPECT_EQ(paths(node_), (std::vector<std::string>{kListOwnedObjects, kGetObject, kListOwnedObjects, kGetBalance}));
}

// --- Transactions ------------------------------------------------------------

Keypair signer() {
  // A fixed secret gives the same address every time, so the digests built in the test match the
  // client's transactions.
  const std::vector<uint8_t> secret(32, 7);
  return *Keypair::from_secret_key(secret);
}

types::TransactionKind transfer_kind() {
  types::kind::TransferCoin transfer;
  // The coin transferred, 0x70, is not one of the gas coins 1, 2 and 3 used below.
  transfer.coin = chain_coin(0x70, 1)->compute_object_reference();
  transfer.amount = 5;
  return types::TransactionKind{transfer};
}

// The digest of the transfer paying gas with `coin`, as checkpoints list it.
std::string digest_paying_with(const types::Object& coin) {
  // The checkpoint listing carries these digests, so the client's checkpoint wait finds the
  // transaction that paid gas with this coin.
  return transaction_data_with_gas(transfer_kind(), signer().address(), coin->compute_object_reference())
      .digest()
      .to_string();
}

// A single subscription message at cursor 1 whose checkpoint lists the given digests.
std::string checkpoint_listing(const std::vector<std::string>& digests) {
  rpc::proto::SubscribeCheckpointsResponse message;
  message.cursor = 1;
  message.checkpoint.emplace();
  for (const auto& digest : digests) message.checkpoint->transactions.push_back({.digest = digest});
  return encoded(message);
}

// An execute reply whose effects carry success or a failure with an error kind, which the SDK
// turns into a failed transaction.
std::string executed(bool success) {
  rpc::proto::TransactionEffects effects;
  effects.status = rpc::proto::ExecutionStatus{.success = success};
  if (!success) effects.status->error = rpc::proto::ExecutionError{.kind = 1};  // InsufficientGas
  effects.epoch = 3;
  effects.fee = rpc::proto::TransactionFee{1, 2, 3, 6};
  effects.transaction_digest = types::TransactionDigest().to_string();
  effects.lamport_version = 9;
  rpc::proto::ExecuteTransactionResponse reply;
  reply.transaction.emplace().effects = std::move(effects);
  return encoded(reply);
}

// A FAILED_PRECONDITION status whose message the executor reads to tell lock conflicts apart.
ScriptedReply locked(std::string message) { return status_only(grpc::StatusCode::FAILED_PRECONDITION, message); }

// A queued transaction holds back a later read until its checkpoint came;
// a read cancelled while it waits leaves the queue and disturbs nothing.
TEST_F(KelmClientLockTest, ATransactionHoldsTheLockThroughItsCheckpointWait) {
  // The signer's coin of balance 9 pays gas; the gates "coins", "read" and "checkpoint" hold the
  // listing, the read and the subscription until the test opens them.
  const types::Object coin = chain_coin(1, 9, signer().address());
  ScriptedReply coins = reply_with({page_of({coin})});
  coins.wait_before[0] = "coins";
  node_.script(kListOwnedObjects, coins);
  ScriptedReply held_read = reply_with({""});
  held_read.wait_before[0] = "read";
  node_.script(kGetObject, held_read);
  ScriptedReply subscription = open_stream({checkpoint_listing({digest_paying_with(coin)})});
  subscription.wait_before[0] = "checkpoint";
  node_.script(kSubscribe, subscription);
  node_.script(kExecute, reply_with({executed(true)}));
  node_.script(kGetBalance, reply_with({balance_reply(4)}));

  auto transaction =
      rt_->spawn(client_.sign_and_execute_with_retry(signer(), signer().address(), transfer_kind(), "TransferCoin"));
  wait_until([&] { return node_.calls().size() == 1; }, "coin listing at the node");
  auto read = rt_->spawn(client_.get_object(types::ObjectID()));
  // The read reaches the node while the transaction's coin listing is still held at its gate.
  wait_until([&] { return node_.calls().size() == 2; }, "read holding the lock");
  node_.open_gate("coins");
  // With the listing released, the transaction queues on the lock behind the read.
  wait_until([&] { return KelmClientTestAccess::node_waiters(client_) == 1; }, "transaction queued");

  auto dropped = rt_->spawn(client_.get_balance(types::KelmAddress()));
  auto later = rt_->spawn(client_.get_balance(types::KelmAddress()));
  // Two balance reads queue behind the transaction, making three waiters.
  wait_until([&] { return KelmClientTestAccess::node_waiters(client_) == 3; }, "two reads queued");
  node_.open_gate("read");
  // With the read freed, the transaction subscribes and executes (four calls) and then waits for
  // its checkpoint while holding the lock, leaving two waiters.
  wait_until([&] { return node_.calls().size() == 4; }, "transaction executed, waiting for its checkpoint");
  EXPECT_EQ(KelmClientTestAccess::node_waiters(client_), 2u);

  // Cancelling a queued read removes it from the lock's queue and sends nothing to the node.
  dropped.cancel();
  auto dropped_result = finish(dropped);
  ASSERT_FALSE(dropped_result);
  EXPECT_TRUE(dropped_result.error().is_cancelled());
  EXPECT_EQ(KelmClientTestAccess::node_waiters(client_), 1u);
  EXPECT_EQ(node_.calls().size(), 4u);

  // When the checkpoint arrives the transaction succeeds, and only then does the remaining read
  // reach the node.
  node_.open_gate("checkpoint");
  EXPECT_EQ(outcome_text(*finish(transaction)), "ok");
  EXPECT_EQ(outcome_text(*finish(read)),
            R"(status: NotFound, message: "no object returned", details: [], metadata: {})");
  auto balance = finish(later);
  ASSERT_TRUE(balance && *balance);
  EXPECT_EQ(**balance, 4u);
  EXPECT_EQ(paths(node_),
            (std::vector<std::string>{kListOwnedObjects, kGetObject, kSubscribe, kExecute, kGetBalance}));
}

// A node that takes the checkpoint subscription but never opens it: the
// transaction fails within the checkpoint wait, nothing is executed, and
// the lock is free for the next call.
TEST_F(KelmClientLockTest, ASubscriptionThatNeverOpensFailsTheTransactionInTime) {
  const types::Object coin = chain_coin(1, 9, signer().address());
  node_.script(kListOwnedObjects, reply_with({page_of({coin})}));
  ScriptedReply never_opens = hanging();
  // Without headers the subscription never opens, so the wait runs out before anything is
  // executed.
  never_opens.send_headers = false;
  node_.script(kSubscribe, never_opens);
  node_.script(kExecute, reply_with({executed(true)}));
  node_.script(kGetBalance, reply_with({balance_reply(4)}));
  // Not less: the node must have seen the subscription before it is given
  // up, which a busy machine may take a tenth of a second for.
  KelmClientTestAccess::set_checkpoint_wait(client_, 2s);

  auto transaction =
      rt_->spawn(client_.sign_and_execute_with_retry(signer(), signer().address(), transfer_kind(), "TransferCoin"));
  // The deadline error is nested inside the SDK's internal error and names the 2 s wait set above.
  EXPECT_EQ(outcome_text(*finish(transaction)),
            R"(gRPC error: status: Internal, message: "RPC error: status: DeadlineExceeded, message: \"the )"
            R"(checkpoint subscription did not open within 2 s\", details: [], metadata: {}", details: [], )"
            R"(metadata: {})");
  auto balance = run(*rt_, client_.get_balance(types::KelmAddress()));
  ASSERT_TRUE(balance);
  EXPECT_EQ(*balance, 4u);
  // Execute never reached the node, and the next read got the lock.
  EXPECT_EQ(paths(node_), (std::vector<std::string>{kListOwnedObjects, kSubscribe, kGetBalance}));
  // No open call remains, so the subscription was cancelled at the node.
  wait_until([&] { return node_.open_calls() == 0; }, "the subscription to be cancelled");
}

// The executor against a scripted node: every attempt lists the coins, and
// each execute call answers with the next scripted reply.
struct ExecutorCase {
  // Each execute call takes the next reply in executes; gas lists the last id byte of the coin
  // expected to pay for each call, warnings lists the expected sdk messages, and a false
  // checkpoint_arrives scripts an empty subscription.
  const char* name;
  std::vector<uint64_t> balances;  // coins 1, 2, ... in listing order
  std::vector<ScriptedReply> executes;
  std::string outcome;
  std::vector<uint8_t> gas;  // the coin paying gas in each execute call
  std::vector<std::string> warnings;
  bool checkpoint_arrives = true;
};

TEST(KelmClientExecutorTest, ChoosesGasAndRetriesLockConflicts) {
  auto rt = make_runtime();
  const types::KelmAddress sender = signer().address();
  auto coin = [&](uint8_t id, uint64_t balance) { return chain_coin(id, balance, sender); };
  const std::string id2 = coin(2, 0)->id().to_string();
  const std::string id1 = coin(1, 0)->id().to_string();
  // The node's lock message names the object and its version, and the executor takes the locked
  // coin's id from it.
  auto locked_text = [](const std::string& id) { return "Object (" + id + ", Version(1)) already locked by another transaction"; };
  // The node's status as the wait reports it, inside the SDK's error.
  const std::string status_prefix =
      R"(gRPC error: status: Internal, message: "RPC error: status: FailedPrecondition, message: \")";
  const std::string status_suffix = R"(\", details: [], metadata: {}", details: [], metadata: {})";
  const ScriptedReply ok = reply_with({executed(true)});

  // Worked cases: with {5, 9, 9} coins 2 and 3 tie and coin 2 pays; once coin 2 is locked it is
  // excluded and coin 3 pays; a conflict naming no id lists again and picks coin 2; a lone locked
  // coin leaves none, with 1 excluded; four conflicts give three warned retries (1/3 to 3/3) and
  // then the fourth's error.
  const std::vector<ExecutorCase> cases = {
      {"largest coin, the first of equals", {5, 9, 9}, {ok}, "ok", {2}, {}},
      {"a locked coin is excluded", {5, 9, 9}, {locked(locked_text(id2)), ok}, "ok", {2, 3},
       {"Gas coin " + id2 + " is locked, excluding and retrying TransferCoin (attempt 1/3)"}},
      {"a conflict without an id lists again", {5, 9, 9}, {locked("ObjectLockConflict"), ok}, "ok", {2, 2},
       {"Lock conflict on TransferCoin, retrying with fresh coins (attempt 1/3)"}},
      {"the only coin locked", {9}, {locked(locked_text(id1))},
       "Data error: No available gas coin for address " + sender.to_hex() + " (excluded 1 locked coins)", {1},
       {"Gas coin " + id1 + " is locked, excluding and retrying TransferCoin (attempt 1/3)"}},
      {"four conflicts",
       {9},
       {locked("ObjectLockConflict 1"), locked("ObjectLockConflict 2"), locked("ObjectLockConflict 3"),
        locked("ObjectLockConflict 4")},
       status_prefix + "ObjectLockConflict 4" + status_suffix,
       {1, 1, 1, 1},
       {"Lock conflict on TransferCoin, retrying with fresh coins (attempt 1/3)",
        "Lock conflict on TransferCoin, retrying with fresh coins (attempt 2/3)",
        "Lock conflict on TransferCoin, retrying with fresh coins (attempt 3/3)"}},
      {"a failed execution status", {9}, {reply_with({executed(false)})},
       "Transaction failed: TransferCoin failed: Failure { error: InsufficientGas }", {1}, {}},
      {"a checkpoint wait that times out", {9}, {ok},
       R"(gRPC error: status: Internal, message: "Transaction executed but checkpoint wait timed out", details: [], metadata: {})",
       {1}, {}, false},
      {"no coins", {}, {}, "Data error: No available gas coin for address " + sender.to_hex() + " (excluded 0 locked coins)",
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer node;
    std::vector<types::Object> coins;
    std::vector<std::string> digests;
    for (size_t i = 0; i < c.balances.size(); ++i) {
      // Coin i + 1 gets balance i, and every coin's digest is listed, so the checkpoint matches
      // whichever coin pays.
      coins.push_back(coin(static_cast<uint8_t>(i + 1), c.balances[i]));
      digests.push_back(digest_paying_with(coins.back()));
    }
    node.script(kListOwnedObjects, reply_with({page_of(coins)}));
    node.script(kSubscribe, open_stream(c.checkpoint_arrives ? std::vector{checkpoint_listing(digests)}
                                                             : std::vector<std::string>{}));
    node.script_calls(kExecute, c.executes);
    KelmClient client = built(*rt, KelmClientBuilder(), node.uri());
    // Where the wait is to time out, 2 s: the wait covers opening the
    // subscription too, which a busy machine may take a tenth of a second
    // for; where the checkpoint comes, long enough for any machine.
    KelmClientTestAccess::set_checkpoint_wait(client, c.checkpoint_arrives ? 30s : 2s);

    std::vector<std::string> warnings;
    std::string outcome;
    {
      // Only events of target "sdk" are kept, and the block's end removes the sink before the
      // checks.
      base::log::ScopedSink sink([&](const base::log::Event& e) {
        if (e.target == "sdk") warnings.emplace_back(std::string(base::log::level_name(e.level)) + " " + std::string(e.message));
      });
      outcome = outcome_text(run(*rt, client.sign_and_execute_with_retry(signer(), sender, transfer_kind(), "TransferCoin")));
    }
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> expected_warnings;
    for (const auto& w : c.warnings) expected_warnings.push_back("WARN " + w);
    EXPECT_EQ(warnings, expected_warnings);

    std::vector<std::string> gas, expected_gas;
    for (const auto& request : requests_on<rpc::proto::ExecuteTransactionRequest>(node, kExecute)) {
      // The first gas payment of each execute request names the coin that paid.
      gas.push_back(request.transaction->gas_payment.at(0).object_id.value_or(""));
    }
    for (uint8_t id : c.gas) expected_gas.push_back(coin(id, 0)->id().to_hex());
    EXPECT_EQ(gas, expected_gas);

    // Every attempt listed the sender's coins afresh; a building failure
    // ends the call after its listing.
    const auto listings = requests_on<rpc::proto::ListOwnedObjectsRequest>(node, kListOwnedObjects);
    // One listing per execute call, plus one when building failed after its listing; "the only
    // coin locked" gives 1 + 1 = 2 listings and "no coins" gives 0 + 1 = 1.
    EXPECT_EQ(listings.size(), c.gas.size() + (c.outcome.starts_with("Data error") ? 1 : 0));
    for (const auto& listing : listings) {
      // Every listing asks for the sender's Coin objects, 100 per page, from the first page.
      EXPECT_EQ(listing.owner, sender.to_hex());
      EXPECT_EQ(listing.page_size, 100u);
      EXPECT_EQ(listing.object_type, "Coin");
      EXPECT_FALSE(listing.page_token);
    }
  }
}

TEST(KelmClientExecutorTest, AFailedListingIsADataErrorAndNothingIsSent) {
  auto rt = make_runtime();
  FakeServer node;
  node.script(kListOwnedObjects, status_only(grpc::StatusCode::UNAVAILABLE, "node restarting"));
  const KelmClient client = built(*rt, KelmClientBuilder(), node.uri());
  auto result = run(*rt, client.sign_and_execute_with_retry(signer(), signer().address(), transfer_kind(), "X"));
  EXPECT_EQ(outcome_text(result),
            R"(Data error: status: Unavailable, message: "node restarting", details: [], metadata: {})");
  // The failed listing ended the call, so no subscription or execute call was sent.
  EXPECT_EQ(paths(node), std::vector<std::string>{kListOwnedObjects});
}

}  // namespace
}  // namespace kelm::sdk
