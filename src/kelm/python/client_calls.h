// What KelmClient's awaitable instance methods share: binding a call to the
// instance and its parameters, and turning the SDK's errors into Python
// failures.
//
// Instance methods get the instance as `self` (class_builder.h), which may
// be any object when called through the class. A method taking only self is
// METH_NOARGS; the others are METH_VARARGS | METH_KEYWORDS and bind the rest
// by name. The arguments are bound first, then self is checked (binder.h,
// client_of).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "kelm/python/binder.h"
#include "kelm/python/client_class.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/failure.h"
#include "kelm/python/sdk_failures.h"

namespace kelm::python {

// A call bound to its instance and parameters: `client` is null, with the
// exception set, when binding or the self check failed.
template <size_t N>
struct ClientCall {
  const PyKelmClient* client = nullptr;
  std::array<PyObject*, N> arguments{};  // borrowed; nullptr where not given
};

// The same for parameters known only at run time: `bound` (one slot per
// parameter) receives the arguments. Null, with the exception set, on
// failure.
inline const PyKelmClient* bind_client_call(std::string_view function, std::span<const Parameter> parameters,
                                            PyObject* self, PyObject* args, PyObject* kwargs,
                                            std::span<PyObject*> bound) {
  if (!bind_arguments(CallShape{function, parameters, parameters.size()}, args, 0, kwargs, bound)) return nullptr;
  auto client = client_of(self);
  if (!client) {
    raise_failure(client.error());
    return nullptr;
  }
  return *client;
}

template <size_t N>
ClientCall<N> bind_client_call(std::string_view function, const Parameter (&parameters)[N], PyObject* self,
                               PyObject* args, PyObject* kwargs) {
  ClientCall<N> call;
  call.client = bind_client_call(function, parameters, self, args, kwargs, call.arguments);
  return call;
}

// The outcome of an SDK operation, its error made a RuntimeError.
template <class T, class E>
asio::awaitable<Result<T>> raising_runtime_error(asio::awaitable<std::expected<T, E>> operation) {
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(runtime_failure(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return std::move(*outcome);
  }
}

}  // namespace kelm::python
