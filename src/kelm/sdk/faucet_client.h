// FaucetClient: asks the faucet service for coins for an address, with the
// one unary method "/faucet.Faucet/RequestGas". Bodies are canonical (BCS)
// records, one per message (rpc/codec/bcs_codec.h), not protobuf.
//
//   auto faucet = co_await FaucetClient::connect("http://127.0.0.1:9123");
//   auto reply = co_await faucet->request_gas("0x...");   // GasResponse
//
// `connect` connects at once and reports a failure as a TransportError whose
// text starts with its kind: "invalid URI" for a URL that does not parse,
// "transport error: {cause}" for a connection that fails. TLS (with the
// built-in web roots) is used only when the URL's first 8 bytes are exactly
// "https://"; "HTTPS://..." is plain text. No connect timeout, no keep-alive,
// no metadata of its own, nothing compressed either way.
//
// `request_gas` sends the recipient text unchecked and returns the decoded
// reply or a status (shown in the node form, transport::node_status_text):
// a status from the faucet unchanged; UNKNOWN "Service was not ready: {}";
// INTERNAL "Missing response message." for a reply without a message or
// with an empty one; INTERNAL with the decoder's text for a reply that does
// not decode or has bytes left over; OUT_OF_RANGE for a message over 4 MiB;
// INTERNAL with the encoder's text for a recipient of 2^31 bytes or more.
//
// A client is cheap to copy and its copies share the channel. Its holders
// keep it behind a mutex so that their calls go out one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kelm/base/record.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::sdk {

// The request: the recipient's address text as the caller gave it.
struct GasRequest {
  std::string recipient;

  static constexpr auto describe() {
    return base::record("GasRequest", base::field("recipient", &GasRequest::recipient));
  }
  friend bool operator==(const GasRequest&, const GasRequest&) = default;
};

// One coin the faucet sent; the texts are as the faucet wrote them.
struct GasCoinInfo {
  uint64_t amount = 0;  // shannons
  std::string id;
  std::string transfer_tx_digest;

  static constexpr auto describe() {
    return base::record("GasCoinInfo", base::field("amount", &GasCoinInfo::amount),
                        base::field("id", &GasCoinInfo::id),
                        base::field("transfer_tx_digest", &GasCoinInfo::transfer_tx_digest));
  }
  friend bool operator==(const GasCoinInfo&, const GasCoinInfo&) = default;
};

struct GasResponse {
  std::string status;
  std::vector<GasCoinInfo> coins_sent;

  static constexpr auto describe() {
    return base::record("GasResponse", base::field("status", &GasResponse::status),
                        base::field("coins_sent", &GasResponse::coins_sent));
  }
  friend bool operator==(const GasResponse&, const GasResponse&) = default;
};

class FaucetClient {
 public:
  static asio::awaitable<std::expected<FaucetClient, rpc::transport::TransportError>> connect(std::string url);

  asio::awaitable<std::expected<GasResponse, rpc::transport::Status>> request_gas(std::string recipient) const;

 private:
  explicit FaucetClient(rpc::transport::Channel channel) : channel_(std::move(channel)) {}
  rpc::transport::Channel channel_;
};

}  // namespace kelm::sdk
