// The bridge from an operation on the worker runtime to an asyncio
// awaitable: what every awaitable method returns.
//
//   PyObject* get_balance(PyObject* self, PyObject* args, PyObject* kwargs) {
//     ... bind and parse the arguments on the calling thread ...
//     return spawn_awaitable(balance_in_kelm(client, address),   // asio::awaitable<std::expected<double, E>>
//                            [](double kelm) { return PyFloat_FromDouble(kelm); });
//   }
//
// `spawn_awaitable(operation, convert)` returns a new asyncio future (on PyPy
// the call's token instead: see "PyPy" below), or null with the exception
// set: asyncio's RuntimeError when no event loop is
// running in this thread (nothing is started then), RuntimeError when the
// worker runtime cannot be built, RuntimeError "the interpreter is shutting
// down" once its shutdown has begun (interpreter.h), OSError when the loop's
// wake-up descriptor cannot be made, or what the loop's add_reader raises.
// Call it with the interpreter lock held, on the loop's thread.
//
// What happens:
//  1. Calling thread, under the lock: the running loop and a copy of the
//     current context are taken, a future is created on the loop with the
//     done-callback every call shares (it finds the call among its loop's
//     calls and cancels the task when the future is cancelled), and the
//     loop's queue of finished calls (below) is found or made. (On PyPy
//     these Python steps run as one small Python function, which its JIT
//     compiles, instead of one C API call each, and the future and the
//     context stay with it, never handed to C; so do those of step 5, once
//     for all the calls of a wake-up: see "PyPy" below.)
//  2. Calling thread, still under the lock: the operation starts as a task
//     and runs there until it first suspends (Runtime::spawn_here: typically
//     it has taken its locks and sent its request), then the future is
//     returned. While more than kInlineStarts of the loop's calls are in
//     flight, that first part goes to the loop's start queue instead
//     (Runtime::spawn_queued): a worker runs the queued first parts one
//     after another, in the order the calls were made, and the loop's thread
//     goes back to its own work at once. A loop with many calls in flight so
//     spends its thread on Python, not on sending requests, and calls
//     started later still reach their locks after those started before.
//     The worker runs them in slices (start_queue.h), so what else the
//     runtime has to do is never held up behind a long queue.
//  3. Workers, without the lock: the rest of the operation. Cancelling the
//     future cancels the task: the operation is unwound where it is
//     suspended, which cancels a call on the wire (a remote call already
//     sent may still take effect), and its result is never delivered. A
//     call cancelled while its first part waits in the start queue leaves
//     the queue at once: its operation never runs (nothing is sent), and
//     what it holds is released by the drain that drops the call. The
//     cancel reaches the task when asyncio runs the future's done-callbacks,
//     on the loop's next pass after `future.cancel()`, not at the cancel()
//     call itself: until then the operation goes on (and may finish; its
//     result is then dropped).
//  4. The worker that ends the operation puts the result (still C++: a
//     record's render tree is built here, without the lock) on its loop's
//     queue. The first call queued since the loop last looked wakes the
//     loop through the queue's eventfd (registered with loop.add_reader), so
//     calls finished together cost the loop one wake-up. The worker takes no
//     lock and waits for nothing.
//  5. Loop thread, under the lock, when the loop reads the eventfd: for each
//     finished call, in order, unless its future is done by then: the value
//     is converted with `convert` (a failing conversion completes the future
//     with the conversion's exception), or the error made into its
//     exception, and set_result or set_exception runs in the copied
//     context (completions.h). On PyPy a value with a compact form (None,
//     bool, unsigned numbers, float, text and render trees, with the
//     default converter) is not converted through the C API: it is written
//     with the drain's others into one marshal blob, and the helper makes
//     the results from it in PyPy's heap (so they die young when dropped),
//     then completes the futures in one call; the done() checks are its.
//     An error of the future's own methods is printed with the
//     interpreter's error printing (sys.unraisablehook) on the loop's
//     thread, and that call is dropped: only that loop's thread can ever
//     wait on its standard error, never a worker, nor another loop. An
//     interrupt (KeyboardInterrupt, SystemExit) raised anywhere in this
//     step stops the drain and leaves the loop (run_forever raises it);
//     the calls not completed yet are completed when the loop runs again,
//     none twice.
//
// PyPy. An object that crosses the C API keeps a C copy until PyPy finds it
// dead, and a future, which has __del__, is found dead only at a major
// collection (docs/pypy.md). So on PyPy C knows a call by its token, an int
// object the helper draws from a pool it reuses (bridge_names.h), never by
// its future: spawn_awaitable returns the token, and the function the
// caller called is the helper's Python function around the C one
// (`awaitable_function`; MethodKind::kAwaitable in class_builder.h), which
// returns the future the helper keeps for the token. A C function that
// returns the future itself (a type's tp_new) passes the token through
// `future_for`, and that future then crosses. The calls of a loop are
// keyed by their tokens (on CPython by their futures), the done-callback
// is the helper's, which tells C of a cancel by the token, and step 5
// hands the helper tokens.
//
// The synchronous part (step 2). It runs with the lock held and holds up the
// loop, so an operation given to spawn_awaitable must, until it first
// suspends, only do short work that never blocks the thread: no blocking
// system call (name lookups and other blocking work go through the
// runtime's blocking pool, which suspends), no wait on a thread mutex that
// is held across I/O, and waits for the SDK's locks through the runtime's
// primitives, whose acquisitions suspend when they would wait. It must not
// need the interpreter lock (Python values go through `in_interpreter`).
// Runtime::current() is the global runtime meanwhile. Every operation of the
// module keeps to this: parsing, taking a free lock, encoding and signing,
// handing a request to the transport.
//
// The loop's queue. A loop's first call makes it: an eventfd and a reader on
// the loop. It closes when the loop lets the reader go (loop.close(), or the
// loop is collected) or when a call started on another loop finds this one
// closed: the descriptor is closed, finished calls not yet delivered are
// released, and when calls still awaited on that loop (futures not done)
// are lost with it, one RuntimeError "Event loop is closed: ..." is printed
// with the interpreter's error printing, by the module's printing thread
// (`print_unraisable_later`, interpreter.h): neither the thread that closes
// the loop nor one whose call finds it closed waits on standard error for
// it. Calls that finish afterwards are dropped; their Python objects are
// released when the module next holds the lock. A loop that is only
// stopped keeps its finished calls until it runs again. A loop dropped
// unclosed with finished calls in its queue is collected with them on
// CPython (the reader shows the collector the futures it holds); PyPy's
// collector cannot see through it, so there such a loop lives on.
//
// Exit. A call started once the interpreter's shutdown has begun raises
// (above). Calls in flight at exit complete only if their loop runs again;
// no thread of ours but the printing thread takes the lock, so none can
// hold the exit up or touch the interpreter while it is torn down, and the
// printing thread is waited for at most `kExitWait` (interpreter.h).
//
// Fork. A child made by fork() leaves the queues of its parent's loops alone
// (reading their eventfds would steal the parent's wake-ups) and makes its
// own for the loops it runs, on a runtime of its own (runtime.h).
//
// The operation: `asio::awaitable<std::expected<T, E>>`, where E converts to
// `AwaitError` (a `Failure`, whose kind picks the exception type and whose
// text is its message, or a `RaisedException`, raised unchanged). An
// exception escaping the operation becomes RuntimeError with its text.
// Python objects the operation keeps (arguments) sit in `PyHandle`s, which
// are safe to drop on a worker (interpreter.h); those the operation drops
// before it ends are released at the latest by the drain that completes
// its call (or drops it, its future being done).
//
// `convert` runs under the lock on the loop's thread with the value (`T&&`)
// and returns a new reference, or null with the exception set. The default
// converter (`to_python`) knows void (None), bool, uint64_t (int), double
// (float), std::string (str, UnicodeDecodeError when it is not UTF-8),
// `PyHandle` (its object) and `base::Render` (`to_py_obj`, rendering.h). So a method whose result is a
// record walks it on the worker with `co_return base::render(record);` and
// the Python tree is built on the loop's thread. Where the Python value
// must exist before the operation ends (it is built while the operation
// holds a lock of its own), the operation builds it with
// `co_await in_interpreter(...)` and returns the `PyHandle`.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "kelm/base/render.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/failure.h"
#include "kelm/python/interpreter.h"
#include "kelm/runtime/runtime.h"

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

