#include "kelm/python/class_builder.h"

#include <fmt/format.h>

#include "kelm/python/bridge.h"

#include <string>
#include <string_view>

namespace kelm::python {
namespace {

// "Keypair" of "kelm_sdk.Keypair".
std::string_view short_name(std::string_view qualified) {
  const size_t dot = qualified.rfind('.');
  return dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
}

PyObject* raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

PyObject* unbound_without_self(std::string_view class_name, const PyMethodDef& method) {
  return raise_type_error(fmt::format("unbound method {}.{}() needs an argument", class_name, method.ml_name));
}

// Calls an instance method's C function with `self` and the other
// arguments: `args` a tuple, `kwargs` a dict or null.
PyObject* call_with_self(const PyMethodDef& method, std::string_view class_name, PyObject* self, PyObject* args,
                         PyObject* kwargs) {
  if (method.ml_flags == METH_NOARGS) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args) + (kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0);
    if (given != 0) {
      return raise_type_error(fmt::format("{}.{}() takes no arguments ({} given)", class_name, method.ml_name, given));
    }
    return method.ml_meth(self, nullptr);
  }
  auto function = reinterpret_cast<KeywordFunction>(reinterpret_cast<void (*)()>(method.ml_meth));
  return function(self, args, kwargs);
}

// Calls an instance method's C function with the arguments of a vector
// call: `count` positional ones in `args`, the first of them `self`, and
// the values of the keywords named in `kwnames` (a tuple, or null) after
// them.
PyObject* call_with_arguments(const PyMethodDef& method, std::string_view class_name, PyObject* const* args,
                              Py_ssize_t count, PyObject* kwnames) {
  if (count == 0) return unbound_without_self(class_name, method);
  PyRef rest = PyRef::steal(PyTuple_New(count - 1));
  if (!rest) return nullptr;
  for (Py_ssize_t i = 1; i < count; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(rest.get(), i - 1, args[i]);
  }
  PyRef kwargs;
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[count + i]) < 0) return nullptr;
    }
  }
  return call_with_self(method, class_name, args[0], rest.get(), kwargs.get());
}

// Refuses pickling and copying: the instance's native state has no
// pickled form.
PyObject* refuse_pickling(PyObject* self, PyObject*, PyObject*) {
  return raise_type_error(fmt::format("cannot pickle '{}' object", short_name(Py_TYPE(self)->tp_name)));
}

MethodEntry kEveryClass[] = {
    {MethodKind::kInstanceMethod,
     {"__reduce_ex__", as_py_cfunction(refuse_pickling), METH_VARARGS | METH_KEYWORDS,
      "__reduce_ex__($self, protocol, /)\n--\n\nRefused: the object holds native state that cannot be pickled or "
      "copied."}},
    {MethodKind::kInstanceMethod,
     {"__reduce__", as_py_cfunction(refuse_pickling), METH_VARARGS | METH_KEYWORDS,
      "__reduce__($self, /)\n--\n\nRefused: the object holds native state that cannot be pickled or copied."}},
};

#ifndef PYPY_VERSION

// The call entry of the module's method descriptors, in place of the one
// the interpreter chose: the same binding of positional and keyword
// arguments, but a first argument of any type is passed on as `self`, so
// that the method reports it in its own words, after binding the rest.
PyObject* call_method_descriptor(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(callable);
  const PyMethodDef& method = *descriptor->d_method;
  const std::string_view class_name = short_name(descriptor->d_common.d_type->tp_name);
  return call_with_arguments(method, class_name, args, PyVectorcall_NARGS(nargsf), kwnames);
}

PyRef make_instance_method(PyObject* type, PyMethodDef& definition) {
  PyRef descriptor = PyRef::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &definition));
  if (descriptor) reinterpret_cast<PyMethodDescrObject*>(descriptor.get())->vectorcall = call_method_descriptor;
  return descriptor;
}

