// _kelm_testing: a test-only extension module, never installed, built from
// the module's objects and this file for both interpreters into
// build/python_testing. Its functions run small operations through the real
// bridge and render the C++ sample records, so the Python tests can check
// awaiting, cancellation, exceptions and renderings without a network.
//
// Functions (the first eight awaitables, the rest not):
//   sleep_then(seconds, value, *, linger=0.0)
//                                      value, after sleeping on the runtime;
//                                      when cancelled, the worker first
//                                      blocks for linger seconds
//   fail_with(kind, message, seconds=0.0)
//                                      raises kind ("ValueError", "TypeError",
//                                      "OverflowError", "RuntimeError") with
//                                      message
//   raise_in_task(exception, seconds=0.0)
//                                      raises this very exception object, set
//                                      under the lock inside the task
//   unconvertible(seconds=0.0)         a result whose conversion raises
//                                      MemoryError
//   render(name, in_task=False)        the rendering of the sample `name`,
//                                      built by the completion or, with
//                                      in_task, inside the task
//   hold_then(seconds, value)          value, after its first part held its
//                                      thread for seconds (as a heavy first
//                                      part does: it never suspends)
//   held_then(value)                   value, once release_held() has let
//                                      it go: a call that ends when the
//                                      test says, however loaded the machine
//   threads()                          (first, rest, turn): the threads (as
//                                      threading.get_ident() gives them)
//                                      that ran the operation up to its
//                                      first suspension and after it, and
//                                      the number of first parts of
//                                      threads() calls that ran before its own
//   render_now(name)                   the same, synchronously
//   render_compact(name)               the same, made the way PyPy's
//                                      completions make it on either
//                                      interpreter: written in the compact
//                                      form and made by the bridge's
//                                      helper (through the C API instead
//                                      when the form has no room for it)
//   sample_names()                     the names render accepts
//   release_held()                     lets every held_then call waiting
//                                      now go; how many it let go
//   held_ended()                       how many held_then operations have
//                                      ended (their results handed to the
//                                      bridge, or about to be) since the
//                                      module was loaded
//   dict_to_ns(value)                  the module's dict_to_ns
//   pause_drains(seconds)              from now on each loop's drain waits
//                                      that long before it takes its batch
//                                      of finished calls (0: no wait)
//   call_states()                      (calls, contexts): the calls whose
//                                      state the bridge holds, and the
//                                      contexts PyPy's helper keeps for
//                                      calls not completed (0 on CPython)
//   helper_namespace()                 the namespace of the bridge's Python
//                                      helper (bridge_helper.py.inc), the
//                                      dict itself: its pool of tokens and
//                                      what it keeps under them
//   set_inline_starts(count)           from now on up to count calls of a
//                                      loop in flight start on its thread
//                                      before first parts queue (8 unless
//                                      set; a large count: nothing queued)
//   helper_file                        the file name of the code objects of
//                                      the bridge's Python helper
//   set_node_keep_alive(interval, timeout, ping_budget=3, quiet_interval=300)
//                                      from now on the node connections of
//                                      this module's KelmClient send a
//                                      keep-alive PING once nothing arrived
//                                      for interval seconds (quiet_interval
//                                      seconds once ping_budget PINGs went
//                                      out since DATA or HEADERS last
//                                      arrived), and are lost when nothing
//                                      then arrives for timeout seconds (5,
//                                      20, 3 and 300 unless set)
//   KelmClient                         kelm_sdk's client class, whose calls
//                                      go through this module's bridge, so
//                                      they share its loop queues and start
//                                      queues with the operations above
//
// To add a sample, add a row to kSamples.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelm/python/binder.h"
#include "kelm/python/bridge.h"
#include "kelm/python/bridge_names.h"
#include "kelm/python/class_builder.h"
#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/marshal_form.h"
#include "kelm/python/rendering.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/runtime/oneshot.h"
#include "kelm/runtime/sleep.h"
#include "types/record_samples.h"

