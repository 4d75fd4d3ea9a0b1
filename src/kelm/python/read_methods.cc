/*
 * Implements KelmClient's read, execute, simulate and listing methods for Python. Each method
 * binds its arguments, converts them right away, and raises at once on a bad type or range. It
 * then hands spawn_awaitable a coroutine that calls the sdk client. Text parsing, transport
 * statuses and conversion errors inside the coroutine come back as failed Results rather than
 * being raised by the method. Successful results are mostly rendered into base::Render trees.
 */
#include "kelm/python/read_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/invariant.h"
#include "kelm/base/render.h"
#include "kelm/bcs/bcs.h"
#include "kelm/python/bridge.h"
#include "kelm/python/client_calls.h"
#include "kelm/python/conversions.h"
#include "kelm/python/parsers.h"
#include "kelm/python/read_results.h"

namespace kelm::python {
namespace {

using rpc::transport::Status;

// A method taking only self: `start(client)` spawns its awaitable.
template <class Start>
PyObject* on_client(PyObject* self, Start start) {
  // client_of yields a failure when self has no usable client; that failure is raised and nothing
  // is spawned.
  auto client = client_of(self);
  if (!client) return raise_failure(client.error());
  return start(**client);
}

// Converters of arguments, each naming its argument in a TypeError.
Result<uint64_t> u64_argument(const char* name, PyObject* object) {
  auto value = to_u64(object);
  if (!value) return std::unexpected(argument_failure(name, std::move(value.error())));
  return *value;
}
// A transaction's bytes: bytes or a bytearray, or a sequence of ints from
// 0 to 255; a str is refused.
Result<std::vector<uint8_t>> bytes_argument(const char* name, PyObject* object) {
  // A str is refused by name before to_byte_sequence sees it, so text is never taken as
  // transaction bytes.
  if (PyUnicode_Check(object)) {
    return std::unexpected(argument_failure(name, Failure::type_error("Can't extract `str` to `Vec`")));
  }
  auto bytes = to_byte_sequence(object);
  if (!bytes) return std::unexpected(argument_failure(name, std::move(bytes.error())));
  // The bytes are copied into an owned vector because the coroutine runs after this call returns
  // and must not depend on the argument's buffer.
  return std::vector<uint8_t>(bytes->view().begin(), bytes->view().end());
}

// An object as get_object shows it: its record (data, owner,
// previous_transaction), then id, version and digest of its reference.
base::Render object_with_reference(const types::Object& object) {
  // render gives the object's own fields. The reference's id, version and digest are then appended
  // after them, in that order.
  base::Render tree = base::render(object);
  auto* record = std::get_if<base::RenderRecord>(&tree.value);
  base::expect_invariant(record != nullptr, "an object renders as a record");
  const auto [id, version, digest] = object->compute_object_reference();
  record->fields.emplace_back("id", base::render(id));
  record->fields.emplace_back("version", base::render(version));
  record->fields.emplace_back("digest", base::render(digest));
  return tree;
}

}  // namespace

// --- identity -------------------------------------------------------------------

PyObject* get_chain_identifier(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(raising_runtime_error(c.client.get_chain_name()));
  });
}

PyObject* get_server_version(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(raising_runtime_error(c.client.get_server_version()));
  });
}

PyObject* check_api_version(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(raising_runtime_error(c.client.check_api_version()));
  });
}

// --- ledger reads ---------------------------------------------------------------

