/*
 * Carries large bytes between Python and the module in two builds, chosen by PYPY_VERSION. On
 * CPython, to_bytes_argument gives a span straight into a bytes object, and results are bytes
 * objects made at their final size and then filled. On PyPy, a data argument may arrive as a
 * BytesView whose memoryview buffer is held open, and results become ResultBuffer objects that the
 * Python wrappers copy out and release at once. new_result_buffer reads result_buffer_type, which
 * only install_large_bytes_wrappers creates, so the install has to run before any PyPy result is
 * made.
 */
#include "kelm/python/large_bytes.h"

#include <new>
#include <utility>

#include "kelm/python/conversions.h"
#include "kelm/python/exceptions.h"

namespace kelm::python {

// Only the new object keeps has_view_ set, so exactly one destructor releases the copied
// Py_buffer. The moved-from argument is left with an empty span and no view.
BytesArgument::BytesArgument(BytesArgument&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      object_(std::move(other.object_)),
      view_(other.view_),
      has_view_(std::exchange(other.has_view_, false)) {}

// A Py_buffer is held only on the PyPy view path; on the bytes path, object_ keeps the bytes alive
// by itself.
BytesArgument::~BytesArgument() {
  if (has_view_) PyBuffer_Release(&view_);
}

#ifndef PYPY_VERSION

// The span points into the bytes object's own storage, so object_ has to hold that object for as
// long as the span may be read, including while the lock is released.
Result<BytesArgument> to_bytes_argument(PyObject* object) {
  auto bytes = to_bytes(object);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  BytesArgument out;
  out.bytes_ = *bytes;
  out.object_ = PyRef::borrow(object);
  return out;
}

// On failure new_bytes has already set the exception, and make just returns nullopt. On success,
// buffer_ is the whole uninitialised content of the new bytes.
std::optional<BytesResult> BytesResult::make(size_t size) {
  BytesResult out;
  out.bytes_ = PyRef::steal(new_bytes(size));
  if (!out.bytes_) return std::nullopt;
  out.buffer_ = bytes_buffer(out.bytes_.get());
  return out;
}

PyObject* BytesResult::to_python() { return bytes_.release(); }

// The cutoff is at 64 KiB: a body of 65535 bytes is moved with the lock held, and one of 65536
// bytes or more with it released.
PyObject* bytes_result(sdk::Body&& body) {
  PyObject* out = new_bytes(body.size());
  if (out == nullptr) return nullptr;
  const std::span<uint8_t> buffer = bytes_buffer(out);
  // Nobody else has seen `out` yet, so it is filled without the lock.
  if (body.size() < kReleaseLockFrom) {
    body.move_into(buffer);
  } else {
    Py_BEGIN_ALLOW_THREADS
    body.move_into(buffer);
    Py_END_ALLOW_THREADS
  }
  return out;
}

// Arguments are read in place and results are built as bytes, so CPython needs no wrappers;
// returning true lets the caller carry on.
bool install_large_bytes_wrappers(PyObject*) { return true; }

// A bytes result frees its memory as soon as its last reference goes, so there is nothing to free
// early.
void discard_result(PyObject*) {}

#else  // PYPY_VERSION

namespace {

// ---- ResultBuffer -----------------------------------------------------------------

// Bytes in the module's memory, copied by the wrappers from address() and
// len() and then freed by release(), or when the object goes. The buffer
// protocol (read-only) serves where cffi is missing; release() waits for
// the last view, which PyPy lets go only when it collects it.
struct ResultBuffer {
  // The body is freed, by assigning an empty Body, only once released is set and exports has
  // dropped to zero; whichever of release() or the last view release comes second does it.
  PyObject_HEAD
  sdk::Body body;
  Py_ssize_t exports;
  bool released;
};

PyTypeObject* result_buffer_type = nullptr;  // made at import, never freed

// After release() no new view is handed out, since the body may already be empty. The view is
// read-only (the 1 passed to PyBuffer_FillInfo), and each view that is granted is counted.
int result_buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  if (buffer->released) {
    PyErr_SetString(PyExc_BufferError, "the result buffer was released");
    return -1;
  }
  auto* data = const_cast<uint8_t*>(buffer->body.data());
  if (PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(buffer->body.size()), 1, flags) < 0) return -1;
  ++buffer->exports;
  return 0;
}

// Example: with two views open, release() sets the flag but keeps the body; the first view's
// release leaves exports at 1, and the second drops it to 0 and frees the body.
void result_buffer_release_view(PyObject* self, Py_buffer*) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  if (--buffer->exports == 0 && buffer->released) buffer->body = sdk::Body();
}

// The wrapper casts this integer to a char pointer for ffi.unpack. It is refused after release()
// because the memory it names may already be gone.
PyObject* result_buffer_address(PyObject* self, PyObject*) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  if (buffer->released) {
    PyErr_SetString(PyExc_BufferError, "the result buffer was released");
    return nullptr;
  }
  return PyLong_FromVoidPtr(const_cast<uint8_t*>(buffer->body.data()));
}

