// The futures one drain of a loop's queue completes (bridge.h, step 5), in
// the order the calls finished; under the lock, on the loop's thread.
//
// CPython: each future at once, through the C API: its done-callback
// removed, then set_result or set_exception in the call's context (`add` is
// called only for a future that is not done).
//
// PyPy: the drain's calls are gathered into a batch, a blob and the sides
// after it,
//   blob, side, side, ...
// whose blob (marshal_form.h) holds for each call, in order, three values:
// its token (bridge.h), what kind its outcome is, and for VALUE the value
// itself, else where its side is, counted from the blob (1 for the first):
//   VALUE      a value with a compact form (`add_value`: None, a bool, an
//              unsigned number, a float, a text, a render tree)
//   RESULT     side is the result, a Python object the module made (a
//              PyHandle's, a large result's buffer, a client)
//   EXCEPTION  side is the exception
// `flush` (also called by work that must come after the calls queued before
// it, and at the end of the drain) appends the batch to the loop's list of
// pending batches, which outlives the drain, and calls the helper's
// complete() on that list (bridge_names.h): the results are made in
// PyPy's heap, by marshal.loads and the namespaces of `dict_to_ns`, the
// futures found by their tokens, and futures done by then are skipped.
// Nothing crosses the C API per call but a side value; per drain, the blob.
// (A list or tuple made in C keeps its C copy until a major collection even
// when it dies young, and so a batch has no list of its own.)
//
// An interrupt raised meanwhile (KeyboardInterrupt, SystemExit: an exception
// that is not an Exception, as a signal handler raises it, wherever it
// lands: in a step of the C API or in any line of the helper) is not
// printed: it stops the drain and goes to the loop, which raises it out of
// run_forever as it does for any of its callbacks. What the drain has not
// completed yet waits for the next one, the completion it stopped in
// included unless its future is done by then: on CPython the completions
// kept by `take_unfinished`, on PyPy the batches left in the pending list,
// each with how far it got.
//
// Other errors of a future's own methods are printed with the
// interpreter's error printing (sys.unraisablehook) for that future, and
// that call is dropped.
#pragma once

#include <cstddef>
#include <vector>

#include "kelm/python/bridge.h"
#include "kelm/python/bridge_names.h"
#include "kelm/python/marshal_form.h"
#include "kelm/python/py_ref.h"

namespace kelm::python::bridge_detail {

class Completions {
 public:
#ifdef PYPY_VERSION
  // `pending`: the loop's list of batches not yet completed, held for the
  // drain (a queue closed meanwhile lets go of its own).
  Completions(const Names& names, PyObject* pending) : pending_(PyRef::borrow(pending)), names_(names) {}
#else
  explicit Completions(const Names& names) : names_(names) {}
#endif
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() { flush(); }

  // Prints the pending error with the interpreter's error printing for
  // `where`, or keeps it when it is an interrupt.
  void fail(PyObject* where);
  bool interrupted() const { return static_cast<bool>(interrupt_); }
  // Sets the kept interrupt as the pending exception again; nothing more is
  // completed through this object (its flush does nothing from then on).
  void raise_interrupt();

#ifdef PYPY_VERSION
  // Adds the call of `token` with `value` written in the compact form;
  // false, nothing added, when `value` has none (marshal_form.h).
  template <class V>
  bool add_value(CallKey token, const V& value);
  // Adds the call of `token` with its result, or its exception
  // (`is_exception`); a null `value` is the pending error, printed, and the
  // call dropped.
  void add(CallKey token, bool is_exception, PyRef value);
#else
  // Completes `future` with `value`, set_result or set_exception
  // (`is_exception`), in `context`, after removing its done-callback (it
  // would only find the future not cancelled). A failure is printed with
  // the interpreter's error printing, and that call dropped.
  void add(PyRef future, PyRef context, bool is_exception, PyRef value);
  // Keeps a completion for the next drain (an interrupt stopped this one).
  void keep(PyObject* future, PyObject* context, bool is_exception, PyObject* value);
  // The completions an interrupt left undone, as a list of future, context,
  // is_exception and value in turn, for the next drain to make first; null
  // when there are none.
  PyRef take_unfinished() { return std::move(unfinished_); }
  // Makes first the completions an earlier drain left undone, skipping the
  // futures done meanwhile.
  void resume(PyRef unfinished);
#endif

  // Completes what was gathered (PyPy; nothing on CPython).
  void flush();

 private:
#ifdef PYPY_VERSION
  // Starts the batch's blob, on the first call added.
  void open_batch();
  // Appends the batch to the pending list, whole or not at all; false with
  // the exception set.
  bool append_batch();
  // Tells the collector of the C copies of the outcomes completed since it
  // was last told, once they add up to kPressureReport.
  void report_pressure();

  PyRef pending_;
  bool batch_open_ = false;
  MarshalWriter blob_;
  std::vector<PyRef> sides_;
#else
  // A step of completing `future` failed: prints the error; an interrupt
  // raised there keeps the completion for the next drain, unless it came
  // after the future got its outcome.
  void fail_or_keep(PyObject* future, PyObject* context, bool is_exception, PyObject* value);

  PyRef unfinished_;
#endif
  const Names& names_;
  PyRef interrupt_;
};

}  // namespace kelm::python::bridge_detail
