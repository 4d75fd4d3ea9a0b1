#include "kelm/python/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kelm/python/bridge_names.h"
#include "kelm/python/completions.h"
#include "kelm/python/exceptions.h"
#include "kelm/python/kept_interrupt.h"
#include "kelm/python/rendering.h"
#include "kelm/runtime/fork_generation.h"
#include "kelm/runtime/oneshot.h"

namespace kelm::python {

using bridge_detail::ask;
using bridge_detail::call_method;
using bridge_detail::CallKey;
using bridge_detail::Names;
using bridge_detail::names;
using bridge_detail::Started;

namespace {

// Why a call cannot start, or an operation cannot reach the interpreter,
// once it is shutting down.
constexpr const char* kShuttingDown = "the interpreter is shutting down";
constexpr const char* kLoopClosed = "Event loop is closed";

// Keeps the pending exception aside for a scope (code that may run while
// one is set, such as a deallocation).
class SavedException {
 public:
  SavedException() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~SavedException() { PyErr_Restore(type_, value_, traceback_); }
  SavedException(const SavedException&) = delete;
  SavedException& operator=(const SavedException&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

#ifdef PYPY_VERSION
// How many tokens the pool grows by when a start finds it empty.
constexpr Py_ssize_t kPoolGrowth = 64;

// Adds kPoolGrowth tokens to the helper's pool: a slot [token, None] for
// each at the end of `slots`, None in `futures`, and the slots into `free`,
// to be popped lowest first. Only C, under the interpreter lock: no Python
// code runs here, so neither another thread nor a signal's handler meets a
// growth half made, and there is no lock to be left held. False with the
// exception set (memory), the pool as it was but for `futures` maybe longer.
bool grow_pool(const Names& known) {
  const Py_ssize_t made = PyList_Size(known.slots);
  const Py_ssize_t listed = PyList_Size(known.futures);
  const Py_ssize_t pooled = PyList_Size(known.free);
  if (made < 0 || listed < 0 || pooled < 0) return false;
  const Py_ssize_t end = made + kPoolGrowth;
  for (Py_ssize_t at = listed; at < end; ++at) {
    if (PyList_Append(known.futures, Py_None) < 0) return false;
  }
  PyRef fresh = PyRef::steal(PyList_New(kPoolGrowth));  // in token order, for `slots`
  PyRef reversed = PyRef::steal(PyList_New(kPoolGrowth));  // for `free`
  if (!fresh || !reversed) return false;
  for (Py_ssize_t i = 0; i < kPoolGrowth; ++i) {
    PyObject* slot = PyList_New(2);
    PyObject* token = PyLong_FromSsize_t(made + i);
    if (slot == nullptr || token == nullptr) {
      Py_XDECREF(slot);
      Py_XDECREF(token);
      return false;
    }
    PyList_SET_ITEM(slot, 0, token);
    Py_INCREF(Py_None);
    PyList_SET_ITEM(slot, 1, Py_None);
    PyList_SET_ITEM(fresh.get(), i, slot);
    Py_INCREF(slot);
    PyList_SET_ITEM(reversed.get(), kPoolGrowth - 1 - i, slot);
  }
  if (PyList_SetSlice(known.free, pooled, pooled, reversed.get()) < 0) return false;
  if (PyList_SetSlice(known.slots, made, made, fresh.get()) < 0) {
    SavedException failure;
    PyList_SetSlice(known.free, pooled, pooled + kPoolGrowth, nullptr);
    return false;
  }
  return true;
}

// A slot [token, None] drawn from the helper's pool, grown when empty; a new
// reference, or null with the exception set. From the pool into C in one
// pop(): no signal's handler runs between the two, so a token is never
// out of the pool without its start holding it.
PyRef take_slot(const Names& known) {
  PyRef slot = PyRef::steal(PyObject_CallNoArgs(known.free_pop));
  if (slot || !PyErr_ExceptionMatches(PyExc_IndexError)) return slot;
  PyErr_Clear();  // the pool is empty
  if (!grow_pool(known)) return {};
  return PyRef::steal(PyObject_CallNoArgs(known.free_pop));
}
#endif

// The Python side of a call's start: the running loop, and into `begun`
// the call's key and what C keeps of it: a copy of the current context and
// a future on the loop with `names.cancel_call` as its done-callback
// (CPython), or the call's token (PyPy, whose helper keeps the future and
// the context). False with the exception set (asyncio's RuntimeError when
// no loop is running); on PyPy `begun` may hold the token then, and gives
// it back as it is destroyed.
bool begin_call(const Names& names, PyRef& loop, Started& begun) {
#ifdef PYPY_VERSION
  // The slot, and its token object, are the same whenever the token is
  // drawn, so nothing crosses anew per call (bridge_names.h).
  PyRef slot = take_slot(names);
  if (!slot) return false;
  if (!PyList_Check(slot.get()) || PyList_GET_SIZE(slot.get()) != 2) {
    PyErr_SetString(PyExc_SystemError, "the bridge's helper holds a slot that is not [token, loop]");
    return false;
  }
  PyRef token = PyRef::borrow(PyList_GET_ITEM(slot.get(), 0));
  const Py_ssize_t key = PyLong_AsSsize_t(token.get());
  if (key < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the bridge's helper holds a negative token");
    return false;
  }
  // From here on `begun` holds the token: whatever fails, begin() included
  // wherever an interrupt stops it, its destructor lets go of the call and
  // gives the slot back.
  begun.key = static_cast<CallKey>(key);
  begun.token = std::move(token);
  if (!PyRef::steal(PyObject_CallOneArg(names.begin, slot.get()))) return false;
  loop = PyRef::borrow(PyList_GET_ITEM(slot.get(), 1));
  return true;
#else
  loop = PyRef::steal(PyObject_CallObject(names.get_running_loop, nullptr));
  if (!loop) return false;
  begun.future = call_method(loop.get(), names.create_future);
  if (!begun.future || !call_method(begun.future.get(), names.add_done_callback, names.cancel_call)) return false;
  begun.key = reinterpret_cast<CallKey>(begun.future.get());
  begun.context = PyRef::steal(PyContext_CopyCurrent());
  return static_cast<bool>(begun.context);
#endif
}

// The type made from `spec` into `type` on first use and kept for the life
// of the process; null with the exception set when it cannot be made.
PyTypeObject* type_from(PyObject*& type, PyType_Spec& spec) {
  if (type == nullptr) type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace bridge_detail {

// --- a loop's queue ------------------------------------------------------------------


class LoopQueue {
 public:
  // Under the lock: a queue for `loop`, registered with it; null with the
  // exception set on failure.
  static std::shared_ptr<LoopQueue> open(PyObject* loop);

  LoopQueue(int fd, PyHandle loop_reference)
      : fd_(fd), loop_reference_(std::move(loop_reference)), generation_(runtime::fork_generation()) {}
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;
  ~LoopQueue() {
    if (fd_ >= 0 && generation_ == runtime::fork_generation()) ::close(fd_);
  }

  // Under the lock: open, made in this process, for this very loop.
  bool serves(PyObject* loop) const {
    return !closed_ && generation_ == runtime::fork_generation() && PyWeakref_GetObject(loop_reference_.get()) == loop;
  }


  // Any thread.
  void push(std::unique_ptr<LoopWork> work) {
    std::unique_ptr<LoopWork> dropped;
    std::lock_guard guard(mutex_);
    if (closed_) {
      dropped = std::move(work);  // destroyed below, once the mutex is free
      return;
    }
    works_.push_back(std::move(work));
    if (wake_pending_) return;
    wake_pending_ = true;
    const std::uint64_t one = 1;
    // Never blocks: a non-blocking eventfd whose count is at most one.
    (void)!::write(fd_, &one, sizeof one);
  }

  // The loop's reader: on its thread, under the lock. False, with the
  // exception set, when an interrupt stopped it (see Completions); what it
  // had not completed then waits, first in line, for the next drain.
  bool drain() {
    if (generation_ != runtime::fork_generation()) {
      release_deferred();
      return true;  // the parent's: not ours to read
    }
    // An interrupt a close on this thread could not raise leaves through
    // this reader. The eventfd is still to be read: the loop's next pass
    // drains.
    if (raise_kept_interrupt()) return false;
    if (const int pause = drain_pause_microseconds.load(std::memory_order_relaxed); pause > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    std::vector<std::unique_ptr<LoopWork>> batch;
    bool closed = false;
    {
      std::lock_guard guard(mutex_);
      closed = closed_;
      if (!closed) {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
        batch.swap(works_);
        wake_pending_ = false;
      }
    }
    // Only now that the batch is taken: a worker drops what a call no longer
    // needs (its arguments, a cancelled operation's frame) before it queues
    // the call, so the objects of every call in the batch are on the
    // deferred list by now. Released earlier, those of a call queued in
    // between, which found a wake-up pending and wrote none, would wait for
    // some later wake-up. A call queued after the batch was taken wakes the
    // loop again, and that drain releases its objects.
    release_deferred();
    if (closed) return true;
    const Names* known = names();
    if (known == nullptr) {
      PyErr_WriteUnraisable(Py_None);
      return true;  // the batch is released here, under the lock
    }
#ifdef PYPY_VERSION
    if (!unfinished_) return true;  // closed
    Completions completions(*known, unfinished_.get());
#else
    Completions completions(*known);
    if (unfinished_) completions.resume(unfinished_.take());
#endif
    for (size_t i = 0; i < batch.size() && !completions.interrupted(); ++i) {
      try {
        batch[i]->run(completions);
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        completions.fail(Py_None);
      }
      batch[i].reset();  // released here, under the lock
    }
    completions.flush();
    if (!completions.interrupted()) return true;
#ifndef PYPY_VERSION
    unfinished_ = PyHandle(completions.take_unfinished());
#endif
    requeue_front(batch);
    completions.raise_interrupt();
    return false;
  }

  // Under the lock; see "The loop's queue" in bridge.h. With `report`, calls
  // still awaited are reported as lost.
  void close(bool report);
#ifdef PYPY_VERSION
  // Under the lock: has the PyPy helper let go of the calls of `tokens` and
  // of the batches of `pending`, which it empties (completions.h);
  // `pending` may be null. With `count`, the number of the former still
  // awaited (their futures not done); else, or on a failure (printed), 0.
  // An interrupt meanwhile is kept (kept_interrupt.h), once all is let go.
  static std::size_t forget(const std::vector<CallKey>& tokens, PyRef pending, bool count);
#endif

  // Under the lock, for the cycle collector.
  int traverse(visitproc visit, void* arg) {
    if (generation_ != runtime::fork_generation()) return 0;
    std::lock_guard guard(mutex_);
    for (auto& work : works_) {
      if (int stop = work->traverse(visit, arg)) return stop;
    }
    return 0;
  }

  void link(CallBase* call) {
    std::lock_guard guard(mutex_);
    live_.emplace(call->key_, call);
  }

  // Any thread; once the call is completed or destroyed.
  void unlink(CallBase* call) {
    if (generation_ != runtime::fork_generation()) return;
    std::lock_guard guard(mutex_);
    if (auto it = live_.find(call->key_); it != live_.end() && it->second == call) live_.erase(it);
  }

  // Under the lock, as the call of `key` starts: gives it its task, unless
  // the call is already completed and gone (the task is then dropped).
  void attach(CallKey key, runtime::TaskHandle<void> task) {
    std::optional<runtime::TaskHandle<void>> dropped;  // destroyed once the mutex is free
    std::lock_guard guard(mutex_);
    if (auto it = live_.find(key); it != live_.end()) {
      it->second->task_.emplace(std::move(task));
    } else {
      dropped.emplace(std::move(task));
    }
  }

  // Where the first turn of a call starting now goes: null to run it here
  // (few calls in flight), else the loop's start queue (see bridge.h,
  // step 2). Once starts are queued, later ones queue behind them, so they
  // keep their order.
  runtime::StartQueue* starts_for(runtime::Runtime& rt) {
    std::lock_guard guard(mutex_);
    if (live_.size() <= inline_starts.load(std::memory_order_relaxed) && !(starts_ && starts_->busy())) return nullptr;
    if (!starts_) starts_ = runtime::StartQueue::make(rt.executor());
    return starts_.get();
  }

  // Cancels the task of the call of `key`; false when this loop has no such
  // call (or it is completed), or is closed (a PyPy token it still lists
  // may be another loop's call's by now).
  bool cancel(CallKey key) {
    if (generation_ != runtime::fork_generation()) return false;
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    auto it = live_.find(key);
    if (it == live_.end()) return false;
    if (it->second->task_) it->second->task_->cancel();
    return true;
  }

  // The loop, borrowed, or null once it is gone. Under the lock.
  PyObject* loop() const {
    PyObject* loop = PyWeakref_GetObject(loop_reference_.get());
    return loop == Py_None ? nullptr : loop;
  }

 private:
  // Puts the works of `batch` not yet run back at the head of the queue and
  // wakes the loop again; under the lock.
  void requeue_front(std::vector<std::unique_ptr<LoopWork>>& batch) {
    std::erase(batch, nullptr);
    std::lock_guard guard(mutex_);
    if (closed_) return;  // released with `batch`
    works_.insert(works_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    batch.clear();
    if (works_.empty() && !unfinished_pending()) return;
    wake_pending_ = true;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  bool unfinished_pending() const {
#ifdef PYPY_VERSION
    return unfinished_ && PyList_GET_SIZE(unfinished_.get()) > 0;
#else
    return static_cast<bool>(unfinished_);
#endif
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<LoopWork>> works_;
  // What an interrupt left undone (completions.h): CPython's completions, or
  // null; PyPy's list of pending batches, made with the queue.
  PyHandle unfinished_;
  bool wake_pending_ = false;
  std::atomic<bool> closed_{false};  // set under mutex_ and the lock
  int fd_;
  std::unordered_map<CallKey, CallBase*> live_;  // this loop's calls by key, until completed
  std::shared_ptr<runtime::StartQueue> starts_;     // made once calls start to queue
  PyHandle loop_reference_;   // a weak reference
  const std::uint64_t generation_;
};

namespace {

// The open queues, for lookups and sweeps; under the lock. Never destroyed;
// a fork child starts a fresh list (the parent's queues are not its own).
struct Registry {
  std::vector<std::shared_ptr<LoopQueue>> queues;
  std::uint64_t generation = runtime::fork_generation();
};

Registry& registry() {
  static Registry* current = new Registry;
  if (current->generation != runtime::fork_generation()) current = new Registry;
  return *current;
}

void unregister(const LoopQueue* queue) {
  auto& queues = registry().queues;
  std::erase_if(queues, [queue](const std::shared_ptr<LoopQueue>& entry) { return entry.get() == queue; });
}

// This thread's last loop and its queue: most calls come from the loop the
// thread ran last time.
thread_local PyObject* cached_loop = nullptr;
thread_local std::weak_ptr<LoopQueue> cached_queue;

// Closes the queues of loops that are closed or gone; under the lock. An
// interrupt ends the sweep, kept for the call start to raise (a loop whose
// is_closed() it stopped is asked again by the next sweep); a loop whose
// is_closed() fails otherwise keeps its queue.
void sweep(const Names& names) {
  std::vector<std::shared_ptr<LoopQueue>> queues = registry().queues;
  for (const auto& queue : queues) {
    PyObject* loop = queue->loop();
    if (loop == nullptr) {
      queue->close(false);
      continue;
    }
    PyRef strong = PyRef::borrow(loop);
    auto closed = ask(strong.get(), names.is_closed);
    if (!closed) {
      if (pending_is_interrupt()) {
        keep_interrupt();
        return;
      }
      PyErr_Clear();
      continue;
    }
    if (*closed) queue->close(true);
  }
}

// The queue of `loop`, made on its first call; null with the exception set.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop, const Names& names) {
  if (cached_loop == loop) {
    if (auto queue = cached_queue.lock(); queue && queue->serves(loop)) return queue;
  }
  sweep(names);
  std::shared_ptr<LoopQueue> found;
  for (const auto& queue : registry().queues) {
    if (queue->serves(loop)) found = queue;
  }
  if (!found) found = LoopQueue::open(loop);
  if (!found) return {};
  cached_loop = loop;
  cached_queue = found;
  return found;
}

// --- the loop's reader ---------------------------------------------------------------

// The reader registered with the loop. It owns the queue on the Python side:
// when the loop lets it go, the queue closes. It shows the cycle collector
// the futures of the calls it holds, so a loop that is dropped unclosed with
// finished calls in its queue can still be collected.
struct DrainerObject {
  PyObject_HEAD std::shared_ptr<LoopQueue>* queue;
};

std::shared_ptr<LoopQueue>* queue_of(PyObject* self) { return reinterpret_cast<DrainerObject*>(self)->queue; }

PyObject* drain_queue(PyObject* self, PyObject*, PyObject*) {
  if (auto* queue = queue_of(self); queue != nullptr && !(*queue)->drain()) return nullptr;
  Py_RETURN_NONE;
}

int traverse_drainer(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (auto* queue = queue_of(self)) return (*queue)->traverse(visit, arg);
  return 0;
}

int clear_drainer(PyObject* self) {
  // Garbage: nobody can await these calls any more.
  if (auto* queue = queue_of(self)) (*queue)->close(false);
  return 0;
}

void destroy_drainer(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  if (auto* queue = queue_of(self)) {
    {
      SavedException saved;
      (*queue)->close(!interpreter_shutting_down());
    }
    delete queue;
  }
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyType_Slot kDrainerSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(drain_queue)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_drainer)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_drainer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_drainer)},
    {0, nullptr},
};

PyType_Spec kDrainerSpec = {"kelm_sdk.FinishedCalls", sizeof(DrainerObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kDrainerSlots};

PyRef new_drainer(std::shared_ptr<LoopQueue> queue) {
  static PyObject* type = nullptr;
  PyTypeObject* made = type_from(type, kDrainerSpec);
  if (made == nullptr) return {};
  auto* object = PyObject_GC_New(DrainerObject, made);
  if (object == nullptr) return {};
  object->queue = new std::shared_ptr<LoopQueue>(std::move(queue));
  PyObject_GC_Track(object);
  return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

}  // namespace

std::shared_ptr<LoopQueue> LoopQueue::open(PyObject* loop) {
  const Names* known = names();
  if (known == nullptr) return {};
  PyRef reference = PyRef::steal(PyWeakref_NewRef(loop, nullptr));
  if (!reference) return {};
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return {};
  }
  auto queue = std::make_shared<LoopQueue>(fd, PyHandle(std::move(reference)));
#ifdef PYPY_VERSION
  queue->unfinished_ = PyHandle::steal(PyList_New(0));
  if (!queue->unfinished_) return {};
#endif
  PyRef drainer = new_drainer(queue);
  if (!drainer) return {};
  PyRef descriptor = PyRef::steal(PyLong_FromLong(fd));
  if (!descriptor) return {};
  // A failure releases the drainer, which closes the queue.
  if (!call_method(loop, known->add_reader, descriptor.get(), drainer.get())) return {};
  registry().queues.push_back(queue);
  return queue;
}

void LoopQueue::close(bool report) {
  if (generation_ != runtime::fork_generation()) return;
  std::vector<std::unique_ptr<LoopWork>> dropped;
#ifdef PYPY_VERSION
  std::vector<CallKey> in_flight;  // the tokens of the calls that will not complete
#else
  std::vector<PyRef> in_flight;  // their futures
#endif
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(works_);
    ::close(fd_);
    fd_ = -1;
    for (const auto& [key, call] : live_) {
#ifdef PYPY_VERSION
      in_flight.push_back(key);
#else
      if (call->future_) in_flight.push_back(PyRef::borrow(call->future_.get()));
#endif
    }
  }
  dropped.clear();  // released here, under the lock
#ifdef PYPY_VERSION
  const std::size_t lost = forget(in_flight, unfinished_.take(), report);
  unregister(this);
  if (!report) return;
#else
  unfinished_.take();
  unregister(this);
  const Names* known = report && !in_flight.empty() ? names() : nullptr;
  if (known == nullptr) return;
  std::size_t lost = 0;
  for (const PyRef& future : in_flight) {
    auto done = ask(future.get(), known->done);
    if (!done) clear_keeping_interrupt();
    lost += !done || !*done;
  }
#endif
  if (lost == 0) return;
  // Printed by a thread of its own: this may be a call's start on another
  // loop, or a collection on any thread, none of which may wait on
  // standard error.
  print_unraisable_later(
      fmt::format("{}: {} awaited call{} on it will never complete", kLoopClosed, lost, lost == 1 ? "" : "s"),
      PyRef::borrow(loop_reference_.get()));
}

#ifdef PYPY_VERSION
namespace {

// How many times a helper function that an interrupt cut short is called
// again before the bridge gives up on it.
constexpr int kCallsThroughInterrupts = 16;

// `call()`, a call of a helper function that does what is left when called
// again (a new reference, or null with the exception set), called again
// while it fails with an interrupt, each interrupt kept (kept_interrupt.h).
// Null with the exception set on any other failure, or after
// kCallsThroughInterrupts interrupts.
template <class Call>
PyRef call_through_interrupts(Call call) {
  for (int calls = 1;; ++calls) {
    PyRef result = PyRef::steal(call());
    if (result || !pending_is_interrupt()) return result;
    keep_interrupt();
    if (calls == kCallsThroughInterrupts) {
      PyErr_SetString(PyExc_RuntimeError, "the bridge's helper was interrupted every time it was called");
      return {};
    }
  }
}

// The tokens as a list of ints; null with the exception set.
PyRef token_list(const std::vector<CallKey>& tokens) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyObject* token = PyLong_FromSize_t(tokens[i]);
    if (token == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), token);
  }
  return list;
}

// The helper's slots of the tokens, as a list; null with the exception set.
PyRef slot_list(const Names& known, const std::vector<CallKey>& tokens) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyObject* slot = PySequence_GetItem(known.slots, static_cast<Py_ssize_t>(tokens[i]));
    if (slot == nullptr) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), slot);
  }
  return list;
}

}  // namespace

