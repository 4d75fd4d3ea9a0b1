// The Python names and functions the bridge uses (bridge.cc and
// completions.cc), made once under the lock and kept for the life of the
// process, with the helper of Python code whose functions run the Python
// steps of a call on PyPy (bridge_helper.py.inc, below).
//
// The helper, loaded on both interpreters (CPython uses only `values`, for
// tests), knows PyPy's calls by their tokens (bridge.h):
//   begin(slot)              PyPy's step 1, into the slot [token, None]
//                            C drew from `free` (the same list and token
//                            object each time the token is drawn): creates
//                            the future on the running loop with
//                            `cancel_call` as its done-callback and copies
//                            the current context, both kept under the
//                            token (and the token under the future, in
//                            `tokens`), then stores the loop in the slot.
//   future_of(token)         the future of the call of `token`.
//   awaitable(function)      the Python function that calls `function`,
//                            which returns a token, and returns its future.
//   complete(pending)        PyPy's step 5: completes the calls of the
//                            batches in `pending` (completions.h), in order;
//                            None, or (future, error) for an error of a
//                            future's own methods, that call being dropped
//                            (called again, it goes on after it).
//   awaited(tokens)          the number of the calls of `tokens` whose
//                            futures are not done.
//   forget(tokens, pending)  lets go of the calls of `tokens` and of the
//                            batches of `pending` (or None), which it
//                            empties, giving the batches' tokens back; those
//                            of `tokens` stay taken, for the caller to give
//                            their slots back (into `free`) once it has
//                            returned. Cut
//                            short by an interrupt, it does what is left
//                            when called again with the same lists.
//   values(blob)             the values of a compact form (marshal_form.h)
//                            as results: the tree `dict_to_ns` makes of
//                            each (rendering.h).
// Its code objects are named kHelperFile, so a trace function can tell
// their frames.
#pragma once

#include <optional>

#include "kelm/python/py_ref.h"

namespace kelm::python::bridge_detail {

inline constexpr const char* kHelperFile = "<kelm_sdk bridge>";

struct Names {
  PyObject* get_running_loop;
  PyObject* cancel_call;  // cancel_call in bridge.cc: the done-callback of every call
  PyObject* helper;       // the helper's namespace, a dict
  PyObject* begin;
  PyObject* future_of;
  PyObject* awaitable;
  PyObject* complete;
  PyObject* awaited;
  PyObject* forget;
  PyObject* values;
  PyObject* free;     // the helper's pool: the slots of the tokens not in use, a list
  PyObject* free_pop;  // its bound pop()
  PyObject* slots;    // the helper's slots, by token
  PyObject* futures;  // the helper's futures, by token
  PyObject* tokens;   // the helper's tokens, by future
#ifdef PYPY_VERSION
  PyObject* add_memory_pressure;  // __pypy__'s
#endif
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* done;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_reader;
  PyObject* is_closed;
};

// Cancels the task of a call whose future was cancelled (bridge.cc): the
// done-callback of every call, given the future (on PyPy it finds the
// call's token in the helper's `tokens`).
PyObject* cancel_call(PyObject*, PyObject* call);

// Null, with the exception set, when they cannot be made. Once made, never
// null.
const Names* names();

// obj.name(*args): a new reference, or null with the exception set.
template <class... Args>
PyRef call_method(PyObject* object, PyObject* name, Args... args) {
  return PyRef::steal(PyObject_CallMethodObjArgs(object, name, args..., nullptr));
}

// The truth of obj.name(), or nullopt with the exception set.
std::optional<bool> ask(PyObject* object, PyObject* name);

}  // namespace kelm::python::bridge_detail
