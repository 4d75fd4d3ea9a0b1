// The constructor of KelmClient (its __new__) and the life of an instance.
//
// `client_new` binds the arguments and checks the chain preset on the
// calling thread (chain_presets.h), then returns an awaitable; nothing is
// contacted before it. On a worker it builds, in this order, the first
// failure raising RuntimeError when awaited:
//   1. the SDK client: the node client (lazy; a node that is down is noticed
//      by the first call), then the scoring and admin clients, connected at
//      once ("Error initializing RPC client: {}");
//   2. the faucet client, connected at once when a faucet URL is known, in
//      a new mutex (the transport's text alone: "transport error: {cause}"
//      or "invalid URI");
//   3. the proxy download client from the node URL (its error's text).
// What was built before a failure is dropped with its connections. The
// instance is made under the interpreter lock as the awaitable completes;
// since the awaitable is not an instance of the class, __init__ never runs.
#pragma once

#include "kelm/python/py_ref.h"

namespace kelm::python {

// The class's tp_new and tp_dealloc, and the size of an instance.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void client_dealloc(PyObject* object);
int client_object_size();

}  // namespace kelm::python