std::size_t LoopQueue::forget(const std::vector<CallKey>& tokens, PyRef pending, bool count) {
  const Names* known = names();
  PyRef list = known != nullptr ? token_list(tokens) : PyRef();
  if (!list) {
    PyErr_WriteUnraisable(Py_None);
    return 0;
  }
  std::size_t waiting = 0;
  if (count) {
    PyRef counted = call_through_interrupts([&] { return PyObject_CallOneArg(known->awaited, list.get()); });
    if (counted) waiting = PyLong_AsSize_t(counted.get());
    if (PyErr_Occurred()) {
      PyErr_WriteUnraisable(Py_None);
      waiting = 0;
    }
  }
  PyRef forgotten = call_through_interrupts([&] {
    return PyObject_CallFunctionObjArgs(known->forget, list.get(), pending ? pending.get() : Py_None, nullptr);
  });
  // Once their calls are let go of, the tokens' slots go back to the pool
  // in one step of C, which no interrupt can cut. (Given back by the
  // helper, they would be given back twice by its next call after an
  // interrupt that came just after; not before: a token drawn again while
  // its call is still known would mix two calls.)
  PyRef slots = forgotten ? slot_list(*known, tokens) : PyRef();
  const Py_ssize_t end = slots ? PyList_Size(known->free) : -1;
  if (end < 0 || PyList_SetSlice(known->free, end, end, slots.get()) < 0) {
    PyErr_WriteUnraisable(Py_None);
    return 0;
  }
  return waiting;
}
#endif

