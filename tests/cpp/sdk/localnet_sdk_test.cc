// The SDK against the local network (localnet/, services written separately
// in Python, started here on free ports): the version check, the faucet's
// coins, a transfer signed, executed and retried after an injected lock
// conflict, and the scoring and admin services.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "kelm/base/log.h"
#include "kelm/sdk/client.h"
#include "kelm/sdk/faucet_client.h"
#include "kelm/sdk/http_client.h"
#include "kelm/url/url.h"
#include "support/localnet.h"

namespace kelm::sdk {
namespace {

using kelm::testing::LocalNet;
using runtime::testing::make_runtime;
using runtime::testing::run;

// Shannons per whole unit. The faucet's five coins of 200 units each add up to the 1000-unit
// balance checked below.
constexpr uint64_t kShannons = 1'000'000'000;

class LocalnetSdkTest : public ::testing::Test {
 protected:
  // One LocalNet serves every test in the suite through this static pointer, while each test gets
  // its own runtime in rt_.
  static void SetUpTestSuite() { net_ = new LocalNet(); }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }

  // Builds a client on the node URL and adds the scoring and admin URLs only when asked. It aborts
  // on failure, since it must return a client and ASSERT cannot be used here.
  KelmClient client(bool with_services = false) {
    KelmClientBuilder builder;
    if (with_services) builder.scoring_url(net_->scoring_url()).admin_url(net_->admin_url());
    auto built = run(*rt_, builder.build(net_->node_url()));
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      std::abort();
    }
    return *built;
  }

  // GET "/_control/{what}" on the node: the fault injection.
  void control(const std::string& what) {
    auto http = HttpClient::create({});
    ASSERT_TRUE(http);
    auto url = url::parse(net_->node_url() + "/_control/" + what, nullptr);
    ASSERT_TRUE(url);
    auto reply = run(*rt_, (*http)->get(*url));
    ASSERT_TRUE(reply) << reply.error().message;
    // The fault injection must answer 200; otherwise its body text is printed.
    EXPECT_EQ(reply->status, 200) << reply->body.text();
  }

  static LocalNet* net_;
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
};

LocalNet* LocalnetSdkTest::net_ = nullptr;

// Lists the owner's gas coins by draining the list_owned_objects stream. Items that fail are
// reported as test failures and left out, so the result can be shorter than the listing.
std::vector<types::Object> coins_of(runtime::Runtime& rt, const KelmClient& client, const types::KelmAddress& owner) {
  // Captureless, and taking the client and request by value, so the coroutine frame owns
  // everything it uses while suspended.
  auto drain = [](KelmClient client, rpc::proto::ListOwnedObjectsRequest request)
      -> asio::awaitable<std::vector<types::Object>> {
    std::vector<types::Object> coins;
    auto stream = co_await client.list_owned_objects(std::move(request));
    while (auto item = co_await stream.next()) {
      EXPECT_TRUE(*item) << item->error().message;
      if (*item) coins.push_back(**item);
    }
    co_return coins;
  };
  return run(rt, drain(client, gas_coin_listing_request(owner)));
}

TEST_F(LocalnetSdkTest, FaucetCoinsPayForATransferRetriedAfterALockConflict) {
  const KelmClient node = client();
  auto version = run(*rt_, node.check_api_version());
  EXPECT_TRUE(version) << version.error().to_string();

  const Keypair sender = Keypair::generate();
  auto faucet = run(*rt_, FaucetClient::connect(net_->faucet_url()));
  ASSERT_TRUE(faucet) << faucet.error().message;
  auto granted = run(*rt_, faucet->request_gas("0x" + sender.address().to_hex()));
  ASSERT_TRUE(granted) << rpc::transport::node_status_text(granted.error());
  EXPECT_EQ(granted->status, "Success");
  ASSERT_EQ(granted->coins_sent.size(), 5u);
  EXPECT_EQ(granted->coins_sent[0].amount, 200 * kShannons);
  EXPECT_EQ(run(*rt_, node.get_balance(sender.address())), 1000 * kShannons);

  // An address the faucet refuses: its status comes back unchanged.
  auto refused = run(*rt_, faucet->request_gas("not an address"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc::transport::StatusCode::kInvalidArgument);

  const std::vector<types::Object> coins = coins_of(*rt_, node, sender.address());
  ASSERT_EQ(coins.size(), 5u);
  types::kind::TransferCoin transfer;
  // The coin moved is the last one listed. The warning below expects the first gas coin tried to
  // be the first one listed, so the two differ.
  transfer.coin = coins.back()->compute_object_reference();
  transfer.amount = 3 * kShannons;
  const types::KelmAddress recipient = Keypair::generate().address();
  transfer.recipient = recipient;

  // The node refuses the first execution: the gas coin it names is
  // excluded, and the second attempt pays with another coin.
  control("lock-conflicts?count=1");
  std::vector<std::string> warnings;
  std::expected<types::TransactionEffects, Error> effects;
  {
    // The sink lives only for this block, so it collects just the warnings logged during the
    // retried execution, and only those with target "sdk".
    base::log::ScopedSink sink([&](const base::log::Event& e) {
      if (e.target == "sdk") warnings.emplace_back(e.message);
    });
    effects = run(*rt_, node.sign_and_execute_with_retry(sender, sender.address(), types::TransactionKind{transfer},
                                                         "TransferCoin"));
  }
  ASSERT_TRUE(effects) << effects.error().to_string();
  EXPECT_TRUE(effects->status().is_success());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Gas coin " + coins.front()->id().to_string() +
                             " is locked, excluding and retrying TransferCoin (attempt 1/3)");
  // The recipient, a fresh address, holds exactly the 3 units sent.
  EXPECT_EQ(run(*rt_, node.get_balance(recipient)), 3 * kShannons);

  // Its digest is on the ledger, in a checkpoint.
  auto queried = run(*rt_, node.get_transaction(effects->v1().transaction_digest));
  ASSERT_TRUE(queried) << rpc::transport::node_status_text(queried.error());
  EXPECT_TRUE(queried->checkpoint);
}

TEST_F(LocalnetSdkTest, ScoringAndAdminServices) {
  const KelmClient services = client(/*with_services=*/true);
  auto healthy = run(*rt_, services.scoring_health());
  ASSERT_TRUE(healthy) << healthy.error().to_string();
  EXPECT_TRUE(*healthy);

  auto before = run(*rt_, services.get_epoch(std::nullopt));
  // All three levels must be present: the reply, its epoch and the epoch number.
  ASSERT_TRUE(before && before->epoch && before->epoch->epoch);
  auto advanced = run(*rt_, services.advance_epoch());
  ASSERT_TRUE(advanced) << advanced.error().to_string();
  // Advancing returns the new epoch number, one more than the number read before.
  EXPECT_EQ(*advanced, *before->epoch->epoch + 1);

  // A client built without service URLs fails only when the call is made, with a text naming the
  // missing admin_url.
  auto without = run(*rt_, client().advance_epoch());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().to_string(),
            "Service not configured: No admin_url was provided when creating KelmClient");
}

}  // namespace
}  // namespace kelm::sdk
