// The interpreter seen from the module's own threads: the runtime's workers
// and the helper threads they use. None of them ever takes the interpreter
// lock. Python objects reach them only as `PyHandle`s, and everything that
// needs the lock is handed to an event loop's thread (bridge.h). The one
// exception is the thread that prints reports (`print_unraisable_later`),
// which takes the lock for each print and waits for nothing else.
//
// `PyHandle` owns one strong reference that may travel between threads and
// be dropped anywhere. Dropping it releases the reference at once on a
// thread that holds the lock; anywhere else the reference waits on a list
// of deferred releases, which the module empties whenever it next holds
// the lock (`release_deferred()`: the bridge calls it each time it starts a
// call or an event loop hands it finished calls). When the interpreter is
// shutting down the reference is leaked instead; the process is ending.
// Code that holds the lock should `take()` what it is done with, so the
// release happens there and then.
//
// Shutdown. `install_interpreter_hooks()` registers, once per process, an
// exit handler that Python runs at the start of its shutdown (atexit). It
// marks the interpreter as shutting down, so that no thread of ours asks
// the interpreter anything again, and then, with the lock released, waits
// up to `kExitWait` for a thread that is asking (whether it holds the lock,
// in `PyHandle::reset`) to finish and for the reports queued before it ran
// to be printed. From then on a call cannot start (RuntimeError "the
// interpreter is shutting down"), Python objects that calls in flight drop
// on other threads are leaked, and reports are no longer printed. Calls in
// flight still complete if their loop runs again. At the end of the
// interpreter's finalization (Py_AtExit), when no Python code can run
// again, the hooks stop the runtime's threads (runtime.h) and the
// downloads' I/O thread (http_client.h), before the process destroys the
// static objects they use.
//
// Fork. In a child made by fork() the parent's threads do not exist: the
// hooks also make the child forget the deferred releases it inherited
// (their list may have been copied in use) and the reports the parent had
// not printed yet (the child's own reports get a printing thread of the
// child's); the bridge and the runtime forget their own state the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "kelm/python/py_ref.h"

namespace kelm::python {

// How long the exit handler waits for a thread of ours that is asking the
// interpreter whether it holds the lock; that takes microseconds.
inline constexpr std::chrono::seconds kExitWait{2};

// True once the interpreter is shutting down (the exit handler has run) or
// is finalizing; a call started then could never complete. Any thread.
bool interpreter_shutting_down();

// Releases the references dropped where the lock was not held (see the file
// comment). Needs the lock.
void release_deferred();

// Prints RuntimeError(`text`) with the interpreter's error printing
// (PyErr_WriteUnraisable) for the object `where` refers to (a weak
// reference; None once that object is gone, or when `where` is null), on a
// thread of the module's own that prints reports one at a time and waits
// for nothing else: the calling thread never waits on standard error for
// it. Printed once, unless the interpreter's shutdown begins first and the
// exit handler's wait (above) ends before it is printed. Needs the lock.
void print_unraisable_later(std::string text, PyRef where);

class PyHandle {
 public:
  PyHandle() = default;
  // Takes over the reference of `ref`; needs the lock.
  explicit PyHandle(PyRef ref) : object_(ref.release()) {}
  // Takes over a new reference (null stays null); needs the lock.
  static PyHandle steal(PyObject* object) { return PyHandle(PyRef::steal(object)); }
  // Adds a reference to a borrowed object; needs the lock.
  static PyHandle borrow(PyObject* object) { return PyHandle(PyRef::borrow(object)); }

  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  PyHandle(PyHandle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyHandle& operator=(PyHandle&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyHandle() { reset(); }

  // The object, to be used under the lock.
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to a PyRef; needs the lock.
  PyRef take() { return PyRef::steal(std::exchange(object_, nullptr)); }
  // Releases the reference as described in the file comment.
  void reset();

 private:
  PyObject* object_ = nullptr;
};

// Registers the exit handler and the fork handler (see the file comment);
// called by a module's execution step, with the lock. False with the
// exception set when the exit handler cannot be registered.
bool install_interpreter_hooks();

}  // namespace kelm::python
