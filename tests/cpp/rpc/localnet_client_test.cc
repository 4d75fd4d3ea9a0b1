// The typed node client against the local network (localnet/, a node
// written separately in Python, started here on free ports): its read
// masks name real fields, its replies convert, pages come in order, and a
// signed transfer is executed and seen in a checkpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "kelm/rpc/api/client.h"
#include "support/localnet.h"

namespace kelm::rpc {
namespace {

namespace chain = ::kelm::types;
using namespace std::chrono_literals;
using runtime::testing::make_runtime;
using kelm::testing::LocalNet;
using runtime::testing::run;

// The faucet account holds this many coins, each with this balance. 8 coins of 10^18 each total
// 8×10^18, which still fits in uint64_t (its maximum is about 1.8×10^19).
constexpr uint64_t kFaucetCoins = 8;
constexpr uint64_t kFaucetCoinBalance = 1'000'000'000ull * 1'000'000'000ull;

class LocalnetClientTest : public ::testing::Test {
 protected:
  // One local network serves every test in the suite: it is started before the first test and
  // deleted after the last.
  static void SetUpTestSuite() { net_ = new LocalNet(); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  // Each call makes a new client from the node's URL; a failed create is reported as a test
  // failure.
  client::Client client() {
    auto made = rpc_client::Client::create(net_->node_url());
    EXPECT_TRUE(made) << made.error().message;
    return client::Client(*made);
  }

  // The faucet's coins, read through the listing, `page_size` per page.
  std::vector<chain::Object> faucet_coins(uint32_t page_size) {
    proto::ListOwnedObjectsRequest request;
    request.owner = chain::address_of(faucet_.public_key()).to_hex();
    request.page_size = page_size;
    request.object_type = "Coin";
    // Drains the stream to its end. An error item fails the test and is left out of the list, so
    // the count checks in the tests also notice it.
    auto drain = [](client::OwnedObjectStream stream) -> asio::awaitable<std::vector<chain::Object>> {
      std::vector<chain::Object> coins;
      while (auto item = co_await stream.next()) {
        EXPECT_TRUE(*item) << item->error().message;
        if (*item) coins.push_back(**item);
      }
      co_return coins;
    };
    return run(*rt_, drain(client().list_owned_objects(request)));
  }

  static LocalNet* net_;
  // Each test gets its own runtime. The faucet's key pair is taken from LocalNet under the name
  // "faucet account".
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  chain::KelmKeyPair faucet_ = LocalNet::account("faucet account");
};

LocalNet* LocalnetClientTest::net_ = nullptr;

TEST_F(LocalnetClientTest, Reads) {
  EXPECT_EQ(run(*rt_, client().get_chain_name()), "localnet");
  EXPECT_EQ(run(*rt_, client().get_server_version()), "kelm-localnet/0.1.9");

  // The node honours read masks: the epoch's range and start only come back
  // when they are asked for.
  auto epoch = run(*rt_, client().get_epoch(std::nullopt));
  ASSERT_TRUE(epoch) << epoch.error().message;
  ASSERT_TRUE(epoch->epoch);
  // With no epoch given, the request carries no epoch field. The reply must have the epoch number,
  // first checkpoint and start, but no system_state.
  EXPECT_TRUE(epoch->epoch->epoch);
  EXPECT_TRUE(epoch->epoch->first_checkpoint);
  EXPECT_TRUE(epoch->epoch->start);
  EXPECT_FALSE(epoch->epoch->system_state);

  EXPECT_EQ(run(*rt_, client().get_protocol_version()), 1u);
  auto architecture = run(*rt_, client().get_architecture_version());
  EXPECT_TRUE(architecture) << architecture.error().message;

  auto state = run(*rt_, client().get_latest_system_state());
  ASSERT_TRUE(state) << state.error().message;
  // The local network's system state lists four validators, and its epoch must equal the one
  // get_epoch returned.
  EXPECT_EQ(state->v1().validators.validators.size(), 4u);
  EXPECT_EQ(state->v1().epoch, *epoch->epoch->epoch);

  // Checkpoint 0 is requested directly, so its summary must carry sequence number 0.
  auto genesis = run(*rt_, client().get_checkpoint_summary(0));
  ASSERT_TRUE(genesis) << genesis.error().message;
  EXPECT_EQ(genesis->data.sequence_number, 0u);
  auto latest = run(*rt_, client().get_latest_checkpoint());
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_GE(latest->data.sequence_number, 0u);
}

TEST_F(LocalnetClientTest, ListingPagesThroughEveryCoin) {
  const std::vector<chain::Object> one_page = faucet_coins(100);
  // With 8 coins and a page size of 3, the listing takes pages of 3, 3 and 2. The result must
  // equal the single-page listing coin for coin, in the same order.
  const std::vector<chain::Object> three_pages = faucet_coins(3);
  ASSERT_EQ(one_page.size(), kFaucetCoins);
  EXPECT_EQ(three_pages, one_page);
  uint64_t total = 0;
  // A coin for which as_coin() is empty counts as 0, so the sum would fall short of the expected
  // total.
  for (const auto& coin : one_page) total += coin->as_coin().value_or(0);
  EXPECT_EQ(total, kFaucetCoins * kFaucetCoinBalance);
}

TEST_F(LocalnetClientTest, TransferIsExecutedAndSeenInACheckpoint) {
  const std::vector<chain::Object> coins = faucet_coins(100);
  ASSERT_GE(coins.size(), 2u);
  const chain::KelmAddress sender = chain::address_of(faucet_.public_key());
  // An address whose first byte is 7 and whose other 31 bytes are zero.
  const chain::KelmAddress recipient(std::array<uint8_t, 32>{7});

  chain::kind::TransferCoin transfer;
  // coins[0] moves whole to the recipient while coins[1] pays for gas, which is why at least two
  // coins are required.
  transfer.coin = coins[0]->compute_object_reference();
  transfer.recipient = recipient;  // the whole coin
  const chain::TransactionData data(
      chain::TransactionDataV1{chain::TransactionKind{transfer}, sender, {coins[1]->compute_object_reference()}});

  // Simulating first means a failing transaction shows up here before anything is signed or
  // executed.
  auto simulated = run(*rt_, client().simulate_transaction(data));
  ASSERT_TRUE(simulated) << simulated.error().message;
  EXPECT_TRUE(simulated->effects.status().is_success());

  const chain::IntentMessage<chain::TransactionData> message{chain::Intent::transaction(), data};
  // The signature is made over the intent message, the transaction intent paired with the data,
  // not over the bare data.
  const chain::SignedTransaction transaction =
      chain::SignedTransaction::from_data(data, std::vector<chain::Signature>{chain::Signature::new_secure(message, faucet_)});
  // Waits up to 30 seconds for execution. The effects must succeed and name this transaction's
  // digest.
  auto executed = run(*rt_, client().execute_transaction_and_wait(transaction, 30s));
  ASSERT_TRUE(executed) << executed.error().message;
  EXPECT_TRUE(executed->effects.status().is_success());
  EXPECT_EQ(executed->effects.v1().transaction_digest, data.digest());

  auto queried = run(*rt_, client().get_transaction(data.digest()));
  ASSERT_TRUE(queried) << queried.error().message;
  // Once executed and waited for, the transaction must be reported as included in a checkpoint.
  EXPECT_TRUE(queried->checkpoint);
  auto moved = run(*rt_, client().get_object(coins[0]->id()));
  ASSERT_TRUE(moved) << moved.error().message;
  // The moved coin is now owned by the recipient's address.
  EXPECT_EQ((*moved)->owner, (chain::Owner{chain::AddressOwner{recipient}}));
}

}  // namespace
}  // namespace kelm::rpc
