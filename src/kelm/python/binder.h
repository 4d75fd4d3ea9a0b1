// Binding of a call's arguments to the parameter names of a method's text
// signature. The interpreters' own argument parsers word their errors
// differently from each other, so every method binds through this one,
// whose TypeError texts are ("{}" is the function, "Keypair.sign()"):
//
//   {} missing 1 required positional argument: 'a'
//   {} missing 2 required positional arguments: 'a' and 'b'
//   {} missing 3 required keyword arguments: 'a', 'b', and 'c'
//   {} got an unexpected keyword argument 'x'
//   {} got multiple values for argument 'a'
//   {} takes 2 positional arguments but 3 were given
//   {} takes from 1 to 2 positional arguments but 3 were given
//
// Too many positional arguments are reported first, then the keywords in
// the order given, then the missing names.
#pragma once

#include <span>
#include <string_view>

#include "kelm/python/py_ref.h"

namespace kelm::python {

struct Parameter {
  std::string_view name;
  bool required = true;  // false: the signature gives a default
};

struct CallShape {
  std::string_view function;             // "Keypair.sign()", written at the start of every error
  std::span<const Parameter> parameters;  // in signature order
  size_t positional_count;               // leading parameters that may come by position; the rest are keyword-only
};

// Binds `args[skip:]` and `kwargs` (a dict or nullptr) to `shape`. `bound`
// receives one slot per parameter: the argument as a borrowed reference,
// or nullptr when it was not given. On failure sets TypeError and returns
// false.
bool bind_arguments(const CallShape& shape, PyObject* args, Py_ssize_t skip, PyObject* kwargs,
                    std::span<PyObject*> bound);

}  // namespace kelm::python
