// Failures at the Python boundary, as values. Inside the module every
// failure is a Failure naming the Python exception type and its text; it
// becomes the raised exception only at the boundary (exceptions.h), with
// the text as it is and nothing added.
//
// This header does not need Python, so the parsers that produce failures
// are plain C++.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kelm::python {

enum class ExceptionKind {
  kValueError,     // input the module rejects
  kTypeError,      // binding and argument types
  kOverflowError,  // an int outside the range of its unsigned type
  kRuntimeError,   // failures of the SDK and of remote calls
  kPending,        // the interpreter has already set its own exception
};

struct Failure {
  ExceptionKind kind = ExceptionKind::kPending;
  std::string message;

  static Failure value_error(std::string message) { return {ExceptionKind::kValueError, std::move(message)}; }
  static Failure type_error(std::string message) { return {ExceptionKind::kTypeError, std::move(message)}; }
  static Failure runtime_error(std::string message) { return {ExceptionKind::kRuntimeError, std::move(message)}; }
  static Failure pending() { return {ExceptionKind::kPending, {}}; }

  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class T>
using Result = std::expected<T, Failure>;

}  // namespace kelm::python
