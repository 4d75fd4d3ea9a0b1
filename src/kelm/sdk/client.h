// KelmClient: the SDK's client of the network, built by KelmClientBuilder.
//
//   auto client = co_await KelmClientBuilder().scoring_url(url).build("http://127.0.0.1:9000");
//   auto balance = co_await client->get_balance(address);
//   auto effects = co_await client->sign_and_execute_with_retry(signer, sender, kind, "TransferCoin");
//
// A KelmClient is a cheap handle: copies share the typed node client (behind
// one read/write lock) and the optional scoring and admin clients (each
// behind a mutex of its own, services.h). Every operation returns an
// awaitable that holds a copy of the handle, so the clients live until the
// last copy and the last call are gone, and calls of the copies may overlap.
//
// The node lock serves tasks in arrival order; a waiting exclusive request
// holds back later shared ones. Who takes it, and for how long:
//   exclusive  get_server_version, get_chain_name, check_api_version, every
//              ledger read, list_targets, execute_transaction,
//              simulate_transaction: from the request until the reply is
//              converted (get_architecture_version once, across its two
//              steps); each attempt of sign_and_execute_with_retry: after
//              signing, through the subscription, the execute call, the wait
//              for the checkpoint (up to 30 s) and the conversion
//   shared     list_owned_objects: only while the node client is copied and
//              the stream is opened; the pages are read without the lock
// So the unary node calls of one client go out one at a time, and a
// transaction waiting for its checkpoint holds up every other node call of
// that client. A task cancelled while waiting leaves the queue; one
// cancelled while holding releases the lock; the client stays usable.
//
// Errors: the reads, listings and direct execution return the typed node
// client's gRPC status unchanged (shown in the node form,
// rpc::transport::node_status_text); check_api_version, the executor and the
// scoring and admin calls return an sdk::Error (error.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/api/client.h"
#include "kelm/rpc/codec/auxiliary_records.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/runtime/rw_lock.h"
#include "kelm/sdk/error.h"
#include "kelm/sdk/executor.h"
#include "kelm/sdk/keypair.h"
#include "kelm/sdk/services.h"
#include "kelm/types/address.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/digest.h"
#include "kelm/types/effects.h"
#include "kelm/types/object.h"
#include "kelm/types/signed_transaction.h"
#include "kelm/types/system_state.h"
#include "kelm/types/transaction.h"

namespace kelm::sdk {

// The API version this client speaks, compared with the part of the
// server's version after its last "/".
inline constexpr std::string_view kClientApiVersion = "0.1.9";

class KelmClient {
 public:
  using Status = rpc::transport::Status;
  template <class T>
  using Reply = asio::awaitable<std::expected<T, Status>>;
  template <class T>
  using Outcome = asio::awaitable<std::expected<T, Error>>;

  // --- Identity: one GetServiceInfo call under the exclusive lock. ---

  // The reply's server text; NOT_FOUND "server_version not found in service
  // info response" when absent.
  Reply<std::string> get_server_version() const;
  // The reply's chain text; NOT_FOUND "chain not found in service info
  // response" when absent.
  Reply<std::string> get_chain_name() const;
  // Succeeds when the server version's part after its last "/" (the whole
  // text without "/") equals "0.1.9" byte for byte. A failed read is
  // Error::Rpc; another version is Error::ApiVersionMismatch naming the
  // whole server version.
  Outcome<void> check_api_version() const;

  // --- Ledger reads: one typed read each, under the exclusive lock. ---

  Reply<types::CertifiedCheckpointSummary> get_latest_checkpoint() const;
  Reply<types::CertifiedCheckpointSummary> get_checkpoint_summary(uint64_t sequence_number) const;
  Reply<types::Object> get_object(types::ObjectID id) const;
  Reply<types::Object> get_object_with_version(types::ObjectID id, uint64_t version) const;
  // In shannons.
  Reply<uint64_t> get_balance(types::KelmAddress address) const;
  Reply<types::SystemState> get_latest_system_state() const;
  // The reply as received; no epoch asks for the current one.
  Reply<rpc::proto::GetEpochResponse> get_epoch(std::optional<uint64_t> epoch) const;
  Reply<uint64_t> get_protocol_version() const;
  // The protocol configuration, then its "model_architecture_version",
  // under one hold of the lock.
  Reply<uint64_t> get_architecture_version() const;
  Reply<rpc::convert::TransactionQueryResult> get_transaction(types::TransactionDigest digest) const;

