/*
 * Turns a client's URL arguments into its final URLs, taken either straight from rpc_url or from a
 * named chain preset. A preset fixes the node and faucet URLs and may supply defaults for the
 * scoring and admin URLs; a preset without an admin endpoint discards any admin URL given. Each
 * error is a value error carrying a message for the user.
 */
#include "kelm/python/chain_presets.h"

#include <fmt/format.h>

#include <string_view>

namespace kelm::python {
namespace {

struct Preset {
  std::string_view name;
  std::string_view node;
  std::string_view faucet;
  // Used where the argument is None; empty: the argument is kept as given.
  std::string_view default_scoring;
  std::string_view default_admin;
  bool has_admin;  // false: a given admin_url is dropped
};

// Chains are matched by exact, case-sensitive name; the unknown-chain message lists these names by
// hand, so a new preset must be added there too.
constexpr Preset kPresets[] = {
    {"testnet", "https://fullnode.testnet.kelm.network:443", "https://faucet.testnet.kelm.network:443", {}, {},
     false},
    {"localnet", "http://127.0.0.1:9000", "http://127.0.0.1:9123", "http://127.0.0.1:9124",
     "http://127.0.0.1:9125", true},
};

// With testnet's empty default_scoring a None argument stays None; with localnet, None becomes its
// default, and a given value wins in both cases.
std::optional<std::string> or_default(std::optional<std::string> given, std::string_view fallback) {
  if (given || fallback.empty()) return given;
  return std::string(fallback);
}

}  // namespace

// Without a chain, rpc_url is required and the other URLs pass through unchanged.
Result<ClientUrls> resolve_client_urls(ClientArguments arguments) {
  if (!arguments.chain) {
    if (!arguments.rpc_url) return std::unexpected(Failure::value_error("Either rpc_url or chain must be provided"));
    return ClientUrls{std::move(*arguments.rpc_url), std::move(arguments.faucet_url),
                      std::move(arguments.scoring_url), std::move(arguments.admin_url)};
  }
  const std::string& chain = *arguments.chain;
  for (const Preset& preset : kPresets) {
    if (chain != preset.name) continue;
    // A preset owns the node and faucet, so overriding either is an error rather than silently
    // ignored.
    if (arguments.rpc_url || arguments.faucet_url) {
      return std::unexpected(
          Failure::value_error(fmt::format("Cannot provide rpc_url or faucet_url when chain=\"{}\"", preset.name)));
    }
    return ClientUrls{
        std::string(preset.node),
        std::string(preset.faucet),
        or_default(std::move(arguments.scoring_url), preset.default_scoring),
        preset.has_admin ? or_default(std::move(arguments.admin_url), preset.default_admin) : std::nullopt,
    };
  }
  return std::unexpected(
      Failure::value_error(fmt::format("Unknown chain \"{}\". Supported: \"testnet\", \"localnet\"", chain)));
}

}  // namespace kelm::python
