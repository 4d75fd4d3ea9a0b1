// The Python class KelmClient: the asynchronous client of the network, and
// six synchronous static methods that need no client (unit conversions,
// weight encryption and commitments, model manifests for scoring). It
// cannot be subclassed.
#pragma once

#include <memory>

#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"
#include "kelm/runtime/mutex.h"
#include "kelm/sdk/client.h"
#include "kelm/sdk/faucet_client.h"
#include "kelm/sdk/proxy_client.h"

namespace kelm::python {

// The class object, or null with the exception set.
PyRef create_client_class();

// The native value of a KelmClient instance; it never changes. Methods copy
// the handles they need into their tasks, so a task keeps the clients alive
// after the Python object is gone.
struct PyKelmClient {
  sdk::KelmClient client;  // the node client and the optional scoring and admin clients
  sdk::ProxyClient proxy_client;
  std::shared_ptr<runtime::Mutex<sdk::FaucetClient>> faucet_client;  // null without a faucet URL
};

// The native value of `object`, or TypeError "'{}' object is not an
// instance of 'KelmClient'".
Result<const PyKelmClient*> client_of(PyObject* object);

}  // namespace kelm::python
