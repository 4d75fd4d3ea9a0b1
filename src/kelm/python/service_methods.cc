/*
 * Implements KelmClient's faucet, download, scoring, health and epoch-advance methods, and the
 * table that registers them. Each Python-facing function binds and converts its arguments on the
 * caller's thread and raises at once if that fails. It then hands a coroutine to spawn_awaitable;
 * the coroutine calls the SDK or proxy and turns an error into a Failure the awaitable raises.
 * Only the faucet path takes a lock: the faucet client's mutex, held from before the gas request
 * until the Python reply has been built. service_method_entries exposes kEntries to the class
 * builder in table order.
 */
#include "kelm/python/service_methods.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "kelm/python/binder.h"
#include "kelm/python/bridge.h"
#include "kelm/python/client_calls.h"
#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/large_bytes.h"
#include "kelm/python/rendering.h"
#include "kelm/python/score_arguments.h"
#include "kelm/python/transaction_inputs.h"

namespace kelm::python {
namespace {

using FaucetHandle = std::shared_ptr<runtime::Mutex<sdk::FaucetClient>>;

// --- request_faucet ----------------------------------------------------------------

// The reply is made into Python objects before the mutex is released.
asio::awaitable<AwaitResult<PyHandle>> request_gas(FaucetHandle faucet, std::string address) {
  // The guard holds the faucet mutex until the coroutine returns, so rendering and conversion
  // happen under it and a second request on the same client waits here.
  auto guard = co_await faucet->lock();
  auto reply = co_await guard->request_gas(std::move(address));
  // A faucet error ends the awaitable with a RuntimeError carrying only runtime_failure's text,
  // and nothing is rendered.
  if (!reply) co_return std::unexpected(AwaitError(runtime_failure(reply.error())));
  // (Every step its own statement: GCC 12 destroys temporaries inside a
  // co_await expression twice.)
  base::Render tree = base::render(*reply);
  // The Python objects are built inside in_interpreter rather than here; the closure takes
  // ownership of the moved render tree, so the tree outlives this statement.
  std::move_only_function<PyObject*()> build = [tree = std::move(tree)] { return to_py_obj(tree); };
  auto rendered = co_await in_interpreter(std::move(build));
  co_return rendered;
}

// The address is converted before the faucet check, so a non-str address raises its TypeError even
// on a client that has no faucet.
PyObject* request_faucet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"address"}};
  auto bound = bind_client_call("KelmClient.request_faucet()", kParameters, self, args, kwargs);
  // A null client means binding failed with a Python exception already set, and returning nullptr
  // propagates it.
  if (bound.client == nullptr) return nullptr;
  auto address = str_argument("address", bound.arguments[0]);
  if (!address) return raise_failure(address.error());
  // Unlike the scoring and admin calls, a missing faucet raises from the call itself rather than
  // on await.
  if (!bound.client->faucet_client) {
    return raise_failure(Failure::runtime_error("No faucet_url was provided when creating KelmClient"));
  }
  return spawn_awaitable(request_gas(bound.client->faucet_client, std::move(*address)));
}

// --- downloads ---------------------------------------------------------------------

enum class Download { kModel, kSubmissionData };

asio::awaitable<Result<sdk::Body>> download(sdk::ProxyClient proxy, Download what, std::string id_text) {
  // The id is parsed inside the task, so a malformed id fails the awaitable with ValueError
  // instead of raising from fetch_model or fetch_submission_data.
  auto id = types::ObjectID::from_str(id_text);
  if (!id) co_return std::unexpected(Failure::value_error(id.error().message()));
  std::expected<sdk::Body, sdk::ProxyError> body;
  // (One co_await per statement: see transaction_inputs.h.)
  if (what == Download::kModel) {
    body = co_await proxy.fetch_model(*id);
  } else {
    body = co_await proxy.fetch_submission_data(*id);
  }
  // The proxy error's display text becomes the RuntimeError message unchanged.
  if (!body) co_return std::unexpected(Failure::runtime_error(body.error().to_string()));
  co_return std::move(*body);
}

