/*
 * Moves failures between Failure values and the interpreter's pending exception. raise_failure
 * sets a Failure as the Python exception. take_pending_exception and take_pending_as take the
 * pending exception back out, as an object or as a Failure, and set_pending_exception restores a
 * taken object. type_name gives type names for error texts.
 */
#include "kelm/python/exceptions.h"

namespace kelm::python {
namespace {

PyObject* exception_type(ExceptionKind kind) {
  switch (kind) {
    case ExceptionKind::kValueError:
      return PyExc_ValueError;
    case ExceptionKind::kTypeError:
      return PyExc_TypeError;
    case ExceptionKind::kOverflowError:
      return PyExc_OverflowError;
    case ExceptionKind::kRuntimeError:
    // A pending failure never gets here from raise_failure, which returns first; RuntimeError is
    // the fallback.
    case ExceptionKind::kPending:
      break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* raise_failure(const Failure& failure) {
  if (failure.kind == ExceptionKind::kPending) {
    // An exception the interpreter already set is kept; a SystemError stands in only when none is
    // set.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a failure was reported without an exception");
    return nullptr;
  }
  // Texts may quote user input; a byte sequence that is not UTF-8 is shown
  // with replacement characters rather than failing the raise.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(failure.message.data(),
                                                 static_cast<Py_ssize_t>(failure.message.size()), "replace"));
  // A failed decode leaves its own exception pending, and the caller still gets nullptr.
  if (!text) return nullptr;
  PyErr_SetObject(exception_type(failure.kind), text.get());
  return nullptr;
}

PyRef take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a type set with a plain value into an exception instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  if (!owned_value) {
    PyErr_SetString(PyExc_SystemError, "an error was reported without an exception");
    // The recursion stops after one step, since the SystemError just set has a value.
    return take_pending_exception();
  }
  // The traceback travels on the object, so set_pending_exception brings it back too.
  if (owned_traceback) PyException_SetTraceback(owned_value.get(), owned_traceback.get());
  return owned_value;
}

void set_pending_exception(PyObject* exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
}

Failure take_pending_as(ExceptionKind kind) {
  PyRef exception = take_pending_exception();
  std::string message;
  PyRef text = PyRef::steal(PyObject_Str(exception.get()));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    message.assign(utf8, static_cast<size_t>(size));
  } else {
    // When str() or its UTF-8 fails, the text stays empty and that error is cleared, so nothing
    // stays pending.
    PyErr_Clear();
  }
  return Failure{kind, std::move(message)};
}

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  Py_ssize_t size = 0;
  const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace kelm::python
