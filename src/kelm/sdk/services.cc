/*
 * Connects the optional scoring and admin clients and wraps each in a shared asynchronous mutex.
 * Every service call runs through one helper that checks the client is present, holds its mutex
 * for exactly one call, and maps a failed status to Error::Grpc. The public methods only hand
 * their shared pointer to a free coroutine, so the call's frame keeps the mutex and client alive
 * by itself, not through the AuxiliaryServices object.
 */
#include "kelm/sdk/services.h"

#include <utility>

#include "kelm/rpc/transport/status.h"
#include "kelm/sdk/faucet_client.h"

namespace kelm::sdk {
namespace {

using rpc::auxiliary::AdminClient;
using rpc::auxiliary::ScoringClient;
using rpc::codec::AdvanceEpochResponse;
using rpc::codec::HealthResponse;
using rpc::codec::ScoreRequest;
using rpc::codec::ScoreResponse;

// Text of ServiceNotConfigured when the matching URL was not given to connect.
constexpr const char* kNoScoring = "No scoring_url was provided when creating KelmClient";
constexpr const char* kNoAdmin = "No admin_url was provided when creating KelmClient";

template <class Client>
asio::awaitable<std::expected<std::shared_ptr<runtime::Mutex<Client>>, Error>> connect_one(std::string url) {
  auto client = co_await Client::connect(url);
  // A connect failure keeps only its message, wrapped as Error::rpc_init.
  if (!client) co_return std::unexpected(Error::rpc_init(client.error().message));
  // Shared, so every copy of AuxiliaryServices uses the same client and the same lock.
  co_return std::make_shared<runtime::Mutex<Client>>(std::move(*client));
}

// One call under the service's mutex: `call(client)` gives the call's
// awaitable, which owns what it needs. The mutex is released as soon as the
// reply is decoded or the call has failed.
template <class Reply, class Client, class Call>
asio::awaitable<std::expected<Reply, Error>> call_locked(std::shared_ptr<runtime::Mutex<Client>> service,
                                                          const char* missing, Call call) {
  // A null pointer means that service's URL was absent, so nothing is locked or sent.
  if (!service) co_return std::unexpected(Error::service_not_configured(missing));
  auto client = co_await service->lock();
  auto reply = co_await call(*client);
  // Released before the error is mapped and the reply moved out, so the next waiter can start at
  // once.
  client.unlock();
  if (!reply) co_return std::unexpected(Error::grpc(rpc::transport::service_status_text(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<ScoreResponse, Error>> score_locked(
    std::shared_ptr<runtime::Mutex<ScoringClient>> scoring, ScoreRequest request) {
  // The lambda moves `request` by reference. It runs once inside call_locked, while this frame,
  // which owns `request`, is suspended awaiting it.
  auto call = [&request](const ScoringClient& client) { return client.score(std::move(request)); };
  co_return co_await call_locked<ScoreResponse>(std::move(scoring), kNoScoring, call);
}

asio::awaitable<std::expected<bool, Error>> health_locked(std::shared_ptr<runtime::Mutex<ScoringClient>> scoring) {
  auto call = [](const ScoringClient& client) { return client.health(); };
  auto reply = co_await call_locked<HealthResponse>(std::move(scoring), kNoScoring, call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->healthy;
}

asio::awaitable<std::expected<uint64_t, Error>> advance_epoch_locked(
    std::shared_ptr<runtime::Mutex<AdminClient>> admin) {
  auto call = [](const AdminClient& client) { return client.advance_epoch(); };
  auto reply = co_await call_locked<AdvanceEpochResponse>(std::move(admin), kNoAdmin, call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->epoch;
}

}  // namespace

asio::awaitable<std::expected<AuxiliaryServices, Error>> AuxiliaryServices::connect(
    std::optional<std::string> scoring_url, std::optional<std::string> admin_url) {
  AuxiliaryServices services;
  if (scoring_url) {
    // Scoring connects first; if it fails, the function returns before admin is tried.
    auto scoring = co_await connect_one<ScoringClient>(std::move(*scoring_url));
    if (!scoring) co_return std::unexpected(std::move(scoring.error()));
    services.scoring_ = std::move(*scoring);
  }
  if (admin_url) {
    auto admin = co_await connect_one<AdminClient>(std::move(*admin_url));
    if (!admin) co_return std::unexpected(std::move(admin.error()));  // drops the scoring channel
    services.admin_ = std::move(*admin);
  }
  co_return services;
}

asio::awaitable<std::expected<ScoreResponse, Error>> AuxiliaryServices::score(ScoreRequest request) const {
  // The shared_ptr is passed by value, so the coroutine frame holds its own reference.
  return score_locked(scoring_, std::move(request));
}

asio::awaitable<std::expected<bool, Error>> AuxiliaryServices::scoring_health() const {
  return health_locked(scoring_);
}

asio::awaitable<std::expected<uint64_t, Error>> AuxiliaryServices::advance_epoch() const {
  return advance_epoch_locked(admin_);
}

}  // namespace kelm::sdk