namespace kelm::python {
namespace {

namespace samples = types::samples;

struct Sample {
  const char* name;
  base::Render (*render)();
};

using base::Render;

Render list_of(std::vector<Render> items) { return {base::RenderList{std::move(items)}}; }
Render tuple_of(std::vector<Render> items) { return {base::RenderTuple{std::move(items)}}; }
Render record_of(std::vector<std::pair<std::string, Render>> fields) {
  return {base::RenderRecord{"Sample", std::move(fields)}};
}
Render bytes_of(std::vector<uint8_t> bytes) { return {base::RenderBytes{std::move(bytes)}}; }

// Numbers at the edges of each form a number takes on the way.
Render edge_scalars() {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  return list_of({
      Render{int64_t{-1}}, Render{std::numeric_limits<int64_t>::min()}, Render{int64_t{-2147483648LL}},
      Render{int64_t{-2147483649LL}}, Render{int64_t{2147483647}}, Render{int64_t{2147483648LL}},
      Render{uint64_t{0}}, Render{uint64_t{1} << 31}, Render{uint64_t{1} << 63}, Render{~uint64_t{0}},
      Render{uint64_t{32767}}, Render{uint64_t{32768}}, Render{0.0}, Render{-0.0},
      Render{std::numeric_limits<double>::quiet_NaN()}, Render{kInfinity}, Render{-kInfinity},
      Render{std::numeric_limits<double>::denorm_min()}, Render{1e308}, Render{true}, Render{false}, Render{},
      Render::text(""), Render::text("\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "de \xe2\x82\xac \xf0\x9d\x84\x9e"),
      Render::text(std::string(300, 'a')), Render::text(std::string(100, 'a') + "\xe2\x82\xac"),
      bytes_of({}), bytes_of({0, 0xff, 0x80, 'N'}),
  });
}

// Empty and odd containers: what stays a dict, what becomes a namespace.
Render containers() {
  base::RenderMap numbered{{{int64_t{-1}, Render{true}}, {~uint64_t{0}, record_of({})}, {int64_t{2}, list_of({})}}};
  base::RenderMap named{{{std::string("0x01"), Render{int64_t{1}}}, {std::string("a b"), tuple_of({})}}};
  base::RenderMap repeated{{{std::string("k"), Render{int64_t{1}}}, {std::string("k"), Render{int64_t{2}}}}};
  std::vector<Render> many;
  for (int i = 0; i < 300; ++i) many.push_back(record_of({{"i", Render{int64_t{i}}}}));
  return record_of({
      {"empty_list", list_of({})},
      {"empty_tuple", tuple_of({})},
      {"empty_map", Render{base::RenderMap{}}},
      {"empty_record", record_of({})},
      {"numbered", Render{numbered}},
      {"named", Render{named}},
      {"repeated", Render{repeated}},
      {"records_in_a_tuple", tuple_of({record_of({{"a", Render{int64_t{1}}}}), list_of({record_of({})})})},
      {"a_long_tuple", tuple_of(many)},
      {"a_long_list", list_of(many)},
      {"id", Render::text("first")},
      {"id", Render::text("second: a field named twice keeps its first place")},
  });
}

// Records nested `depth` deep, each with a list around the next.
Render nested(int depth) {
  Render inner = Render::text("bottom");
  for (int level = 0; level < depth; ++level) inner = record_of({{"level", Render{int64_t{level}}}, {"next", inner}});
  return inner;
}

const Sample kSamples[] = {
    {"effects", [] { return base::render(samples::effects()); }},
    {"effects_minimal", [] { return base::render(types::TransactionEffects(types::TransactionEffectsV1{})); }},
    {"statuses", [] { return base::render(samples::statuses()); }},
    {"execution_failures", [] { return base::render(samples::one_of_each<types::ExecutionFailureStatus>()); }},
    {"kelm_errors", [] { return base::render(samples::one_of_each<types::KelmError>()); }},
    {"objects", [] { return base::render(samples::objects()); }},
    {"checkpoint", [] { return base::render(samples::checkpoint()); }},
    {"genesis_checkpoint", [] { return base::render(samples::genesis_checkpoint()); }},
    {"committee", [] { return base::render(samples::committee_of(5, {1, 2})); }},
    {"system_state", [] { return base::render(samples::system_state()); }},
    {"fee_extremes", [] { return base::render(types::TransactionFee{0, 1, uint64_t{1} << 63, ~uint64_t{0}}); }},
    {"edge_scalars", edge_scalars},
    {"containers", containers},
    {"nested", [] { return nested(80); }},
    // Deeper than the compact form goes (marshal_form.h).
    {"nested_deeper", [] { return nested(120); }},
    // Not a record: a text that is not UTF-8, which Python cannot hold.
    {"bad_utf8", [] { return base::Render{base::RenderList{{base::Render::text("\xff")}}}; }},
    // A surrogate, which marshal would take and the interpreter refuses.
    {"bad_utf8_surrogate",
     [] { return record_of({{"ok", Render::text("fine")}, {"bad", Render::text("\xed\xa0\x80")}}); }},
    {"bad_utf8_key", [] { return Render{base::RenderMap{{{std::string("\xc3"), Render{}}}}}; }},
};

const Sample* find_sample(std::string_view name) {
  for (const Sample& sample : kSamples) {
    if (name == sample.name) return &sample;
  }
  return nullptr;
}

std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// An optional float argument that defaults to 0.
Result<double> optional_seconds(PyObject* argument) {
  if (is_absent(argument)) return 0.0;
  auto seconds = to_f64(argument);
  if (!seconds) return std::unexpected(argument_failure("seconds", std::move(seconds.error())));
  return *seconds;
}

asio::awaitable<AwaitResult<PyHandle>> sleep_then_operation(double seconds, PyHandle value, double linger) {
  try {
    co_await runtime::sleep_for(seconds_to_duration(seconds));
  } catch (...) {
    // A slow worker: only after this does it let go of `value` (unwinding)
    // and queue the call.
    if (linger > 0) std::this_thread::sleep_for(seconds_to_duration(linger));
    throw;
  }
  co_return std::move(value);
}

PyObject* sleep_then(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"seconds"}, {"value"}, {"linger", false}};
  static constexpr CallShape kShape{"sleep_then()", kParameters, 2};
  PyObject* bound[3];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto seconds = to_f64(bound[0]);
  if (!seconds) return raise_failure(argument_failure("seconds", std::move(seconds.error())));
  double linger = 0;
  if (!is_absent(bound[2])) {
    auto given = to_f64(bound[2]);
    if (!given) return raise_failure(argument_failure("linger", std::move(given.error())));
    linger = *given;
  }
  return spawn_awaitable(sleep_then_operation(*seconds, PyHandle::borrow(bound[1]), linger));
}

asio::awaitable<AwaitResult<PyHandle>> hold_then_operation(double seconds, PyHandle value) {
  std::this_thread::sleep_for(seconds_to_duration(seconds));
  co_return std::move(value);
}

PyObject* hold_then(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"seconds"}, {"value"}};
  static constexpr CallShape kShape{"hold_then()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto seconds = to_f64(bound[0]);
  if (!seconds) return raise_failure(argument_failure("seconds", std::move(seconds.error())));
  return spawn_awaitable(hold_then_operation(*seconds, PyHandle::borrow(bound[1])));
}

