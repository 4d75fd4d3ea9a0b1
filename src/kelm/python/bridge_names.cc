/*
 * Builds, on first request, the process-wide set of Python objects the bridge reuses: C functions
 * wrapped as Python callables, asyncio's get_running_loop, interned method-name strings, and the
 * functions and tables of a helper module compiled from embedded source. names() creates
 * cancel_call first because load_helper puts it into the helper's globals, alongside a "discard"
 * wrapper around discard_result, before running the helper code. Each failure returns null with
 * the Python exception set and leaves `made` null, so a later call starts over. ask() turns the
 * result of a method call into true, false or nullopt.
 */
#include "kelm/python/bridge_names.h"

#include <iterator>

#include "kelm/python/large_bytes.h"

namespace kelm::python::bridge_detail {
namespace {

// The helper's Python source, included as a string literal and compiled under kHelperFile.
constexpr const char* kHelperSource =
#include "kelm/python/bridge_helper.py.inc"
    ;

// Python-callable adapter for discard_result: takes one argument (METH_O) and returns None.
PyObject* discard(PyObject*, PyObject* value) {
  discard_result(value);
  Py_RETURN_NONE;
}
// These definitions sit at namespace scope because the function objects built from them keep
// pointing at them for as long as they live.
PyMethodDef kDiscardResult = {"discard", discard, METH_O, nullptr};
PyMethodDef kCancelCall = {"cancel_call", cancel_call, METH_O, nullptr};

// The helper's namespace and functions into `names`; false with the
// exception set.
bool load_helper(Names& names) {
  // One dict serves as both globals and locals, so the helper's top-level definitions land in it;
  // without __builtins__ the helper code could not reach builtins.
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  if (PyDict_SetItemString(globals.get(), "cancel_call", names.cancel_call) < 0) return false;
  PyRef discard = PyRef::steal(PyCFunction_New(&kDiscardResult, nullptr));
  if (!discard || PyDict_SetItemString(globals.get(), "discard", discard.get()) < 0) return false;
  PyRef code = PyRef::steal(Py_CompileString(kHelperSource, kHelperFile, Py_file_input));
  if (!code) return false;
  // The module-level result matters only as a success check and is released at once.
  if (!PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()))) return false;
  // The two arrays are parallel: helpers[i] receives the global named helper_names[i], so both
  // must keep the same order and length.
  PyObject** helpers[] = {&names.begin,  &names.future_of, &names.awaitable, &names.complete,
                          &names.awaited, &names.forget,    &names.values,    &names.free,
                          &names.slots,   &names.futures,   &names.tokens};
  const char* helper_names[] = {"begin",  "future_of", "awaitable", "complete", "awaited", "forget",
                                "values", "free",      "slots",     "futures",  "tokens"};
  for (std::size_t i = 0; i < std::size(helpers); ++i) {
    *helpers[i] = PyDict_GetItemString(globals.get(), helper_names[i]);
    if (*helpers[i] == nullptr) {
      PyErr_Format(PyExc_RuntimeError, "the bridge's helper %s is missing", helper_names[i]);
      return false;
    }
    Py_INCREF(*helpers[i]);
  }
  names.free_pop = PyObject_GetAttrString(names.free, "pop");
  if (names.free_pop == nullptr) return false;
  // Ownership of the namespace dict moves into names, keeping `free`, `slots` and the other tables
  // reachable.
  names.helper = globals.release();
  return true;
}

}  // namespace

const Names* names() {
  // Heap-allocated and never freed, so the pointers handed out stay valid for the life of the
  // process.
  static Names* made = nullptr;
  if (made != nullptr) return made;
  // Zero-initialised, so fields not yet reached read as null.
  Names fresh{};
  fresh.cancel_call = PyCFunction_New(&kCancelCall, nullptr);
  if (fresh.cancel_call == nullptr) return nullptr;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  fresh.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  if (fresh.get_running_loop == nullptr || !load_helper(fresh)) return nullptr;
#ifdef PYPY_VERSION
  PyRef pypy = PyRef::steal(PyImport_ImportModule("__pypy__"));
  if (!pypy) return nullptr;
  fresh.add_memory_pressure = PyObject_GetAttrString(pypy.get(), "add_memory_pressure");
  if (fresh.add_memory_pressure == nullptr) return nullptr;
#endif
  PyObject** strings[] = {&fresh.create_future, &fresh.add_done_callback, &fresh.remove_done_callback,
                          &fresh.done,          &fresh.cancelled,         &fresh.set_result,
                          &fresh.set_exception, &fresh.add_reader,        &fresh.is_closed};
  const char* texts[] = {"create_future", "add_done_callback", "remove_done_callback",
                         "done",          "cancelled",         "set_result",
                         "set_exception", "add_reader",        "is_closed"};
  // Same parallel-array rule as in load_helper: strings[i] receives the interned texts[i].
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    *strings[i] = PyUnicode_InternFromString(texts[i]);
    if (*strings[i] == nullptr) return nullptr;
  }
  // Making them ran Python code (imports, the helper), and the interpreter
  // may have let another thread run meanwhile and make its own. The first
  // made are the ones every call uses (PyPy's helper keeps the contexts of
  // the calls it started); these are left unused.
  if (made != nullptr) return made;
  made = new Names(fresh);
  return made;
}

// Example: ask(future, done) calls future.done(); True gives true, False gives false, and an
// exception from the call or from the truth test gives nullopt with the error left set.
std::optional<bool> ask(PyObject* object, PyObject* name) {
  PyRef answer = call_method(object, name);
  if (!answer) return std::nullopt;
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

}  // namespace kelm::python::bridge_detail
