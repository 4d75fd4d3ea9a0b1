// The extension module kelm_sdk: "Python SDK for the KELM network."
//
// Multi-phase initialisation: PyInit_kelm_sdk hands back the definition,
// which has no per-module state and no module-level functions, and its one
// execution step adds the class KelmClient, then the class Keypair. If a
// class cannot be created the import fails with RuntimeError "An error
// occurred while initializing class {}", caused by the underlying error.
// Importing starts no thread and opens no connection; it registers one exit
// handler, which keeps the module's threads out of the interpreter while it
// shuts down, and a hook that stops the runtime's workers once it has
// finalized (interpreter.h).
#include <fmt/format.h>

#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/interpreter.h"
#include "kelm/python/keypair_class.h"
#include "kelm/python/py_ref.h"

namespace kelm::python {
namespace {

// Replaces the pending exception by RuntimeError(message) whose __cause__
// it becomes.
void raise_runtime_error_from_pending(const std::string& message) {
  PyRef cause = take_pending_exception();
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyRef error = take_pending_exception();
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  set_pending_exception(error.get());
}

int exec_module(PyObject* module) {
  if (!install_interpreter_hooks()) return -1;
  prepare_result_allocation();
  struct ClassToAdd {
    const char* name;
    PyRef (*create)();
  };
  static constexpr ClassToAdd kClasses[] = {
      {"KelmClient", create_client_class},
      {"Keypair", create_keypair_class},
  };
  for (const ClassToAdd& entry : kClasses) {
    PyRef type = entry.create();
    // PyModule_AddObject steals the reference only when it succeeds.
    if (!type || PyModule_AddObject(module, entry.name, type.get()) < 0) {
      raise_runtime_error_from_pending(fmt::format("An error occurred while initializing class {}", entry.name));
      return -1;
    }
    (void)type.release();
  }
  return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kelm_sdk",
    "Python SDK for the KELM network.",
    0,        // no per-module state
    nullptr,  // no module-level functions
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kelm::python

PyMODINIT_FUNC PyInit_kelm_sdk() { return PyModuleDef_Init(&kelm::python::kModule); }