// Inside an operation given to spawn_awaitable: runs `build` on the loop's
// thread of that call, under the lock, and waits for it (through the loop's
// queue, like a finished call; the lock is held only while `build` runs).
// `build` returns a new reference, or null with the exception set, which is
// then given back as a RaisedException. When the loop is closed `build` does
// not run and the result is RuntimeError "Event loop is closed"; once the
// interpreter is shutting down, RuntimeError "the interpreter is shutting
// down". If the operation is cancelled meanwhile, `build` still runs and its
// value is dropped. Anywhere else the result is a RuntimeError at once.
asio::awaitable<AwaitResult<PyHandle>> in_interpreter(std::move_only_function<PyObject*()> build);

// The default converters.
struct ToPython {
  PyObject* operator()(std::monostate) const { Py_RETURN_NONE; }
  PyObject* operator()(bool truth) const { return PyBool_FromLong(truth ? 1 : 0); }
  PyObject* operator()(uint64_t number) const { return PyLong_FromUnsignedLongLong(number); }
  PyObject* operator()(double number) const { return PyFloat_FromDouble(number); }
  PyObject* operator()(const std::string& text) const {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
  PyObject* operator()(PyHandle&& value) const { return value.take().release(); }
  PyObject* operator()(const base::Render& tree) const;
};
inline constexpr ToPython to_python{};

namespace bridge_detail {

// The value a result carries: T, or std::monostate for void.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A loop's queue of finished calls (bridge.cc).
class LoopQueue;

// The futures a drain of a loop's queue completes (completions.h).
class Completions;

// A call among its loop's calls: its future's address on CPython, its token
// on PyPy.
using CallKey = std::uintptr_t;

// The values that reach PyPy in the compact form when `to_python` converts
// them (completions.h).
template <class V>
inline constexpr bool kHasCompactForm =
    std::is_same_v<V, std::monostate> || std::is_same_v<V, bool> || std::is_same_v<V, uint64_t> ||
    std::is_same_v<V, double> || std::is_same_v<V, std::string> || std::is_same_v<V, base::Render>;

// PyPy: Completions::add_value, for the types of kHasCompactForm.
template <class V>
bool add_compact(Completions& completions, CallKey key, const V& value);

// Work for a loop's thread.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  // On the loop's thread, under the lock; completes futures through
  // `completions`, which keeps their order.
  virtual void run(Completions& completions) = 0;
  // Visits the Python objects it holds, for the cycle collector.
  virtual int traverse(visitproc visit, void* arg);
};

// Queues `work` for its loop's thread; any thread, never waits. When the
// queue is closed, `work` is destroyed here instead.
void queue_work(LoopQueue& queue, std::unique_ptr<LoopWork> work);

// Testing only (_kelm_testing.pause_drains): how long each drain waits on
// the loop's thread, in microseconds, before it takes its batch of finished
// calls, so that workers queue calls meanwhile without waking the loop
// again; 0, the default, for no wait.
extern std::atomic<int> drain_pause_microseconds;

// Testing only (_kelm_testing.call_states): the calls whose state the
// bridge holds, from their start until their completion is delivered or
// dropped.
std::size_t live_calls();

// Testing only: the contexts PyPy's helper keeps for calls not yet
// completed (0 on CPython, which keeps them with the calls). Under the lock;
// -1 with the exception set on failure.
Py_ssize_t kept_contexts();

// What the calling thread has made for a call (step 1). Empty, with the
// exception set, when the call cannot start. Dropped with its future or
// token (the call not started after all), it undoes what step 1 did.
struct Started {
  Started() = default;
  Started(Started&&) = default;
  Started& operator=(Started&&) = default;
  ~Started();

#ifdef PYPY_VERSION
  PyRef token;  // the helper keeps the future and the context
#else
  PyRef future;
  PyRef context;
#endif
  CallKey key = 0;
  std::shared_ptr<LoopQueue> queue;
  runtime::Runtime* runtime = nullptr;
  explicit operator bool() const {
#ifdef PYPY_VERSION
    return static_cast<bool>(token);
#else
    return static_cast<bool>(future);
#endif
  }
};
Started start_call();

// A call from its start to its completion: counted among its loop's calls,
// by its key, until it is completed or destroyed, so that cancelling the
// future finds its task and a loop closed under it can report it.
class CallBase : public LoopWork {
 public:
  // Under the lock.
  explicit CallBase(const Started& started);
  ~CallBase() override;
  CallBase(const CallBase&) = delete;
  CallBase& operator=(const CallBase&) = delete;

