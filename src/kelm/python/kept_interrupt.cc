/*
 * Keeps one interrupt per thread, meaning a pending exception not derived from Exception such as
 * KeyboardInterrupt, while other errors are cleared, so it can be raised again later. Each kept
 * interrupt is tagged with the fork generation, so a child never raises its parent's.
 */
#include "kelm/python/kept_interrupt.h"

#include <cstdint>

#include "kelm/python/exceptions.h"
#include "kelm/runtime/fork_generation.h"

namespace kelm::python {
namespace {

struct Kept {
  PyObject* interrupt = nullptr;  // owned
  std::uint64_t generation = 0;   // the process it was kept in
};

thread_local Kept kept;

}  // namespace

bool pending_is_interrupt() { return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception); }

void keep_interrupt() {
  PyRef interrupt = take_pending_exception();
  // The first interrupt kept in this process wins; a later one is released when the local
  // reference goes.
  if (kept.interrupt != nullptr && kept.generation == runtime::fork_generation()) return;  // dropped
  Py_XDECREF(kept.interrupt);
  kept = {interrupt.release(), runtime::fork_generation()};
}

void clear_keeping_interrupt() {
  if (pending_is_interrupt()) {
    keep_interrupt();
  } else {
    PyErr_Clear();
  }
}

bool raise_kept_interrupt() {
  if (kept.interrupt == nullptr) return false;
  PyRef interrupt = PyRef::steal(kept.interrupt);
  const bool ours = kept.generation == runtime::fork_generation();
  kept = {};
  // One kept before a fork is released instead of raised.
  if (!ours) return false;  // the parent's
  set_pending_exception(interrupt.get());
  return true;
}

}  // namespace kelm::python
