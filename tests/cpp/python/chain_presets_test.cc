// The constructor's URL resolution: presets, defaults and the order of the
// checks.
#include <gtest/gtest.h>

#include "kelm/python/chain_presets.h"

namespace kelm::python {
namespace {

using std::nullopt;

// The testnet preset fills the node and faucet with these two values.
constexpr const char* kTestnetNode = "https://fullnode.testnet.kelm.network:443";
constexpr const char* kTestnetFaucet = "https://faucet.testnet.kelm.network:443";

// Arguments are given in order as rpc_url, chain, the values the labels call scoring and admin,
// then faucet_url. Results are ordered node, faucet, scoring, admin. localnet fills only fields
// left as nullopt, so an empty admin text survives. testnet fills node and faucet, keeps scoring
// and always drops admin.
TEST(ChainPresets, ResolvedUrls) {
  struct Case {
    const char* label;
    ClientArguments arguments;
    ClientUrls urls;
  };
  const Case cases[] = {
      {"urls as given", {"http://n", nullopt, "http://s", "http://a", "http://f"},
       {"http://n", "http://f", "http://s", "http://a"}},
      {"only a node", {"http://n"}, {"http://n", nullopt, nullopt, nullopt}},
      {"localnet fills the four", {nullopt, "localnet"},
       {"http://127.0.0.1:9000", "http://127.0.0.1:9123", "http://127.0.0.1:9124", "http://127.0.0.1:9125"}},
      {"localnet keeps given scoring and admin", {nullopt, "localnet", "http://s", "http://a"},
       {"http://127.0.0.1:9000", "http://127.0.0.1:9123", "http://s", "http://a"}},
      {"localnet keeps an empty admin text", {nullopt, "localnet", nullopt, ""},
       {"http://127.0.0.1:9000", "http://127.0.0.1:9123", "http://127.0.0.1:9124", ""}},
      {"testnet", {nullopt, "testnet"}, {kTestnetNode, kTestnetFaucet, nullopt, nullopt}},
      {"testnet keeps scoring, drops admin", {nullopt, "testnet", "http://s", "http://a"},
       {kTestnetNode, kTestnetFaucet, "http://s", nullopt}},
  };
  for (const Case& c : cases) {
    auto urls = resolve_client_urls(c.arguments);
    ASSERT_TRUE(urls.has_value()) << c.label << ": " << urls.error().message;
    EXPECT_EQ(*urls, c.urls) << c.label;
  }
}

// Checks run in this order. First, a missing rpc_url and chain fails even when the other fields
// are set. Next, the chain must match "testnet" or "localnet" exactly, with case and trailing
// spaces counting. Last, a known chain refuses any rpc_url or faucet_url, even an empty one. Each
// error is a value_error Failure.
TEST(ChainPresets, RefusedInCheckOrder) {
  struct Case {
    ClientArguments arguments;
    const char* error;
  };
  const Case cases[] = {
      {{}, "Either rpc_url or chain must be provided"},
      {{nullopt, nullopt, "http://s", "http://a", "http://f"}, "Either rpc_url or chain must be provided"},
      {{nullopt, ""}, "Unknown chain \"\". Supported: \"testnet\", \"localnet\""},
      {{nullopt, "Testnet"}, "Unknown chain \"Testnet\". Supported: \"testnet\", \"localnet\""},
      {{nullopt, "localnet "}, "Unknown chain \"localnet \". Supported: \"testnet\", \"localnet\""},
      // The unknown chain wins over the prohibition.
      {{"http://n", "mainnet", nullopt, nullopt, "http://f"},
       "Unknown chain \"mainnet\". Supported: \"testnet\", \"localnet\""},
      {{"http://n", "testnet"}, "Cannot provide rpc_url or faucet_url when chain=\"testnet\""},
      {{nullopt, "testnet", nullopt, nullopt, "https://faucet.example"},
       "Cannot provide rpc_url or faucet_url when chain=\"testnet\""},
      {{"", "localnet"}, "Cannot provide rpc_url or faucet_url when chain=\"localnet\""},
      {{nullopt, "localnet", nullopt, nullopt, "http://f"},
       "Cannot provide rpc_url or faucet_url when chain=\"localnet\""},
  };
  for (const Case& c : cases) {
    auto urls = resolve_client_urls(c.arguments);
    ASSERT_FALSE(urls.has_value()) << c.error;
    EXPECT_EQ(urls.error(), Failure::value_error(c.error));
  }
}

}  // namespace
}  // namespace kelm::python