// The held_then calls waiting to be let go, and how many have ended. Never
// freed: a sender destroyed at exit would resume its call then.
std::mutex held_mutex;
auto* const held_waiting = new std::vector<runtime::OneshotSender<bool>>();  // guarded by held_mutex
std::atomic<uint64_t> held_operations_ended{0};

asio::awaitable<AwaitResult<PyHandle>> held_then_operation(runtime::OneshotReceiver<bool> released, PyHandle value) {
  (void)co_await released.receive();
  held_operations_ended.fetch_add(1);
  co_return std::move(value);
}

PyObject* held_then(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"value"}};
  static constexpr CallShape kShape{"held_then()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto [sender, receiver] = runtime::make_oneshot<bool>();
  {
    std::lock_guard lock(held_mutex);
    held_waiting->push_back(std::move(sender));
  }
  return spawn_awaitable(held_then_operation(std::move(receiver), PyHandle::borrow(bound[0])));
}

PyObject* release_held(PyObject*, PyObject*) {
  std::vector<runtime::OneshotSender<bool>> released;
  {
    std::lock_guard lock(held_mutex);
    released.swap(*held_waiting);
  }
  for (auto& sender : released) (void)std::move(sender).send(true);  // a call cancelled meanwhile hands it back
  return PyLong_FromSize_t(released.size());
}

PyObject* held_ended(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(held_operations_ended.load()); }

