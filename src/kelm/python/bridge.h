// The bridge from an operation on the worker runtime to an asyncio awaitable:
// what every awaitable method returns.
//
//   PyObject* get_balance(PyObject* self, PyObject* args, PyObject* kwargs) {
//     ... bind and parse the arguments on the calling thread ...
//     return spawn_awaitable(balance_in_kelm(client, address),   // asio::awaitable<std::expected<double, E>>
//                            [](double kelm) { return PyFloat_FromDouble(kelm); });
//   }
//
// `spawn_awaitable(operation, convert)` returns a new asyncio future, or null
// with the exception set: asyncio's RuntimeError when no event loop is
// running in this thread (nothing is started then), RuntimeError when the
// worker runtime cannot be built, RuntimeError "the interpreter is shutting
// down" once its shutdown has begun (interpreter.h). Call it with the
// interpreter lock held.
//
// What happens:
//  1. Calling thread, under the lock: the running loop and a copy of the
//     current context are taken, a future is created on the loop, and a
//     done-callback fires a one-shot cancel signal when the future is
//     cancelled. The operation starts as a task on the runtime.
//  2. Worker: the operation races the cancel signal; a cancelled operation
//     is dropped where it stands (a remote call already sent may still take
//     effect) and the result is never delivered.
//  3. Blocking-pool thread, under the lock (run_with_interpreter_lock,
//     interpreter.h): if the future is done (cancelled) meanwhile, nothing
//     more happens. Otherwise the value is converted with `convert`, or the
//     error made into its exception, and the completion is scheduled with
//     loop.call_soon_threadsafe(..., context=ctx). A failing conversion completes the future with the
//     conversion's exception. A failure to schedule (a closed loop) is
//     printed to standard error and dropped; the awaiting code then never
//     resumes. Once the interpreter is shutting down, nothing is touched.
//  4. Loop thread: unless the future is done by now, set_result or
//     set_exception.
//
// The operation: `asio::awaitable<std::expected<T, E>>`, where E converts to
// `AwaitError` (a `Failure`, whose kind picks the exception type and whose
// text is its message, or a `RaisedException`, raised unchanged). An
// exception escaping the operation becomes RuntimeError with its text.
// Python objects the operation keeps (arguments) sit in `PyHandle`s, which
// are safe to drop on a worker (interpreter.h).
//
// `convert` runs under the lock on a blocking-pool thread with the value
// (`T&&`) and returns a new reference, or null with the exception set. The
// default converter (`to_python`) knows void (None), `PyHandle` (its object)
// and `base::Render` (`to_py_obj`, rendering.h). So a method whose result is
// a record walks it on the worker with `co_return base::render(record);` and
// the Python tree is built under the lock. Where the Python value must exist
// before the operation ends (it is built while the operation holds a lock of
// its own), the operation builds it with `co_await in_interpreter(...)` and
// returns the `PyHandle`.
#pragma once

#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "kelm/base/render.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/failure.h"
#include "kelm/python/interpreter.h"
#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/runtime.h"
#include "kelm/runtime/select.h"

