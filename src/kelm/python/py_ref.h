// PyRef: the one owner of a strong reference to a Python object. Whatever
// path leaves a scope releases what the scope owned; `release()` hands the
// reference on (to a caller, or to an API that steals it).
//
// Every function here expects the interpreter lock to be held.
//
// Except while the interpreter finalizes: CPython then ends any other thread
// that tries to take the lock back (pthread_exit), also one that was
// running Python code for us and let the lock go for a moment. Ending the
// thread unwinds its frames, running these destructors without the lock, so
// during finalization they leave the reference alone (it is leaked; the
// process is ending).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kelm::python {

// True once the interpreter has begun finalizing (CPython; PyPy never ends
// threads that way, so there it is always false).
inline bool interpreter_finalizing() {
#ifdef PYPY_VERSION
  return false;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { drop(); }

  // Takes over a new reference (the result of a call that returns one);
  // null stays null, so the usual "returned NULL, exception set" passes
  // straight through.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives up ownership without releasing.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  void drop() {
    if (object_ != nullptr && !interpreter_finalizing()) Py_DECREF(object_);
  }

  PyObject* object_ = nullptr;
};

}  // namespace kelm::python
