/*
 * Implements the SDK client over a node client behind a shared read/write lock. Each call is a
 * coroutine holding its own copy of the lock's shared_ptr. Most calls go through exclusive, which
 * keeps the write side through both the request and the conversion of its reply. Owned-object
 * listing takes only the read side, and only to open its stream. A transaction is built from a
 * fresh coin listing, signed without the lock, then executed and awaited under it, with attempts
 * repeated through run_attempts.
 */
#include "kelm/sdk/client.h"

#include <utility>

#include "kelm/base/debug_text.h"
#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/api/rpc_error.h"

namespace kelm::sdk {
namespace {

using rpc::client::Client;
using rpc::transport::node_status_text;
using NodeLock = runtime::RwLock<Client>;
using NodeHandle = std::shared_ptr<NodeLock>;

// Runs `read(typed client)` under the exclusive lock, held until the read
// (call and conversion) has returned. `read` gives the read's awaitable; it
// lives in this frame, so the awaitable may refer to what it captured.
template <class Read>
auto exclusive(NodeHandle node, Read read) -> decltype(read(std::declval<const Client&>())) {
  // The guard from write() lives in this frame until the co_return, so the lock is held across the
  // whole awaited read.
  auto client = co_await node->write();
  co_return co_await read(*client);
}

asio::awaitable<std::expected<void, Error>> check_version(NodeHandle node) {
  // The version call holds the exclusive lock like any other read; a failed status becomes
  // Error::rpc through RpcError::from_status.
  auto version = co_await exclusive(std::move(node), [](const Client& c) { return c.get_server_version(); });
  if (!version) co_return std::unexpected(Error::rpc(rpc::RpcError::from_status(std::move(version.error()))));
  const std::string_view text = *version;
  // Only the part after the last slash is compared: a server text "node/0.1.9" gives "0.1.9", and
  // a text with no slash is compared whole.
  const size_t slash = text.rfind('/');
  const std::string_view compared = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (compared == kClientApiVersion) co_return std::expected<void, Error>();
  // The mismatch error names the whole server text, not the compared part.
  co_return std::unexpected(Error::api_version_mismatch(std::string(kClientApiVersion), std::move(*version)));
}

asio::awaitable<rpc::client::OwnedObjectStream> open_owned_objects(NodeHandle node,
                                                              rpc::proto::ListOwnedObjectsRequest request) {
  // Only the read side is taken, since opening a listing needs no exclusive use of the client.
  auto client = co_await node->read();
  // The stream takes its own copy of the node client; the lock goes when
  // this returns.
  co_return client->list_owned_objects(std::move(request));
}

asio::awaitable<std::expected<types::TransactionData, Error>> build_data(NodeHandle node, types::KelmAddress sender,
                                                                         types::TransactionKind kind,
                                                                         ExcludedCoins excluded) {
  // Each call opens a new listing, so an attempt never reuses an earlier attempt's coin list.
  rpc::client::OwnedObjectStream coins = co_await open_owned_objects(std::move(node), gas_coin_listing_request(sender));
  GasCoinChoice choice(excluded);
  // An empty result ends the stream; otherwise each item is either an object or an error status,
  // and the first error ends the build with Error::data.
  while (auto item = co_await coins.next()) {
    if (!*item) co_return std::unexpected(Error::data(node_status_text(item->error())));
    choice.consider(**item);
  }
  // With no candidate left, for example two coins that are both excluded, the text reports
  // excluded.size(), which is 2.
  if (!choice.best()) co_return std::unexpected(Error::data(no_gas_coin_text(sender, excluded.size())));
  co_return transaction_data_with_gas(std::move(kind), sender, *choice.best());
}

asio::awaitable<std::expected<types::TransactionEffects, Error>> execute_and_wait(
    NodeHandle node, Keypair signer, types::TransactionData data, std::string label,
    std::chrono::steady_clock::duration wait) {
  // Signing happens before exclusive is awaited, so the lock is not held while signing.
  types::SignedTransaction transaction = signer.sign_transaction(std::move(data));
  // transaction is captured by reference; it lives in this suspended frame until exclusive has
  // returned.
  auto result = co_await exclusive(std::move(node), [&transaction, wait](const Client& c) {
    return c.execute_transaction_and_wait(transaction, wait);
  });
  // Any status from the call becomes Error::grpc with its node-form text.
  if (!result) co_return std::unexpected(Error::grpc(node_status_text(result.error())));
  types::TransactionEffects& effects = result->effects;
  // A reply that arrived can still carry a failed execution status, which is turned into an error
  // here.
  if (!effects.status().is_success()) {
    co_return std::unexpected(Error::transaction_failed(label + " failed: " + base::debug_text(effects.status())));
  }
  co_return std::move(effects);
}

}  // namespace

// Each public read passes node_ by value into exclusive and captures its arguments by value, so
// the returned awaitable does not need this object to stay alive.
KelmClient::Reply<std::string> KelmClient::get_server_version() const {
  return exclusive(node_, [](const Client& c) { return c.get_server_version(); });
}

KelmClient::Reply<std::string> KelmClient::get_chain_name() const {
  return exclusive(node_, [](const Client& c) { return c.get_chain_name(); });
}

KelmClient::Outcome<void> KelmClient::check_api_version() const { return check_version(node_); }

KelmClient::Reply<types::CertifiedCheckpointSummary> KelmClient::get_latest_checkpoint() const {
  return exclusive(node_, [](const Client& c) { return c.get_latest_checkpoint(); });
}

KelmClient::Reply<types::CertifiedCheckpointSummary> KelmClient::get_checkpoint_summary(
    uint64_t sequence_number) const {
  return exclusive(node_, [sequence_number](const Client& c) { return c.get_checkpoint_summary(sequence_number); });
}

KelmClient::Reply<types::Object> KelmClient::get_object(types::ObjectID id) const {
  return exclusive(node_, [id](const Client& c) { return c.get_object(id); });
}

KelmClient::Reply<types::Object> KelmClient::get_object_with_version(types::ObjectID id, uint64_t version) const {
  return exclusive(node_, [id, version](const Client& c) { return c.get_object_with_version(id, version); });
}

KelmClient::Reply<uint64_t> KelmClient::get_balance(types::KelmAddress address) const {
  return exclusive(node_, [address](const Client& c) { return c.get_balance(address); });
}

KelmClient::Reply<types::SystemState> KelmClient::get_latest_system_state() const {
  return exclusive(node_, [](const Client& c) { return c.get_latest_system_state(); });
}

KelmClient::Reply<rpc::proto::GetEpochResponse> KelmClient::get_epoch(std::optional<uint64_t> epoch) const {
  return exclusive(node_, [epoch](const Client& c) { return c.get_epoch(epoch); });
}

KelmClient::Reply<uint64_t> KelmClient::get_protocol_version() const {
  return exclusive(node_, [](const Client& c) { return c.get_protocol_version(); });
}

KelmClient::Reply<uint64_t> KelmClient::get_architecture_version() const {
  return exclusive(node_, [](const Client& c) { return c.get_architecture_version(); });
}

KelmClient::Reply<rpc::convert::TransactionQueryResult> KelmClient::get_transaction(
    types::TransactionDigest digest) const {
  return exclusive(node_, [digest](const Client& c) { return c.get_transaction(digest); });
}

KelmClient::Reply<rpc::proto::ListTargetsResponse> KelmClient::list_targets(
    rpc::proto::ListTargetsRequest request) const {
  return exclusive(node_, [request = std::move(request)](const Client& c) { return c.list_targets(request); });
}

KelmClient::Outcome<types::TransactionEffects> KelmClient::sign_and_execute_with_retry(Keypair signer,
                                                                                      types::KelmAddress sender,
                                                                                      types::TransactionKind kind,
                                                                                      std::string label) const {
  AttemptSteps steps;
  // Each attempt gets a fresh copy of the kind and lists the coins again.
  steps.build = [self = *this, sender, kind = std::move(kind)](const ExcludedCoins& excluded) {
    return self.build_transaction_data_excluding(sender, kind, excluded);
  };
  // self is a copy of this client, so both closures keep the lock and services alive. The lambda
  // is not mutable, so signer is copied into each attempt.
  steps.sign_and_execute = [self = *this, signer = std::move(signer), label](types::TransactionData data) {
    return self.sign_and_execute(signer, std::move(data), label);
  };
  // label was already copied into the second closure, so moving it here leaves that copy intact.
  return run_attempts(std::move(steps), std::move(label));
}

KelmClient::Outcome<types::TransactionData> KelmClient::build_transaction_data_excluding(
    types::KelmAddress sender, types::TransactionKind kind, ExcludedCoins excluded) const {
  return build_data(node_, sender, std::move(kind), std::move(excluded));
}

KelmClient::Outcome<types::TransactionEffects> KelmClient::sign_and_execute(Keypair signer, types::TransactionData data,
                                                                           std::string label) const {
  // checkpoint_wait_ is read when the call is made, so a change to it applies only to later calls.
  return execute_and_wait(node_, std::move(signer), std::move(data), std::move(label), checkpoint_wait_);
}

asio::awaitable<rpc::client::OwnedObjectStream> KelmClient::list_owned_objects(
    rpc::proto::ListOwnedObjectsRequest request) const {
  return open_owned_objects(node_, std::move(request));
}

KelmClient::Reply<rpc::convert::ExecutionResult> KelmClient::execute_transaction(
    types::SignedTransaction transaction) const {
  return exclusive(node_, [transaction = std::move(transaction)](const Client& c) {
    return c.execute_transaction(transaction);
  });
}

KelmClient::Reply<rpc::convert::SimulationResult> KelmClient::simulate_transaction(types::TransactionData data) const {
  return exclusive(node_, [data = std::move(data)](const Client& c) { return c.simulate_transaction(data); });
}

asio::awaitable<std::expected<KelmClient, Error>> KelmClientBuilder::build(std::string node_url) const {
  // The URLs are copied into a static coroutine, so the returned awaitable does not refer to this
  // builder.
  return build_client(std::move(node_url), scoring_url_, admin_url_);
}

asio::awaitable<std::expected<KelmClient, Error>> KelmClientBuilder::build_client(
    std::string node_url, std::optional<std::string> scoring_url, std::optional<std::string> admin_url) {
  // Creating the node client contacts nothing; a failure is reported as Error::rpc_init with the
  // status's node-form text.
  auto node = rpc::rpc_client::Client::create(node_url);
  if (!node) co_return std::unexpected(Error::rpc_init(node_status_text(node.error())));
  // A services error is passed on unchanged, and the node client made above is dropped with this
  // frame.
  auto services = co_await AuxiliaryServices::connect(std::move(scoring_url), std::move(admin_url));
  if (!services) co_return std::unexpected(std::move(services.error()));
  co_return KelmClient(Client(std::move(*node)), std::move(*services));
}

}  // namespace kelm::sdk
