// Building the module's classes: a heap type from its spec, then one
// attribute per entry of the class's method table.
//
// Each method is a builtin function whose `self` is the class itself, so
// the C function always knows its class. Static methods are wrapped in
// staticmethod; instance methods in instancemethod, which passes the
// instance as the first argument. Both wrappers keep the docstring and the
// text signature on CPython and PyPy alike (PyPy drops them from ordinary
// method descriptors).
#pragma once

#include <span>

#include "kelm/python/py_ref.h"

namespace kelm::python {

// Casts a METH_VARARGS | METH_KEYWORDS function to the PyCFunction that
// PyMethodDef holds.
using KeywordFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);
inline PyCFunction as_py_cfunction(KeywordFunction function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

enum class MethodKind { kStatic, kInstance };

// One method: its kind and definition. `definition.ml_doc` is the text
// signature, a line "--", an empty line, then the docstring. Tables live in
// static storage, since the builtin functions keep pointers into them.
struct MethodEntry {
  MethodKind kind;
  PyMethodDef definition;
};

// The class of `spec` with the methods of `methods`, or null with the
// exception set.
PyRef create_class(PyType_Spec& spec, std::span<MethodEntry> methods);

}  // namespace kelm::python
