#include "kelm/python/bridge.h"

#include "kelm/python/exceptions.h"
#include "kelm/python/rendering.h"

namespace kelm::python {
namespace {

using runtime::OneshotSender;

// The cancel signal's sending end, owned by the done-callback.
struct CancelSignal {
  std::optional<OneshotSender<std::monostate>> sender;
};

// Why a call cannot start, or an operation cannot reach the interpreter,
// once it is shutting down.
constexpr const char* kShuttingDown = "the interpreter is shutting down";

constexpr const char* kCancelSignalName = "kelm_sdk.cancel_signal";

void destroy_cancel_signal(PyObject* capsule) {
  delete static_cast<CancelSignal*>(PyCapsule_GetPointer(capsule, kCancelSignalName));
}

// A truthy method result, or nullopt with the exception set.
std::optional<bool> call_predicate(PyObject* object, const char* method) {
  PyRef answer = PyRef::steal(PyObject_CallMethod(object, method, nullptr));
  if (!answer) return std::nullopt;
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

// The future's done-callback: fires the cancel signal when the future was
// cancelled. Its self is the capsule of the signal.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto cancelled = call_predicate(future, "cancelled");
  if (!cancelled) return nullptr;
  if (*cancelled) {
    auto* signal = static_cast<CancelSignal*>(PyCapsule_GetPointer(capsule, kCancelSignalName));
    if (signal == nullptr) return nullptr;
    if (signal->sender) {
      (void)std::move(*signal->sender).send(std::monostate{});  // the task may be gone
      signal->sender.reset();
    }
  }
  Py_RETURN_NONE;
}

// Runs on the loop's thread: completes the future unless it is done by now.
PyObject* complete_future(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* is_exception = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_UnpackTuple(args, "complete_future", 3, 3, &future, &is_exception, &value)) return nullptr;
  auto done = call_predicate(future, "done");
  if (!done) return nullptr;
  if (*done) Py_RETURN_NONE;
  const char* method = is_exception == Py_True ? "set_exception" : "set_result";
  return PyObject_CallMethod(future, method, "(O)", value);
}

PyMethodDef kOnFutureDone = {"on_future_done", on_future_done, METH_O, nullptr};
PyMethodDef kCompleteFuture = {"complete_future", complete_future, METH_VARARGS, nullptr};

// The future of a call tuple (future, loop, context), borrowed.
PyObject* future_of(PyObject* call) { return PyTuple_GET_ITEM(call, 0); }
PyObject* loop_of(PyObject* call) { return PyTuple_GET_ITEM(call, 1); }
PyObject* context_of(PyObject* call) { return PyTuple_GET_ITEM(call, 2); }

PyRef call_module_function(const char* module_name, const char* function) {
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  if (!module) return {};
  return PyRef::steal(PyObject_CallMethod(module.get(), function, nullptr));
}

}  // namespace

RaisedException RaisedException::take_pending() { return {PyHandle(take_pending_exception())}; }

PyObject* ToPython::operator()(const base::Render& tree) const { return to_py_obj(tree); }

asio::awaitable<AwaitResult<PyHandle>> in_interpreter(std::move_only_function<PyObject*()> build) {
  auto [sender, receiver] = runtime::make_oneshot<AwaitResult<PyHandle>>();
  // Named, not a temporary: see "g++ 12" in runtime/task.h.
  auto job = [build = std::move(build), sender = std::move(sender)]() mutable {
    PyRef built = PyRef::steal(build());
    AwaitResult<PyHandle> result = built ? AwaitResult<PyHandle>(PyHandle(std::move(built)))
                                         : std::unexpected(AwaitError(RaisedException::take_pending()));
    // A cancelled operation hands the value back; it is released here.
    (void)std::move(sender).send(std::move(result));
  };
  if (auto queued = run_with_interpreter_lock(std::move(job)); !queued) {
    co_return std::unexpected(AwaitError(Failure::runtime_error(queued.error())));
  }
  auto received = co_await receiver.receive();
  if (!received) co_return std::unexpected(AwaitError(Failure::runtime_error(kShuttingDown)));
  co_return std::move(*received);
}

namespace bridge_detail {

Started start_call() {
  Started out;
  PyRef loop = call_module_function("asyncio", "get_running_loop");
  if (!loop) return out;
  // Its completion would be dropped: the awaiting code would never resume.
  if (interpreter_shutting_down()) {
    raise_failure(Failure::runtime_error(kShuttingDown));
    return out;
  }
  PyRef context = call_module_function("contextvars", "copy_context");
  if (!context) return out;
  auto runtime = runtime::Runtime::global();
  if (!runtime) {
    raise_failure(Failure::runtime_error(runtime.error()));
    return out;
  }

  auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return out;
  auto* signal = new CancelSignal{std::move(sender)};
  PyRef capsule = PyRef::steal(PyCapsule_New(signal, kCancelSignalName, destroy_cancel_signal));
  if (!capsule) {
    delete signal;
    return out;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&kOnFutureDone, capsule.get()));
  if (!callback) return out;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "(O)", callback.get()));
  if (!added) return out;
  PyRef call = PyRef::steal(PyTuple_Pack(3, future.get(), loop.get(), context.get()));
  if (!call) return out;

  out.call = PyHandle(std::move(call));
  out.cancelled.emplace(std::move(receiver));
  out.runtime = *runtime;
  out.future = std::move(future);
  return out;
}

bool future_done(PyObject* call) {
  auto done = call_predicate(future_of(call), "done");
  if (!done) {
    PyErr_WriteUnraisable(future_of(call));
    return true;
  }
  return *done;
}

PyRef exception_of(AwaitError&& error) {
  if (auto* raised = std::get_if<RaisedException>(&error)) {
    if (raised->exception) return raised->exception.take();
  } else {
    raise_failure(std::get<Failure>(error));
  }
  return take_pending_exception();
}

void schedule_completion(PyObject* call, PyRef value, bool is_exception) {
  PyRef complete = PyRef::steal(PyCFunction_New(&kCompleteFuture, nullptr));
  PyRef method = PyRef::steal(PyObject_GetAttrString(loop_of(call), "call_soon_threadsafe"));
  PyRef arguments = complete && method ? PyRef::steal(PyTuple_Pack(4, complete.get(), future_of(call),
                                                                   is_exception ? Py_True : Py_False, value.get()))
                                       : PyRef();
  PyRef keywords = arguments ? PyRef::steal(PyDict_New()) : PyRef();
  if (keywords && PyDict_SetItemString(keywords.get(), "context", context_of(call)) == 0) {
    PyRef handle = PyRef::steal(PyObject_Call(method.get(), arguments.get(), keywords.get()));
    if (handle) return;
  }
  // A closed loop, typically: printed, then dropped.
  PyErr_WriteUnraisable(method ? method.get() : loop_of(call));
}

void report_lost_completion(const std::string& why) {
  std::fprintf(stderr, "kelm_sdk: a finished call could not be handed back to Python: %s\n", why.c_str());
}

}  // namespace bridge_detail
}  // namespace kelm::python
