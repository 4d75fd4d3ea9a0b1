#include "kelm/python/conversions.h"

#include <sodium.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include "kelm/python/parsers.h"

namespace kelm::python {

Failure argument_failure(std::string_view name, Failure failure) {
  if (failure.kind == ExceptionKind::kTypeError) {
    failure.message = fmt::format("argument '{}': {}", name, failure.message);
  }
  return failure;
}

Result<std::string_view> to_str(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    return std::unexpected(Failure::type_error("'" + type_name(object) + "' object cannot be converted to 'str'"));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  // A lone surrogate has no UTF-8 form.
  if (utf8 == nullptr) return std::unexpected(take_pending_as(ExceptionKind::kTypeError));
  return std::string_view(utf8, static_cast<size_t>(size));
}

Result<std::span<const uint8_t>> to_bytes(PyObject* object) {
  if (!PyBytes_Check(object)) {
    return std::unexpected(Failure::type_error("'" + type_name(object) + "' object cannot be converted to 'bytes'"));
  }
  return std::span(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object)),
                   static_cast<size_t>(PyBytes_GET_SIZE(object)));
}

Result<double> to_f64(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    // A TypeError names the argument; an int too large for a float keeps
    // the interpreter's OverflowError.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) return std::unexpected(take_pending_as(ExceptionKind::kTypeError));
    return std::unexpected(Failure::pending());
  }
  return value;
}

Result<float> to_f32(PyObject* object) {
  auto value = to_f64(object);
  if (!value) return std::unexpected(std::move(value.error()));
  return narrow_to_f32(*value);
}

Result<uint64_t> to_u64(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) return std::unexpected(take_pending_as(ExceptionKind::kTypeError));
    return std::unexpected(Failure::pending());
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(Failure::pending());
  return static_cast<uint64_t>(value);
}

Result<std::string> to_owned_str(PyObject* object) {
  auto text = to_str(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<std::string> str_argument(std::string_view name, PyObject* object) {
  auto text = to_owned_str(object);
  if (!text) return std::unexpected(argument_failure(name, std::move(text.error())));
  return text;
}

Result<PyRef> find_field(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(Failure::pending());
  PyErr_Clear();
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return std::unexpected(Failure::pending());
  value = PyRef::steal(PyObject_GetItem(object, key.get()));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_IndexError) &&
      !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return std::unexpected(Failure::pending());
  }
  PyErr_Clear();
  return PyRef();
}

Result<uint32_t> to_u32(PyObject* object) {
  auto value = to_u64(object);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > UINT32_MAX) return std::unexpected(Failure{ExceptionKind::kOverflowError, "int too big to convert"});
  return static_cast<uint32_t>(*value);
}

Result<bool> to_strict_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  // numpy's scalar bool, without importing numpy: its type is numpy.bool_
  // (named "bool" since numpy 2).
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
  if (!module) PyErr_Clear();
  const std::string name = type_name(object);
  if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
      (name == "bool_" || name == "bool")) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::unexpected(Failure::pending());
    return truth == 1;
  }
  return std::unexpected(Failure::type_error("'" + name + "' object cannot be converted to 'PyBool'"));
}

ByteSequence::ByteSequence(ByteSequence&& other) noexcept
    : view_(other.view_), bytes_object_(other.bytes_object_), owned_(std::move(other.owned_)) {
  // The vector's buffer moved with it, so the view still points into it.
  other.view_ = {};
  other.bytes_object_ = nullptr;
}

ByteSequence::~ByteSequence() {
  if (!owned_.empty()) sodium_memzero(owned_.data(), owned_.size());
}