void queue_work(LoopQueue& queue, std::unique_ptr<LoopWork> work) { queue.push(std::move(work)); }

std::atomic<int> drain_pause_microseconds{0};

std::atomic<size_t> inline_starts{kInlineStarts};

int LoopWork::traverse(visitproc, void*) { return 0; }

Py_ssize_t kept_contexts() {
#ifdef PYPY_VERSION
  const Names* known = names();
  if (known == nullptr) return -1;
  PyObject* contexts = PyDict_GetItemString(known->helper, "contexts");  // borrowed
  if (contexts == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the bridge's helper keeps no contexts");
    return -1;
  }
  return PyObject_Length(contexts);
#else
  return 0;
#endif
}


// --- calls ---------------------------------------------------------------------------

Started start_call() {
  release_deferred();
  const Names* known = names();
  if (known == nullptr) return {};
  Started begun;  // on a failure below, its destructor undoes the start
  PyRef loop;
  if (!begin_call(*known, loop, begun)) return {};
  // Its completion could never be delivered.
  if (interpreter_shutting_down()) {
    raise_failure(Failure::runtime_error(kShuttingDown));
    return {};
  }
  auto runtime = runtime::Runtime::global();
  if (!runtime) {
    raise_failure(Failure::runtime_error(runtime.error()));
    return {};
  }
  begun.queue = queue_for(loop.get(), *known);
  // An interrupt a close could not raise (this sweep's, or an earlier one on
  // this thread) is raised here, in place of any other error, and the call
  // is not started.
  if (raise_kept_interrupt() || !begun.queue) return {};
  begun.runtime = *runtime;
  return begun;
}