struct Threads {
  unsigned long first;
  unsigned long rest;
  unsigned long turn;
};

std::atomic<unsigned long> first_turns{0};

asio::awaitable<AwaitResult<Threads>> threads_operation() {
  const unsigned long first = static_cast<unsigned long>(pthread_self());
  const unsigned long turn = first_turns.fetch_add(1);
  co_await runtime::sleep_for(std::chrono::seconds(0));
  co_return Threads{first, static_cast<unsigned long>(pthread_self()), turn};
}

PyObject* threads(PyObject*, PyObject*) {
  return spawn_awaitable(threads_operation(), [](Threads seen) {
    return Py_BuildValue("(kkk)", seen.first, seen.rest, seen.turn);
  });
}

asio::awaitable<std::expected<void, Failure>> fail_operation(double seconds, Failure failure) {
  co_await runtime::sleep_for(seconds_to_duration(seconds));
  co_return std::unexpected(std::move(failure));
}

PyObject* fail_with(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"kind"}, {"message"}, {"seconds", false}};
  static constexpr CallShape kShape{"fail_with()", kParameters, 3};
  PyObject* bound[3];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  static constexpr std::pair<std::string_view, ExceptionKind> kKinds[] = {
      {"ValueError", ExceptionKind::kValueError},
      {"TypeError", ExceptionKind::kTypeError},
      {"OverflowError", ExceptionKind::kOverflowError},
      {"RuntimeError", ExceptionKind::kRuntimeError},
  };
  auto kind_name = to_str(bound[0]);
  if (!kind_name) return raise_failure(argument_failure("kind", std::move(kind_name.error())));
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const auto& entry) { return entry.first == *kind_name; });
  if (kind == std::end(kKinds)) return raise_failure(Failure::value_error("unknown exception kind"));
  auto message = to_str(bound[1]);
  if (!message) return raise_failure(argument_failure("message", std::move(message.error())));
  auto seconds = optional_seconds(bound[2]);
  if (!seconds) return raise_failure(seconds.error());
  return spawn_awaitable(fail_operation(*seconds, Failure{kind->second, std::string(*message)}));
}

asio::awaitable<AwaitResult<PyHandle>> raise_operation(double seconds, PyHandle exception) {
  co_await runtime::sleep_for(seconds_to_duration(seconds));
  auto raise = [exception = std::move(exception)]() -> PyObject* {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
  };
  co_return co_await in_interpreter(std::move(raise));
}

PyObject* raise_in_task(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"exception"}, {"seconds", false}};
  static constexpr CallShape kShape{"raise_in_task()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  if (!PyExceptionInstance_Check(bound[0])) return raise_failure(Failure::type_error("an exception instance is needed"));
  auto seconds = optional_seconds(bound[1]);
  if (!seconds) return raise_failure(seconds.error());
  return spawn_awaitable(raise_operation(*seconds, PyHandle::borrow(bound[0])));
}

asio::awaitable<std::expected<void, Failure>> succeed_after(double seconds) {
  co_await runtime::sleep_for(seconds_to_duration(seconds));
  co_return std::expected<void, Failure>();
}

PyObject* unconvertible(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"seconds", false}};
  static constexpr CallShape kShape{"unconvertible()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto seconds = optional_seconds(bound[0]);
  if (!seconds) return raise_failure(seconds.error());
  // As when a large bytes result cannot be allocated.
  return spawn_awaitable(succeed_after(*seconds), [](std::monostate) { return PyErr_NoMemory(); });
}

asio::awaitable<AwaitResult<base::Render>> render_operation(const Sample* sample) {
  co_return sample->render();
}

asio::awaitable<AwaitResult<PyHandle>> render_in_task_operation(const Sample* sample) {
  auto tree = sample->render();
  auto build = [tree = std::move(tree)]() { return to_py_obj(tree); };
  co_return co_await in_interpreter(std::move(build));
}

Result<const Sample*> sample_argument(PyObject* argument) {
  auto name = to_str(argument);
  if (!name) return std::unexpected(argument_failure("name", std::move(name.error())));
  const Sample* sample = find_sample(*name);
  if (sample == nullptr) return std::unexpected(Failure::value_error("unknown sample " + std::string(*name)));
  return sample;
}

