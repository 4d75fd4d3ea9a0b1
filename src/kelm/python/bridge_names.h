// The Python names and functions the bridge uses (bridge.cc and
// completions.cc), made once under the lock and kept for the life of the
// process, with the helper of Python code whose functions run the Python
// steps of a call on PyPy (bridge_helper.py.inc, below).
//
// The helper, loaded on both interpreters (CPython uses only `values`, for
// tests):
//   begin()                  PyPy's step 1: (loop, future), the future
//                            created on the running loop with `on_done` as
//                            its done-callback, and the current context
//                            copied and kept for it.
//   complete(pending)        PyPy's step 5: completes the calls of the
//                            batches in `pending` (completions.h), in order;
//                            None, or (future, error) for an error of a
//                            future's own methods, that call being dropped
//                            (called again, it goes on after it).
//   forget(futures, pending) drops the contexts kept for `futures` and for
//                            the calls of `pending`, and empties `pending`.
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
  PyObject* on_done;  // every call's done-callback (cancel_call in bridge.cc)
  PyObject* helper;   // the helper's namespace, a dict
  PyObject* begin;
  PyObject* complete;
  PyObject* forget;
  PyObject* values;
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

// The done-callback every call shares (bridge.cc): cancels the call's task
// when its future was cancelled.
PyObject* cancel_call(PyObject*, PyObject* future);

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
