// The protobuf decoder for every reply message of the node, and for the
// google.rpc status details of a failed call; then the conversion of what
// decoded into the data model (objects, effects and results, certified
// checkpoints, the system state), as the node client runs it. The first
// byte of an input picks the message; the rest is its body.
#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "fuzz/drivers/bls_points.h"
#include "fuzz/engine/engine.h"
#include "kelm/base/base58.h"
#include "kelm/base/record.h"
#include "kelm/rpc/convert/checkpoints.h"
#include "kelm/rpc/convert/objects_effects.h"
#include "kelm/rpc/convert/results.h"
#include "kelm/rpc/convert/system_state.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/proto/status_details.h"

using namespace kelm;
using namespace kelm::rpc::proto;

namespace {

// Decoding never fails loudly, and what decodes is a fixed point of
// encoding: the re-encoded body (unknown fields dropped, maps in key order,
// one value per field) decodes and encodes to the same bytes, whose length
// encoded_len() predicts. Bytes, not values, are compared: a float field
// may hold a NaN.
template <class Message>
void check_message(std::span<const uint8_t> body, void (*convert)(const Message&) = nullptr) {
  // A body that does not decode is simply skipped; only decoded messages go on to the round trip
  // and the conversion.
  auto decoded = Message::decode(body);
  if (!decoded) return;
  wire::Bytes encoded;
  decoded->encode(encoded);
  // The size is predicted from the decoded value, before any bytes exist, and must match what
  // encode() actually appended to the empty buffer.
  fuzz::check(encoded.size() == decoded->encoded_len(), "encoded_len() is the encoded length");
  // The first encoding is checked by decoding it again rather than by comparing it with the input,
  // since the input may hold unknown fields, repeats or map order that encoding normalizes.
  auto again = Message::decode(encoded);
  fuzz::check(again.has_value(), "an encoded message decodes");
  wire::Bytes encoded_again;
  again->encode(encoded_again);
  fuzz::check(encoded_again == encoded, "encoding is a fixed point");
  // The conversion runs last and only for messages given a converter; it gets the value decoded
  // from the fuzzed body.
  if (convert != nullptr) convert(*decoded);
}

// The conversions the node client runs on each reply; their results are
// values or errors, and neither may end the process.
void convert_epoch(const GetEpochResponse& reply) {
  // Both the epoch and its system state may be absent; the double dereference reaches the
  // SystemState held inside its boxed field.
  if (reply.epoch && reply.epoch->system_state) (void)rpc::convert::system_state_try_from_proto(**reply.epoch->system_state);
}
void convert_object(const GetObjectResponse& reply) {
  if (reply.object) (void)rpc::convert::object_try_from_proto(*reply.object);
}
void convert_checkpoint(const GetCheckpointResponse& reply) {
  if (reply.checkpoint) (void)rpc::convert::certified_checkpoint_summary_try_from_proto(*reply.checkpoint);
}
void convert_transaction(const GetTransactionResponse& reply) {
  if (reply.transaction) (void)rpc::convert::transaction_query_result_try_from_proto(*reply.transaction);
}
void convert_owned_objects(const ListOwnedObjectsResponse& reply) {
  // Each listed object is converted on its own, so one bad object does not hide the others; an
  // empty list converts nothing.
  for (const auto& object : reply.objects) (void)rpc::convert::object_try_from_proto(object);
}
void convert_subscribed(const SubscribeCheckpointsResponse& reply) {
  if (reply.checkpoint) (void)rpc::convert::certified_checkpoint_summary_try_from_proto(*reply.checkpoint);
}
// The whole reply goes to the converter, with no presence test, since it reads the response's
// optional parts itself.
void convert_executed(const ExecuteTransactionResponse& reply) {
  (void)rpc::convert::execute_transaction_response_try_from_proto(reply);
}
void convert_simulated(const SimulateTransactionResponse& reply) {
  (void)rpc::convert::simulation_result_try_from_proto(reply);
}

// The status body is read twice: once as google.rpc.Status for the encoding checks, and once by
// decode_error_details, which unpacks its detail messages from the same bytes.
void check_status(std::span<const uint8_t> body) {
  check_message<google::rpc::Status>(body);
  (void)decode_error_details(body);
}

using Check = void (*)(std::span<const uint8_t>);
// Entry i handles selector i; target() builds its seeds with these same indices, from 0 for the
// service info up to 11 for the status.
constexpr std::array<Check, 12> kChecks = {
    [](std::span<const uint8_t> b) { check_message<GetServiceInfoResponse>(b); },
    [](std::span<const uint8_t> b) { check_message<GetEpochResponse>(b, convert_epoch); },
    [](std::span<const uint8_t> b) { check_message<GetObjectResponse>(b, convert_object); },
    [](std::span<const uint8_t> b) { check_message<GetCheckpointResponse>(b, convert_checkpoint); },
    [](std::span<const uint8_t> b) { check_message<GetTransactionResponse>(b, convert_transaction); },
    [](std::span<const uint8_t> b) { check_message<GetBalanceResponse>(b); },
    [](std::span<const uint8_t> b) { check_message<ListTargetsResponse>(b); },
    [](std::span<const uint8_t> b) { check_message<ListOwnedObjectsResponse>(b, convert_owned_objects); },
    [](std::span<const uint8_t> b) { check_message<SubscribeCheckpointsResponse>(b, convert_subscribed); },
    [](std::span<const uint8_t> b) { check_message<ExecuteTransactionResponse>(b, convert_executed); },
    [](std::span<const uint8_t> b) { check_message<SimulateTransactionResponse>(b, convert_simulated); },
    check_status,
};

// Valid texts of the wire: Base58 digests of 32 bytes, hex ids.
std::string digest_text(uint8_t fill) { return base::base58_encode(std::vector<uint8_t>(32, fill)); }
// 64 hex digits, the text of 32 bytes; sample_object adds a "0x" in front for its object id.
std::string id_text(char digit) { return std::string(64, digit); }

// The message is encoded and tagged with `selector`, so the seed reaches the matching entry of
// kChecks.
template <class Message>
fuzz::Bytes with_selector(size_t selector, const Message& message) {
  wire::Bytes body;
  message.encode(body);
  return fuzz::selected(selector, body);
}

Owner address_owner() { return Owner{.kind = 1, .address = id_text('a')}; }

Object sample_object() {
  // The contents are 32 bytes of 0x11 followed by 8 bytes of 3, 40 in all.
  std::vector<uint8_t> contents(32, 0x11);  // the id, then a coin's balance
  contents.resize(40, 3);
  return Object{.object_id = "0x" + id_text('1'), .version = 7, .digest = digest_text(0xd0), .owner = address_owner(),
                .object_type = "Coin", .contents = std::move(contents), .previous_transaction = digest_text(0x50)};
}

// A failed run carries an error whose details take variant alternative 0, the text "0x2"; a
// successful one has no error. The fee parts 1, 2 and 3 add up to the total of 6.
TransactionEffects sample_effects(bool success) {
  TransactionEffects effects;
  effects.status = ExecutionStatus{.success = success};
  if (!success) {
    effects.status->error = ExecutionError{.description = "out of gas", .kind = 3};
    effects.status->error->error_details = ExecutionError::ErrorDetails(std::in_place_index<0>, std::string("0x2"));
  }
  effects.epoch = 4;
  effects.fee = TransactionFee{.base_fee = 1, .operation_fee = 2, .value_fee = 3, .total_fee = 6};
  effects.transaction_digest = digest_text(0x70);
  effects.gas_object_index = 0;
  effects.dependencies = {digest_text(0x71)};
  effects.lamport_version = 9;
  effects.changed_objects = {ChangedObject{.object_id = id_text('c'), .input_state = 1, .input_version = 8,
                                           .input_digest = digest_text(0x72), .input_owner = address_owner(),
                                           .output_state = 1, .output_digest = digest_text(0x73),
                                           .output_owner = Owner{.kind = 2, .version = 1}, .id_operation = 2,
                                           .object_type = "Coin"}};
  effects.unchanged_shared_objects = {UnchangedSharedObject{.kind = 1, .object_id = id_text('e'),
                                                            .version = 2, .digest = digest_text(0x74)}};
  return effects;
}

// kind_index picks which alternative of the transaction kind variant is built, left default by the
// empty lambda; even indices get successful effects and odd ones failed effects, so
// sample_executed(9) fails and sample_executed(10) succeeds.
ExecutedTransaction sample_executed(size_t kind_index) {
  ExecutedTransaction executed;
  executed.digest = digest_text(0x70);
  Transaction transaction{.sender = id_text('a'),
                          .gas_payment = {ObjectReference{.object_id = id_text('9'), .version = 1,
                                                          .digest = digest_text(0x75)}}};
  transaction.kind = TransactionKind{};
  base::emplace_variant_at(transaction.kind->kind.emplace(), kind_index, [](auto&) {});
  executed.transaction = std::move(transaction);
  executed.signatures = {UserSignature{.scheme = 0}};
  // Signature alternative 0 holds a SimpleSignature of a 64-byte signature and a 32-byte public
  // key.
  executed.signatures[0].signature = UserSignature::Signature(
      std::in_place_index<0>, SimpleSignature{.scheme = 0, .signature = std::vector<uint8_t>(64, 5),
                                              .public_key = std::vector<uint8_t>(32, 6)});
  executed.effects = sample_effects(kind_index % 2 == 0);
  executed.checkpoint = 12;
  executed.timestamp = google::protobuf::Timestamp{.seconds = 1700000000, .nanos = 5};
  executed.balance_changes = {BalanceChange{.address = id_text('a'), .amount = "-1000"}};
  executed.objects = ObjectSet{.objects = {sample_object()}};
  return executed;
}

// The digests agree across parts: the summary repeats the checkpoint digest, the contents digest
// equals the summary's content_digest, and the listed transaction digest equals sample_executed's.
Checkpoint sample_checkpoint() {
  Checkpoint checkpoint{.sequence_number = 5, .digest = digest_text(0x76)};
  CheckpointSummary summary{.digest = digest_text(0x76), .epoch = 1, .sequence_number = 5,
                            .total_network_transactions = 100, .content_digest = digest_text(0x77),
                            .previous_digest = digest_text(0x78)};
  summary.epoch_rolling_transaction_fees = TransactionFee{.base_fee = 1, .operation_fee = 2, .value_fee = 3, .total_fee = 6};
  summary.timestamp = google::protobuf::Timestamp{.seconds = 1};
  summary.commitments = {CheckpointCommitment{.kind = 1, .digest = digest_text(0x79)}};
  // The committee key and the aggregated signature are curve generators from bls_points.h rather
  // than arbitrary bytes, as are the ed25519 network keys.
  ValidatorCommitteeMember member{.authority_key = fuzz::g2_generator(), .weight = 10000};
  member.network_metadata = ValidatorNetworkMetadata{.consensus_address = "/ip4/127.0.0.1/tcp/8080",
                                                     .hostname = "validator-0",
                                                     .protocol_key = fuzz::ed25519_base_point(),
                                                     .network_key = fuzz::ed25519_base_point()};
  summary.end_of_epoch_data = EndOfEpochData{.next_epoch_protocol_version = 2};
  summary.end_of_epoch_data->next_epoch_validator_committee = ValidatorCommittee{.epoch = 2, .members = {member}};
  checkpoint.summary = std::move(summary);
  checkpoint.signature =
      ValidatorAggregatedSignature{.epoch = 1, .signature = fuzz::g1_generator(), .bitmap = {0, 1, 70000}};
  checkpoint.contents = CheckpointContents{.digest = digest_text(0x77), .version = 1};
  checkpoint.contents->transactions = {CheckpointedTransactionInfo{.transaction = digest_text(0x70),
                                                                   .effects = digest_text(0x7a)}};
  // Index 9 is odd, so the checkpoint's transaction carries failed effects with an execution
  // error.
  checkpoint.transactions = {sample_executed(9)};
  checkpoint.objects = ObjectSet{.objects = {sample_object()}};
  return checkpoint;
}

// A message of scalar fields with every field number up to `last` set to a
// small value, floats (wire type 5) where `floats` says; numbers the
// message lacks are skipped as unknown fields.
template <class Message>
Message all_scalars(uint32_t last, std::initializer_list<uint32_t> floats) {
  // Each tag from 1 to `last` is written once: a 4-byte float where listed, otherwise a varint of
  // tag * 1000, e.g. tag 3 holds 3000.
  wire::Bytes body;
  for (uint32_t tag = 1; tag <= last; ++tag) {
    if (std::find(floats.begin(), floats.end(), tag) != floats.end()) {
      wire::put_key(body, tag, wire::WireType::kThirtyTwoBit);
      body.insert(body.end(), {0, 0, 0, 0x3f});  // 0.5
    } else {
      wire::put_key(body, tag, wire::WireType::kVarint);
      wire::put_varint(body, tag * 1000);
    }
  }
  return *Message::decode(body);
}

Epoch sample_epoch() {
  Epoch epoch{.epoch = 3, .first_checkpoint = 10, .last_checkpoint = 20};
  epoch.start = google::protobuf::Timestamp{.seconds = 1};
  epoch.protocol_config = ProtocolConfig{.protocol_version = 1, .feature_flags = {{"flag", true}},
                                         .attributes = {{"max_tx_size", "131072"}}};
  SystemState state{.epoch = 3, .epoch_start_timestamp_ms = 1000, .protocol_version = 1, .safe_mode = false};
  // SystemParameters gets fields 1 to 30 with 16, 21 and 22 as floats; the emission pool gets 1 to
  // 8, all varints; the target state gets 1 to 8 with field 1 a float.
  state.parameters = all_scalars<SystemParameters>(30, {16, 21, 22});
  // A total stake of 0 goes with a validator set that lists no validators.
  state.validators = ValidatorSet{.total_stake = 0};
  state.emission_pool = all_scalars<EmissionPool>(8, {});
  state.target_state = all_scalars<TargetState>(8, {1});
  epoch.system_state = base::Box<SystemState>(std::move(state));
  return epoch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's first byte chooses an entry of kChecks and the remaining bytes become the body it
  // checks.
  fuzz::run_selected(kChecks, data, size);
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  fuzz::Target target;
  target.seeds.push_back(with_selector(0, GetServiceInfoResponse{.chain_id = "4btiuiMPvEENsttpZC7CZ53DruC3MAgfznDbASZ7DR6S",
                                                                 .chain = "localnet", .epoch = 3,
                                                                 .checkpoint_height = 40, .server = "node/0.1.9"}));
  target.seeds.push_back(with_selector(1, GetEpochResponse{.epoch = sample_epoch()}));
  target.seeds.push_back(with_selector(2, GetObjectResponse{.object = sample_object()}));
  target.seeds.push_back(with_selector(3, GetCheckpointResponse{.checkpoint = sample_checkpoint()}));
  using KindVariant = TransactionKind::Kind;
  // One seed per kind alternative: even kinds go to selector 4, odd ones to 9, e.g. kind 3 gives 4
  // + 5 = 9, so the execute-transaction decoder reads GetTransactionResponse bytes.
  for (size_t kind = 0; kind < std::variant_size_v<KindVariant>; ++kind) {
    target.seeds.push_back(with_selector(4 + 5 * (kind % 2), GetTransactionResponse{.transaction = sample_executed(kind)}));
  }
  target.seeds.push_back(with_selector(5, GetBalanceResponse{.balance = 1000000000}));
  // The name is qualified because Target also names the fuzz target being filled in this function.
  rpc::proto::Target listed{.id = "0x" + id_text('7'), .embedding = {0.5f, -1.0f}, .model_ids = {"0x1"},
                .distance_threshold = 0.25f, .reward_pool = 100, .generation_epoch = 2, .status = "open"};
  target.seeds.push_back(with_selector(6, ListTargetsResponse{.targets = {listed}}));
  target.seeds.push_back(with_selector(7, ListOwnedObjectsResponse{.objects = {sample_object(), sample_object()},
                                                                   .next_page_token = std::vector<uint8_t>{1, 2}}));
  target.seeds.push_back(with_selector(8, SubscribeCheckpointsResponse{.cursor = 5, .checkpoint = sample_checkpoint()}));
  // Index 10 is even, so the simulated transaction carries successful effects.
  target.seeds.push_back(with_selector(10, SimulateTransactionResponse{.transaction = sample_executed(10)}));

  google::rpc::ErrorInfo info{.reason = "OBJECT_LOCKED", .domain = "kelm", .metadata = {{"object", "0x1"}}};
  google::rpc::Status status{.code = 9, .message = "already locked"};
  // Each detail is pushed first and then filled by encoding its message into the Any's value
  // bytes, with type_url naming that message.
  status.details.push_back(google::protobuf::Any{.type_url = "/google.rpc.ErrorInfo"});
  info.encode(status.details.back().value);
  google::rpc::RetryInfo retry{.retry_delay = google::protobuf::Duration{.seconds = 1}};
  status.details.push_back(google::protobuf::Any{.type_url = "/google.rpc.RetryInfo"});
  retry.encode(status.details.back().value);
  target.seeds.push_back(with_selector(11, status));
  // 16384 bytes leaves room for the largest seeds, the full checkpoints with their transactions
  // and objects.
  target.max_length = 16384;
  return target;
}