PyRef make_awaitable_method(PyObject* type, PyMethodDef& definition) { return make_instance_method(type, definition); }

// The class is immutable, so attributes go straight into its dict.
bool add_attribute(PyObject* type, const char* name, PyObject* value) {
  return PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, name, value) == 0;
}

#else  // PYPY_VERSION

// What the builtin function of one instance method holds as its `self`: a
// definition of its own that calls `call_through_instancemethod`, and the
// method's.
struct PyPyInstanceMethod {
  PyMethodDef function;
  const PyMethodDef* method;
  std::string class_name;
};
constexpr const char* kCapsuleName = "kelm_sdk.instance_method";

// Takes its arguments as a vector call (METH_FASTCALL): PyPy then hands
// them over without a tuple. The C copy of such a tuple (cpyext's) holds
// the C copies of the arguments until the next minor collection has found
// the tuple dead, and that collection keeps what they stand for, so an
// argument made for the call (an address in a string) stayed until a major
// one, its C copy with it.
PyObject* call_through_instancemethod(PyObject* capsule, PyObject* const* args, Py_ssize_t count,
                                      PyObject* kwnames) {
  const auto* held = static_cast<PyPyInstanceMethod*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (held == nullptr) return nullptr;
  return call_with_arguments(*held->method, held->class_name, args, count, kwnames);
}

// The builtin function that calls the instance method `definition` with the
// instance as its first argument.
PyRef make_builtin(PyObject* type, PyMethodDef& definition) {
  using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  auto* held = new PyPyInstanceMethod{
      {definition.ml_name,
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FastFunction{call_through_instancemethod})),
       METH_FASTCALL | METH_KEYWORDS, definition.ml_doc},
      &definition,
      std::string(short_name(reinterpret_cast<PyTypeObject*>(type)->tp_name)),
  };
  PyRef capsule = PyRef::steal(PyCapsule_New(held, kCapsuleName, [](PyObject* object) {
    delete static_cast<PyPyInstanceMethod*>(PyCapsule_GetPointer(object, kCapsuleName));
  }));
  if (!capsule) {
    delete held;
    return {};
  }
  return PyRef::steal(PyCFunction_New(&held->function, capsule.get()));
}

PyRef make_instance_method(PyObject* type, PyMethodDef& definition) {
  PyRef function = make_builtin(type, definition);
  if (!function) return {};
  return PyRef::steal(PyInstanceMethod_New(function.get()));
}

// A Python function, which binds as a method.
PyRef make_awaitable_method(PyObject* type, PyMethodDef& definition) {
  PyRef function = make_builtin(type, definition);
  if (!function) return {};
  return awaitable_function(function.get());
}

bool add_attribute(PyObject* type, const char* name, PyObject* value) {
  return PyObject_SetAttrString(type, name, value) == 0;
}

#endif  // PYPY_VERSION

PyRef make_attribute(PyObject* type, MethodEntry& entry) {
  if (entry.kind == MethodKind::kInstanceMethod) return make_instance_method(type, entry.definition);
  if (entry.kind == MethodKind::kAwaitable) return make_awaitable_method(type, entry.definition);
  PyRef function = PyRef::steal(PyCFunction_New(&entry.definition, type));
  if (!function) return {};
  return PyRef::steal(PyStaticMethod_New(function.get()));
}

bool add_methods(PyObject* type, std::span<MethodEntry> methods) {
  for (MethodEntry& entry : methods) {
    PyRef attribute = make_attribute(type, entry);
    if (!attribute || !add_attribute(type, entry.definition.ml_name, attribute.get())) return false;
  }
  return true;
}

}  // namespace

PyRef create_class(PyType_Spec& spec, std::span<MethodEntry> methods) {
#ifndef PYPY_VERSION
  spec.flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) return {};
  if (!add_methods(type.get(), methods) || !add_methods(type.get(), kEveryClass)) return {};
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return type;
}

}  // namespace kelm::python