Started::~Started() {
#ifdef PYPY_VERSION
  // A call that did not start (its error is pending): the helper lets go of
  // it. An interrupt meanwhile is raised in place of that error.
  if (!token) return;
  PyRef error = PyErr_Occurred() != nullptr ? take_pending_exception() : PyRef();
  LoopQueue::forget({key}, PyRef(), false);
  if (!error || raise_kept_interrupt()) return;
  set_pending_exception(error.get());
#endif
}

runtime::StartQueue* starts_for(LoopQueue& queue, runtime::Runtime& rt) { return queue.starts_for(rt); }

PyObject* finish_start(Started& started, runtime::TaskHandle<void> task) {
  started.queue->attach(started.key, std::move(task));
#ifdef PYPY_VERSION
  return started.token.release();
#else
  return started.future.release();
#endif
}

namespace {
std::atomic<std::size_t> calls_alive{0};
}  // namespace

std::size_t live_calls() { return calls_alive.load(); }

CallBase::CallBase(const Started& started)
    : queue_(started.queue),
      key_(started.key)
#ifndef PYPY_VERSION
      ,
      future_(PyHandle::borrow(started.future.get())),
      context_(PyHandle::borrow(started.context.get()))
#endif
{
  queue_->link(this);
  calls_alive.fetch_add(1, std::memory_order_relaxed);
}

