// Conversions of Python arguments to the types that methods declare.
//
// Each gives the value or a Failure whose text is the conversion error;
// `argument_failure` then names the argument. Views borrow from the Python
// object, which the call keeps alive, and are read before any Python code
// can run again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/python/exceptions.h"
#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"

namespace kelm::python {

// A failure converting the argument `name`: a TypeError becomes
// "argument '{name}': {text}"; every other failure passes unchanged.
Failure argument_failure(std::string_view name, Failure failure);

// True for an argument that was not given or is None: the absent value
// wherever the default is None.
inline bool is_absent(PyObject* argument) { return argument == nullptr || argument == Py_None; }

// A str, as UTF-8.
Result<std::string_view> to_str(PyObject* object);
// A bytes object (a subclass too); bytearray and other buffers are refused.
Result<std::span<const uint8_t>> to_bytes(PyObject* object);
// Anything the interpreter turns into a float, ints included.
Result<double> to_f64(PyObject* object);
// An int (or an object with __index__). A negative or too large value is
// the interpreter's own OverflowError, left pending.
Result<uint64_t> to_u64(PyObject* object);

// A str, copied as UTF-8 text.
Result<std::string> to_owned_str(PyObject* object);
// The same for the argument `name`, a TypeError naming it.
Result<std::string> str_argument(std::string_view name, PyObject* object);

// None or an omitted argument is absent; anything else goes through
// `convert`, and a TypeError names the argument.
template <class T, class Convert>
Result<std::optional<T>> optional_argument(std::string_view name, PyObject* object, Convert convert) {
  if (is_absent(object)) return std::optional<T>();
  Result<T> value = convert(object);
  if (!value) return std::unexpected(argument_failure(name, std::move(value.error())));
  return std::optional<T>(std::move(*value));
}

// The field `name` of an object: its attribute, else its item, so
// namespaces, plain objects and dicts all serve. An empty PyRef when it has
// neither; a pending failure when looking it up raised anything but "no such
// attribute" or "no such item" (AttributeError; KeyError, IndexError, or the
// TypeError of an object without text-keyed items).
Result<PyRef> find_field(PyObject* object, const char* name);

// An int that fits 32 bits unsigned; a larger one is an OverflowError
// "int too big to convert", a negative one the interpreter's own.
Result<uint32_t> to_u32(PyObject* object);
// A bool (numpy's bool_ too); an int, even 0 or 1, is a TypeError.
Result<bool> to_strict_bool(PyObject* object);

// Bytes, a bytearray, or a sequence (not a str) of ints from 0 to 255; a str
// is refused with kStrIsNotAList.
// Copies of the items are wiped when this goes away, since the bytes may be
// a secret.
class ByteSequence {
 public:
  ByteSequence() = default;
  ByteSequence(const ByteSequence&) = delete;
  ByteSequence& operator=(const ByteSequence&) = delete;
  ByteSequence(ByteSequence&& other) noexcept;
  ByteSequence& operator=(ByteSequence&& other) = delete;
  ~ByteSequence();

  std::span<const uint8_t> view() const { return view_; }
  // The argument itself when it is exactly a bytes object (nullptr
  // otherwise).
  PyObject* bytes_object() const { return bytes_object_; }

 private:
  friend Result<ByteSequence> to_byte_sequence(PyObject* object);

  std::span<const uint8_t> view_;
  PyObject* bytes_object_ = nullptr;  // borrowed
  std::vector<uint8_t> owned_;
};
Result<ByteSequence> to_byte_sequence(PyObject* object);

// The TypeError text of a str given where a list or a byte string is
// expected: a str is a sequence, but never taken as one.
inline constexpr std::string_view kStrIsNotAList = "Can't extract `str` to `Vec`";

// True when a conversion failed only because the object is not of the type
// it tried (a failure value, not a raised exception), so a caller that
// accepts several types may try the next. An exception raised while
// converting, by the object's own __len__ or __getitem__ (KeyboardInterrupt
// included), is pending instead, and must reach the caller unchanged.
inline bool is_type_mismatch(const Failure& failure) { return failure.kind != ExceptionKind::kPending; }

// The most items a conversion reserves room for ahead. A sequence's length
// comes from its __len__, which may claim far more items than it yields;
// beyond this the vector grows as the items arrive.
inline constexpr size_t kMaxReservedItems = size_t{1} << 16;

// A sequence (not a str) whose items all convert with `convert_item`.
template <class T>
Result<std::vector<T>> to_list(PyObject* object, Result<T> (*convert_item)(PyObject*)) {
  if (PyUnicode_Check(object)) return std::unexpected(Failure::type_error(std::string(kStrIsNotAList)));
  if (!PySequence_Check(object)) {
    return std::unexpected(Failure::type_error("'" + type_name(object) + "' object cannot be converted to 'Sequence'"));
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return std::unexpected(Failure::pending());
  std::vector<T> items;
  try {
    items.reserve(std::min(static_cast<size_t>(size), kMaxReservedItems));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) return std::unexpected(Failure::pending());
      auto converted = convert_item(item.get());
      if (!converted) return std::unexpected(std::move(converted.error()));
      items.push_back(std::move(*converted));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::unexpected(Failure::pending());
  }
  return items;
}

// A float narrowed to 32 bits, for list items of embeddings.
Result<float> to_f32(PyObject* object);

// --- results ---------------------------------------------------------------

// A new bytes object of `size` bytes for the caller to fill in, or null
// with the exception set. Every bytes result of the module that may be
// large (ciphertexts, signed transactions, downloads) is made here: on PyPy
// the object's memory lies outside the collector's heap, where the
// collector does not see it, so it is told the size
// (__pypy__.add_memory_pressure, in batches of at least 1 MiB so that small
// results cost nothing); otherwise a loop making such results can grow the
// process by gigabytes before anything is collected.
PyObject* new_bytes(size_t size);
// The same, holding a copy of `data`.
PyObject* new_bytes(std::span<const uint8_t> data);
// Writable view of a bytes object made by new_bytes.
inline std::span<uint8_t> bytes_buffer(PyObject* bytes) {
  return std::span(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// Looks up what new_bytes needs from the interpreter; called once, when the
// module is executed. Never fails: without it new_bytes only skips the
// report.
void prepare_result_allocation();

}  // namespace kelm::python
