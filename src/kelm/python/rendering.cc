#include "kelm/python/rendering.h"

#include <string>
#include <variant>

#include "kelm/python/conversions.h"
#include "kelm/python/exceptions.h"

namespace kelm::python {
namespace {

PyObject* new_str(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

PyObject* key_to_py(const base::RenderKey& key) {
  return std::visit(
      [](const auto& k) -> PyObject* {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, std::string>) {
          return new_str(k);
        } else if constexpr (std::is_same_v<K, int64_t>) {
          return PyLong_FromLongLong(k);
        } else {
          return PyLong_FromUnsignedLongLong(k);
        }
      },
      key);
}

// Stage 1 proper: a new reference, or null with the exception set.
PyObject* to_plain(const base::Render& tree);

// A list or tuple of `items`, created at its final length.
template <PyObject* (*New)(Py_ssize_t), int (*Set)(PyObject*, Py_ssize_t, PyObject*)>
PyObject* sequence_to_plain(const std::vector<base::Render>& items) {
  PyRef out = PyRef::steal(New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_plain(items[i]);
    if (item == nullptr) return nullptr;
    Set(out.get(), static_cast<Py_ssize_t>(i), item);  // steals the item
  }
  return out.release();
}

// A dict filled entry by entry in order.
template <class Entries, class KeyOf>
PyObject* entries_to_dict(const Entries& entries, KeyOf key_of) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, value] : entries) {
    PyRef py_key = PyRef::steal(key_of(key));
    if (!py_key) return nullptr;
    PyRef py_value = PyRef::steal(to_plain(value));
    if (!py_value || PyDict_SetItem(out.get(), py_key.get(), py_value.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* to_plain(const base::Render& tree) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return new_str(v);
        } else if constexpr (std::is_same_v<V, base::RenderBytes>) {
          return new_bytes(v.bytes);
        } else if constexpr (std::is_same_v<V, base::RenderList>) {
          return sequence_to_plain<PyList_New, PyList_SetItem>(v.items);
        } else if constexpr (std::is_same_v<V, base::RenderTuple>) {
          return sequence_to_plain<PyTuple_New, PyTuple_SetItem>(v.items);
        } else if constexpr (std::is_same_v<V, base::RenderMap>) {
          return entries_to_dict(v.entries, key_to_py);
        } else {
          static_assert(std::is_same_v<V, base::RenderRecord>);
          return entries_to_dict(v.fields, new_str);
        }
      },
      tree.value);
}

// The keys of `dict` are all str (or subclasses of it).
bool all_keys_are_str(PyObject* keys) {
  const Py_ssize_t count = PyList_GET_SIZE(keys);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyUnicode_Check(PyList_GET_ITEM(keys, i))) return false;
  }
  return true;
}

PyRef dict_to_ns_dict(PyObject* dict) {
  PyRef keys = PyRef::steal(PyDict_Keys(dict));
  if (!keys) return {};
  PyRef converted = PyRef::steal(PyDict_New());
  if (!converted) return {};
  const Py_ssize_t count = PyList_GET_SIZE(keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    PyRef value = PyRef::borrow(PyDict_GetItemWithError(dict, key));
    if (!value) {
      // A key that went away meanwhile (a dict changed by a key's __eq__).
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
      return {};
    }
    PyRef item = dict_to_ns(value.get());
    if (!item || PyDict_SetItem(converted.get(), key, item.get()) < 0) return {};
  }
  if (!all_keys_are_str(keys.get())) return converted;
  return namespace_of(std::move(converted));
}

PyRef dict_to_ns_list(PyObject* list) {
  // Items are read one at a time, so a list that changes meanwhile is read
  // as far as it goes.
  PyRef converted = PyRef::steal(PyList_New(0));
  if (!converted) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    PyRef item_converted = dict_to_ns(item.get());
    if (!item_converted || PyList_Append(converted.get(), item_converted.get()) < 0) return {};
  }
  return converted;
}

}  // namespace

Result<PyRef> render_to_py(const base::Render& tree) {
  PyRef out = PyRef::steal(to_plain(tree));
  if (!out) return std::unexpected(take_pending_as(ExceptionKind::kRuntimeError));
  return out;
}

PyRef namespace_of(PyRef fields) {
  PyRef types = PyRef::steal(PyImport_ImportModule("types"));
  if (!types) return {};
  PyRef namespace_type = PyRef::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
  if (!namespace_type) return {};
  PyRef no_arguments = PyRef::steal(PyTuple_New(0));
  if (!no_arguments) return {};
#ifdef PYPY_VERSION
  // PyPy lays instance attributes out in maps it shares with instances made
  // earlier, so keywords could come out in another order; an instance whose
  // `__dict__` is assigned keeps that dict as it is.
  PyRef ns = PyRef::steal(PyObject_Call(namespace_type.get(), no_arguments.get(), nullptr));
  if (!ns || PyObject_SetAttrString(ns.get(), "__dict__", fields.get()) < 0) return {};
  return ns;
#else
  // CPython keeps the keywords' order (and refuses to assign `__dict__`).
  return PyRef::steal(PyObject_Call(namespace_type.get(), no_arguments.get(), fields.get()));
#endif
}

PyRef dict_to_ns(PyObject* value) {
  const bool is_dict = PyDict_Check(value);
  if (!is_dict && !PyList_Check(value)) return PyRef::borrow(value);
  // A value that contains itself ends in RecursionError, not in a crash.
  if (Py_EnterRecursiveCall(" while converting to a namespace") != 0) return {};
  PyRef converted = is_dict ? dict_to_ns_dict(value) : dict_to_ns_list(value);
  Py_LeaveRecursiveCall();
  return converted;
}

PyObject* to_py_obj(const base::Render& tree) {
  auto plain = render_to_py(tree);
  if (!plain) return raise_failure(plain.error());
  return dict_to_ns(plain->get()).release();
}

}  // namespace kelm::python