  // One page of targets: the request is sent unchanged (no defaults, no
  // paging) and the reply returned as received.
  Reply<rpc::proto::ListTargetsResponse> list_targets(rpc::proto::ListTargetsRequest request) const;

  // --- Transactions (executor.h for the retry rules). ---

  // Picks the gas coin, signs, executes and waits for the checkpoint,
  // retrying after object-lock conflicts. `label` (the kind's name, e.g.
  // "TransferCoin") appears in the two warnings and in the failed-status
  // text. The sender is not checked against the signer.
  Outcome<types::TransactionEffects> sign_and_execute_with_retry(Keypair signer, types::KelmAddress sender,
                                                                 types::TransactionKind kind,
                                                                 std::string label) const;
  // One attempt's first step: lists every coin of `sender` afresh and
  // builds V1 data paying gas with the largest coin not in `excluded`.
  // Error::Data with the listing's status text, or "No available gas coin
  // for address {} (excluded {} locked coins)".
  Outcome<types::TransactionData> build_transaction_data_excluding(types::KelmAddress sender,
                                                                   types::TransactionKind kind,
                                                                   ExcludedCoins excluded) const;
  // One attempt's second step: signs `data` before taking the lock, then
  // executes and waits for the checkpoint. A status is Error::Grpc with its
  // node-form text; a failed execution status is Error::TransactionFailed
  // "{label} failed: {status debug text}" (built after the lock is gone).
  Outcome<types::TransactionEffects> sign_and_execute(Keypair signer, types::TransactionData data,
                                                      std::string label) const;
  // The id after "Object (0x" in a lock-conflict text (executor.h).
  static std::optional<types::ObjectID> parse_locked_object_id(std::string_view text) {
    return sdk::parse_locked_object_id(text);
  }

  // Opens the owned-object stream under the shared lock; the stream holds
  // its own copy of the node client and reads its pages without the lock.
  asio::awaitable<rpc::client::OwnedObjectStream> list_owned_objects(rpc::proto::ListOwnedObjectsRequest request) const;
  // Executes an already signed transaction: no gas choice, no checkpoint
  // wait, no retry; a status is returned unchanged.
  Reply<rpc::convert::ExecutionResult> execute_transaction(types::SignedTransaction transaction) const;
  Reply<rpc::convert::SimulationResult> simulate_transaction(types::TransactionData data) const;

  // --- Scoring and admin services (services.h). ---

  Outcome<rpc::codec::ScoreResponse> score(rpc::codec::ScoreRequest request) const {
    return services_.score(std::move(request));
  }
  Outcome<bool> scoring_health() const { return services_.scoring_health(); }
  Outcome<uint64_t> advance_epoch() const { return services_.advance_epoch(); }

 private:
  friend class KelmClientBuilder;
  friend struct KelmClientTestAccess;  // tests shorten the checkpoint wait
  using NodeLock = runtime::RwLock<rpc::client::Client>;

  KelmClient(rpc::client::Client node, AuxiliaryServices services)
      : node_(std::make_shared<NodeLock>(std::move(node))), services_(std::move(services)) {}

  std::shared_ptr<NodeLock> node_;
  AuxiliaryServices services_;
  std::chrono::steady_clock::duration checkpoint_wait_ = kCheckpointWait;
};

// Builds a KelmClient from URLs. Without scoring or admin URL the client
// holds no client for that service.
class KelmClientBuilder {
 public:
  KelmClientBuilder& scoring_url(std::string url) {
    scoring_url_ = std::move(url);
    return *this;
  }
  KelmClientBuilder& admin_url(std::string url) {
    admin_url_ = std::move(url);
    return *this;
  }

  // In this order, the first failure ending the build with Error::RpcInit:
  //   1. the node client, lazily: nothing is contacted, so a node that is
  //      down is noticed by the first call; a URL that does not parse gives
  //      the text of that UNKNOWN status (node form);
  //   2. the scoring service, connected at once when its URL is given;
  //   3. the admin service, the same.
  // A failed build leaves nothing connected.
  asio::awaitable<std::expected<KelmClient, Error>> build(std::string node_url) const;

 private:
  static asio::awaitable<std::expected<KelmClient, Error>> build_client(std::string node_url,
                                                                       std::optional<std::string> scoring_url,
                                                                       std::optional<std::string> admin_url);

  std::optional<std::string> scoring_url_;
  std::optional<std::string> admin_url_;
};

}  // namespace kelm::sdk
