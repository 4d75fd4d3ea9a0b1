/*
 * Parses the arguments of list_targets and get_targets into a TargetQuery on the caller's thread,
 * then runs list_task, which sends one listing request and renders the result. The two methods
 * share target_query and list, and differ only in their parameter table and their Listing value.
 * The parameter tables fix the indices target_query reads.
 */
#include "kelm/python/target_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "kelm/python/bridge.h"
#include "kelm/python/client_calls.h"
#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/target_listing.h"
#include "kelm/python/transaction_inputs.h"

namespace kelm::python {
namespace {

// status, claimable, epoch, limit and, for list_targets, read_mask, in that
// order; the first failure raises.
Result<TargetQuery> target_query(std::span<PyObject* const> bound) {
  TargetQuery query;
  auto status = optional_argument<std::string>("status", bound[0], to_owned_str);
  if (!status) return std::unexpected(std::move(status.error()));
  query.status = std::move(*status);
  // claimable keeps its false default unless given; to_strict_bool accepts only a bool, so 1 is a
  // TypeError.
  if (bound[1] != nullptr) {
    auto claimable = to_strict_bool(bound[1]);
    if (!claimable) return std::unexpected(argument_failure("claimable", std::move(claimable.error())));
    query.claimable = *claimable;
  }
  auto epoch = optional_argument<uint64_t>("epoch", bound[2], to_u64);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  // An omitted epoch stays nullopt, so the request carries no epoch filter.
  query.epoch = *epoch;
  auto limit = optional_argument<uint32_t>("limit", bound[3], to_u32);
  if (!limit) return std::unexpected(std::move(limit.error()));
  query.limit = *limit;
  // get_targets binds only four parameters, so read_mask stays absent and target_listing_request
  // falls back to kDefaultTargetReadMask.
  if (bound.size() > 4) {
    auto mask = optional_argument<std::string>("read_mask", bound[4], to_owned_str);
    if (!mask) return std::unexpected(std::move(mask.error()));
    query.read_mask = std::move(*mask);
  }
  return query;
}

enum class Listing { kPage, kList };

asio::awaitable<Result<base::Render>> list_task(sdk::KelmClient client, TargetQuery query, Listing listing) {
  auto reply = co_await client.list_targets(target_listing_request(query));
  if (!reply) co_return std::unexpected(runtime_failure(reply.error()));
  TargetPageObj page = target_page(*reply);
  // kList renders only the targets and drops next_page_token.
  if (listing == Listing::kList) co_return base::render(page.targets);
  co_return base::render(page);
}

// Every parameter is optional, and the order must match the indices target_query reads.
constexpr Parameter kListParameters[] = {
    {"status", false}, {"claimable", false}, {"epoch", false}, {"limit", false}, {"read_mask", false}};

constexpr Parameter kGetParameters[] = {{"status", false}, {"claimable", false}, {"epoch", false}, {"limit", false}};

template <size_t N>
PyObject* list(Listing listing, const ClientCall<N>& call) {
  // A null client means binding failed and an exception is already set.
  if (call.client == nullptr) return nullptr;
  auto query = target_query(call.arguments);
  if (!query) return raise_failure(query.error());
  return spawn_awaitable(list_task(call.client->client, std::move(*query), listing));
}

}  // namespace

PyObject* list_targets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list(Listing::kPage, bind_client_call("KelmClient.list_targets()", kListParameters, self, args, kwargs));
}

PyObject* get_targets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list(Listing::kList, bind_client_call("KelmClient.get_targets()", kGetParameters, self, args, kwargs));
}

}  // namespace kelm::python
