// Reaching the interpreter from threads it did not start: the runtime's
// workers and blocking-pool threads.
//
// `run_with_interpreter_lock(job)` queues work that needs the interpreter
// lock. One blocking-pool thread at a time drains the queue, in order,
// taking the lock once for a batch of jobs: however many calls finish at
// once, a single foreign thread competes with the event loop's thread for
// the lock. A runtime worker never waits for the lock. When the interpreter
// is shutting down, finalizing or gone, queued jobs are dropped unrun:
// Python objects may already be freed then, and on CPython a thread that
// waits for the lock during finalization is ended on the spot (pthread_exit,
// which unwinds the thread's C++ frames).
//
// `InterpreterLock` takes the lock for a scope from any thread (a thread the
// interpreter does not know gets a thread state for that scope), and gives
// nothing once the interpreter is shutting down, finalizing or gone.
//
// `PyHandle` owns one strong reference that may travel between threads and
// be dropped anywhere. Dropping it releases the reference at once on a
// thread that holds the lock, otherwise through the queue above (waiting for
// the lock in a destructor could end the thread there, which C++ turns into
// std::terminate). When the interpreter is shutting down the reference is
// leaked instead; the process is ending. Code that holds the lock should
// `take()` what it is done with, so the release happens there and then.
//
// Shutdown. `prepare_for_foreign_threads()` registers, once per process, an
// exit handler that Python runs at the start of its shutdown (atexit). It
// marks the interpreter as shutting down, so no thread of ours enters the
// interpreter again, and then, with the lock released, waits up to
// `kExitWait` for the threads still inside (holding the lock, waiting for
// it, or running Python code a job called) to leave. Without it, PyPy, which
// does not end foreign threads at exit, would let a job that gave the lock
// up for a moment (writing to a stream or a socket) take it back and run
// Python code while the process is torn down. Calls still in flight then
// never complete; their Python objects are leaked.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kelm/python/py_ref.h"

namespace kelm::python {

// Queues `job` to run under the lock (see the file comment). Fails only when
// the runtime or a blocking thread cannot be had; `job` is then dropped.
std::expected<void, std::string> run_with_interpreter_lock(std::move_only_function<void()> job);

// How long the exit handler waits for our threads to leave the interpreter.
// Jobs are short (a conversion, a call_soon_threadsafe); only one stuck in
// Python code makes the exit wait this long.
inline constexpr std::chrono::seconds kExitWait{2};

// True once the interpreter is shutting down (the exit handler has run) or
// is finalizing; a call started then could never complete. Any thread.
bool interpreter_shutting_down();

class InterpreterLock {
 public:
  // The lock, or nothing when the interpreter is not usable.
  static std::optional<InterpreterLock> acquire();

  InterpreterLock(InterpreterLock&& other) noexcept
      : inside_(std::exchange(other.inside_, false)), held_(std::exchange(other.held_, false)), state_(other.state_) {}
  InterpreterLock& operator=(InterpreterLock&&) = delete;
  // Releases the lock, unless the interpreter is finalizing (this thread may
  // be being ended without the lock, see py_ref.h), and counts this thread
  // out of the interpreter.
  ~InterpreterLock();

 private:
  InterpreterLock() = default;

  bool inside_ = false;  // this thread is counted as inside the interpreter
  bool held_ = false;    // the lock was taken with `state_`
  PyGILState_STATE state_{};
};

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
  // Drops the reference without releasing it.
  void leak() { object_ = nullptr; }
  // Releases the reference as described in the file comment.
  void reset();

 private:
  PyObject* object_ = nullptr;
};

// Readies the interpreter for foreign threads that take the lock and
// registers the exit handler (see the file comment); called by a module's
// execution step, with the lock. False with the exception set when the
// handler cannot be registered.
bool prepare_for_foreign_threads();

}  // namespace kelm::python
