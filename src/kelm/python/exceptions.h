// Turning failures into Python exceptions and back.
#pragma once

#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"

namespace kelm::python {

// Sets the Python exception of `failure` (a pending one is left as it is)
// and returns nullptr, so a method can end with `return raise_failure(...)`.
PyObject* raise_failure(const Failure& failure);

// Takes the pending Python exception and returns a failure of `kind`
// carrying its text, str(exception).
Failure take_pending_as(ExceptionKind kind);

// Takes the pending Python exception as an exception object, its traceback
// attached; a SystemError when none is pending.
PyRef take_pending_exception();

// Makes `exception` (an exception object, as take_pending_exception gives
// it) the pending exception again, in place of any pending one.
void set_pending_exception(PyObject* exception);

// The type's short name, as in "'int' object ...".
std::string type_name(PyObject* object);

}  // namespace kelm::python