  const std::shared_ptr<LoopQueue>& queue() const { return queue_; }
  // Step 5.
  void run(Completions& completions) final;
  int traverse(visitproc visit, void* arg) final;

 private:
  friend class LoopQueue;
  // Under the lock: the value, or the exception (`is_exception`).
  virtual PyRef outcome_object(bool& is_exception) = 0;
#ifdef PYPY_VERSION
  // Under the lock: adds the call of `token` with its outcome to
  // `completions`, its value in the compact form where it has one.
  virtual void deliver(Completions& completions, CallKey token) = 0;
#endif

  std::shared_ptr<LoopQueue> queue_;
  const CallKey key_;
#ifndef PYPY_VERSION
  PyHandle future_;
  PyHandle context_;
#endif
  std::optional<runtime::TaskHandle<void>> task_;  // set and used under the queue's mutex
};

// Under the lock: the exception object of an error.
PyRef exception_of(AwaitError&& error);

template <class V, class Convert>
class Call final : public CallBase {
 public:
  Call(const Started& started, Convert convert) : CallBase(started), convert_(std::move(convert)) {}

  void set_outcome(AwaitResult<V> outcome) { outcome_.emplace(std::move(outcome)); }

 private:
#ifdef PYPY_VERSION
  void deliver(Completions& completions, CallKey token) override;
#endif
  PyRef outcome_object(bool& is_exception) override {
    is_exception = true;
    if (!outcome_) return exception_of(Failure::runtime_error("the call ended without a result"));
    AwaitResult<V> outcome = std::move(*outcome_);
    outcome_.reset();
    if (!outcome) return exception_of(std::move(outcome.error()));
    PyRef value;
    try {
      value = PyRef::steal(convert_(std::move(*outcome)));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    if (!value) return take_pending_exception();
    is_exception = false;
    return value;
  }

  std::optional<AwaitResult<V>> outcome_;
  Convert convert_;
};

#ifdef PYPY_VERSION
// Completions::add.
void add_outcome(Completions& completions, CallKey token, bool is_exception, PyRef value);

template <class V, class Convert>
void Call<V, Convert>::deliver(Completions& completions, CallKey token) {
  if constexpr (std::is_same_v<Convert, ToPython> && kHasCompactForm<V>) {
    if (outcome_ && *outcome_ && add_compact(completions, token, **outcome_)) {
      outcome_.reset();
      return;
    }
  }
  bool is_exception = false;
  PyRef value = outcome_object(is_exception);
  add_outcome(completions, token, is_exception, std::move(value));
}
#endif

// What the C function of a started call whose task is `task` returns: its
// future, or PyPy's token (step 2 done).
PyObject* finish_start(Started& started, runtime::TaskHandle<void> task);

// How many of a loop's calls may be in flight, the one starting included,
// before the first turns of its new calls go to its start queue (step 2).
inline constexpr size_t kInlineStarts = 8;

// Testing only (_kelm_testing.set_inline_starts): that number as the bridge
// reads it, so that tests and benchmarks can run the same calls with
// nothing queued; kInlineStarts unless changed.
extern std::atomic<size_t> inline_starts;

// The loop's start queue when a call starting now should hand its first
// turn to it; null when it runs it here.
runtime::StartQueue* starts_for(LoopQueue& queue, runtime::Runtime& rt);

// Starts `operation` as the task of a call on `queue`'s loop (step 2).
inline runtime::TaskHandle<void> spawn_call(runtime::Runtime& rt, LoopQueue* queue, asio::awaitable<void> operation) {
  if (runtime::StartQueue* starts = starts_for(*queue, rt)) {
    return rt.spawn_queued(std::move(operation), queue, *starts);
  }
  return rt.spawn_here(std::move(operation), queue);
}

// What a call's task holds: its operation and the call. A task dropped
// before its operation started (cancelled while its first part was queued,
// or dropped as the runtime stops) drops the operation first, and with it
// the arguments it holds, and then hands the call to its loop all the same,
// so that the drain that drops it releases them (its future is done).
template <class V, class Convert>
class CallTask {
 public:
  CallTask(asio::awaitable<AwaitResult<V>> operation, std::unique_ptr<Call<V, Convert>> call)
      : operation(std::move(operation)), call(std::move(call)) {}
  CallTask(CallTask&&) noexcept = default;
  CallTask& operator=(CallTask&&) = delete;
  ~CallTask() {
    if (!call) return;
    { asio::awaitable<AwaitResult<V>> dropped(std::move(operation)); }
    std::shared_ptr<LoopQueue> queue = call->queue();
    queue_work(*queue, std::move(call));
  }