namespace {

// Takes the client and the text by value, so the coroutine frame owns them after the Python method
// has returned. A reply of 1500000000 shannons gives 1.5.
asio::awaitable<Result<double>> balance_in_kelm(sdk::KelmClient client, std::string address_text) {
  auto address = parse_address(address_text);
  if (!address) co_return std::unexpected(address.error());
  auto shannons = co_await client.get_balance(*address);
  if (!shannons) co_return std::unexpected(runtime_failure(shannons.error()));
  co_return shannons_to_kelm(*shannons);
}

asio::awaitable<Result<base::Render>> object_at(sdk::KelmClient client, std::string id_text,
                                                std::optional<uint64_t> version) {
  // A malformed id fails before any request is sent; a given version selects the versioned read.
  auto id = types::ObjectID::from_str(id_text);
  if (!id) co_return std::unexpected(Failure::value_error(id.error().message()));
  std::expected<types::Object, Status> object;
  if (version) {
    object = co_await client.get_object_with_version(*id, *version);
  } else {
    object = co_await client.get_object(*id);
  }
  if (!object) co_return std::unexpected(runtime_failure(object.error()));
  co_return object_with_reference(*object);
}

asio::awaitable<Result<base::Render>> epoch_record(sdk::KelmClient client, std::optional<uint64_t> epoch) {
  auto reply = co_await client.get_epoch(epoch);
  if (!reply) co_return std::unexpected(runtime_failure(reply.error()));
  // epoch_info can fail on the reply's contents, and its own failure is passed on unchanged rather
  // than as a runtime failure.
  auto info = epoch_info(*reply);
  if (!info) co_return std::unexpected(info.error());
  co_return base::render(*info);
}

template <class T>
asio::awaitable<Result<base::Render>> rendered(asio::awaitable<std::expected<T, Status>> read) {
  auto value = co_await std::move(read);
  if (!value) co_return std::unexpected(runtime_failure(value.error()));
  co_return base::render(*value);
}

asio::awaitable<Result<base::Render>> transaction_effects(sdk::KelmClient client, std::string digest_text) {
  auto digest = types::TransactionDigest::from_str(digest_text);
  if (!digest) co_return std::unexpected(Failure::value_error(digest.error().message));
  auto transaction = co_await client.get_transaction(*digest);
  if (!transaction) co_return std::unexpected(runtime_failure(transaction.error()));
  // Only the transaction's effects are rendered, not the rest of the transaction.
  co_return base::render(transaction->effects);
}

}  // namespace

PyObject* get_balance(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"address"}};
  auto call = bind_client_call("KelmClient.get_balance()", kParameters, self, args, kwargs);
  // A null client means binding failed, and null is returned as the method's error result.
  if (call.client == nullptr) return nullptr;
  auto address = str_argument("address", call.arguments[0]);
  if (!address) return raise_failure(address.error());
  // The address text is parsed inside the coroutine, so a malformed address is reported through
  // the awaitable, not by this call.
  return spawn_awaitable(balance_in_kelm(call.client->client, std::move(*address)));
}

PyObject* get_object(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"object_id"}};
  auto call = bind_client_call("KelmClient.get_object()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto id = str_argument("object_id", call.arguments[0]);
  if (!id) return raise_failure(id.error());
  return spawn_awaitable(object_at(call.client->client, std::move(*id), std::nullopt));
}

PyObject* get_object_with_version(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"object_id"}, {"version"}};
  auto call = bind_client_call("KelmClient.get_object_with_version()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto id = str_argument("object_id", call.arguments[0]);
  if (!id) return raise_failure(id.error());
  auto version = u64_argument("version", call.arguments[1]);
  if (!version) return raise_failure(version.error());
  return spawn_awaitable(object_at(call.client->client, std::move(*id), *version));
}

PyObject* get_protocol_version(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(raising_runtime_error(c.client.get_protocol_version()));
  });
}

PyObject* get_architecture_version(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(raising_runtime_error(c.client.get_architecture_version()));
  });
}

PyObject* get_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  // epoch is the only parameter that may be omitted. When it is absent, epoch stays empty and the
  // latest epoch is read.
  static constexpr Parameter kParameters[] = {{"epoch", false}};
  auto call = bind_client_call("KelmClient.get_epoch()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  std::optional<uint64_t> epoch;
  // A present epoch must convert to an unsigned 64-bit integer, or a TypeError naming epoch is
  // raised.
  if (!is_absent(call.arguments[0])) {
    auto value = u64_argument("epoch", call.arguments[0]);
    if (!value) return raise_failure(value.error());
    epoch = *value;
  }
  return spawn_awaitable(epoch_record(call.client->client, epoch));
}

PyObject* get_latest_checkpoint(PyObject* self, PyObject*) {
  return on_client(self, [](const PyKelmClient& c) {
    return spawn_awaitable(rendered(c.client.get_latest_checkpoint()));
  });
}

PyObject* get_checkpoint_summary(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"sequence_number"}};
  auto call = bind_client_call("KelmClient.get_checkpoint_summary()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto sequence_number = u64_argument("sequence_number", call.arguments[0]);
  if (!sequence_number) return raise_failure(sequence_number.error());
  return spawn_awaitable(rendered(call.client->client.get_checkpoint_summary(*sequence_number)));
}

PyObject* get_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"digest"}};
  auto call = bind_client_call("KelmClient.get_transaction()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto digest = str_argument("digest", call.arguments[0]);
  if (!digest) return raise_failure(digest.error());
  return spawn_awaitable(transaction_effects(call.client->client, std::move(*digest)));
}

// --- execute and simulate ---------------------------------------------------------

