#include "kelm/python/completions.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "kelm/base/render.h"
#include "kelm/python/bridge.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/kept_interrupt.h"

namespace kelm::python::bridge_detail {

void Completions::fail(PyObject* where) {
  if (!interrupt_ && pending_is_interrupt()) {
    interrupt_ = take_pending_exception();
    return;
  }
  PyErr_WriteUnraisable(where);
}

void Completions::raise_interrupt() {
  // The interrupt stays kept: the drain is over, and the flush of the
  // destructor must not call the helper again (with the exception set).
  PyObject* interrupt = interrupt_.get();
  set_pending_exception(interrupt);
}

#ifdef PYPY_VERSION

namespace {

// The kind of a call's entry in a batch's blob (the helper's VALUE, RESULT
// and EXCEPTION).
enum Kind : int32_t { kValue = 0, kResult = 1, kException = 2 };

// What the C copy of an outcome made through the C API (a side value)
// holds, and the collector's records of it, until a major collection.
constexpr std::size_t kSideCopies = 160;
// The pressure of the side outcomes and of the blobs is added up to this
// much before the collector is told, in one call.
constexpr std::size_t kPressureReport = 64 * 1024;
std::size_t unreported_pressure = 0;  // under the lock

}  // namespace

void Completions::open_batch() {
  if (batch_open_) return;
  batch_open_ = true;
  blob_.begin_list();
}

template <class V>
bool Completions::add_value(CallKey token, const V& value) {
  open_batch();
  const MarshalWriter::Mark before = blob_.mark();
  blob_.value(static_cast<uint64_t>(token));
  blob_.small(kValue);
  if constexpr (std::is_same_v<V, base::Render> || std::is_same_v<V, std::string>) {
    if (!blob_.value(value)) {
      blob_.rewind(before);
      return false;
    }
  } else {
    blob_.value(value);
  }
  return true;
}

void Completions::add(CallKey token, bool is_exception, PyRef value) {
  if (!value) {
    fail(Py_None);
    return;
  }
  open_batch();
  sides_.push_back(std::move(value));
  blob_.value(static_cast<uint64_t>(token));
  blob_.small(is_exception ? kException : kResult);
  blob_.small(static_cast<int32_t>(sides_.size()));  // after the blob, in the pending list
  unreported_pressure += kSideCopies;
}

bool Completions::append_batch() {
  batch_open_ = false;
  std::vector<PyRef> sides = std::move(sides_);
  sides_.clear();
  const std::string bytes = blob_.end_list();
  // The blob's C memory lives until the collector finds its bytes object
  // dead.
  unreported_pressure += bytes.size();
  PyRef blob = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!blob) return false;
  const Py_ssize_t start = PyList_GET_SIZE(pending_.get());
  if (PyList_Append(pending_.get(), blob.get()) == 0) {
    bool appended = true;
    for (const PyRef& side : sides) appended = appended && PyList_Append(pending_.get(), side.get()) == 0;
    if (appended) return true;
  }
  // The pending list holds whole batches only.
  PyRef error = take_pending_exception();
  if (PyList_SetSlice(pending_.get(), start, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
  set_pending_exception(error.get());
  return false;
}

void Completions::flush() {
  if (interrupt_) return;
  if (batch_open_ && !append_batch()) fail(Py_None);  // its calls are completed by no one: printed, dropped
  if (PyList_GET_SIZE(pending_.get()) == 0) return;
  report_pressure();
  if (interrupt_) return;
  for (;;) {
    PyRef failed = PyRef::steal(PyObject_CallOneArg(names_.complete, pending_.get()));
    if (failed && failed.get() == Py_None) return;
    if (!failed || !PyTuple_Check(failed.get()) || PyTuple_GET_SIZE(failed.get()) != 2) {
      // An interrupt, kept, or the helper's own failure, printed; either
      // way the batches not completed wait for the next drain.
      if (failed) PyErr_SetString(PyExc_SystemError, "the completion helper gave an unknown answer");
      fail(Py_None);
      return;
    }
    // An error of that future's own methods: printed, and on with the rest.
    PyObject* error = PyTuple_GET_ITEM(failed.get(), 1);
    set_pending_exception(error);
    fail(PyTuple_GET_ITEM(failed.get(), 0));
  }
}

void Completions::report_pressure() {
  if (unreported_pressure < kPressureReport) return;
  PyRef bytes = PyRef::steal(PyLong_FromSize_t(std::exchange(unreported_pressure, 0)));
  if (!bytes || !PyRef::steal(PyObject_CallOneArg(names_.add_memory_pressure, bytes.get()))) fail(Py_None);
}

void add_outcome(Completions& completions, CallKey token, bool is_exception, PyRef value) {
  completions.add(token, is_exception, std::move(value));
}

template <class V>
bool add_compact(Completions& completions, CallKey token, const V& value) {
  return completions.add_value(token, value);
}
template bool add_compact(Completions&, CallKey, const std::monostate&);
template bool add_compact(Completions&, CallKey, const bool&);
template bool add_compact(Completions&, CallKey, const uint64_t&);
template bool add_compact(Completions&, CallKey, const double&);
template bool add_compact(Completions&, CallKey, const std::string&);
template bool add_compact(Completions&, CallKey, const base::Render&);

#else  // CPython

void Completions::resume(PyRef unfinished) {
  const Py_ssize_t n = PyList_GET_SIZE(unfinished.get());
  for (Py_ssize_t at = 0; at + 4 <= n; at += 4) {
    PyRef future = PyRef::borrow(PyList_GET_ITEM(unfinished.get(), at));
    PyRef context = PyRef::borrow(PyList_GET_ITEM(unfinished.get(), at + 1));
    const bool is_exception = PyList_GET_ITEM(unfinished.get(), at + 2) == Py_True;
    PyRef value = PyRef::borrow(PyList_GET_ITEM(unfinished.get(), at + 3));
    if (interrupted()) {
      keep(future.get(), context.get(), is_exception, value.get());
      continue;
    }
    auto done = ask(future.get(), names_.done);
    if (!done) {
      fail(future.get());
      if (interrupted()) keep(future.get(), context.get(), is_exception, value.get());
    } else if (!*done) {
      add(std::move(future), std::move(context), is_exception, std::move(value));
    }
  }
}

void Completions::keep(PyObject* future, PyObject* context, bool is_exception, PyObject* value) {
  if (!unfinished_) unfinished_ = PyRef::steal(PyList_New(0));
  if (!unfinished_ || PyList_Append(unfinished_.get(), future) < 0 || PyList_Append(unfinished_.get(), context) < 0 ||
      PyList_Append(unfinished_.get(), is_exception ? Py_True : Py_False) < 0 ||
      PyList_Append(unfinished_.get(), value) < 0) {
    PyErr_WriteUnraisable(future);
  }
}

void Completions::add(PyRef future, PyRef context, bool is_exception, PyRef value) {
  if (!value) {
    fail(future.get());
    return;
  }
  if (!call_method(future.get(), names_.remove_done_callback, names_.cancel_call) ||
      PyContext_Enter(context.get()) < 0) {
    fail_or_keep(future.get(), context.get(), is_exception, value.get());
    return;
  }
  PyRef result = call_method(future.get(), is_exception ? names_.set_exception : names_.set_result, value.get());
  if (PyContext_Exit(context.get()) < 0 || !result) fail_or_keep(future.get(), context.get(), is_exception, value.get());
}

void Completions::flush() {}

void Completions::fail_or_keep(PyObject* future, PyObject* context, bool is_exception, PyObject* value) {
  const bool interrupted_before = interrupted();
  fail(future);
  if (interrupted_before || !interrupted()) return;
  auto done = ask(future, names_.done);
  if (!done) {
    PyErr_WriteUnraisable(future);
  } else if (!*done) {
    keep(future, context, is_exception, value);
  }
}

#endif  // PYPY_VERSION

}  // namespace kelm::python::bridge_detail
