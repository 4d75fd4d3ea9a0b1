#include "kelm/python/interpreter.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>

#include "kelm/runtime/runtime.h"

namespace kelm::python {
namespace {

using Job = std::move_only_function<void()>;

// Set once the interpreter is shutting down (the exit handler), or was found
// finalizing or gone; from then on no thread of ours enters it.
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

// The threads of ours inside the interpreter: holding the lock, waiting for
// it, or asking the C API about it. Never destroyed: threads may still use
// it while the process exits.
struct Visitors {
  std::atomic<int> count{0};
  std::mutex mutex;
  std::condition_variable all_left;
};

Visitors& visitors() {
  static auto* shared = new Visitors;
  return *shared;
}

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

// A thread's stay inside the interpreter, for code that does not take the
// lock itself.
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
  Py_RETURN_NONE;
}

PyMethodDef kOnInterpreterExit = {"kelm_sdk_interpreter_exit", on_interpreter_exit, METH_NOARGS, nullptr};

// Jobs that need the lock, and whether a blocking thread is draining them.
struct LockQueue {
  std::mutex mutex;
  std::deque<Job> jobs;
  bool draining = false;
};

// Never destroyed: blocking threads may still use it while the process
// exits.
LockQueue& lock_queue() {
  static auto* queue = new LockQueue;
  return *queue;
}

// Jobs run per hold of the lock; between batches the event loop's thread
// gets its turn.
constexpr std::size_t kJobsPerHold = 64;

void drain_lock_queue() {
  LockQueue& queue = lock_queue();
  while (true) {
    std::deque<Job> batch;
    {
      std::lock_guard guard(queue.mutex);
      if (queue.jobs.empty()) {
        queue.draining = false;
        return;
      }
      const auto count = static_cast<std::ptrdiff_t>(std::min(kJobsPerHold, queue.jobs.size()));
      std::move(queue.jobs.begin(), queue.jobs.begin() + count, std::back_inserter(batch));
      queue.jobs.erase(queue.jobs.begin(), queue.jobs.begin() + count);
    }
    // Without the lock the batch is dropped unrun, below, once the lock
    // is released.
    auto lock = InterpreterLock::acquire();
    if (!lock) continue;
    for (Job& job : batch) {
      // No job starts once shutdown has begun.
      if (interpreter_gone.load()) break;
      try {
        job();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelm_sdk: a job under the interpreter lock threw: %s\n", e.what());
      }
      job = nullptr;  // its captures go while the lock is held
    }
  }
}

}  // namespace

std::expected<void, std::string> run_with_interpreter_lock(Job job) {
  auto runtime = runtime::Runtime::global();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  LockQueue& queue = lock_queue();
  {
    std::lock_guard guard(queue.mutex);
    queue.jobs.push_back(std::move(job));
    if (queue.draining) return {};
    queue.draining = true;
  }
  auto submitted = (*runtime)->blocking_pool().submit(drain_lock_queue);
  if (submitted) return {};
  std::deque<Job> dropped;
  {
    std::lock_guard guard(queue.mutex);
    queue.draining = false;
    dropped.swap(queue.jobs);
  }
  return std::unexpected(std::move(submitted.error()));
}

bool interpreter_shutting_down() { return !interpreter_usable(); }

std::optional<InterpreterLock> InterpreterLock::acquire() {
  if (!enter_interpreter()) return std::nullopt;
  InterpreterLock lock;
  // Owned from here, so that the count is right also when CPython ends this
  // thread while it waits for the lock.
  lock.inside_ = true;
  if (!interpreter_usable()) return std::nullopt;
  lock.state_ = PyGILState_Ensure();
  lock.held_ = true;
  // The interpreter may have begun shutting down while this thread waited.
  if (!interpreter_usable()) return std::nullopt;
  return lock;
}

InterpreterLock::~InterpreterLock() {
  if (held_ && !interpreter_finalizing()) PyGILState_Release(state_);
  if (inside_) leave_interpreter();
}

void PyHandle::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  {
    // The usable check comes first, since after finalization
    // PyGILState_Check answers yes anywhere; a leaked reference is what the
    // ending process can afford.
    Visit visit;
    if (!visit || !interpreter_usable()) return;
    if (PyGILState_Check()) {
      Py_DECREF(object);
      return;
    }
  }
  // If the queue cannot run the job, the reference is leaked rather than
  // released without the lock.
  (void)run_with_interpreter_lock([object] { Py_DECREF(object); });
}

bool prepare_for_foreign_threads() {
#ifdef PYPY_VERSION
  // On PyPy a foreign thread that takes the lock before any Python thread
  // exists aborts the process; this readies the lock for such threads.
  PyEval_InitThreads();
#endif
  // The module otherwise leaves the interpreter's shutdown alone; this
  // handler exists only so that no thread of ours runs Python code while
  // the process is torn down, which crashes it (see interpreter.h). It runs
  // no user code and touches no future. Set with the lock held.
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef handler = PyRef::steal(PyCFunction_New(&kOnInterpreterExit, nullptr));
  if (!handler) return false;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "(O)", handler.get()));
  if (!done) return false;
  registered = true;
  return true;
}

}  // namespace kelm::python