// This backs len(). Nothing checks released here, so once the body is freed it reports 0.
Py_ssize_t result_buffer_length(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<ResultBuffer*>(self)->body.size());
}

// If views are still open, freeing is left to result_buffer_release_view. A second call finds the
// body already empty and does no harm.
PyObject* result_buffer_release(PyObject* self, PyObject*) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  buffer->released = true;
  if (buffer->exports == 0) buffer->body = sdk::Body();
  Py_RETURN_NONE;
}

// The body was built with placement new into raw memory, so it is destroyed by hand. The type
// reference taken by tp_alloc is returned last, after tp_free.
void result_buffer_dealloc(PyObject* self) {
  auto* buffer = reinterpret_cast<ResultBuffer*>(self);
  PyTypeObject* type = Py_TYPE(self);
  buffer->body.~Body();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kResultBufferMethods[] = {
    {"address", result_buffer_address, METH_NOARGS, nullptr},
    {"release", result_buffer_release, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// mp_length serves len(buffer) in the wrapper's to_bytes, and the buffer slots serve bytes(buffer)
// when cffi is missing.
PyType_Slot kResultBufferSlots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(result_buffer_get)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(result_buffer_release_view)},
    {Py_tp_methods, kResultBufferMethods},
    {Py_mp_length, reinterpret_cast<void*>(result_buffer_length)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_buffer_dealloc)},
    {0, nullptr},
};

PyType_Spec kResultBufferSpec = {"kelm_sdk.ResultBuffer", sizeof(ResultBuffer), 0, Py_TPFLAGS_DEFAULT,
                                 kResultBufferSlots};

// The body is moved in, so the caller's body is emptied. Both counters are set explicitly,
// although tp_alloc memory comes zeroed.
PyObject* new_result_buffer(sdk::Body&& body) {
  // tp_alloc takes a reference to the (heap) type, which the deallocator
  // gives back.
  auto* buffer = reinterpret_cast<ResultBuffer*>(result_buffer_type->tp_alloc(result_buffer_type, 0));
  if (buffer == nullptr) return nullptr;
  new (&buffer->body) sdk::Body(std::move(body));
  buffer->exports = 0;
  buffer->released = false;
  return reinterpret_cast<PyObject*>(buffer);
}

// ---- the wrappers -------------------------------------------------------------------

// The class of the views the wrappers pass for a bytes argument, taken from
// their namespace at import and never freed.
PyObject* bytes_view_type = nullptr;

constexpr const char* kWrappers = R"(
class BytesView:
    """A data argument that is exactly a bytes, as a memoryview of it."""
    __slots__ = ("view",)

    def __init__(self, view):
        self.view = view


# A bytes handed to a C function is copied for it, and the copy lives as
# long as the bytes; a memoryview of it is not, but every memoryview that
# reaches C code stays allocated for good (about a kilobyte), and keeps its
# bytes alive unless it is released. So data from this size on goes as a
# released view, and smaller data as it is.
VIEW_FROM = 1 << 20


def call_with_data(raw, args, kwargs):
    if args:
        data = args[0]
        if type(data) is bytes and len(data) >= VIEW_FROM:
            with memoryview(data) as view:
                return raw(BytesView(view), *args[1:], **kwargs)
    else:
        data = kwargs.get("data")
        if type(data) is bytes and len(data) >= VIEW_FROM:
            with memoryview(data) as view:
                kwargs["data"] = BytesView(view)
                return raw(*args, **kwargs)
    return raw(*args, **kwargs)


try:
    import _cffi_backend
    ffi = _cffi_backend.FFI()
except ImportError:
    ffi = None

# PyPy collects old objects only once its heap has grown to 8 times the
# nursery, and large bytes are old from the start: a loop that drops a
# 4 MiB result per call grows to about 600 MB with a 64 MiB nursery (what
# PyPy picks where the CPU reports a 32 MiB cache) whoever makes them.
# Telling the collector about large results as well brings its next
# collection forward; without it, downloads reached some 960 MB.
import __pypy__
add_memory_pressure = getattr(__pypy__, "add_memory_pressure", None)
PRESSURE_FROM = 1 << 20


def to_bytes(buffer):
    # cffi copies from the address and is done with it, so the buffer is
    # freed at once; bytes() through the buffer protocol would leave a view
    # open until PyPy collects it, and the buffer with it.
    try:
        size = len(buffer)
        if size >= PRESSURE_FROM and add_memory_pressure is not None:
            add_memory_pressure(size)
        if ffi is None:
            return bytes(buffer)
        return ffi.unpack(ffi.cast("char *", buffer.address()), size) if size else b""
    finally:
        buffer.release()