namespace {

asio::awaitable<Result<base::Render>> executed_effects(sdk::KelmClient client, std::vector<uint8_t> bytes) {
  // Bytes that do not decode as a BCS SignedTransaction give a ValueError carrying the decoder's
  // message.
  auto transaction = bcs::from_bcs_bytes<types::SignedTransaction>(bytes);
  if (!transaction) co_return std::unexpected(Failure::value_error(transaction.error().message));
  auto result = co_await client.execute_transaction(std::move(*transaction));
  if (!result) co_return std::unexpected(runtime_failure(result.error()));
  co_return base::render(result->effects);  // a failed status too
}

asio::awaitable<Result<base::Render>> simulated_effects(sdk::KelmClient client, std::vector<uint8_t> bytes) {
  // Simulation decodes plain TransactionData, unsigned, rather than a signed transaction.
  auto data = bcs::from_bcs_bytes<types::TransactionData>(bytes);
  if (!data) co_return std::unexpected(Failure::value_error(data.error().message));
  auto result = co_await client.simulate_transaction(std::move(*data));
  if (!result) co_return std::unexpected(runtime_failure(result.error()));
  co_return base::render(result->effects);
}

}  // namespace

PyObject* execute_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"tx_bytes"}};
  auto call = bind_client_call("KelmClient.execute_transaction()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto bytes = bytes_argument("tx_bytes", call.arguments[0]);
  if (!bytes) return raise_failure(bytes.error());
  return spawn_awaitable(executed_effects(call.client->client, std::move(*bytes)));
}

PyObject* simulate_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"tx_data_bytes"}};
  auto call = bind_client_call("KelmClient.simulate_transaction()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto bytes = bytes_argument("tx_data_bytes", call.arguments[0]);
  if (!bytes) return raise_failure(bytes.error());
  return spawn_awaitable(simulated_effects(call.client->client, std::move(*bytes)));
}

// --- listing ----------------------------------------------------------------------------

namespace {

// Objects in stream order. A status drops what was collected; with a limit,
// reading stops once that many objects are there (none for a limit of 0,
// before any page is asked for).
asio::awaitable<Result<base::Render>> owned_objects(sdk::KelmClient client, std::string owner,
                                                    std::optional<std::string> object_type,
                                                    std::optional<uint32_t> limit) {
  // The owner text goes into the request unparsed.
  rpc::proto::ListOwnedObjectsRequest request;
  request.owner = std::move(owner);
  if (object_type) {
    // An object type that owned_object_type rejects fails the call before the stream is opened.
    auto name = owned_object_type(*object_type);
    if (!name) co_return std::unexpected(name.error());
    request.object_type = std::string(*name);
  }
  // The limit doubles as the page size, so with a limit of 2 the first page asks for two objects.
  request.page_size = limit;
  rpc::client::OwnedObjectStream stream = co_await client.list_owned_objects(std::move(request));
  base::RenderList objects;
  // With a limit of 2 and five objects available, the loop stops after two. A limit of 0 never
  // calls next, and no limit reads the stream to its end.
  while (!limit || objects.items.size() < *limit) {
    auto item = co_await stream.next();
    // An empty item marks the end of the stream; a Status inside an item discards everything
    // collected so far.
    if (!item) break;
    if (!*item) co_return std::unexpected(runtime_failure(item->error()));
    objects.items.push_back(object_with_reference(**item));
  }
  co_return base::Render{std::move(objects)};
}

}  // namespace

PyObject* list_owned_objects(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"owner"}, {"object_type", false}, {"limit", false}};
  auto call = bind_client_call("KelmClient.list_owned_objects()", kParameters, self, args, kwargs);
  if (call.client == nullptr) return nullptr;
  auto owner = str_argument("owner", call.arguments[0]);
  if (!owner) return raise_failure(owner.error());
  std::optional<std::string> object_type;
  if (!is_absent(call.arguments[1])) {
    auto text = str_argument("object_type", call.arguments[1]);
    if (!text) return raise_failure(text.error());
    object_type = std::move(*text);
  }
  std::optional<uint32_t> limit;
  if (!is_absent(call.arguments[2])) {
    auto value = u64_argument("limit", call.arguments[2]);
    if (!value) return raise_failure(value.error());
    // The limit must fit uint32: 4294967295 passes and 4294967296 raises OverflowError.
    if (*value > UINT32_MAX) return raise_failure(Failure{ExceptionKind::kOverflowError, "int too big to convert"});
    limit = static_cast<uint32_t>(*value);
  }
  return spawn_awaitable(
      owned_objects(call.client->client, std::move(*owner), std::move(object_type), limit));
}

}  // namespace kelm::python
