#include "kelm/python/class_builder.h"

namespace kelm::python {

PyRef create_class(PyType_Spec& spec, std::span<MethodEntry> methods) {
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) return {};
  for (MethodEntry& entry : methods) {
    PyRef function = PyRef::steal(PyCFunction_New(&entry.definition, type.get()));
    if (!function) return {};
    PyRef method = PyRef::steal(entry.kind == MethodKind::kStatic ? PyStaticMethod_New(function.get())
                                                                  : PyInstanceMethod_New(function.get()));
    if (!method) return {};
    if (PyObject_SetAttrString(type.get(), entry.definition.ml_name, method.get()) < 0) return {};
  }
  return type;
}

}  // namespace kelm::python
