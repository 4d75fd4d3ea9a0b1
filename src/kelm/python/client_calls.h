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
#include "kelm/rpc/transport/status.h"
#include "kelm/sdk/error.h"

namespace kelm::python {

// A call bound to its instance and parameters: `client` is null, with the
// exception set, when binding or the self check failed.
template <size_t N>
struct ClientCall {
  const PyKelmClient* client = nullptr;
  std::array<PyObject*, N> arguments{};  // borrowed; nullptr where not given
};

template <size_t N>
ClientCall<N> bind_client_call(std::string_view function, const Parameter (&parameters)[N], PyObject* self,
                               PyObject* args, PyObject* kwargs) {
  ClientCall<N> call;
  if (!bind_arguments(CallShape{function, parameters, N}, args, 0, kwargs, call.arguments)) return call;
  auto client = client_of(self);
  if (!client) {
    raise_failure(client.error());
    return call;
  }
  call.client = *client;
  return call;
}

// A gRPC status as users read it (the node form), or an SDK error's text:
// RuntimeError either way, with nothing added.
inline Failure runtime_failure(const rpc::transport::Status& status) {
  return Failure::runtime_error(rpc::transport::node_status_text(status));
}
inline Failure runtime_failure(const sdk::Error& error) { return Failure::runtime_error(error.to_string()); }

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
