// KelmClient's awaitable methods that read from the node, execute prepared
// transactions and list objects. Each binds its arguments on the calling
// thread (a wrong type or an out-of-range int raises there), parses texts
// into chain values inside its task (a bad text fails the awaitable with
// ValueError, and nothing is sent), runs one SDK operation, and renders
// the result once the node lock is released. A gRPC status is RuntimeError
// with its text (node form), an SDK error RuntimeError with its text.
//
//   identity       get_chain_identifier, get_server_version: the node's text
//                  unchanged; check_api_version: None, or the SDK error
//   ledger         get_balance (KELM float), get_object and
//                  get_object_with_version (the object with id, version and
//                  digest), get_protocol_version, get_architecture_version,
//                  get_epoch (EpochInfoObj, read_results.h),
//                  get_latest_checkpoint, get_checkpoint_summary,
//                  get_transaction (only the effects: a namespace with V1)
//   system state   get_latest_system_state (without its version wrapper),
//                  get_embedding_dim, get_model_min_stake (shannons),
//                  get_active_models, get_model_manifests,
//                  get_next_epoch_timestamp, get_following_epoch_timestamp,
//                  wait_for_next_epoch
//   execution      execute_transaction (signed bytes), simulate_transaction
//                  (unsigned data): the effects, even of a failed execution
//   listing        list_owned_objects(owner, object_type, limit)
//
// Every method takes the instance as `self` (class_builder.h): methods
// taking only self are METH_NOARGS; the others take (args, kwargs) too
// (client_calls.h).
#pragma once

#include "kelm/python/py_ref.h"

namespace kelm::python {

PyObject* get_chain_identifier(PyObject* self, PyObject*);
PyObject* get_server_version(PyObject* self, PyObject*);
PyObject* check_api_version(PyObject* self, PyObject*);

PyObject* get_balance(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_object(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_object_with_version(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_protocol_version(PyObject* self, PyObject*);
PyObject* get_architecture_version(PyObject* self, PyObject*);
PyObject* get_epoch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_latest_checkpoint(PyObject* self, PyObject*);
PyObject* get_checkpoint_summary(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_transaction(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* get_latest_system_state(PyObject* self, PyObject*);
PyObject* get_embedding_dim(PyObject* self, PyObject*);
PyObject* get_model_min_stake(PyObject* self, PyObject*);
PyObject* get_active_models(PyObject* self, PyObject*);
PyObject* get_model_manifests(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_next_epoch_timestamp(PyObject* self, PyObject*);
PyObject* get_following_epoch_timestamp(PyObject* self, PyObject*);
PyObject* wait_for_next_epoch(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* execute_transaction(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* simulate_transaction(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* list_owned_objects(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelm::python
