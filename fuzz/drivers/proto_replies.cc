// The protobuf decoder for every reply message of the node, and for the
// google.rpc status details of a failed call. The first byte of an input
// picks the message; the rest is its body.
#include <array>
#include <functional>
#include <string>

#include "fuzz/engine/engine.h"
#include "kelm/base/record.h"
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
void check_message(std::span<const uint8_t> body) {
  auto decoded = Message::decode(body);
  if (!decoded) return;
  wire::Bytes encoded;
  decoded->encode(encoded);
  fuzz::check(encoded.size() == decoded->encoded_len(), "encoded_len() is the encoded length");
  auto again = Message::decode(encoded);
  fuzz::check(again.has_value(), "an encoded message decodes");
  wire::Bytes encoded_again;
  again->encode(encoded_again);
  fuzz::check(encoded_again == encoded, "encoding is a fixed point");
}

void check_status(std::span<const uint8_t> body) {
  check_message<google::rpc::Status>(body);
  (void)decode_error_details(body);
}

using Check = void (*)(std::span<const uint8_t>);
constexpr std::array<Check, 12> kChecks = {
    check_message<GetServiceInfoResponse>,   check_message<GetEpochResponse>,
    check_message<GetObjectResponse>,        check_message<GetCheckpointResponse>,
    check_message<GetTransactionResponse>,   check_message<GetBalanceResponse>,
    check_message<ListTargetsResponse>,      check_message<ListOwnedObjectsResponse>,
    check_message<SubscribeCheckpointsResponse>, check_message<ExecuteTransactionResponse>,
    check_message<SimulateTransactionResponse>,  check_status,
};

template <class Message>
fuzz::Bytes with_selector(size_t selector, const Message& message) {
  wire::Bytes body;
  message.encode(body);
  return fuzz::selected(selector, body);
}

Owner address_owner() { return Owner{.kind = 1, .address = std::string(64, 'a')}; }

Object sample_object() {
  return Object{.object_id = "0x" + std::string(64, '1'), .version = 7, .digest = std::string(44, 'D'),
                .owner = address_owner(), .object_type = "Coin", .contents = std::vector<uint8_t>(40, 3),
                .previous_transaction = std::string(44, 'P')};
}

TransactionEffects sample_effects(bool success) {
  TransactionEffects effects;
  effects.status = ExecutionStatus{.success = success};
  if (!success) {
    effects.status->error = ExecutionError{.description = "out of gas", .kind = 3};
    effects.status->error->error_details = ExecutionError::ErrorDetails(std::in_place_index<0>, std::string("0x2"));
  }
  effects.epoch = 4;
  effects.fee = TransactionFee{.base_fee = 1, .operation_fee = 2, .value_fee = 3, .total_fee = 6};
  effects.transaction_digest = std::string(44, 'T');
  effects.gas_object_index = 0;
  effects.dependencies = {std::string(44, 'd')};
  effects.lamport_version = 9;
  effects.changed_objects = {ChangedObject{.object_id = std::string(64, 'c'), .input_state = 1, .input_version = 8,
                                           .input_digest = std::string(44, 'i'), .input_owner = address_owner(),
                                           .output_state = 1, .output_digest = std::string(44, 'o'),
                                           .output_owner = Owner{.kind = 2, .version = 1}, .id_operation = 0,
                                           .object_type = "Coin"}};
  effects.unchanged_shared_objects = {UnchangedSharedObject{.kind = 1, .object_id = std::string(64, 'u'),
                                                            .version = 2, .digest = std::string(44, 'U')}};
  return effects;
}

ExecutedTransaction sample_executed(size_t kind_index) {
  ExecutedTransaction executed;
  executed.digest = std::string(44, 'T');
  Transaction transaction{.sender = std::string(64, 'a'),
                          .gas_payment = {ObjectReference{.object_id = std::string(64, 'g'), .version = 1,
                                                          .digest = std::string(44, 'G')}}};
  transaction.kind = TransactionKind{};
  base::emplace_variant_at(transaction.kind->kind.emplace(), kind_index, [](auto&) {});
  executed.transaction = std::move(transaction);
  executed.signatures = {UserSignature{.scheme = 0}};
  executed.signatures[0].signature = UserSignature::Signature(
      std::in_place_index<0>, SimpleSignature{.scheme = 0, .signature = std::vector<uint8_t>(64, 5),
                                              .public_key = std::vector<uint8_t>(32, 6)});
  executed.effects = sample_effects(kind_index % 2 == 0);
  executed.checkpoint = 12;
  executed.timestamp = google::protobuf::Timestamp{.seconds = 1700000000, .nanos = 5};
  executed.balance_changes = {BalanceChange{.address = std::string(64, 'a'), .amount = "-1000"}};
  executed.objects = ObjectSet{.objects = {sample_object()}};
  return executed;
}

