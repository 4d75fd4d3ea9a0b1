#include "kelm/python/interpreter.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kelm/runtime/runtime.h"
#include "kelm/sdk/http_client.h"

namespace kelm::python {
namespace {

// Set once the interpreter is shutting down (the exit handler), or was found
// finalizing or gone; from then on no thread of ours asks it anything.
std::atomic<bool> interpreter_gone{false};

// CPython reads plain process-wide flags. PyPy's C API would take the lock
// for such a call when the caller does not hold it, and PyPy reports no
// finalization anyway: there the exit handler alone tells.
bool interpreter_usable() {
  if (interpreter_gone.load()) return false;
#ifndef PYPY_VERSION
  if (Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) {
    interpreter_gone.store(true);
    return false;
  }
#endif
  return true;
}

// The threads of ours asking the interpreter whether they hold the lock.
// Never destroyed (threads may still use it while the process exits); a
// fork child makes a fresh one.
struct Visitors {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::condition_variable all_left;
};

std::atomic<Visitors*> visitors_now{new Visitors};

Visitors& visitors() { return *visitors_now.load(); }

// Counts this thread in, unless the interpreter is going away. Counting in
// before reading the mark, while the exit handler sets the mark before
// reading the count, means that either this thread sees the mark or the
// handler waits for it.
bool enter_interpreter() {
  Visitors& shared = visitors();
  shared.count.fetch_add(1);
  if (!interpreter_gone.load()) return true;
  shared.count.fetch_sub(1);
  return false;
}

void leave_interpreter() {
  Visitors& shared = visitors();
  if (shared.count.fetch_sub(1) == 1 && interpreter_gone.load()) {
    std::lock_guard guard(shared.mutex);
    shared.all_left.notify_all();
  }
}

// A thread's stay inside the interpreter.
class Visit {
 public:
  Visit() : inside_(enter_interpreter()) {}
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  ~Visit() {
    if (inside_) leave_interpreter();
  }
  explicit operator bool() const { return inside_; }

 private:
  bool inside_;
};

// References dropped without the lock. Never destroyed; a fork child makes
// a fresh one (the parent's may have been copied in use).
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

std::atomic<Deferred*> deferred_now{new Deferred};

void defer_release(PyObject* object) {
  Deferred& deferred = *deferred_now.load();
  std::lock_guard guard(deferred.mutex);
  deferred.objects.push_back(object);
  deferred.pending.store(true, std::memory_order_release);
}

// Set once the exit handler has stopped waiting: from then on the printing
// thread starts no print (the interpreter is about to be torn down).
std::atomic<bool> exit_wait_over{false};

// --- the printing thread (print_unraisable_later) ---

// A report waiting to be printed. It counts as a thread of ours asking the
// interpreter from the moment it is queued until it is printed or dropped,
// so the exit handler waits for it.
struct Report {
  std::string text;
  PyObject* where = nullptr;  // a weak reference (a strong reference to it), or null
};

// The reports and the thread that prints them. Never destroyed (the thread
// may still use it while the process exits); a fork child makes a fresh one
// (the parent's thread does not exist there, and the parent's reports are
// the parent's to print).
struct Printer {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Report> reports;
  bool started = false;
};

std::atomic<Printer*> printer_now{new Printer};

// Under the lock: prints `report` and releases what it holds.
void print_report(Report& report) {
  PyObject* where = Py_None;
  if (report.where != nullptr) {
    where = PyWeakref_GetObject(report.where);  // borrowed; None once gone
    if (where == nullptr) {
      PyErr_Clear();
      where = Py_None;
    }
  }
  Py_INCREF(where);
  PyErr_SetString(PyExc_RuntimeError, report.text.c_str());
  PyErr_WriteUnraisable(where);
  Py_DECREF(where);
  Py_XDECREF(std::exchange(report.where, nullptr));
}

// Whether the printing thread may still take the lock: the exit handler is
// still waiting for it (the report it holds was queued before the handler
// ran) and, on CPython, the interpreter is not finalizing.
bool may_print() {
  if (exit_wait_over.load()) return false;
#ifndef PYPY_VERSION
  if (Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0) return false;
#endif
  return true;
}

// The printing thread: waits for reports and prints them one at a time,
// taking the lock for each. It waits for nothing else, so a standard error
// that blocks holds up no other thread. A report it can no longer print
// (the interpreter is going away) is dropped, what it holds leaked.
void print_reports(Printer* printer) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are for the interpreter's threads
  for (;;) {
    Report report;
    {
      std::unique_lock guard(printer->mutex);
      printer->queued.wait(guard, [printer] { return !printer->reports.empty(); });
      report = std::move(printer->reports.front());
      printer->reports.pop_front();
    }
    // The report's place among the threads that ask the interpreter is left
    // even if the interpreter ends this thread while it waits for the lock.
    struct Leave {
      ~Leave() { leave_interpreter(); }
    } leave;
    if (!may_print()) continue;
    const PyGILState_STATE state = PyGILState_Ensure();
    print_report(report);
    PyGILState_Release(state);
  }
}

// The exit handler (see interpreter.h). It runs no Python code and leaves
// pending futures alone.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  interpreter_gone.store(true);
  Visitors& shared = visitors();
  Py_BEGIN_ALLOW_THREADS {
    std::unique_lock guard(shared.mutex);
    shared.all_left.wait_for(guard, kExitWait, [&shared] { return shared.count.load() == 0; });
  }
  Py_END_ALLOW_THREADS
  exit_wait_over.store(true);
  Py_RETURN_NONE;
}

