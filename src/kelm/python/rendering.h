// Results as Python objects: a record's render tree (base/render.h) becomes
// a tree of types.SimpleNamespace, dicts, lists, tuples and scalars.
//
// Two stages, back to back, both under the interpreter lock:
//  1. `render_to_py`: the tree as plain Python values. Records and maps
//     become dicts (fields in declaration order, map entries in key order),
//     lists lists, tuples tuples, bytes bytes, texts str, numbers int or
//     float, nulls None. A failing Python operation here is a rendering
//     error: RuntimeError with the exception's text.
//  2. `dict_to_ns`: every dict whose keys are all str (an empty one too)
//     becomes a SimpleNamespace with those attributes in that order; a dict
//     with another key keeps its keys and is converted value by value; lists
//     are converted item by item; everything else, tuples included, is kept
//     as it is, so a dict inside a tuple stays a dict. A failure here is the
//     interpreter's own exception, passed on unchanged.
//
// A record reaches Python through `to_py_obj`. The render tree needs no
// lock, so an operation can walk its record on a worker and leave only the
// Python half to the lock (see bridge.h).
#pragma once

#include "kelm/base/render.h"
#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"

namespace kelm::python {

// Stage 1. The failure is a RuntimeError value.
Result<PyRef> render_to_py(const base::Render& tree);

// A SimpleNamespace whose attributes are the entries of `fields` (a dict
// with str keys, which the namespace may keep as its own), in the dict's
// order on both interpreters: a new reference, or null with the exception
// set.
PyRef namespace_of(PyRef fields);

// Stage 2, for any Python value: a new tree, or null with the exception set.
PyRef dict_to_ns(PyObject* value);

// Both stages: a new reference, or null with the exception set (RuntimeError
// for stage 1, the interpreter's own exception for stage 2).
PyObject* to_py_obj(const base::Render& tree);

template <class T>
PyObject* to_py_obj(const T& record) {
  return to_py_obj(base::render(record));
}

}  // namespace kelm::python
