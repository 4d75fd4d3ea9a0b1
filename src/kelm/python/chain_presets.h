// The URLs a KelmClient is built from: the constructor's arguments, or a
// named chain preset. Plain C++, checked on the calling thread before any
// awaitable exists; nothing here parses or contacts a URL.
//
//   chain       node              faucet            scoring                admin
//   None        rpc_url           faucet_url        scoring_url            admin_url
//   "testnet"   public endpoint   public endpoint   scoring_url            none (a given one is dropped)
//   "localnet"  127.0.0.1:9000    127.0.0.1:9123    scoring_url, or 9124   admin_url, or 9125
//
// With a preset, rpc_url and faucet_url must be None. The checks run in this
// order, each a ValueError:
//   1. no chain and no rpc_url: "Either rpc_url or chain must be provided";
//   2. a chain that is not exactly a preset's name (the empty text and
//      "Testnet" included), whatever else is given:
//      "Unknown chain \"{}\". Supported: \"testnet\", \"localnet\"";
//   3. a preset with rpc_url or faucet_url:
//      "Cannot provide rpc_url or faucet_url when chain=\"{}\"".
#pragma once

#include <optional>
#include <string>

#include "kelm/python/failure.h"

namespace kelm::python {

struct ClientArguments {
  std::optional<std::string> rpc_url;
  std::optional<std::string> chain;
  std::optional<std::string> scoring_url;
  std::optional<std::string> admin_url;
  std::optional<std::string> faucet_url;
};

struct ClientUrls {
  std::string node;
  std::optional<std::string> faucet;  // absent: no faucet client
  std::optional<std::string> scoring;
  std::optional<std::string> admin;

  friend bool operator==(const ClientUrls&, const ClientUrls&) = default;
};

Result<ClientUrls> resolve_client_urls(ClientArguments arguments);

}  // namespace kelm::python
