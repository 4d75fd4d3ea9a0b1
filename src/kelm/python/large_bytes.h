// Large bytes between Python and the module: arguments read where they lie,
// results held once.
//
// On CPython a bytes argument is read in place, and a result is a bytes the
// module makes (new_bytes) and fills: one copy of the data, nothing more.
//
// PyPy keeps bytes objects in its own heap and shows C code copies:
//   - a bytes passed to any C function is copied (and hashed) into C memory
//     at the call, and that copy lives as long as the bytes object does;
//   - a bytes made through the C API is copied into PyPy's heap when it
//     first reaches Python code, and its C memory lives as long as that
//     object does.
// A memoryview of a bytes, though, shows C code PyPy's own memory. So on
// PyPy the methods that take or give large bytes (encrypt_weights,
// decrypt_weights, commitment, fetch_model, fetch_submission_data) are
// wrapped by a few lines of Python (`install_large_bytes_wrappers`): a data
// argument that is exactly a bytes reaches the C function as a view of
// itself, and a result comes back as a `ResultBuffer` (the bytes in the
// module's memory), which the wrapper turns into a bytes (with cffi's
// unpack, or bytes() where cffi is missing), one copy into PyPy's heap, and
// frees at once. PyPy has no way to make a bytes without that copy, so on
// PyPy a large result exists twice until that copy is made, and only then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"
#include "kelm/sdk/http_client.h"

namespace kelm::python {

// Work on data of this size or more runs with the interpreter lock
// released, so that other Python threads (an asyncio loop) go on meanwhile.
inline constexpr size_t kReleaseLockFrom = size_t{64} << 10;

// A bytes argument, read in place: a bytes object (a subclass too) or, on
// PyPy, the view its wrappers pass for one; anything else is a TypeError
// "'{}' object cannot be converted to 'bytes'". Keeps what it reads alive
// until destroyed, also while the interpreter lock is released.
class BytesArgument {
 public:
  BytesArgument(const BytesArgument&) = delete;
  BytesArgument& operator=(const BytesArgument&) = delete;
  BytesArgument(BytesArgument&& other) noexcept;
  BytesArgument& operator=(BytesArgument&&) = delete;
  ~BytesArgument();

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  friend Result<BytesArgument> to_bytes_argument(PyObject* object);
  BytesArgument() = default;

  std::span<const uint8_t> bytes_;
  PyRef object_;             // the bytes object
  Py_buffer view_{};         // or the buffer of the view's memoryview
  bool has_view_ = false;
};
Result<BytesArgument> to_bytes_argument(PyObject* object);

// A result of `size` bytes, to be filled through `buffer()` (with the
// interpreter lock released if the caller likes) and then handed over by
// `to_python()`: a bytes on CPython, a ResultBuffer on PyPy.
class BytesResult {
 public:
  // Null with MemoryError set when the memory cannot be had.
  static std::optional<BytesResult> make(size_t size);

  std::span<uint8_t> buffer() { return buffer_; }
  // A new reference, or null with the exception set.
  PyObject* to_python();

 private:
  BytesResult() = default;

  std::span<uint8_t> buffer_;
#ifdef PYPY_VERSION
  sdk::Body body_;
#else
  PyRef bytes_;
#endif
};

// A body received by the module, as its result: on CPython a bytes it is
// moved into (the body's memory given back as it is copied, without the
// interpreter lock when large), on PyPy a ResultBuffer that owns it. A new
// reference, or null with the exception set.
PyObject* bytes_result(sdk::Body&& body);

// On PyPy, a result of `bytes_result` or `BytesResult` that nobody will
// take (its future was done by then): frees its memory now rather than when
// PyPy collects it. Nothing for any other object, and on CPython.
void discard_result(PyObject* value);

// On PyPy, replaces the large-bytes methods of the class KelmClient by
// their wrappers (above), keeping names, text signatures and docstrings.
// Nothing on CPython. False with the exception set on failure.
bool install_large_bytes_wrappers(PyObject* client_class);

}  // namespace kelm::python
