/*
 * Binds a Python call's positional tuple and keyword dict to a fixed list of named parameters.
 * Every error comes out as a TypeError worded by this code. bind_arguments fills `bound` in three
 * stages: positional arguments, then keywords, then missing required parameters. The first failure
 * in that order is the one reported. fail both raises the error and returns false, so each error
 * path is a single return.
 */
#include "kelm/python/binder.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kelm/python/exceptions.h"

namespace kelm::python {
namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined with " and " and no comma. Three or more use ", " with ", and " before
    // the last, as in 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The return value is always false, so callers can return it directly.
bool fail(std::string message) {
  raise_failure(Failure::type_error(std::move(message)));
  return false;
}

// Positional names come before keyword-only ones, and only the first non-empty group is reported.
bool report_missing(const CallShape& shape, std::span<PyObject*> bound) {
  std::vector<std::string_view> positional;
  std::vector<std::string_view> keyword_only;
  for (size_t i = 0; i < shape.parameters.size(); ++i) {
    if (bound[i] != nullptr || !shape.parameters[i].required) continue;
    (i < shape.positional_count ? positional : keyword_only).push_back(shape.parameters[i].name);
  }
  for (const auto* names : {&positional, &keyword_only}) {
    if (names->empty()) continue;
    return fail(fmt::format("{} missing {} required {} {}: {}", shape.function, names->size(),
                            names == &positional ? "positional" : "keyword",
                            names->size() == 1 ? "argument" : "arguments", name_list(*names)));
  }
  return true;
}

}  // namespace

bool bind_arguments(const CallShape& shape, PyObject* args, Py_ssize_t skip, PyObject* kwargs,
                    std::span<PyObject*> bound) {
  // Slots start as nullptr, which the keyword and missing-argument checks read as "not given".
  for (auto& slot : bound) slot = nullptr;

  const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args) - skip);
  if (given > shape.positional_count) {
    size_t least = 0;
    // With 2 positional parameters of which 1 is required, the count reads "from 1 to 2".
    for (size_t i = 0; i < shape.positional_count; ++i) least += shape.parameters[i].required ? 1 : 0;
    const std::string takes = least == shape.positional_count
                                  ? fmt::format("{}", shape.positional_count)
                                  : fmt::format("from {} to {}", least, shape.positional_count);
    return fail(fmt::format("{} takes {} positional arguments but {} {} given", shape.function, takes, given,
                            given == 1 ? "was" : "were"));
  }
  // These are borrowed references taken from the tuple, starting after the `skip` leading items.
  for (size_t i = 0; i < given; ++i) bound[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i) + skip);

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      Py_ssize_t size = 0;
      // A non-string key, or one whose UTF-8 conversion fails, replaces any pending error with the
      // TypeError.
      const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (utf8 == nullptr) {
        PyErr_Clear();
        return fail(fmt::format("{} keywords must be strings", shape.function));
      }
      const std::string_view name(utf8, static_cast<size_t>(size));
      size_t index = 0;
      while (index < shape.parameters.size() && shape.parameters[index].name != name) ++index;
      if (index == shape.parameters.size()) {
        return fail(fmt::format("{} got an unexpected keyword argument '{}'", shape.function, name));
      }
      // This catches a name given both by position and by keyword.
      if (bound[index] != nullptr) {
        return fail(fmt::format("{} got multiple values for argument '{}'", shape.function, name));
      }
      bound[index] = value;
    }
  }
  return report_missing(shape, bound);
}

}  // namespace kelm::python