Checkpoint sample_checkpoint() {
  Checkpoint checkpoint{.sequence_number = 5, .digest = std::string(44, 'C')};
  CheckpointSummary summary{.digest = std::string(44, 'C'), .epoch = 1, .sequence_number = 5,
                            .total_network_transactions = 100, .content_digest = std::string(44, 'K'),
                            .previous_digest = std::string(44, 'p')};
  summary.epoch_rolling_transaction_fees = TransactionFee{.base_fee = 1, .total_fee = 1};
  summary.timestamp = google::protobuf::Timestamp{.seconds = 1};
  summary.commitments = {CheckpointCommitment{.kind = 1, .digest = std::string(44, 'E')}};
  ValidatorCommitteeMember member{.authority_key = std::vector<uint8_t>(96, 0xa0), .weight = 10};
  member.network_metadata = ValidatorNetworkMetadata{.consensus_address = "/ip4/127.0.0.1/tcp/8080",
                                                     .hostname = "validator-0",
                                                     .protocol_key = std::vector<uint8_t>(32, 1),
                                                     .network_key = std::vector<uint8_t>(32, 2)};
  summary.end_of_epoch_data = EndOfEpochData{.next_epoch_protocol_version = 2};
  summary.end_of_epoch_data->next_epoch_validator_committee = ValidatorCommittee{.epoch = 2, .members = {member}};
  checkpoint.summary = std::move(summary);
  checkpoint.signature =
      ValidatorAggregatedSignature{.epoch = 1, .signature = std::vector<uint8_t>(48, 0xb0), .bitmap = {0, 1, 70000}};
  checkpoint.contents = CheckpointContents{.digest = std::string(44, 'K'), .version = 1};
  checkpoint.contents->transactions = {CheckpointedTransactionInfo{.transaction = std::string(44, 'T'),
                                                                   .effects = std::string(44, 'F')}};
  checkpoint.transactions = {sample_executed(9)};
  checkpoint.objects = ObjectSet{.objects = {sample_object()}};
  return checkpoint;
}

Epoch sample_epoch() {
  Epoch epoch{.epoch = 3, .first_checkpoint = 10, .last_checkpoint = 20};
  epoch.start = google::protobuf::Timestamp{.seconds = 1};
  epoch.protocol_config = ProtocolConfig{.protocol_version = 1, .feature_flags = {{"flag", true}},
                                         .attributes = {{"max_tx_size", "131072"}}};
  SystemState state{.epoch = 3, .epoch_start_timestamp_ms = 1000, .protocol_version = 1, .safe_mode = false};
  state.parameters = SystemParameters{.epoch_duration_ms = 60000, .model_min_stake = 5, .target_embedding_dim = 2,
                                      .target_initial_distance_threshold = 0.5f};
  epoch.system_state = base::Box<SystemState>(std::move(state));
  return epoch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  for (size_t kind = 0; kind < std::variant_size_v<KindVariant>; ++kind) {
    target.seeds.push_back(with_selector(4 + 5 * (kind % 2), GetTransactionResponse{.transaction = sample_executed(kind)}));
  }
  target.seeds.push_back(with_selector(5, GetBalanceResponse{.balance = 1000000000}));
  rpc::proto::Target listed{.id = "0x" + std::string(64, '7'), .embedding = {0.5f, -1.0f}, .model_ids = {"0x1"},
                .distance_threshold = 0.25f, .reward_pool = 100, .generation_epoch = 2, .status = "open"};
  target.seeds.push_back(with_selector(6, ListTargetsResponse{.targets = {listed}}));
  target.seeds.push_back(with_selector(7, ListOwnedObjectsResponse{.objects = {sample_object(), sample_object()},
                                                                   .next_page_token = std::vector<uint8_t>{1, 2}}));
  target.seeds.push_back(with_selector(8, SubscribeCheckpointsResponse{.cursor = 5, .checkpoint = sample_checkpoint()}));
  target.seeds.push_back(with_selector(10, SimulateTransactionResponse{.transaction = sample_executed(10)}));

  google::rpc::ErrorInfo info{.reason = "OBJECT_LOCKED", .domain = "kelm", .metadata = {{"object", "0x1"}}};
  google::rpc::Status status{.code = 9, .message = "already locked"};
  status.details.push_back(google::protobuf::Any{.type_url = "/google.rpc.ErrorInfo"});
  info.encode(status.details.back().value);
  google::rpc::RetryInfo retry{.retry_delay = google::protobuf::Duration{.seconds = 1}};
  status.details.push_back(google::protobuf::Any{.type_url = "/google.rpc.RetryInfo"});
  retry.encode(status.details.back().value);
  target.seeds.push_back(with_selector(11, status));
  target.max_length = 16384;
  return target;
}