PyMethodDef kOnInterpreterExit = {"kelm_sdk_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// Run by the interpreter at the end of its finalization (Py_AtExit), before
// the process runs its exit hooks and destroys its static objects: no Python
// code runs again, so no call in flight can complete any more. Stops the
// threads of the runtime and the downloads' I/O thread.
void stop_threads_after_finalization() {
  runtime::Runtime::stop_global_for_exit();
  sdk::park_http_thread_for_exit(std::chrono::steady_clock::now() + runtime::kExitWait);
}

// In a child made by fork() only the forking thread exists.
void forget_threads_in_child() {
  deferred_now.store(new Deferred);
  visitors_now.store(new Visitors);
  printer_now.store(new Printer);
}

}  // namespace

bool interpreter_shutting_down() { return !interpreter_usable(); }

void release_deferred() {
  Deferred& deferred = *deferred_now.load();
  if (!deferred.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard guard(deferred.mutex);
    objects.swap(deferred.objects);
    deferred.pending.store(false, std::memory_order_relaxed);
  }
  // Releasing may run Python code, which may drop more handles.
  for (PyObject* object : objects) PyRef::steal(object);
}

void print_unraisable_later(std::string text, PyRef where) {
  // Counted in now, so the exit handler waits for the print; once it has
  // run, nothing is printed any more.
  if (!enter_interpreter()) return;
  Printer* printer = printer_now.load();
  bool start = false;
  try {
    std::lock_guard guard(printer->mutex);
    printer->reports.push_back(Report{std::move(text), where.get()});
    start = !std::exchange(printer->started, true);
  } catch (const std::bad_alloc&) {
    leave_interpreter();  // not printed
    return;
  }
  (void)where.release();  // the report's now
  printer->queued.notify_one();
  if (!start) return;
  try {
    std::thread thread(print_reports, printer);
    pthread_setname_np(thread.native_handle(), "kelm-report");
    thread.detach();
  } catch (const std::system_error&) {
    // No thread to be had: this thread prints what is queued.
    std::deque<Report> reports;
    {
      std::lock_guard guard(printer->mutex);
      reports.swap(printer->reports);
      printer->started = false;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    for (Report& report : reports) {
      print_report(report);
      leave_interpreter();
    }
    PyErr_Restore(type, value, traceback);
  }
}

void PyHandle::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  // A runtime worker never holds the lock; any other thread may.
  if (runtime::Runtime::current() == nullptr) {
    // The usable check comes first, since after finalization
    // PyGILState_Check answers yes anywhere; a leaked reference is what the
    // ending process can afford.
    Visit visit;
    if (!visit || !interpreter_usable()) return;
    if (PyGILState_Check()) {
      Py_DECREF(object);
      return;
    }
  } else if (!interpreter_usable()) {
    return;
  }
  defer_release(object);
}

bool install_interpreter_hooks() {
#ifdef PYPY_VERSION
  // PyPy's thread support must be ready before a thread it does not know
  // asks about the lock (PyHandle::reset on a helper thread), which may
  // happen before any Python thread exists.
  PyEval_InitThreads();
#endif
  static bool registered = false;
  if (registered) return true;
  // The module otherwise leaves the interpreter's shutdown alone; this
  // handler exists only so that no thread of ours asks the interpreter
  // anything while the process is torn down. It runs no user code and
  // touches no future. Set with the lock held.
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef handler = PyRef::steal(PyCFunction_New(&kOnInterpreterExit, nullptr));
  if (!handler) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "(O)", handler.get()));
  if (!done) return false;
  // Fails only when the interpreter's list is full; the runtime's own exit
  // hook then stops it, later.
  (void)Py_AtExit(stop_threads_after_finalization);
  pthread_atfork(nullptr, nullptr, forget_threads_in_child);
  registered = true;
  return true;
}

}  // namespace kelm::python