Result<ByteSequence> to_byte_sequence(PyObject* object) {
  ByteSequence out;
  if (PyBytes_Check(object)) {
    out.view_ = std::span(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object)),
                          static_cast<size_t>(PyBytes_GET_SIZE(object)));
    if (PyBytes_CheckExact(object)) out.bytes_object_ = object;
    return out;
  }
  if (PyByteArray_Check(object)) {
    out.view_ = std::span(reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(object)),
                          static_cast<size_t>(PyByteArray_GET_SIZE(object)));
    return out;
  }
  if (PyUnicode_Check(object)) return std::unexpected(Failure::type_error(std::string(kStrIsNotAList)));
  if (!PySequence_Check(object)) {
    return std::unexpected(
        Failure::type_error("'" + type_name(object) + "' object cannot be converted to a byte sequence"));
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return std::unexpected(Failure::pending());
  try {
    out.owned_.reserve(std::min(static_cast<size_t>(size), kMaxReservedItems));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(object, i));
      if (!item) return std::unexpected(Failure::pending());
      if (!PyLong_Check(item.get())) {
        return std::unexpected(
            Failure::type_error("'" + type_name(item.get()) + "' object cannot be interpreted as an integer"));
      }
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
      if (value == -1 && PyErr_Occurred()) return std::unexpected(Failure::pending());
      if (overflow < 0 || (overflow == 0 && value < 0)) {
        return std::unexpected(Failure{ExceptionKind::kOverflowError, "can't convert negative int to unsigned"});
      }
      if (overflow > 0 || value > 255) {
        return std::unexpected(Failure{ExceptionKind::kOverflowError, "int too big to convert"});
      }
      if (out.owned_.size() == out.owned_.capacity()) {
        // Grown by hand, so the buffer left behind is wiped too.
        std::vector<uint8_t> larger;
        larger.reserve(std::max<size_t>(64, 2 * out.owned_.capacity()));
        larger.assign(out.owned_.begin(), out.owned_.end());
        sodium_memzero(out.owned_.data(), out.owned_.size());
        out.owned_ = std::move(larger);
      }
      out.owned_.push_back(static_cast<uint8_t>(value));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return std::unexpected(Failure::pending());
  }
  out.view_ = out.owned_;
  return out;
}

namespace {

// __pypy__.add_memory_pressure, or null (CPython, or not found). Set once
// at import, under the interpreter lock, and never released.
PyObject* add_memory_pressure = nullptr;
// Bytes made since the last report. Reports go out in batches of at least
// kReportEvery, so that small results cost no extra call; guarded by the
// interpreter lock.
size_t unreported_bytes = 0;
constexpr size_t kReportEvery = size_t{1} << 20;

void report_memory_pressure(size_t size) {
  unreported_bytes += size;
  if (unreported_bytes < kReportEvery) return;
  PyRef estimate = PyRef::steal(PyLong_FromSize_t(unreported_bytes));
  unreported_bytes = 0;
  PyRef reported = estimate ? PyRef::steal(PyObject_CallOneArg(add_memory_pressure, estimate.get())) : PyRef();
  // Only a hint to the collector: a failure loses nothing.
  if (!reported) PyErr_Clear();
}

// A large buffer that nothing has written yet is backed by fresh pages,
// faulted in one at a time as it is filled: for 64 MiB that is 16,384
// faults, which cost more than encrypting the data. Where the kernel hands
// out huge pages on request, the 2 MiB-aligned middle of such a buffer asks
// for them, so filling it takes a few dozen faults. Only a hint: a kernel
// that declines changes nothing.
void ask_for_huge_pages(std::span<uint8_t> buffer) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  constexpr size_t kWorthIt = size_t{8} << 20;
  if (buffer.size() < kWorthIt) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + buffer.size()) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void prepare_result_allocation() {
#ifdef PYPY_VERSION
  if (add_memory_pressure != nullptr) return;
  PyRef pypy = PyRef::steal(PyImport_ImportModule("__pypy__"));
  if (pypy) add_memory_pressure = PyObject_GetAttrString(pypy.get(), "add_memory_pressure");
  if (add_memory_pressure == nullptr) PyErr_Clear();
#endif
}

PyObject* new_bytes(size_t size) {
  if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (out == nullptr) return nullptr;
  if (add_memory_pressure != nullptr) report_memory_pressure(size);
  ask_for_huge_pages(bytes_buffer(out));
  return out;
}

PyObject* new_bytes(std::span<const uint8_t> data) {
  PyObject* out = new_bytes(data.size());
  if (out != nullptr && !data.empty()) std::copy(data.begin(), data.end(), bytes_buffer(out).begin());
  return out;
}

}  // namespace kelm::python