PyObject* render(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"name"}, {"in_task", false}};
  static constexpr CallShape kShape{"render()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto sample = sample_argument(bound[0]);
  if (!sample) return raise_failure(sample.error());
  const int in_task = is_absent(bound[1]) ? 0 : PyObject_IsTrue(bound[1]);
  if (in_task < 0) return nullptr;
  if (in_task) return spawn_awaitable(render_in_task_operation(*sample));
  return spawn_awaitable(render_operation(*sample));
}

// The sample named by the one argument `name` of the function `function`;
// null with the exception set.
const Sample* named_sample(const char* function, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"name"}};
  const CallShape shape{function, kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(shape, args, 0, kwargs, bound)) return nullptr;
  auto sample = sample_argument(bound[0]);
  if (!sample) {
    raise_failure(sample.error());
    return nullptr;
  }
  return *sample;
}

PyObject* render_now(PyObject*, PyObject* args, PyObject* kwargs) {
  const Sample* sample = named_sample("render_now()", args, kwargs);
  return sample == nullptr ? nullptr : to_py_obj(sample->render());
}

PyObject* render_compact(PyObject*, PyObject* args, PyObject* kwargs) {
  const Sample* sample = named_sample("render_compact()", args, kwargs);
  if (sample == nullptr) return nullptr;
  const base::Render tree = sample->render();
  MarshalWriter writer;
  writer.begin_list();
  if (!writer.value(tree)) return to_py_obj(tree);
  const std::string bytes = writer.end_list();
  const bridge_detail::Names* known = bridge_detail::names();
  if (known == nullptr) return nullptr;
  PyRef blob = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!blob) return nullptr;
  PyRef values = PyRef::steal(PyObject_CallOneArg(known->values, blob.get()));
  if (!values) return nullptr;
  if (!PyList_Check(values.get()) || PyList_GET_SIZE(values.get()) != 1) {
    PyErr_SetString(PyExc_AssertionError, "the compact form did not hold one value");
    return nullptr;
  }
  return PyRef::borrow(PyList_GET_ITEM(values.get(), 0)).release();
}

PyObject* sample_names(PyObject*, PyObject*) {
  PyRef names = PyRef::steal(PyList_New(0));
  if (!names) return nullptr;
  for (const Sample& sample : kSamples) {
    PyRef name = PyRef::steal(PyUnicode_FromString(sample.name));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  return names.release();
}

PyObject* dict_to_ns_function(PyObject*, PyObject* value) { return dict_to_ns(value).release(); }

PyObject* pause_drains(PyObject*, PyObject* argument) {
  auto seconds = to_f64(argument);
  if (!seconds) return raise_failure(argument_failure("seconds", std::move(seconds.error())));
  if (!(*seconds >= 0 && *seconds <= 1)) {
    PyErr_SetString(PyExc_ValueError, "pause_drains() takes 0 to 1 seconds");
    return nullptr;
  }
  bridge_detail::drain_pause_microseconds.store(static_cast<int>(*seconds * 1e6));
  Py_RETURN_NONE;
}

PyObject* call_states(PyObject*, PyObject*) {
  const Py_ssize_t contexts = bridge_detail::kept_contexts();
  if (contexts < 0) return nullptr;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(bridge_detail::live_calls()), contexts);
}

PyObject* helper_namespace(PyObject*, PyObject*) {
  const bridge_detail::Names* known = bridge_detail::names();
  return known == nullptr ? nullptr : PyRef::borrow(known->helper).release();
}

PyObject* set_inline_starts(PyObject*, PyObject* argument) {
  auto count = to_u64(argument);
  if (!count) return raise_failure(argument_failure("count", std::move(count.error())));
  bridge_detail::inline_starts.store(static_cast<size_t>(*count));
  Py_RETURN_NONE;
}

