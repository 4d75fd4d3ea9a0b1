// The ledger inputs of the transaction methods, fetched on a worker (phase 3
// of transaction_table.h), and the two fetch helpers they share.
//
// `Node` is the SDK client (sdk::KelmClient) or a test double with its
// shape:
//   list_owned_objects(ListOwnedObjectsRequest) -> awaitable<Stream>, where
//       Stream::next() -> awaitable<optional<expected<Object, Status>>>
//   get_object(ObjectID)             -> awaitable<expected<Object, Status>>
//   get_architecture_version()       -> awaitable<expected<uint64_t, Status>>
//   get_latest_system_state()        -> awaitable<expected<SystemState, Status>>
// Each call takes the SDK's node lock by itself; nothing is held between
// calls. A status ends the fetch with RuntimeError carrying its text (the
// node form, transport::node_status_text).
//
//   auto_fetch_coin        reads every page of the owner's coins (100 per
//                          page) and returns the largest one's reference
//                          (the first of equal ones; an object that does not
//                          read as a coin counts 0); none: "No coin found
//                          for {owner}".
//   auto_fetch_object_ref  the current reference of the object.
//   bond coin              the first coin of a listing with page size 1;
//                          no further page is asked for; none: "No bond coin
//                          found for address {owner}".
//   model commit inputs    the architecture version, always and first; then
//                          the minimum model stake of the system state's
//                          parameters, only when no stake was given.
//   object references      one after another in list order; the first
//                          failure ends the fetch, and later ids are not
//                          read.
// {owner} is 64 lowercase hex digits without "0x".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kelm/python/failure.h"
#include "kelm/python/sdk_failures.h"
#include "kelm/python/transaction_table.h"
#include "kelm/sdk/executor.h"
#include "kelm/types/address.h"
#include "kelm/types/object.h"

namespace kelm::python {

// The executor's own listing and choice, with nothing excluded.
template <class Node>
asio::awaitable<Result<types::ObjectRef>> auto_fetch_coin(const Node& node, types::KelmAddress owner) {
  auto stream = co_await node.list_owned_objects(sdk::gas_coin_listing_request(owner));
  const sdk::ExcludedCoins none;
  sdk::GasCoinChoice choice(none);
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(runtime_failure(item->error()));
    choice.consider(**item);
  }
  if (!choice.best()) co_return std::unexpected(Failure::runtime_error("No coin found for " + owner.to_hex()));
  co_return *choice.best();
}

template <class Node>
asio::awaitable<Result<types::ObjectRef>> auto_fetch_object_ref(const Node& node, types::ObjectID id) {
  auto object = co_await node.get_object(id);
  if (!object) co_return std::unexpected(runtime_failure(object.error()));
  co_return (*object)->compute_object_reference();
}

template <class Node>
asio::awaitable<Result<types::ObjectRef>> fetch_bond_coin(const Node& node, types::KelmAddress owner) {
  auto request = sdk::gas_coin_listing_request(owner);
  request.page_size = 1;
  auto stream = co_await node.list_owned_objects(std::move(request));
  auto item = co_await stream.next();
  if (!item) co_return std::unexpected(Failure::runtime_error("No bond coin found for address " + owner.to_hex()));
  if (!*item) co_return std::unexpected(runtime_failure(item->error()));
  co_return (**item)->compute_object_reference();
}

template <class Node>
asio::awaitable<Result<std::vector<types::ObjectRef>>> fetch_object_refs(const Node& node,
                                                                         std::vector<types::ObjectID> ids) {
  std::vector<types::ObjectRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) {
    auto ref = co_await auto_fetch_object_ref(node, id);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    refs.push_back(std::move(*ref));
  }
  co_return refs;
}

template <class Node>
asio::awaitable<Result<Fetched>> fetch_model_commit_inputs(const Node& node, bool stake_given) {
  auto version = co_await node.get_architecture_version();
  if (!version) co_return std::unexpected(runtime_failure(version.error()));
  Fetched fetched;
  fetched.architecture_version = *version;
  if (!stake_given) {
    auto state = co_await node.get_latest_system_state();
    if (!state) co_return std::unexpected(runtime_failure(state.error()));
    fetched.min_stake = state->v1().parameters.model_min_stake;
  }
  co_return fetched;
}

// The ids an object-reference fetch reads: one id, or a list of them.
std::vector<types::ObjectID> ids_to_fetch(const Slot& slot);

// The inputs `method` names, for `sender`, given its parsed slots.
template <class Node>
asio::awaitable<Result<Fetched>> fetch_inputs(const Node& node, const TransactionMethod& method, const Slots& slots,
                                              types::KelmAddress sender) {
  Fetched fetched;
  switch (method.fetch) {
    case Fetch::kNothing:
      break;
    // (One co_await per statement, outside any conditional expression: GCC
    // 12 destroys what such an expression holds twice.)
    case Fetch::kLargestCoin: {
      auto coin = co_await auto_fetch_coin(node, sender);
      if (!coin) co_return std::unexpected(std::move(coin.error()));
      fetched.coin = std::move(*coin);
      break;
    }
    case Fetch::kBondCoin: {
      auto coin = co_await fetch_bond_coin(node, sender);
      if (!coin) co_return std::unexpected(std::move(coin.error()));
      fetched.coin = std::move(*coin);
      break;
    }
    case Fetch::kObjectRef:
    case Fetch::kObjectRefs: {
      auto refs = co_await fetch_object_refs(node, ids_to_fetch(slots[method.fetch_slot]));
      if (!refs) co_return std::unexpected(std::move(refs.error()));
      fetched.refs = std::move(*refs);
      break;
    }
    case Fetch::kModelCommitInputs: {
      const bool stake_given = !std::holds_alternative<std::monostate>(slots[method.fetch_slot]);
      auto inputs = co_await fetch_model_commit_inputs(node, stake_given);
      if (!inputs) co_return std::unexpected(std::move(inputs.error()));
      fetched = std::move(*inputs);
      break;
    }
  }
  co_return fetched;
}

}  // namespace kelm::python