def deliver(inner):
    # A future that completes with the bytes of the one it follows, which
    # gives a ResultBuffer; cancelling it cancels the one it follows.
    outer = inner.get_loop().create_future()

    def inner_done(inner):
        if inner.cancelled():
            outer.cancel()
            return
        error = inner.exception()
        if error is not None:
            if not outer.done():
                outer.set_exception(error)
            return
        buffer = inner.result()
        if outer.done():
            buffer.release()
            return
        try:
            result = to_bytes(buffer)
        except Exception as error:
            outer.set_exception(error)
        else:
            outer.set_result(result)

    def outer_done(outer):
        if outer.cancelled():
            inner.cancel()

    inner.add_done_callback(inner_done)
    outer.add_done_callback(outer_done)
    return outer


def cipher(raw):
    def method(*args, **kwargs):
        result = call_with_data(raw, args, kwargs)
        if type(result) is tuple:
            return to_bytes(result[0]), result[1]
        return to_bytes(result)
    return method


def hashing(raw):
    def method(*args, **kwargs):
        return call_with_data(raw, args, kwargs)
    return method


def download(raw):
    def method(*args, **kwargs):
        return deliver(raw(*args, **kwargs))
    return method


def install(cls):
    import inspect
    wrappers = [("encrypt_weights", cipher, True), ("decrypt_weights", cipher, True),
                ("commitment", hashing, True), ("fetch_model", download, False),
                ("fetch_submission_data", download, False)]
    for name, wrap, static in wrappers:
        raw = getattr(cls, name)
        method = wrap(raw)
        method.__name__ = name
        method.__qualname__ = cls.__name__ + "." + name
        method.__module__ = cls.__module__
        method.__doc__ = raw.__doc__
        method.__text_signature__ = raw.__text_signature__
        try:
            method.__signature__ = inspect.signature(raw)
        except (TypeError, ValueError):
            pass
        setattr(cls, name, staticmethod(method) if static else method)
)";

}  // namespace

// bytes_view_type stays null until the wrappers are installed; before that every object goes
// through to_bytes. For a BytesView, the PyRef to the memoryview can go because the Py_buffer
// keeps a reference to its exporter until the destructor releases it.
Result<BytesArgument> to_bytes_argument(PyObject* object) {
  BytesArgument out;
  if (bytes_view_type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(object)) == bytes_view_type) {
    PyRef view = PyRef::steal(PyObject_GetAttrString(object, "view"));
    if (!view) return std::unexpected(Failure::pending());
    if (PyObject_GetBuffer(view.get(), &out.view_, PyBUF_SIMPLE) < 0) return std::unexpected(Failure::pending());
    out.has_view_ = true;
    out.bytes_ = std::span(static_cast<const uint8_t*>(out.view_.buf), static_cast<size_t>(out.view_.len));
    return out;
  }
  auto bytes = to_bytes(object);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.bytes_ = *bytes;
  out.object_ = PyRef::borrow(object);
  return out;
}

// The result's memory belongs to body_ until to_python hands the body to a ResultBuffer. A failed
// extend leaves MemoryError set.
std::optional<BytesResult> BytesResult::make(size_t size) {
  BytesResult out;
  auto room = out.body_.extend(size);
  if (!room) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  out.buffer_ = *room;
  return out;
}

PyObject* BytesResult::to_python() { return new_result_buffer(std::move(body_)); }

PyObject* bytes_result(sdk::Body&& body) { return new_result_buffer(std::move(body)); }

// Objects of other types, including bytes, are left alone. release always returns a new None,
// which is dropped here.
void discard_result(PyObject* value) {
  if (result_buffer_type == nullptr || Py_TYPE(value) != result_buffer_type) return;
  Py_DECREF(result_buffer_release(value, nullptr));  // never fails
}

// The ResultBuffer type is made on the first call and kept for later calls. The wrapper source is
// compiled and run into a fresh namespace on every call.
bool install_large_bytes_wrappers(PyObject* client_class) {
  if (result_buffer_type == nullptr) {
    result_buffer_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kResultBufferSpec));
    if (result_buffer_type == nullptr) return false;
  }
  PyRef globals = PyRef::steal(PyDict_New());
  // The wrapper source uses import, getattr and len, which resolve only if the namespace has
  // builtins.
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  PyRef code = PyRef::steal(Py_CompileString(kWrappers, "<kelm_sdk wrappers>", Py_file_input));
  if (!code) return false;
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return false;
  // Only the first run's BytesView is kept. The borrowed reference from the dict is made owned so
  // it outlives the namespace.
  if (bytes_view_type == nullptr) {
    bytes_view_type = PyDict_GetItemString(globals.get(), "BytesView");  // borrowed
    Py_XINCREF(bytes_view_type);
  }
  PyObject* install = PyDict_GetItemString(globals.get(), "install");  // borrowed
  if (bytes_view_type == nullptr || install == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the large-bytes wrappers are incomplete");
    return false;
  }
  // install returns None, which is dropped here. A Python error raised while replacing the methods
  // gives null here, so the function returns false with that exception set.
  PyRef installed = PyRef::steal(PyObject_CallOneArg(install, client_class));
  return static_cast<bool>(installed);
}

#endif  // PYPY_VERSION

}  // namespace kelm::python