PyObject* set_node_keep_alive(PyObject*, PyObject* arguments) {
  double interval = 0;
  double timeout = 0;
  Py_ssize_t ping_budget = 3;
  double quiet_interval = 300;
  if (!PyArg_ParseTuple(arguments, "dd|nd:set_node_keep_alive", &interval, &timeout, &ping_budget,
                        &quiet_interval)) {
    return nullptr;
  }
  if (!(interval >= 0.001 && interval <= 60 && timeout >= 0.001 && timeout <= 60)) {
    PyErr_SetString(PyExc_ValueError, "set_node_keep_alive() takes 0.001 to 60 seconds");
    return nullptr;
  }
  if (!(ping_budget >= 0 && ping_budget <= 100 && quiet_interval >= 0.001 && quiet_interval <= 3600)) {
    PyErr_SetString(PyExc_ValueError,
                    "set_node_keep_alive() takes a PING budget of 0 to 100 and a quiet interval of 0.001 to 3600 s");
    return nullptr;
  }
  auto ms = [](double seconds) { return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)); };
  rpc::transport::LazyChannelOptions options;
  options.keep_alive_interval = ms(interval);
  options.keep_alive_timeout = ms(timeout);
  options.keep_alive_ping_budget = static_cast<size_t>(ping_budget);
  options.keep_alive_quiet_interval = ms(quiet_interval);
  rpc::transport::replace_node_keep_alive(options);
  Py_RETURN_NONE;
}

PyMethodDef kFunctions[] = {
    {"sleep_then", as_py_cfunction(sleep_then), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"hold_then", as_py_cfunction(hold_then), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"held_then", as_py_cfunction(held_then), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"release_held", release_held, METH_NOARGS, nullptr},
    {"held_ended", held_ended, METH_NOARGS, nullptr},
    {"fail_with", as_py_cfunction(fail_with), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_in_task", as_py_cfunction(raise_in_task), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"unconvertible", as_py_cfunction(unconvertible), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"render", as_py_cfunction(render), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"render_now", as_py_cfunction(render_now), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"render_compact", as_py_cfunction(render_compact), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"threads", threads, METH_NOARGS, nullptr},
    {"sample_names", sample_names, METH_NOARGS, nullptr},
    {"dict_to_ns", dict_to_ns_function, METH_O, nullptr},
    {"pause_drains", pause_drains, METH_O, nullptr},
    {"call_states", call_states, METH_NOARGS, nullptr},
    {"helper_namespace", helper_namespace, METH_NOARGS, nullptr},
    {"set_inline_starts", set_inline_starts, METH_O, nullptr},
    {"set_node_keep_alive", set_node_keep_alive, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The sanitizer the build runs under, as the Python tests read it from
// `_kelm_testing.sanitizer` to skip what it cannot measure: "address"
// (AddressSanitizer with UBSan), "thread" or "" (none).
#if defined(KELM_SANITIZER_ADDRESS)
constexpr const char* kSanitizer = "address";
#elif defined(KELM_SANITIZER_THREAD)
constexpr const char* kSanitizer = "thread";
#else
constexpr const char* kSanitizer = "";
#endif

// The functions above that return an awaitable, which on PyPy return
// through the bridge's Python function around them, as the client's
// methods do.
constexpr const char* kAwaitables[] = {"sleep_then",    "hold_then", "held_then",     "fail_with",
                                       "raise_in_task", "threads",   "unconvertible", "render"};

bool wrap_awaitables(PyObject* module) {
  for (const char* name : kAwaitables) {
    PyRef function = PyRef::steal(PyObject_GetAttrString(module, name));
    PyRef wrapped = function ? awaitable_function(function.get()) : PyRef();
    if (!wrapped || PyObject_SetAttrString(module, name, wrapped.get()) < 0) return false;
  }
  return true;
}

int exec_module(PyObject* module) {
  if (!wrap_awaitables(module)) return -1;
  if (PyModule_AddStringConstant(module, "sanitizer", kSanitizer) < 0) return -1;
  if (PyModule_AddStringConstant(module, "helper_file", bridge_detail::kHelperFile) < 0) return -1;
  if (!install_interpreter_hooks()) return -1;
  prepare_result_allocation();
  PyRef client_class = create_client_class();
  // PyModule_AddObject steals the reference only when it succeeds.
  if (!client_class || PyModule_AddObject(module, "KelmClient", client_class.get()) < 0) return -1;
  (void)client_class.release();
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_kelm_testing", "Test-only access to kelm_sdk's bridge and renderings.", 0, kFunctions,
    kSlots,                nullptr,         nullptr,                                                nullptr,
};

}  // namespace
}  // namespace kelm::python

PyMODINIT_FUNC PyInit__kelm_testing() { return PyModuleDef_Init(&kelm::python::kModule); }
