/*
 * Exposes each row of the transaction table as a KelmClient method through a two-stage call. On
 * the caller's thread it binds the Python arguments to the row's parameters, copies the signer's
 * key pair, extracts every other argument into a typed slot and runs the row's parsing steps. Any
 * failure raises at once and nothing is spawned. Only a fully parsed call becomes an awaitable,
 * whose coroutine fetches the row's inputs, builds the transaction kind and executes it. One
 * template instance per row index gives every table row its own C entry point.
 */
#include "kelm/python/transaction_methods.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "kelm/python/binder.h"
#include "kelm/python/bridge.h"
#include "kelm/python/client_calls.h"
#include "kelm/python/client_class.h"
#include "kelm/python/conversions.h"
#include "kelm/python/keypair_class.h"
#include "kelm/python/transaction_inputs.h"
#include "kelm/python/transaction_table.h"

namespace kelm::python {
namespace {

// Sized for the widest rows: add_validator and update_validator_metadata each take the signer plus
// eight byte strings.
constexpr size_t kMaxParams = 9;

// Copies the viewed bytes into an owned ByteString, so the slot no longer depends on the Python
// object once the call moves to a worker.
Result<types::ByteString> byte_string(PyObject* object) {
  auto bytes = to_byte_sequence(object);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return types::ByteString(bytes->view().begin(), bytes->view().end());
}

// Lifts a converter's Result<T> into Result<Slot>, passing its error through unchanged.
template <class T>
Result<Slot> as_slot(Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return Slot(std::move(*value));
}

// Phase 1 for one argument (not the signer). `argument` is null when it
// was omitted, which only optional forms allow.
Result<Slot> extract(Form form, PyObject* argument) {
  switch (form) {
    // The signer is never extracted here, because prepare copies it separately and its loop starts
    // at index 1.
    case Form::kSigner:
      break;
    case Form::kText:
      return as_slot(to_owned_str(argument));
    // An omitted amount stays an empty slot, which the kAmount step skips and take_optional later
    // reads as nullopt.
    case Form::kOptionalAmount:
      if (is_absent(argument)) return Slot{};
      [[fallthrough]];
    case Form::kAmount:
      return as_slot(to_f64(argument));
    case Form::kRate:
      return as_slot(to_u64(argument));
    case Form::kFloat32:
      return as_slot(to_f32(argument));
    // The weights and data manifest steps read this slot as a borrowed byte span and must replace
    // it before parsing ends.
    case Form::kBytesObject:
      return as_slot(to_bytes(argument));
    case Form::kOptionalByteString:
      if (is_absent(argument)) return Slot{};
      [[fallthrough]];
    case Form::kByteString:
      return as_slot(byte_string(argument));
    case Form::kTextList:
      return as_slot(to_list<std::string>(argument, to_owned_str));
    case Form::kAmountList:
      return as_slot(to_list<double>(argument, to_f64));
    case Form::kFloat32List:
      return as_slot(to_list<float>(argument, to_f32));
  }
  // Reached only for kSigner, leaving an empty slot.
  return Slot{};
}

// A call whose arguments are all parsed, ready for the worker.
struct PreparedCall {
  // An owned copy of the key pair, moved into the worker coroutine.
  sdk::Keypair signer;
  // One slot per parameter, indexed like the row's params, with slot 0 left empty for the signer.
  Slots slots;
};

// Phases 1 and 2 on the bound arguments (the signer first).
Result<PreparedCall> prepare(const TransactionMethod& method, std::span<PyObject* const> bound) {
  // Every row's first parameter is kSigner, so bound[0] is always the signer.
  auto signer = copy_keypair(bound[0]);
  if (!signer) return std::unexpected(argument_failure("signer", std::move(signer.error())));
  // Sized to the parameter count so that step and builder indices line up with the table row.
  Slots slots(method.params.count);
  for (size_t i = 1; i < method.params.count; ++i) {
    const Param& param = method.params.items[i];
    auto value = extract(param.form, bound[i]);
    // Extraction stops at the first bad argument in signature order, and the error names that
    // parameter.
    if (!value) return std::unexpected(argument_failure(param.name, std::move(value.error())));
    slots[i] = std::move(*value);
  }
  // parse_arguments rewrites the slots in place; its own result only reports failure.
  auto parsed = parse_arguments(method, slots);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return PreparedCall{std::move(*signer), std::move(slots)};
}

// On a worker: phases 3 and 4, then the retrying executor. `method` points
// into the static table.
asio::awaitable<Result<void>> run_transaction(sdk::KelmClient client, sdk::Keypair signer,
                                              const TransactionMethod* method, Slots slots) {
  // The sender is derived once and used both to fetch inputs and to execute.
  const types::KelmAddress sender = signer.address();
  auto fetched = co_await fetch_inputs(client, *method, slots, sender);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  types::TransactionKind kind = build_kind(*method, slots, *fetched);
  // The label is copied out before the kind is moved into the executor, since it would not be
  // readable afterwards.
  std::string label(kind.name());
  auto effects =
      co_await client.sign_and_execute_with_retry(std::move(signer), sender, std::move(kind), std::move(label));
  // On success the effects are dropped, so the awaitable resolves to an empty result.
  if (!effects) co_return std::unexpected(runtime_failure(effects.error()));
  co_return Result<void>();
}

PyObject* call_transaction_method(const TransactionMethod& method, PyObject* self, PyObject* args, PyObject* kwargs) {
  const size_t count = method.params.count;
  std::array<Parameter, kMaxParams> parameters;
  for (size_t i = 0; i < count; ++i) {
    // A parameter is required unless its form is optional, so only the optional forms may be
    // omitted by the caller.
    parameters[i] = {method.params.items[i].name, !is_optional(method.params.items[i].form)};
  }
  const std::string function = fmt::format("KelmClient.{}()", method.name);
  std::array<PyObject*, kMaxParams> bound{};
  const PyKelmClient* client =
      bind_client_call(function, std::span(parameters.data(), count), self, args, kwargs, std::span(bound.data(), count));
  // A null client means binding failed, and the null is handed straight back to the interpreter.
  if (client == nullptr) return nullptr;
  auto call = prepare(method, std::span(bound.data(), count));
  if (!call) return raise_failure(call.error());
  // The method is passed by address because the table is static and outlives the coroutine; the
  // client is passed by value.
  return spawn_awaitable(run_transaction(client->client, std::move(call->signer), &method, std::move(call->slots)));
}

// Each row index becomes its own function, because the method entry holds only a function pointer
// and cannot carry the row.
template <size_t I>
PyObject* transaction_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_transaction_method(transaction_methods()[I], self, args, kwargs);
}

// Expands over every row index, giving each row an awaitable entry with the row's name and
// docstring.
template <size_t... I>
std::array<MethodEntry, sizeof...(I)> make_entries(std::index_sequence<I...>) {
  return {MethodEntry{MethodKind::kAwaitable,
                      {transaction_methods()[I].name, as_py_cfunction(transaction_method<I>),
                       METH_VARARGS | METH_KEYWORDS, transaction_methods()[I].doc}}...};
}

}  // namespace

// Built once on first call; the returned span points into the static array and stays valid.
std::span<MethodEntry> transaction_method_entries() {
  static std::array<MethodEntry, kTransactionMethodCount> entries =
      make_entries(std::make_index_sequence<kTransactionMethodCount>());
  return entries;
}

}  // namespace kelm::python