CallBase::~CallBase() {
  queue_->unlink(this);
  calls_alive.fetch_sub(1, std::memory_order_relaxed);
}

void CallBase::run(Completions& completions) {
  queue_->unlink(this);  // completed: cancelling its future no longer reaches the task
#ifdef PYPY_VERSION
  // (The helper that completes the futures skips those done.)
  deliver(completions, key_);
#else
  PyRef future = future_.take();
  PyRef context = context_.take();
  auto done = ask(future.get(), names()->done);
  if (!done) {
    completions.fail(future.get());
    if (!completions.interrupted()) return;
    // An interrupt stopped the drain here: the next one asks again.
    bool is_exception = false;
    PyRef value = outcome_object(is_exception);
    if (value) {
      completions.keep(future.get(), context.get(), is_exception, value.get());
    } else {
      PyErr_WriteUnraisable(future.get());
    }
    return;
  }
  if (*done) return;
  bool is_exception = false;
  PyRef value = outcome_object(is_exception);
  completions.add(std::move(future), std::move(context), is_exception, std::move(value));
#endif
}

int CallBase::traverse([[maybe_unused]] visitproc visit, [[maybe_unused]] void* arg) {
#ifndef PYPY_VERSION
  Py_VISIT(future_.get());
  Py_VISIT(context_.get());
#endif
  return 0;
}

