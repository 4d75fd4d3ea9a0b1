#include "kelm/python/transaction_methods.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "kelm/python/binder.h"
#include "kelm/python/conversions.h"
#include "kelm/python/keypair_class.h"
#include "kelm/python/transaction_table.h"

namespace kelm::python {
namespace {

constexpr size_t kMaxParams = 9;

Result<std::string> text_item(PyObject* object) {
  auto text = to_str(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<types::ByteString> byte_string(PyObject* object) {
  auto bytes = to_byte_sequence(object);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return types::ByteString(bytes->view().begin(), bytes->view().end());
}

template <class T>
Result<Slot> as_slot(Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return Slot(std::move(*value));
}

// Phase 1 for one argument (not the signer). `argument` is null when it
// was omitted, which only optional forms allow.
Result<Slot> extract(Form form, PyObject* argument) {
  switch (form) {
    case Form::kSigner:
      break;
    case Form::kText:
      return as_slot(text_item(argument));
    case Form::kOptionalAmount:
      if (is_absent(argument)) return Slot{};
      [[fallthrough]];
    case Form::kAmount:
      return as_slot(to_f64(argument));
    case Form::kRate:
      return as_slot(to_u64(argument));
    case Form::kFloat32:
      return as_slot(to_f32(argument));
    case Form::kBytesObject:
      return as_slot(to_bytes(argument));
    case Form::kOptionalByteString:
      if (is_absent(argument)) return Slot{};
      [[fallthrough]];
    case Form::kByteString:
      return as_slot(byte_string(argument));
    case Form::kTextList:
      return as_slot(to_list<std::string>(argument, text_item));
    case Form::kAmountList:
      return as_slot(to_list<double>(argument, to_f64));
    case Form::kFloat32List:
      return as_slot(to_list<float>(argument, to_f32));
  }
  return Slot{};
}

// A call whose arguments are all parsed, ready for the worker.
struct PreparedCall {
  sdk::Keypair signer;
  Slots slots;
};

// Phases 1 and 2 on the bound arguments (the signer first).
Result<PreparedCall> prepare(const TransactionMethod& method, std::span<PyObject* const> bound) {
  auto signer = copy_keypair(bound[0]);
  if (!signer) return std::unexpected(argument_failure("signer", std::move(signer.error())));
  Slots slots(method.params.count);
  for (size_t i = 1; i < method.params.count; ++i) {
    const Param& param = method.params.items[i];
    auto value = extract(param.form, bound[i]);
    if (!value) return std::unexpected(argument_failure(param.name, std::move(value.error())));
    slots[i] = std::move(*value);
  }
  auto parsed = parse_arguments(method, slots);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return PreparedCall{std::move(*signer), std::move(slots)};
}

}  // namespace

}  // namespace kelm::python