namespace kelm::python {

// An exception object the interpreter raised, carried to the awaiting code
// unchanged.
struct RaisedException {
  PyHandle exception;
  // Takes the pending exception; needs the lock.
  static RaisedException take_pending();
};

using AwaitError = std::variant<Failure, RaisedException>;

template <class T>
using AwaitResult = std::expected<T, AwaitError>;

// Inside an operation: runs `build` under the interpreter lock on a
// blocking-pool thread (run_with_interpreter_lock) and waits for it. `build`
// returns a new reference, or null with the exception set, which is then
// given back as a RaisedException. Once the interpreter is shutting down,
// `build` does not run and the result is a RuntimeError failure. If the
// operation is cancelled meanwhile, `build` still runs and its value is
// dropped.
asio::awaitable<AwaitResult<PyHandle>> in_interpreter(std::move_only_function<PyObject*()> build);

// The default converters.
struct ToPython {
  PyObject* operator()(std::monostate) const { Py_RETURN_NONE; }
  PyObject* operator()(PyHandle&& value) const { return value.take().release(); }
  PyObject* operator()(const base::Render& tree) const;
};
inline constexpr ToPython to_python{};

namespace bridge_detail {

// The value a result carries: T, or std::monostate for void.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What the calling thread hands to the task: the call's Python objects (one
// tuple: future, loop, context), the cancel signal's receiving end and the
// runtime. Null `call` means the start failed and the exception is set.
struct Started {
  PyHandle call;
  std::optional<runtime::OneshotReceiver<std::monostate>> cancelled;
  runtime::Runtime* runtime = nullptr;
  PyRef future;
};
Started start_call();

// Under the lock: true when the call's future is done (cancelled).
bool future_done(PyObject* call);
// Under the lock: the exception object of an error.
PyRef exception_of(AwaitError&& error);
// Under the lock: schedules the completion of the call's future with
// `value`, a result or an exception object.
void schedule_completion(PyObject* call, PyRef value, bool is_exception);
// Reports on standard error that a finished call could not be handed back.
void report_lost_completion(const std::string& why);

// Runs under the lock.
template <class V, class Convert>
void complete(PyHandle& call_handle, AwaitResult<V>& result, Convert& convert) {
  // Taken out of the job, so they are released here, under the lock.
  PyRef call = call_handle.take();
  AwaitResult<V> outcome = std::move(result);
  if (future_done(call.get())) return;
  PyRef value;
  bool is_exception = false;
  if (outcome) {
    try {
      value = PyRef::steal(convert(std::move(*outcome)));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    if (!value) {
      value = take_pending_exception();
      is_exception = true;
    }
  } else {
    value = exception_of(std::move(outcome.error()));
    is_exception = true;
  }
  schedule_completion(call.get(), std::move(value), is_exception);
}

template <class V, class Convert>
asio::awaitable<void> run_call(asio::awaitable<AwaitResult<V>> operation,
                               runtime::OneshotReceiver<std::monostate> cancelled, PyHandle call, Convert convert) {
  std::optional<AwaitResult<V>> outcome;
  try {
    auto raced = co_await runtime::select(std::move(operation), cancelled.receive());
    if (raced.index() == 0) outcome.emplace(std::move(std::get<0>(raced)));
  } catch (const std::exception& e) {
    outcome.emplace(std::unexpected(AwaitError(Failure::runtime_error(e.what()))));
  }
  // Cancelled: the result is dropped, and dropping `call` here hands its
  // release to a blocking-pool thread.
  if (!outcome) co_return;
  auto job = [call = std::move(call), outcome = std::move(*outcome), convert = std::move(convert)]() mutable {
    complete<V>(call, outcome, convert);
  };
  auto queued = run_with_interpreter_lock(std::move(job));
  if (!queued) report_lost_completion(queued.error());
}

template <class T, class E>
asio::awaitable<AwaitResult<Value<T>>> as_await_result(asio::awaitable<std::expected<T, E>> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return std::unexpected(AwaitError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(*result);
  }
}

}  // namespace bridge_detail

template <class T, class E, class Convert = ToPython>
PyObject* spawn_awaitable(asio::awaitable<std::expected<T, E>> operation, Convert convert = {}) {
  static_assert(std::is_convertible_v<E, AwaitError>, "the operation's error must convert to AwaitError");
  using V = bridge_detail::Value<T>;
  static_assert(std::is_invocable_r_v<PyObject*, Convert&, V&&>, "convert must take the value and give a PyObject*");
  auto started = bridge_detail::start_call();
  if (!started.call) return nullptr;
  if constexpr (std::is_same_v<T, V> && std::is_same_v<E, AwaitError>) {
    started.runtime->spawn(bridge_detail::run_call<V>(std::move(operation), std::move(*started.cancelled),
                                                      std::move(started.call), std::move(convert)));
  } else {
    started.runtime->spawn(bridge_detail::run_call<V>(bridge_detail::as_await_result(std::move(operation)),
                                                      std::move(*started.cancelled), std::move(started.call),
                                                      std::move(convert)));
  }
  return started.future.release();
}

}  // namespace kelm::python