PyRef exception_of(AwaitError&& error) {
  if (auto* raised = std::get_if<RaisedException>(&error)) {
    if (raised->exception) return raised->exception.take();
  } else {
    raise_failure(std::get<Failure>(error));
  }
  return take_pending_exception();
}

// --- in_interpreter ------------------------------------------------------------------

namespace {

class BuildJob final : public LoopWork {
 public:
  BuildJob(std::move_only_function<PyObject*()> build, runtime::OneshotSender<AwaitResult<PyHandle>> sender)
      : build_(std::move(build)), sender_(std::move(sender)) {}

  void run(Completions& completions) override {
    completions.flush();  // the calls queued before this job complete first
    AwaitResult<PyHandle> result = std::unexpected(AwaitError(Failure::runtime_error(kShuttingDown)));
    if (!interpreter_shutting_down()) {
      PyRef built = PyRef::steal(build_());
      result = built ? AwaitResult<PyHandle>(PyHandle(std::move(built)))
                     : std::unexpected(AwaitError(RaisedException::take_pending()));
    }
    build_ = nullptr;  // its captures go while the lock is held
    // A cancelled operation hands the value back; it is released here.
    (void)std::move(sender_).send(std::move(result));
  }

 private:
  std::move_only_function<PyObject*()> build_;
  runtime::OneshotSender<AwaitResult<PyHandle>> sender_;
};

}  // namespace

