/*
 * Implements the typed full-node client by building each request with its read mask, handing the
 * low-level call's awaitable to a small helper coroutine, and returning that helper's awaitable
 * from the member function. read_field unwraps the call, picks one optional field of the reply and
 * converts it into the data model, while whole_reply returns the message untouched. The epoch
 * reads chain helpers: get_protocol_version awaits get_epoch, and get_architecture_version awaits
 * get_protocol_config and then parses one attribute. Execute and simulate build their request
 * before the coroutine starts, so a wire refusal travels in as an error and is returned before any
 * call is made.
 */
#include "kelm/rpc/api/client.h"

#include <charconv>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelm/base/log.h"
#include "kelm/rpc/convert/checkpoints.h"
#include "kelm/rpc/convert/objects_effects.h"
#include "kelm/rpc/convert/system_state.h"
#include "kelm/rpc/convert/transaction_to_wire.h"
#include "kelm/rpc/proto/debug_text.h"
#include "kelm/rpc/proto/requests.h"

namespace kelm::rpc::client {
namespace {

using transport::Response;
using transport::StatusCode;

// The awaitable of one low-level call: either the response, whose message and metadata are read
// below, or the call's own status.
template <class Reply>
using Call = asio::awaitable<std::expected<Response<Reply>, Status>>;

// Only a code and a copied text; no details or metadata are attached.
Status not_found(std::string_view text) { return Status(StatusCode::kNotFound, std::string(text)); }

// A reply field that is used as received.
struct Unchanged {
  // Moves the field out of the reply and never fails, so Converted<Unchanged, T> is T itself, as
  // for get_balance's uint64_t and the service-info strings.
  template <class T>
  std::expected<T, TryFromProtoError> operator()(T& value) const {
    return std::move(value);
  }
};

// The success type of a conversion applied to the field; for convert::object_try_from_proto it is
// chain::Object, which is what get_object returns.
template <class Convert, class Field>
using Converted = typename std::invoke_result_t<Convert, Field&>::value_type;

// The common sequence of a read: one call (its failure returned unchanged),
// the reply's `field` (absent: NOT_FOUND `missing`, empty metadata), and its
// conversion (a failure: UNKNOWN with the error's text and the reply's
// metadata).
template <class Reply, class Field, class Convert>
asio::awaitable<Result<Converted<Convert, Field>>> read_field(Call<Reply> call, std::optional<Field> Reply::*field,
                                                             std::string_view missing, Convert convert) {
  // The call is owned by this coroutine and awaited here, so the caller's temporaries need not
  // outlive it.
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reference into the reply, so the conversion works on the received field in place and
  // Unchanged can move it out.
  std::optional<Field>& value = reply->message.*field;
  // A missing field drops the reply's metadata; only the fixed text is kept.
  if (!value) co_return std::unexpected(not_found(missing));
  auto converted = convert(*value);
  if (!converted) {
    // The metadata can be moved because the reply is not read again after this.
    co_return std::unexpected(rpc_client::status_from_error_with_metadata(converted.error(), std::move(reply->metadata)));
  }
  co_return std::move(*converted);
}

// A reply message as received.
template <class Reply>
asio::awaitable<Result<Reply>> whole_reply(Call<Reply> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // On success the metadata is dropped and only the message is returned.
  co_return std::move(reply->message);
}

asio::awaitable<Result<chain::SystemState>> system_state_from(Call<proto::GetEpochResponse> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto& epoch = reply->message.epoch;
  // The two levels are checked in order, so the text names the first one that is missing.
  if (!epoch) co_return std::unexpected(not_found("epoch not found in get system state response"));
  if (!epoch->system_state) co_return std::unexpected(not_found("system_state not found in get system state response"));
  auto state = convert::system_state_try_from_proto(**epoch->system_state);
  if (!state) {
    // Unlike read_field, a failed conversion here is INTERNAL with the error text appended, and
    // the reply's metadata is not kept.
    co_return std::unexpected(
        Status(StatusCode::kInternal, "system_state could not be converted to domain type: " + state.error()));
  }
  co_return std::move(*state);
}

// Takes get_epoch's already unwrapped message, so a failed call's status passes through unchanged.
asio::awaitable<Result<uint64_t>> protocol_version_from(asio::awaitable<Result<proto::GetEpochResponse>> epoch_call) {
  auto reply = co_await std::move(epoch_call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& epoch = reply->epoch;
  // All three missing levels share one text; a caller cannot tell which one was absent.
  if (!epoch || !epoch->protocol_config || !epoch->protocol_config->protocol_version) {
    co_return std::unexpected(not_found("protocol version not found"));
  }
  co_return *epoch->protocol_config->protocol_version;
}

asio::awaitable<Result<proto::ProtocolConfig>> protocol_config_from(Call<proto::GetEpochResponse> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto& epoch = reply->message.epoch;
  if (!epoch || !epoch->protocol_config) co_return std::unexpected(not_found("protocol config not found"));
  // Only the configuration is moved out; the epoch number the mask also requested is discarded.
  co_return std::move(*epoch->protocol_config);
}

// An unsigned 64-bit decimal: an optional "+", then at least one digit and
// nothing else; no blanks, no "-", no overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // Only one '+' is removed: "+" alone becomes empty and fails, and "++5" fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Rejects blanks, '-', a second '+' and any trailing text before from_chars runs, so "+042"
  // reaches it as "042" and yields 42.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is caught here: "18446744073709551615" parses, while "18446744073709551616" gives
  // result_out_of_range and so nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<Result<uint64_t>> architecture_version_from(
    asio::awaitable<Result<proto::ProtocolConfig>> config_call) {
  auto config = co_await std::move(config_call);
  if (!config) co_return std::unexpected(std::move(config.error()));
  constexpr std::string_view kMissing = "model_architecture_version not found in protocol config";
  const auto found = config->attributes.find("model_architecture_version");
  // The attribute is text; a missing key and a value that is not such a number give the same
  // NOT_FOUND.
  if (found == config->attributes.end()) co_return std::unexpected(not_found(kMissing));
  const std::optional<uint64_t> version = parse_u64(found->second);
  if (!version) co_return std::unexpected(not_found(kMissing));
  co_return *version;
}

// The execute request of a signed transaction: its transaction data on the
// wire, its signatures in order, and the execute read mask. Data the wire
// cannot carry is refused here, before anything is sent.
Result<proto::ExecuteTransactionRequest> execute_request(const chain::SignedTransaction& signed_transaction) {
  const chain::SenderSignedTransaction& entry = signed_transaction.data.transaction();
  // The intent message's value is the transaction data that goes on the wire; the signatures are
  // added separately below.
  auto transaction = convert::transaction_data_to_proto(entry.intent_message.value);
  // The refusal keeps its message but becomes INVALID_ARGUMENT; execute_and_wait and execute_only
  // return it before calling.
  if (!transaction) return std::unexpected(Status(StatusCode::kInvalidArgument, transaction.error().message));
  proto::ExecuteTransactionRequest request = proto::execute_transaction_request(std::move(*transaction));
  // Signatures follow the data in the order of tx_signatures; the read mask is set last.
  request = proto::with_signatures(std::move(request), convert::user_signatures_to_proto(entry.tx_signatures));
  return proto::with_read_mask(std::move(request), proto::execute_transaction_read_mask());
}

// The last step of read_field applied to the whole message: a failed conversion becomes a status
// carrying the reply's metadata.
template <class Reply, class Convert>
Result<Converted<Convert, Reply>> converted_reply(Response<Reply>& reply, Convert convert) {
  auto converted = convert(reply.message);
  if (!converted) {
    return std::unexpected(rpc_client::status_from_error_with_metadata(converted.error(), std::move(reply.metadata)));
  }
  return std::move(*converted);
}

asio::awaitable<Result<ExecutionResult>> execute_and_wait(rpc_client::Client client,
                                                         Result<proto::ExecuteTransactionRequest> request,
                                                         std::chrono::steady_clock::duration timeout) {
  // The low-level client is taken by value, so this coroutine owns its own copy while it waits.
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto reply = co_await client.execute_transaction_and_wait_for_checkpoint(std::move(*request), timeout);
  // Every wait failure is flattened to INTERNAL with only the error's message, unlike
  // execute_only, which passes the call's status unchanged.
  if (!reply) co_return std::unexpected(Status(StatusCode::kInternal, reply.error().message()));
  co_return converted_reply(*reply, &convert::execute_transaction_response_try_from_proto);
}

asio::awaitable<Result<ExecutionResult>> execute_only(rpc_client::Client client,
                                                     Result<proto::ExecuteTransactionRequest> request) {
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto reply = co_await client.execution_client().execute_transaction(std::move(*request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return converted_reply(*reply, &convert::execute_transaction_response_try_from_proto);
}

asio::awaitable<Result<SimulationResult>> simulate(rpc_client::Client client,
                                                  Result<proto::SimulateTransactionRequest> request) {
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto reply = co_await client.execution_client().simulate_transaction(std::move(*request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return converted_reply(*reply, &convert::simulation_result_try_from_proto);
}

asio::awaitable<std::optional<OwnedObjectStream::Item>> typed_item(
    asio::awaitable<std::optional<rpc_client::OwnedObjectPages::Item>> next_wire) {
  auto item = co_await std::move(next_wire);
  if (!item) co_return std::nullopt;
  // A status from the pages is passed through as an item without change.
  if (!*item) co_return OwnedObjectStream::Item(std::unexpected(std::move(item->error())));
  const proto::Object& wire = **item;
  // The debug text is formatted only when logging is enabled.
  if (base::log::enabled()) base::log::info("rpc::api::client", "Getting object (gas) : {}", proto::debug_text(wire));
  auto object = convert::object_try_from_proto(wire);
  // A conversion failure becomes an UNKNOWN item without metadata; a later next() still asks the
  // pages for the following object.
  if (!object) co_return OwnedObjectStream::Item(std::unexpected(Status(StatusCode::kUnknown, object.error().message())));
  co_return OwnedObjectStream::Item(std::move(*object));
}

}  // namespace

asio::awaitable<std::optional<OwnedObjectStream::Item>> OwnedObjectStream::next() {
  // The wire awaitable from pages_.next() is created here and awaited inside typed_item.
  return typed_item(pages_.next());
}

asio::awaitable<Result<chain::CertifiedCheckpointSummary>> Client::get_latest_checkpoint() const {
  return get_checkpoint_internal(std::nullopt);
}

asio::awaitable<Result<chain::CertifiedCheckpointSummary>> Client::get_checkpoint_summary(
    uint64_t sequence_number) const {
  return get_checkpoint_internal(sequence_number);
}

asio::awaitable<Result<chain::CertifiedCheckpointSummary>> Client::get_checkpoint_internal(
    std::optional<uint64_t> sequence_number) const {
  proto::GetCheckpointRequest request = proto::with_read_mask(proto::GetCheckpointRequest{}, proto::checkpoint_read_mask());
  if (sequence_number) {
    // Selects the sequence-number alternative of checkpoint_id; without a number the id stays
    // unset, which get_latest_checkpoint relies on, and 0 is still set.
    request.checkpoint_id.emplace(std::in_place_index<proto::GetCheckpointRequest::kSequenceNumber>, *sequence_number);
  }
  return read_field(inner_.ledger_client().get_checkpoint(std::move(request)), &proto::GetCheckpointResponse::checkpoint,
                    "no checkpoint returned", &convert::certified_checkpoint_summary_try_from_proto);
}

asio::awaitable<Result<chain::Object>> Client::get_object(const chain::ObjectID& id) const {
  return get_object_internal(id, std::nullopt);
}

asio::awaitable<Result<chain::Object>> Client::get_object_with_version(const chain::ObjectID& id,
                                                                      uint64_t version) const {
  return get_object_internal(id, version);
}

asio::awaitable<Result<chain::Object>> Client::get_object_internal(const chain::ObjectID& id,
                                                                  std::optional<uint64_t> version) const {
  proto::GetObjectRequest request = proto::get_object_request(id.bytes());
  // A nullopt version is assigned as is, so get_object's request carries no version.
  request.version = version;
  request.read_mask = proto::object_read_mask();
  return read_field(inner_.ledger_client().get_object(std::move(request)), &proto::GetObjectResponse::object,
                    "no object returned", &convert::object_try_from_proto);
}

asio::awaitable<Result<chain::SystemState>> Client::get_latest_system_state() const {
  // Uses its own mask rather than get_epoch's, so the reply carries the system state.
  return system_state_from(inner_.ledger_client().get_epoch(
      proto::with_read_mask(proto::GetEpochRequest{}, proto::epoch_system_state_read_mask())));
}

asio::awaitable<Result<uint64_t>> Client::get_balance(const chain::KelmAddress& owner) const {
  proto::GetBalanceRequest request;
  request.owner = owner.to_hex();
  return read_field(inner_.state_client().get_balance(std::move(request)), &proto::GetBalanceResponse::balance,
                    "balance not found in response", Unchanged{});
}

asio::awaitable<Result<std::string>> Client::get_chain_name() const {
  // get_chain_name and get_server_version each make their own GetServiceInfo call; reading both
  // costs two calls.
  return read_field(inner_.ledger_client().get_service_info({}), &proto::GetServiceInfoResponse::chain,
                    "chain not found in service info response", Unchanged{});
}

asio::awaitable<Result<std::string>> Client::get_server_version() const {
  return read_field(inner_.ledger_client().get_service_info({}), &proto::GetServiceInfoResponse::server,
                    "server_version not found in service info response", Unchanged{});
}

asio::awaitable<Result<proto::GetEpochResponse>> Client::get_epoch(std::optional<uint64_t> epoch) const {
  proto::GetEpochRequest request = proto::with_read_mask(proto::GetEpochRequest{}, proto::epoch_read_mask());
  // An absent epoch is sent as absent, which asks for the current epoch.
  request.epoch = epoch;
  return whole_reply(inner_.ledger_client().get_epoch(std::move(request)));
}

asio::awaitable<Result<uint64_t>> Client::get_protocol_version() const {
  // Relies on get_epoch's mask including protocol_config.protocol_version.
  return protocol_version_from(get_epoch(std::nullopt));
}

asio::awaitable<Result<proto::ProtocolConfig>> Client::get_protocol_config() const {
  return protocol_config_from(inner_.ledger_client().get_epoch(
      proto::with_read_mask(proto::GetEpochRequest{}, proto::epoch_protocol_config_read_mask())));
}

asio::awaitable<Result<uint64_t>> Client::get_architecture_version() const {
  return architecture_version_from(get_protocol_config());
}

asio::awaitable<Result<TransactionQueryResult>> Client::get_transaction(const chain::TransactionDigest& digest) const {
  proto::GetTransactionRequest request = proto::with_read_mask(
      proto::with_digest(proto::GetTransactionRequest{}, digest.to_string()), proto::get_transaction_read_mask());
  return read_field(inner_.ledger_client().get_transaction(std::move(request)),
                    &proto::GetTransactionResponse::transaction, "transaction not found",
                    &convert::transaction_query_result_try_from_proto);
}

asio::awaitable<Result<ExecutionResult>> Client::execute_transaction_and_wait(
    const chain::SignedTransaction& transaction, std::chrono::steady_clock::duration timeout) const {
  // execute_request runs now, at call time; only its result, value or refusal, is moved into the
  // coroutine.
  return execute_and_wait(inner_, execute_request(transaction), timeout);
}

asio::awaitable<Result<ExecutionResult>> Client::execute_transaction(const chain::SignedTransaction& transaction) const {
  return execute_only(inner_, execute_request(transaction));
}

asio::awaitable<Result<SimulationResult>> Client::simulate_transaction(const chain::TransactionData& data) const {
  // Filled on both branches below, so a refusal reaches simulate as an error exactly as in
  // execute_request.
  Result<proto::SimulateTransactionRequest> request;
  if (auto transaction = convert::transaction_data_to_proto(data)) {
    request = proto::with_read_mask(proto::with_transaction(proto::SimulateTransactionRequest{}, std::move(*transaction)),
                                    proto::simulate_transaction_read_mask());
  } else {
    request = std::unexpected(Status(StatusCode::kInvalidArgument, transaction.error().message));
  }
  return simulate(inner_, std::move(request));
}

asio::awaitable<Result<proto::ListTargetsResponse>> Client::list_targets(proto::ListTargetsRequest request) const {
  // The request and the reply message pass untouched; the reply's metadata is dropped.
  return whole_reply(inner_.state_client().list_targets(std::move(request)));
}

}  // namespace kelm::rpc::client