template <Download What>
PyObject* fetch(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The parameter name is "model_id" for models and "target_id" for submission data; it serves
  // both as the keyword to bind and as the name in argument errors.
  static constexpr const char* kName = What == Download::kModel ? "model_id" : "target_id";
  static constexpr Parameter kParameters[] = {{kName}};
  auto bound = bind_client_call(What == Download::kModel ? "KelmClient.fetch_model()" : "KelmClient.fetch_submission_data()",
                    kParameters, self, args, kwargs);
  if (bound.client == nullptr) return nullptr;
  auto id = str_argument(kName, bound.arguments[0]);
  if (!id) return raise_failure(id.error());
  // The body reaches Python without a second whole copy (large_bytes.h).
  return spawn_awaitable(download(bound.client->proxy_client, What, std::move(*id)), bytes_result);
}

// --- scoring and admin ---------------------------------------------------------------

asio::awaitable<Result<base::Render>> score_task(sdk::KelmClient client, rpc::codec::ScoreRequest request) {
  auto reply = co_await client.score(std::move(request));
  if (!reply) co_return std::unexpected(runtime_failure(reply.error()));
  co_return base::render(*reply);
}

PyObject* score(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The last four parameters are optional, so an omitted one reaches score_request as nullptr and
  // is treated as not given there.
  static constexpr Parameter kParameters[] = {{"data_url"},      {"models"},           {"target_embedding"},
                                              {"data", false},   {"data_checksum", false}, {"data_size", false},
                                              {"seed", false}};
  auto bound = bind_client_call("KelmClient.score()", kParameters, self, args, kwargs);
  if (bound.client == nullptr) return nullptr;
  // All seven arguments are converted here, on the caller's thread, so any conversion or
  // data-checksum failure raises before a task exists.
  auto request = score_request(bound.arguments);
  if (!request) return raise_failure(request.error());
  return spawn_awaitable(score_task(bound.client->client, std::move(*request)));
}

asio::awaitable<Result<bool>> health_task(sdk::KelmClient client) {
  auto healthy = co_await client.scoring_health();
  if (!healthy) co_return std::unexpected(runtime_failure(healthy.error()));
  co_return *healthy;
}

asio::awaitable<Result<uint64_t>> advance_epoch_task(sdk::KelmClient client) {
  auto epoch = co_await client.advance_epoch();
  if (!epoch) co_return std::unexpected(runtime_failure(epoch.error()));
  co_return *epoch;
}

// METH_NOARGS: the instance alone.
PyObject* scoring_health(PyObject* self, PyObject*) {
  auto client = client_of(self);
  if (!client) return raise_failure(client.error());
  return spawn_awaitable(health_task((*client)->client));
}

PyObject* advance_epoch(PyObject* self, PyObject*) {
  auto client = client_of(self);
  if (!client) return raise_failure(client.error());
  return spawn_awaitable(advance_epoch_task((*client)->client));
}

// Each docstring begins with a "name($self, ...)\n--\n\n" signature line, the form CPython reads
// as the method's text signature.
MethodEntry kEntries[] = {
    {MethodKind::kAwaitable,
     {"advance_epoch", advance_epoch, METH_NOARGS,
      "advance_epoch($self)\n--\n\nTrigger epoch advancement on localnet. Returns new epoch number."}},
    {MethodKind::kAwaitable,
     {"request_faucet", as_py_cfunction(request_faucet), METH_VARARGS | METH_KEYWORDS,
      "request_faucet($self, address)\n--\n\nRequest funds from the faucet."}},
    {MethodKind::kAwaitable,
     {"fetch_model", as_py_cfunction(fetch<Download::kModel>), METH_VARARGS | METH_KEYWORDS,
      "fetch_model($self, model_id)\n--\n\nFetch model weights via the fullnode proxy."}},
    {MethodKind::kAwaitable,
     {"fetch_submission_data", as_py_cfunction(fetch<Download::kSubmissionData>), METH_VARARGS | METH_KEYWORDS,
      "fetch_submission_data($self, target_id)\n--\n\nFetch submission data via the fullnode proxy."}},
    {MethodKind::kAwaitable,
     {"score", as_py_cfunction(score), METH_VARARGS | METH_KEYWORDS,
      "score($self, data_url, models, target_embedding, data=None, data_checksum=None, data_size=None, seed=0)\n--\n\n"
      "Score model manifests against a data submission."}},
    {MethodKind::kAwaitable,
     {"scoring_health", scoring_health, METH_NOARGS,
      "scoring_health($self)\n--\n\nHealth check against the scoring service."}},
};

}  // namespace

// The span views the static array, so it remains valid for the life of the program.
std::span<MethodEntry> service_method_entries() { return kEntries; }

}  // namespace kelm::python