  asio::awaitable<AwaitResult<V>> operation;
  std::unique_ptr<Call<V, Convert>> call;
};

template <class V, class Convert>
asio::awaitable<void> run_call(CallTask<V, Convert> task) {
  try {
    task.call->set_outcome(co_await std::move(task.operation));
  } catch (const std::exception& e) {
    // Also a cancellation: its future is done, so the outcome is dropped.
    task.call->set_outcome(std::unexpected(AwaitError(Failure::runtime_error(e.what()))));
  }
  std::shared_ptr<LoopQueue> queue = task.call->queue();
  queue_work(*queue, std::move(task.call));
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

// For a C function that returns spawn_awaitable's result to Python itself,
// with no Python function around it (a type's tp_new): the call's future
// for what spawn_awaitable returned, which it steals (on CPython that
// future itself); null stays null.
PyObject* future_for(PyObject* handed);

// The function to give Python for a C function that returns
// spawn_awaitable's result: on PyPy the helper's Python function around it,
// which returns the call's future and shows the C function's name, text
// signature and docstring; on CPython `function` itself. Null with the
// exception set on failure.
PyRef awaitable_function(PyObject* function);

template <class T, class E, class Convert = ToPython>
PyObject* spawn_awaitable(asio::awaitable<std::expected<T, E>> operation, Convert convert = {}) {
  static_assert(std::is_convertible_v<E, AwaitError>, "the operation's error must convert to AwaitError");
  using V = bridge_detail::Value<T>;
  static_assert(std::is_invocable_r_v<PyObject*, Convert&, V&&>, "convert must take the value and give a PyObject*");
  auto started = bridge_detail::start_call();
  if (!started) return nullptr;
  try {
    auto call = std::make_unique<bridge_detail::Call<V, Convert>>(started, std::move(convert));
    bridge_detail::LoopQueue* local = started.queue.get();
    using CallTask = bridge_detail::CallTask<V, Convert>;
    if constexpr (std::is_same_v<T, V> && std::is_same_v<E, AwaitError>) {
      auto task = bridge_detail::spawn_call(*started.runtime, local,
                                            bridge_detail::run_call(CallTask(std::move(operation), std::move(call))));
      return bridge_detail::finish_start(started, std::move(task));
    } else {
      auto task = bridge_detail::spawn_call(
          *started.runtime, local,
          bridge_detail::run_call(CallTask(bridge_detail::as_await_result(std::move(operation)), std::move(call))));
      return bridge_detail::finish_start(started, std::move(task));
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace kelm::python
