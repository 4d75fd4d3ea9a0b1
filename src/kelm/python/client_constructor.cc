#include "kelm/python/client_constructor.h"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <string>

#include "kelm/python/binder.h"
#include "kelm/python/bridge.h"
#include "kelm/python/chain_presets.h"
#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/interpreter.h"

namespace kelm::python {
namespace {

// `constructed` is set once `value` holds the clients. The memory comes
// zeroed from tp_alloc, so an instance allocated some other way (PyPy lets
// object.__new__ make one) holds nothing and is never read or destroyed as
// a client.
struct ClientObject {
  PyObject_HEAD
  bool constructed;
  PyKelmClient value;
};

// A str argument, or nothing for None or an argument not given.
Result<std::optional<std::string>> to_optional_str(PyObject* object) {
  if (is_absent(object)) return std::nullopt;
  auto text = to_str(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// The worker's half of the constructor; the first failure ends it, and
// what was built before is dropped with its connections.
asio::awaitable<Result<PyKelmClient>> connect_clients(ClientUrls urls) {
  sdk::KelmClientBuilder builder;
  if (urls.scoring) builder.scoring_url(*urls.scoring);
  if (urls.admin) builder.admin_url(*urls.admin);
  auto client = co_await builder.build(urls.node);
  if (!client) co_return std::unexpected(Failure::runtime_error(client.error().to_string()));

  std::shared_ptr<runtime::Mutex<sdk::FaucetClient>> faucet;
  if (urls.faucet) {
    auto connected = co_await sdk::FaucetClient::connect(*urls.faucet);
    if (!connected) {
      co_return std::unexpected(Failure::runtime_error(connected.error().message));
    }
    faucet = std::make_shared<runtime::Mutex<sdk::FaucetClient>>(std::move(*connected));
  }

  auto proxy = sdk::ProxyClient::from_url(urls.node);
  if (!proxy) co_return std::unexpected(Failure::runtime_error(proxy.error().to_string()));
  co_return PyKelmClient{std::move(*client), std::move(*proxy), std::move(faucet)};
}

}  // namespace

int client_object_size() { return sizeof(ClientObject); }

Result<const PyKelmClient*> client_of(PyObject* object) {
  if (Py_TYPE(object)->tp_dealloc != client_dealloc) {
    return std::unexpected(
        Failure::type_error(fmt::format("'{}' object is not an instance of 'KelmClient'", type_name(object))));
  }
  // Allocated around the constructor (PyPy allows object.__new__ on it).
  if (!reinterpret_cast<ClientObject*>(object)->constructed) {
    return std::unexpected(
        Failure::type_error("'KelmClient' object was never initialised: make one with await KelmClient(...)"));
  }
  return &reinterpret_cast<ClientObject*>(object)->value;
}

void client_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  auto* client = reinterpret_cast<ClientObject*>(object);
  // Tasks still running hold copies of the handles; this drops only ours.
  if (client->constructed) client->value.~PyKelmClient();
  type->tp_free(object);
  Py_DECREF(type);
}

// KelmClient(rpc_url=None, *, chain=None, scoring_url=None, admin_url=None,
// faucet_url=None).
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {
      {"rpc_url", false}, {"chain", false}, {"scoring_url", false}, {"admin_url", false}, {"faucet_url", false}};
  static constexpr CallShape kShape{"KelmClient()", kParameters, 1};
  PyObject* bound[5];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  std::optional<std::string> texts[5];
  for (size_t i = 0; i < 5; ++i) {
    auto text = to_optional_str(bound[i]);
    if (!text) return raise_failure(argument_failure(kParameters[i].name, std::move(text.error())));
    texts[i] = std::move(*text);
  }
  auto urls = resolve_client_urls(
      {std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]), std::move(texts[4])});
  if (!urls) return raise_failure(urls.error());

  // Runs under the interpreter lock when the clients are built.
  auto make_instance = [cls = PyHandle::borrow(reinterpret_cast<PyObject*>(type))](PyKelmClient&& value) -> PyObject* {
    auto* client_type = reinterpret_cast<PyTypeObject*>(cls.get());
    PyObject* object = client_type->tp_alloc(client_type, 0);
    if (object == nullptr) return nullptr;
    auto* client = reinterpret_cast<ClientObject*>(object);
    new (&client->value) PyKelmClient(std::move(value));
    client->constructed = true;
    return object;
  };
  // No Python function stands around a type's call: the future crosses here.
  return future_for(spawn_awaitable(connect_clients(std::move(*urls)), std::move(make_instance)));
}

}  // namespace kelm::python
