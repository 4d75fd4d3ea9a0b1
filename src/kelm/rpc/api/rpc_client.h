// rpc_client::Client: the low-level client of the full node. It owns the
// one HTTP/2 channel to the node and hands out a service client per node
// service over it.
//
//   auto client = rpc_client::Client::create("https://node.example:443");
//   auto reply = co_await client->ledger_client().get_service_info({});
//
// `create` parses the URI with the HTTP URI grammar and builds the channel
// lazily: nothing is resolved or connected until the first call, so an
// unreachable node is noticed only then (as UNAVAILABLE). After a failed
// connection the next call connects again; nothing retries on its own.
// https gets TLS with the built-in web roots and the URI's host as server
// name; the connect timeout and the HTTP/2 keep-alive interval are 5 s.
//
// Copying a client is cheap and shares the channel: calls of all copies go
// out over the same connection. A client may be used from any worker of the
// runtime; it holds no lock and keeps no state between calls.
//
// Besides the service accessors, the client runs the two operations that
// are more than one call: the owned-object listing stream (lists.h) and
// executing a transaction and waiting for its checkpoint
// (transaction_execution.h). Those two live in the kelm_rpc_client library.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/api/lists.h"
#include "kelm/rpc/api/service_clients.h"
#include "kelm/rpc/api/transaction_execution.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/rpc/transport/http_uri.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::rpc_client {

class Client {
 public:
  // Fails with UNKNOWN carrying the URI parser's text, or the TLS setup's
  // text for an https URI without a host.
  static std::expected<Client, Status> create(std::string_view uri);

  LedgerServiceClient ledger_client() const { return LedgerServiceClient(service_channel()); }
  StateServiceClient state_client() const { return StateServiceClient(service_channel()); }
  SubscriptionServiceClient subscription_client() const { return SubscriptionServiceClient(service_channel()); }
  TransactionExecutionServiceClient execution_client() const {
    return TransactionExecutionServiceClient(service_channel());
  }

  const transport::HttpUri& uri() const { return channel_.uri(); }

  // The objects an address owns, page by page on a copy of this client;
  // sends nothing until the stream is read (lists.h).
  OwnedObjectPages list_owned_objects(proto::ListOwnedObjectsRequest request) const {
    return OwnedObjectPages(*this, std::move(request));
  }

  // Subscribes to checkpoints, executes `request` unchanged and waits at
  // most `timeout` after the execute reply for a checkpoint that lists the
  // transaction's digest (transaction_execution.h). The awaitable holds a
  // copy of the client.
  asio::awaitable<std::expected<ExecuteReply, ExecuteAndWaitError>> execute_transaction_and_wait_for_checkpoint(
      proto::ExecuteTransactionRequest request, std::chrono::steady_clock::duration timeout) const;

 private:
  static asio::awaitable<std::expected<ExecuteReply, ExecuteAndWaitError>> execute_and_wait(
      Client client, proto::ExecuteTransactionRequest request, std::chrono::steady_clock::duration timeout);

  explicit Client(transport::Channel channel)
      : channel_(std::move(channel)), headers_(std::make_shared<const HeaderMap>()) {}

  ServiceChannel service_channel() const { return ServiceChannel(channel_, headers_, max_decoding_message_size_); }

  transport::Channel channel_;
  std::shared_ptr<const HeaderMap> headers_;
  std::optional<uint64_t> max_decoding_message_size_;  // never set: 4 MiB applies
};

// A reply whose content does not convert, as a status: UNKNOWN, the error's
// text as message, the error as source, and the reply's metadata.
Status status_from_error_with_metadata(const TryFromProtoError& error, transport::Metadata metadata);

}  // namespace kelm::rpc::rpc_client
