// The scoring and admin services of an SDK client: each optional, each
// behind an asynchronous mutex of its own, independent of each other and of
// the node lock. KelmClient (client.h) holds one AuxiliaryServices and
// forwards its three operations.
//
// `connect` connects the services whose URLs are given, scoring first, at
// once (no timeout, no keep-alive; https gets TLS with the built-in web
// roots). A failure is Error::RpcInit "Error initializing RPC client:
// invalid URI" or "...: transport error: {cause}"; a channel connected
// before the failure is dropped with the half-built value.
//
// Each operation:
//   - without that service's client fails at once with
//     Error::ServiceNotConfigured ("No scoring_url was provided when creating
//     KelmClient", or "No admin_url ..."), locking nothing and sending
//     nothing;
//   - otherwise waits for the service's mutex (in arrival order), makes one
//     unary call with canonical-encoded bodies, and releases the mutex once
//     the reply is decoded or the call has failed;
//   - reports a failed call as Error::Grpc with the status in the scoring
//     and admin form ("code: '{description}', message: ..."). No retries, no
//     deadline, no metadata of its own.
// Copies share the clients and their mutexes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kelm/rpc/auxiliary/clients.h"
#include "kelm/rpc/codec/auxiliary_records.h"
#include "kelm/runtime/mutex.h"
#include "kelm/sdk/error.h"

namespace kelm::sdk {

class AuxiliaryServices {
 public:
  AuxiliaryServices() = default;

  static asio::awaitable<std::expected<AuxiliaryServices, Error>> connect(std::optional<std::string> scoring_url,
                                                                         std::optional<std::string> admin_url);

  // "/scoring.Scoring/Score": the whole reply.
  asio::awaitable<std::expected<rpc::codec::ScoreResponse, Error>> score(rpc::codec::ScoreRequest request) const;
  // "/scoring.Scoring/Health": the reply's boolean.
  asio::awaitable<std::expected<bool, Error>> scoring_health() const;
  // "/admin.Admin/AdvanceEpoch": the epoch reached.
  asio::awaitable<std::expected<uint64_t, Error>> advance_epoch() const;

 private:
  std::shared_ptr<runtime::Mutex<rpc::auxiliary::ScoringClient>> scoring_;
  std::shared_ptr<runtime::Mutex<rpc::auxiliary::AdminClient>> admin_;
};

}  // namespace kelm::sdk
