#include "kelm/python/interpreter.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>

#include "kelm/runtime/runtime.h"

namespace kelm::python {
namespace {

using Job = std::move_only_function<void()>;

// Set once the interpreter was found finalizing or gone; from then on no
// Python object is touched.
std::atomic<bool> interpreter_gone{false};

// CPython reads plain process-wide flags; PyPy's C API takes the lock for
// the call when the caller does not hold it.
bool interpreter_usable() {
  if (interpreter_gone.load(std::memory_order_acquire)) return false;
  if (Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0) return true;
  interpreter_gone.store(true, std::memory_order_release);
  return false;
}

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
    // Without the lock the batch is dropped unrun, below.
    auto lock = InterpreterLock::acquire();
    if (!lock) continue;
    for (Job& job : batch) {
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

std::optional<InterpreterLock> InterpreterLock::acquire() {
  if (!interpreter_usable()) return std::nullopt;
  InterpreterLock lock(PyGILState_Ensure());
  // The interpreter may have begun finalizing while this thread waited.
  if (!interpreter_usable()) return std::nullopt;
  return lock;
}

void PyHandle::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  // Checked first, since after finalization PyGILState_Check answers yes
  // anywhere; a leaked reference is what the ending process can afford.
  if (object == nullptr || !interpreter_usable()) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  // If the queue cannot run the job, the reference is leaked rather than
  // released without the lock.
  (void)run_with_interpreter_lock([object] { Py_DECREF(object); });
}

void prepare_for_foreign_threads() {
#ifdef PYPY_VERSION
  // On PyPy a foreign thread that takes the lock before any Python thread
  // exists aborts the process; this readies the lock for such threads.
  PyEval_InitThreads();
#endif
}

}  // namespace kelm::python
