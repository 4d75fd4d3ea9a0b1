// Building the module's classes: a heap type from its spec, one attribute
// per entry of the class's method table, and two attributes every class
// has: __reduce_ex__ and __reduce__, which refuse pickling and copying with
// TypeError "cannot pickle '{}' object", since an instance holds native
// state that no pickle carries.
//
// Static methods are builtin functions whose `self` is the class, wrapped in
// staticmethod, so the C function always knows its class.
//
// Instance methods are written as a method descriptor's C function: `self`
// is the instance, or, when the method is called through the class
// (`Keypair.sign(x, data)`), whatever was passed first. Each method binds
// its arguments, then checks `self` with its own text. Flags are
// METH_NOARGS or METH_VARARGS | METH_KEYWORDS. They are attached:
//   CPython  as real method descriptors, so help(), inspect and IDEs show
//            ordinary methods (`inspect.signature(k.sign)` reads
//            "(tx_data_bytes)"). Calls through the class go through the
//            module's own entry, which hands any `self` to the C function
//            instead of refusing it with the interpreter's text. The class
//            is immutable (Py_TPFLAGS_IMMUTABLETYPE).
//   PyPy     as builtin functions wrapped in instancemethod, which passes
//            the instance as the first argument: PyPy's method descriptors
//            drop the docstring and the text signature.
// Either way a call with no `self` at all raises TypeError "unbound method
// {class}.{name}() needs an argument".
//
// An instance method that returns an awaitable (its C function returns
// what spawn_awaitable returns, bridge.h) is of kind kAwaitable: on PyPy
// the class holds the Python function `awaitable_function` makes around
// the builtin function above, which turns the call's token into its
// future; it shows the same name, text signature and docstring, and binds
// and refuses arguments as the C function does. On CPython it is an
// instance method like the others.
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

enum class MethodKind {
  kStatic,          // self is the class
  kInstanceMethod,  // self is the instance, or the first argument (see above)
  kAwaitable,       // an instance method that returns an awaitable (see above)
};

// One method: its kind and definition. `definition.ml_doc` is the text
// signature, a line "--", an empty line, then the docstring. Tables live in
// static storage, since the functions keep pointers into them.
struct MethodEntry {
  MethodKind kind;
  PyMethodDef definition;
};

// The class of `spec` with the methods of `methods`, or null with the
// exception set.
PyRef create_class(PyType_Spec& spec, std::span<MethodEntry> methods);

}  // namespace kelm::python
