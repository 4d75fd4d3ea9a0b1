// The system-state, model and epoch methods (read_methods.h). Each reads a
// fresh system state through the SDK (GetEpoch for the current epoch, under
// the node lock) and builds its result once the lock is released; nothing
// is kept between calls or between the passes of the epoch wait.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/render.h"
#include "kelm/python/bridge.h"
#include "kelm/python/client_calls.h"
#include "kelm/python/conversions.h"
#include "kelm/python/read_methods.h"
#include "kelm/python/read_results.h"
#include "kelm/runtime/sleep.h"

namespace kelm::python {
namespace {

// A method taking only self whose result is `build(state)`.
template <class Build>
PyObject* from_latest_state(PyObject* self, Build build) {
  auto client = client_of(self);
  if (!client) return raise_failure(client.error());
  auto operation = [](sdk::KelmClient sdk_client, Build build_result)
      -> asio::awaitable<Result<std::invoke_result_t<Build&, const types::SystemStateV1&>>> {
    auto state = co_await sdk_client.get_latest_system_state();
    if (!state) co_return std::unexpected(runtime_failure(state.error()));
    co_return build_result(state->v1());
  };
  return spawn_awaitable(operation((*client)->client, std::move(build)));
}

// The id texts of get_model_manifests' argument: a sequence of str (not a
// str itself), else the field model_ids of an object or dict, which must be
// a sequence of str.
Result<std::vector<std::string>> model_id_texts(PyObject* argument) {
  if (!PyUnicode_Check(argument)) {
    auto texts = to_list<std::string>(argument, to_owned_str);
    if (texts) return texts;
    PyErr_Clear();
  }
  auto ids = find_field(argument, "model_ids");
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!*ids) return std::unexpected(Failure::value_error("Expected a list of model ID strings or an object with .model_ids"));
  return to_list<std::string>(ids->get(), to_owned_str);
}

asio::awaitable<Result<base::Render>> manifests_of(sdk::KelmClient client, std::vector<std::string> ids) {
  auto state = co_await client.get_latest_system_state();
  if (!state) co_return std::unexpected(runtime_failure(state.error()));
  auto manifests = model_manifests(state->v1(), ids);
  if (!manifests) co_return std::unexpected(manifests.error());
  co_return base::render(*manifests);
}

// The new epoch, polled once a second after the first read until the
// deadline (checked at the top of each pass) has passed.
asio::awaitable<Result<uint64_t>> next_epoch(sdk::KelmClient client, double timeout_seconds) {
  auto state = co_await client.get_latest_system_state();
  if (!state) co_return std::unexpected(runtime_failure(state.error()));
  const uint64_t start_epoch = state->v1().epoch;
  const auto now = std::chrono::steady_clock::now();
  auto timeout = epoch_wait_timeout(timeout_seconds, now);
  if (!timeout) co_return std::unexpected(timeout.error());
  const auto deadline = now + *timeout;
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) {
      co_return std::unexpected(Failure::runtime_error(
          fmt::format("Epoch did not advance within {}s", shortest_decimal(timeout_seconds))));
    }
    co_await runtime::sleep_for(std::chrono::seconds(1));
    auto current = co_await client.get_latest_system_state();
    if (!current) co_return std::unexpected(runtime_failure(current.error()));
    if (current->v1().epoch > start_epoch) co_return current->v1().epoch;
  }
}

}  // namespace

PyObject* get_latest_system_state(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) { return base::render(state); });
}

PyObject* get_embedding_dim(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) -> uint64_t {
    return state.parameters.target_embedding_dim;
  });
}

PyObject* get_model_min_stake(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) -> uint64_t {
    return state.parameters.model_min_stake;
  });
}

PyObject* get_next_epoch_timestamp(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) { return epoch_start_after(state, 1); });
}

PyObject* get_following_epoch_timestamp(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) { return epoch_start_after(state, 2); });
}

PyObject* get_active_models(PyObject* self, PyObject*) {
  return from_latest_state(self, [](const types::SystemStateV1& state) { return base::render(active_models(state)); });
}

PyObject* get_model_manifests(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"model_ids_or_target"}};
  auto call = bind_client_call("KelmClient.get_model_manifests()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto ids = model_id_texts(call.arguments[0]);
  if (!ids) return raise_failure(ids.error());
  return spawn_awaitable(manifests_of(call.client->client, std::move(*ids)));
}

PyObject* wait_for_next_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"timeout", false}};
  auto call = bind_client_call("KelmClient.wait_for_next_epoch()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  double timeout = 120.0;
  if (call.arguments[0] != nullptr) {
    auto value = to_f64(call.arguments[0]);
    if (!value) return raise_failure(argument_failure("timeout", std::move(value.error())));
    timeout = *value;
  }
  return spawn_awaitable(next_epoch(call.client->client, timeout));
}

}  // namespace kelm::python