// Runs on the loop's thread, whose queue knows the call.
PyObject* cancel_call(PyObject*, PyObject* call) {
  const Names* known = names();
  if (known == nullptr) return nullptr;
#ifdef PYPY_VERSION
  // The helper takes this callback off a future before it completes it, so
  // a future met here is done by someone else: cancelled, most likely, and
  // in any case no longer waiting for the call. No Python code runs until
  // the call is cancelled (no done() or cancelled(), which are Python
  // code on PyPy), so no signal's handler can lose the cancel. The helper
  // knows the future's token while the call is not settled.
  PyObject* token = PyDict_GetItemWithError(known->tokens, call);  // borrowed
  if (token == nullptr) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  const Py_ssize_t number = PyLong_AsSsize_t(token);
  if (number < 0 && PyErr_Occurred()) return nullptr;
  const auto key = static_cast<CallKey>(number);
#else
  auto cancelled = ask(call, known->cancelled);
  if (!cancelled) return nullptr;
  if (!*cancelled) Py_RETURN_NONE;
  const auto key = reinterpret_cast<CallKey>(call);
#endif
  if (auto cached = cached_queue.lock(); cached && cached->cancel(key)) Py_RETURN_NONE;
  std::vector<std::shared_ptr<LoopQueue>> queues = registry().queues;
  for (const auto& queue : queues) {
    if (queue->cancel(key)) break;
  }
  Py_RETURN_NONE;
}

}  // namespace bridge_detail

PyObject* future_for(PyObject* handed) {
#ifdef PYPY_VERSION
  PyRef token = PyRef::steal(handed);
  if (!token) return nullptr;
  const Names* known = names();
  if (known == nullptr) return nullptr;
  return PyObject_CallOneArg(known->future_of, token.get());
#else
  return handed;
#endif
}

PyRef awaitable_function(PyObject* function) {
#ifdef PYPY_VERSION
  const Names* known = names();
  if (known == nullptr) return {};
  return PyRef::steal(PyObject_CallOneArg(known->awaitable, function));
#else
  return PyRef::borrow(function);
#endif
}

RaisedException RaisedException::take_pending() { return {PyHandle(take_pending_exception())}; }

PyObject* ToPython::operator()(const base::Render& tree) const { return to_py_obj(tree); }

asio::awaitable<AwaitResult<PyHandle>> in_interpreter(std::move_only_function<PyObject*()> build) {
  bridge_detail::LoopQueue* queue = co_await runtime::task_local<bridge_detail::LoopQueue>();
  if (queue == nullptr) {
    co_return std::unexpected(AwaitError(Failure::runtime_error("in_interpreter outside a call's operation")));
  }
  auto [sender, receiver] = runtime::make_oneshot<AwaitResult<PyHandle>>();
  auto job = std::make_unique<bridge_detail::BuildJob>(std::move(build), std::move(sender));
  queue->push(std::move(job));
  auto received = co_await receiver.receive();
  if (!received) {
    co_return std::unexpected(AwaitError(Failure::runtime_error(interpreter_shutting_down() ? kShuttingDown : kLoopClosed)));
  }
  co_return std::move(*received);
}

}  // namespace kelm::python
