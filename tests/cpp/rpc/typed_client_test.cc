// The typed node client against a scripted node: the requests each read
// sends, the statuses for missing and unconvertible reply fields, the typed
// listing, and executing and simulating transactions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "convert/key_fixtures.h"
#include "fake_server.h"
#include "kelm/base/base58.h"
#include "kelm/base/hex.h"
#include "kelm/base/log.h"
#include "kelm/rpc/api/client.h"
#include "kelm/rpc/convert/transaction_to_wire.h"
#include "kelm/rpc/proto/debug_text.h"
#include "kelm/rpc/proto/requests.h"
#include "scripted_node.h"

namespace kelm::rpc {
namespace {

namespace chain = ::kelm::types;
using namespace std::chrono_literals;
using runtime::testing::make_runtime;
using runtime::testing::run;
using testing::encoded;
using testing::FakeServer;
using testing::open_stream;
using testing::reply_with;
using testing::requests_on;
using testing::ScriptedReply;
using testing::status_only;
using transport::Status;
using transport::StatusCode;

// The full method paths the fake server is scripted on and records calls under; tests compare each
// recorded call's path with these strings.
constexpr const char* kGetObject = "/kelm.rpc.LedgerService/GetObject";
constexpr const char* kGetCheckpoint = "/kelm.rpc.LedgerService/GetCheckpoint";
constexpr const char* kGetEpoch = "/kelm.rpc.LedgerService/GetEpoch";
constexpr const char* kGetServiceInfo = "/kelm.rpc.LedgerService/GetServiceInfo";
constexpr const char* kGetTransaction = "/kelm.rpc.LedgerService/GetTransaction";
constexpr const char* kGetBalance = "/kelm.rpc.StateService/GetBalance";
constexpr const char* kListOwnedObjects = "/kelm.rpc.StateService/ListOwnedObjects";
constexpr const char* kListTargets = "/kelm.rpc.StateService/ListTargets";
constexpr const char* kSubscribe = "/kelm.rpc.SubscriptionService/SubscribeCheckpoints";
constexpr const char* kExecute = "/kelm.rpc.TransactionExecutionService/ExecuteTransaction";
constexpr const char* kSimulate = "/kelm.rpc.TransactionExecutionService/SimulateTransaction";

// A 32-byte array with every byte set to `byte`. Ids, addresses and digests are all built from it,
// so fixtures differ only in that byte; for example, filled(0x0A) is the object id used
// throughout.
std::array<uint8_t, 32> filled(uint8_t byte) {
  std::array<uint8_t, 32> out;
  out.fill(byte);
  return out;
}
// digest_text is the Base58 form that digests take in requests and replies. hex_of is the hex form
// with no prefix: object ids add "0x" to it, and balance addresses send it bare.
std::string digest_text(uint8_t byte) { return base::base58_encode(filled(byte)); }
std::string hex_of(uint8_t byte) { return base::to_hex(filled(byte)); }

// The status of a call: code OK when it succeeded.
template <class T>
asio::awaitable<Status> outcome(asio::awaitable<client::Result<T>> call) {
  // Turns any typed call into a bare Status so calls with different result types fit in one table
  // of cases. On success the value is dropped and the message is empty. On failure the error is
  // moved out whole, keeping the metadata and details that the tests inspect.
  auto result = co_await std::move(call);
  co_return result ? Status(StatusCode::kOk, "") : std::move(result.error());
}

// "ok" or "{CodeName}: {message}".
std::string text(const Status& status) {
  // OK prints as "ok" with no message. Any other code prints as its name, a colon and the message,
  // for example "PermissionDenied: no".
  if (status.ok()) return "ok";
  return std::string(transport::status_code_name(status.code)) + ": " + status.message;
}

// A reply with a header and a trailer, so that the metadata a status keeps
// can be told apart from none.
ScriptedReply node_reply(std::string message) {
  // One header and one trailer with distinct names. Cases marked Metadata::kReply expect both on
  // the status. All other cases expect empty metadata, which separates statuses that carry the
  // reply's metadata from statuses the client makes itself.
  ScriptedReply reply = reply_with({std::move(message)});
  reply.headers = {{"x-node", "header"}};
  reply.trailers = {{"x-trailer", "trailer"}};
  return reply;
}

// --- Replies that convert ---------------------------------------------------

chain::Object coin_object() {
  // A coin at version 5, owned by address filled(0x0B), with previous transaction filled(0x0C).
  // ReadValues compares the client's result with a fresh call of this function using ==, so any
  // field lost between object_to_proto and the client's conversion fails that check.
  const chain::ObjectID id(filled(0x0A));
  const std::vector<uint8_t> balance = {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};
  chain::ObjectData data =
      chain::ObjectData::new_with_id(id, chain::ObjectType{chain::ObjectType::Coin{}}, chain::Version(5), balance);
  return chain::Object(std::move(data), chain::Owner{chain::AddressOwner{chain::KelmAddress(filled(0x0B))}},
                       chain::TransactionDigest(filled(0x0C)));
}

// A checkpoint whose summary and signature are both present. ReadValues checks sequence number 42.
// An empty proto::Checkpoint, by contrast, fails to convert with summary FIELD_MISSING.
proto::Checkpoint wire_checkpoint() {
  proto::Checkpoint checkpoint;
  auto& summary = checkpoint.summary.emplace();
  summary.epoch = 3;
  summary.sequence_number = 42;
  summary.total_network_transactions = 1000;
  summary.content_digest = digest_text(0x11);
  summary.epoch_rolling_transaction_fees = proto::TransactionFee{1, 2, 3, 6};
  summary.timestamp = proto::google::protobuf::Timestamp{5, 0};
  auto& signature = checkpoint.signature.emplace();
  signature.epoch = 3;
  signature.signature = kelm::testing::bls_signature(9);
  signature.bitmap = {1};
  return checkpoint;
}

// A system state at epoch 7, which ReadValues reads back through v1().epoch. The "does not
// convert" reply case starts from this state and resets its epoch.
proto::SystemState wire_system_state() {
  proto::SystemState state;
  state.epoch = 7;
  state.protocol_version = 2;
  state.epoch_start_timestamp_ms = 1000;
  auto& p = state.parameters.emplace();
  // Each listed parameter is written through its pointer, so every one of them is set to 1 and
  // none is left absent.
  for (auto* field : {&p.epoch_duration_ms, &p.validator_reward_allocation_bps, &p.model_min_stake,
                      &p.model_architecture_version, &p.model_reveal_slash_rate_bps, &p.model_tally_slash_rate_bps,
                      &p.target_epoch_fee_collection, &p.base_fee, &p.write_object_fee, &p.value_fee_bps,
                      &p.min_value_fee_bps, &p.max_value_fee_bps, &p.fee_adjustment_rate_bps,
                      &p.target_models_per_target, &p.target_embedding_dim, &p.target_reward_allocation_bps,
                      &p.target_hits_per_epoch, &p.target_hits_ema_decay_bps, &p.target_difficulty_adjustment_rate_bps,
                      &p.target_initial_targets_per_epoch, &p.target_submitter_reward_share_bps,
                      &p.target_model_reward_share_bps, &p.target_claimer_incentive_bps, &p.submission_bond_per_byte,
                      &p.max_submission_data_size}) {
    *field = 1;
  }
  p.target_initial_distance_threshold = 0.5f;
  p.target_max_distance_threshold = 1.0f;
  p.target_min_distance_threshold = 0.1f;
  // A single validator with zero total stake.
  state.validators.emplace().total_stake = 0;
  state.emission_pool = proto::EmissionPool{10, 1};
  return state;
}

// Successful effects at epoch 3. Their transaction digest is the Base58 of filled(0x21), which the
// execute and simulate tests read back as a TransactionDigest.
proto::TransactionEffects wire_effects() {
  proto::TransactionEffects effects;
  effects.status = proto::ExecutionStatus{.success = true};
  effects.epoch = 3;
  effects.fee = proto::TransactionFee{1, 2, 3, 6};
  effects.transaction_digest = digest_text(0x21);
  effects.lamport_version = 9;
  return effects;
}

// The digest matches the effects' digest. Checkpoint 4 is what ReadValues checks.
proto::ExecutedTransaction wire_executed() {
  proto::ExecutedTransaction executed;
  executed.digest = digest_text(0x21);
  executed.effects = wire_effects();
  executed.checkpoint = 4;
  return executed;
}

// The fixture holds one runtime and one FakeServer for tests that script server_. Table-driven
// tests instead build a FakeServer per case, so each server's calls() holds only that case's
// traffic.
class TypedClientTest : public ::testing::Test {
 protected:
  // Builds a new client on server_'s URI on every call. EXPECT_TRUE is used because gtest's
  // ASSERT_* macros cannot appear in a function that returns a value.
  client::Client client() {
    auto made = rpc_client::Client::create(server_.uri());
    EXPECT_TRUE(made);
    return client::Client(*made);
  }

  // Declared before server_, so the runtime is built first and destroyed after the server.
  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
};

// --- Requests ---------------------------------------------------------------

TEST_F(TypedClientTest, ReadsSendTheirRequests) {
  // Each case runs one read against a server that returns an empty reply, then compares the
  // encoded request the server recorded with the expected encoding, field mask included.
  const chain::ObjectID id(filled(0x0A));
  // Both object reads ask for these seven fields, with or without a version.
  const proto::FieldMask object_mask{{"object_id", "version", "digest", "object_type", "owner", "contents",
                                      "previous_transaction"}};
  const proto::FieldMask checkpoint_mask{{"summary", "signature"}};
  // get_epoch and get_protocol_version share this mask. The system state and architecture reads
  // each send their own.
  const proto::FieldMask epoch_mask{
      {"epoch", "first_checkpoint", "last_checkpoint", "start", "end", "protocol_config.protocol_version"}};

  struct Case {
    const char* name;
    const char* path;
    std::function<asio::awaitable<Status>(const client::Client&)> call;
    // The expected request bytes. The server version case expects "", the encoding of a request
    // with no fields.
    std::string request;  // encoded
  };
  const std::vector<Case> cases = {
      {"object at a version", kGetObject,
       [&](const client::Client& c) { return outcome(c.get_object_with_version(id, 5)); },
       encoded(proto::GetObjectRequest{"0x" + hex_of(0x0A), 5, object_mask})},
      {"latest object: no version", kGetObject, [&](const client::Client& c) { return outcome(c.get_object(id)); },
       encoded(proto::GetObjectRequest{"0x" + hex_of(0x0A), std::nullopt, object_mask})},
      {"latest checkpoint: no id", kGetCheckpoint,
       [](const client::Client& c) { return outcome(c.get_latest_checkpoint()); },
       encoded(proto::GetCheckpointRequest{std::nullopt, checkpoint_mask})},
      {"checkpoint 0 is sent", kGetCheckpoint,
       [](const client::Client& c) { return outcome(c.get_checkpoint_summary(0)); },
       encoded(proto::GetCheckpointRequest{
           proto::GetCheckpointRequest::CheckpointId(std::in_place_index<0>, uint64_t{0}), checkpoint_mask})},
      {"system state", kGetEpoch, [](const client::Client& c) { return outcome(c.get_latest_system_state()); },
       encoded(proto::GetEpochRequest{std::nullopt, proto::FieldMask{{"system_state", "epoch"}}})},
      {"epoch: its range and times are asked for", kGetEpoch,
       [](const client::Client& c) { return outcome(c.get_epoch(3)); },
       encoded(proto::GetEpochRequest{3, epoch_mask})},
      {"protocol version: the current epoch", kGetEpoch,
       [](const client::Client& c) { return outcome(c.get_protocol_version()); },
       encoded(proto::GetEpochRequest{std::nullopt, epoch_mask})},
      {"architecture version: the protocol config's own mask", kGetEpoch,
       [](const client::Client& c) { return outcome(c.get_architecture_version()); },
       encoded(proto::GetEpochRequest{std::nullopt, proto::FieldMask{{"epoch", "protocol_config"}}})},
      {"balance: the address without 0x", kGetBalance,
       [](const client::Client& c) { return outcome(c.get_balance(chain::KelmAddress(filled(0xAB)))); },
       encoded(proto::GetBalanceRequest{hex_of(0xAB)})},
      {"server version: the empty request", kGetServiceInfo,
       [](const client::Client& c) { return outcome(c.get_server_version()); }, ""},
      {"transaction: the Base58 digest", kGetTransaction,
       [](const client::Client& c) { return outcome(c.get_transaction(chain::TransactionDigest(filled(0x21)))); },
       encoded(proto::GetTransactionRequest{
           digest_text(0x21), proto::FieldMask{{"digest", "effects", "checkpoint", "timestamp", "balance_changes"}}})},
      {"targets: the request as given", kListTargets,
       [](const client::Client& c) {
         // The request passes through unchanged, so the expected bytes are the same request
         // encoded.
         return outcome(c.list_targets(proto::ListTargetsRequest{.status = "open", .page_size = 5}));
       },
       encoded(proto::ListTargetsRequest{.status = "open", .page_size = 5})},
  };
  // The checkpoint 0 case uses the variant's first alternative holding 0, so sequence 0 is sent
  // rather than left absent as in the latest-checkpoint case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // An empty message, so every reply field is absent. The read's result is discarded; only the
    // request matters here.
    server.script(c.path, reply_with({""}));  // a reply with every field absent
    auto made = rpc_client::Client::create(server.uri());
    ASSERT_TRUE(made);
    (void)run(*rt_, c.call(client::Client(*made)));
    const auto calls = server.calls();
    // Exactly one call: a read sends one request and no retries or extra calls.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, c.path);
    EXPECT_EQ(calls[0].request, c.request);
  }
}

// --- Missing and unconvertible reply fields ------------------------------------

enum class Metadata { kEmpty, kReply };

// One reply case: the scripted reply body, the read to run, and the status text and metadata it
// must give.
struct ReplyCase {
  const char* name;
  const char* path;
  std::string reply;
  std::function<asio::awaitable<Status>(const client::Client&)> call;
  std::string outcome;  // "ok", or the status as text
  // Defaults to kEmpty, for statuses the client builds itself without the reply's header or
  // trailer.
  Metadata metadata = Metadata::kEmpty;
};

// A reply whose epoch field is present and filled by `fill`. An empty callback gives a present but
// empty epoch, which differs from the reply "" where the epoch itself is absent.
proto::GetEpochResponse epoch_with(std::function<void(proto::Epoch&)> fill) {
  proto::GetEpochResponse reply;
  fill(reply.epoch.emplace());
  return reply;
}

// A present epoch holding only a protocol config with these attributes; its protocol_version stays
// absent.
proto::GetEpochResponse config_with(std::map<std::string, std::string> attributes) {
  return epoch_with([&](proto::Epoch& e) { e.protocol_config.emplace().attributes = attributes; });
}

// The reply table. Reads that find a field absent give NotFound with empty metadata. Replies whose
// fields fail to convert give Unknown or Internal, and the Unknown ones carry the reply's
// metadata.
std::vector<ReplyCase> reply_cases() {
  const chain::ObjectID id(filled(0x0A));
  auto object = [id](const client::Client& c) { return outcome(c.get_object(id)); };
  auto checkpoint = [](const client::Client& c) { return outcome(c.get_latest_checkpoint()); };
  auto system_state = [](const client::Client& c) { return outcome(c.get_latest_system_state()); };
  // The default address is enough here, since this table checks replies and not requests.
  auto balance = [](const client::Client& c) { return outcome(c.get_balance(chain::KelmAddress())); };
  auto epoch = [](const client::Client& c) { return outcome(c.get_epoch(std::nullopt)); };
  auto protocol_version = [](const client::Client& c) { return outcome(c.get_protocol_version()); };
  auto protocol_config = [](const client::Client& c) { return outcome(c.get_protocol_config()); };
  auto architecture = [](const client::Client& c) { return outcome(c.get_architecture_version()); };
  auto transaction = [](const client::Client& c) {
    return outcome(c.get_transaction(chain::TransactionDigest(filled(0x21))));
  };
  // No epoch, no config and no version all give the same text for the protocol version read, and
  // the same pattern holds for the config and architecture reads.
  const std::string no_version = "NotFound: protocol version not found";
  const std::string no_config = "NotFound: protocol config not found";
  const std::string no_architecture = "NotFound: model_architecture_version not found in protocol config";
  // A real object whose id is replaced by text that is not hex. The error nests the object_id
  // failure inside an object failure.
  proto::Object bad_object = convert::object_to_proto(coin_object());
  bad_object.object_id = "0xzz";

  // "epoch reply without epoch" expects ok: get_epoch accepts an absent epoch, while the reads
  // that look inside an epoch report NotFound. The attribute key spelled "Model_..." counts as
  // missing, so the lookup is case-sensitive.
  return {
      {"object", kGetObject, encoded(proto::GetObjectResponse{convert::object_to_proto(coin_object())}), object, "ok"},
      {"no object", kGetObject, "", object, "NotFound: no object returned"},
      {"object that does not convert", kGetObject, encoded(proto::GetObjectResponse{bad_object}), object,
       "Unknown: error converting from protobuf: field: object reason: FIELD_INVALID description: error converting "
       "from protobuf: field: object_id reason: FIELD_INVALID description: Unable to parse Address (must be hex "
       "string of length 32)",
       Metadata::kReply},
      {"checkpoint", kGetCheckpoint, encoded(proto::GetCheckpointResponse{wire_checkpoint()}), checkpoint, "ok"},
      {"no checkpoint", kGetCheckpoint, "", checkpoint, "NotFound: no checkpoint returned"},
      {"checkpoint that does not convert", kGetCheckpoint, encoded(proto::GetCheckpointResponse{proto::Checkpoint{}}),
       checkpoint, "Unknown: error converting from protobuf: field: summary reason: FIELD_MISSING", Metadata::kReply},
      {"system state", kGetEpoch,
       encoded(epoch_with([](proto::Epoch& e) { e.system_state = wire_system_state(); })), system_state, "ok"},
      {"system state without epoch", kGetEpoch, "", system_state,
       "NotFound: epoch not found in get system state response"},
      {"epoch without system state", kGetEpoch, encoded(epoch_with([](proto::Epoch&) {})), system_state,
       "NotFound: system_state not found in get system state response"},
      {"system state that does not convert", kGetEpoch,
       encoded(epoch_with([](proto::Epoch& e) {
         // The state is present but has no epoch, so conversion fails with Internal rather than
         // NotFound.
         e.system_state = wire_system_state();
         (*e.system_state)->epoch.reset();
       })),
       system_state, "Internal: system_state could not be converted to domain type: Missing epoch"},
      {"no balance", kGetBalance, "", balance, "NotFound: balance not found in response"},
      {"no chain", kGetServiceInfo, encoded(proto::GetServiceInfoResponse{.server = "s"}),
       [](const client::Client& c) { return outcome(c.get_chain_name()); },
       "NotFound: chain not found in service info response"},
      {"no server", kGetServiceInfo, encoded(proto::GetServiceInfoResponse{.chain = "c"}),
       [](const client::Client& c) { return outcome(c.get_server_version()); },
       "NotFound: server_version not found in service info response"},
      {"epoch reply without epoch", kGetEpoch, "", epoch, "ok"},
      {"protocol version: no epoch", kGetEpoch, "", protocol_version, no_version},
      {"protocol version: no config", kGetEpoch, encoded(epoch_with([](proto::Epoch&) {})), protocol_version,
       no_version},
      {"protocol version: no version", kGetEpoch, encoded(config_with({})), protocol_version, no_version},
      {"protocol config: no epoch", kGetEpoch, "", protocol_config, no_config},
      {"protocol config: no config", kGetEpoch, encoded(epoch_with([](proto::Epoch&) {})), protocol_config,
       no_config},
      {"architecture version: no config", kGetEpoch, "", architecture, no_config},
      {"architecture version: no attribute", kGetEpoch,
       encoded(config_with({{"Model_architecture_version", "1"}})), architecture, no_architecture},
      {"transaction", kGetTransaction, encoded(proto::GetTransactionResponse{wire_executed()}), transaction, "ok"},
      {"no transaction", kGetTransaction, "", transaction, "NotFound: transaction not found"},
      {"transaction that does not convert", kGetTransaction,
       encoded(proto::GetTransactionResponse{proto::ExecutedTransaction{}}), transaction,
       "Unknown: error converting from protobuf: field: digest reason: FIELD_MISSING", Metadata::kReply},
  };
}

TEST_F(TypedClientTest, ReplyFields) {
  // Each case gets a fresh server scripted with node_reply, so a header and a trailer are always
  // on offer; only the kReply cases may keep them.
  for (ReplyCase& c : reply_cases()) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.script(c.path, node_reply(c.reply));
    auto made = rpc_client::Client::create(server.uri());
    ASSERT_TRUE(made);
    const Status status = run(*rt_, c.call(client::Client(*made)));
    EXPECT_EQ(text(status), c.outcome);
    if (c.metadata == Metadata::kReply) {
      EXPECT_EQ(status.metadata.find("x-node"), "header");
      EXPECT_EQ(status.metadata.find("x-trailer"), "trailer");
    } else {
      EXPECT_TRUE(status.metadata.empty()) << status.metadata.debug_text();
    }
    // No case in the table yields a status with details.
    EXPECT_TRUE(status.details.empty());
  }
}

// Accepted values are plain digits with an optional single leading "+", and leading zeros are
// allowed. 18446744073709551615 is UINT64_MAX, and one more overflows and is rejected. Spaces, any
// "-" (even "-0"), an empty string, a lone or doubled "+", "0x" and a decimal point are rejected.
// Every rejection gives the same NotFound as an absent attribute.
TEST_F(TypedClientTest, ArchitectureVersionIsAStrictDecimal) {
  const std::optional<uint64_t> missing;
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"7", 7},           {"+7", 7},  {"007", 7},   {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", missing}, {"7 ", missing}, {" 7", missing}, {"-1", missing},
      {"-0", missing},    {"", missing}, {"+", missing}, {"++7", missing}, {"0x7", missing}, {"7.0", missing},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE("\"" + value + "\"");
    // Scripts kGetEpoch again on each pass, so every iteration's reply holds that iteration's
    // value.
    server_.script(kGetEpoch, reply_with({encoded(config_with({{"model_architecture_version", value}}))}));
    auto got = run(*rt_, client().get_architecture_version());
    if (expected) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(text(got.error()), "NotFound: model_architecture_version not found in protocol config");
    }
  }
}

TEST_F(TypedClientTest, ReadValues) {
  server_.script(kGetObject, reply_with({encoded(proto::GetObjectResponse{convert::object_to_proto(coin_object())})}));
  auto object = run(*rt_, client().get_object(chain::ObjectID(filled(0x0A))));
  ASSERT_TRUE(object);
  // The whole object must survive conversion to the wire and back.
  EXPECT_EQ(*object, coin_object());

  server_.script(kGetCheckpoint, reply_with({encoded(proto::GetCheckpointResponse{wire_checkpoint()})}));
  auto checkpoint = run(*rt_, client().get_checkpoint_summary(42));
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->data.sequence_number, 42u);

  server_.script(kGetEpoch, reply_with({encoded(epoch_with([](proto::Epoch& e) {
                   e.system_state = wire_system_state();
                 }))}));
  auto state = run(*rt_, client().get_latest_system_state());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->v1().epoch, 7u);

  // A balance of 0 comes back as 0, not as the NotFound that the empty reply gives in the "no
  // balance" case.
  for (uint64_t amount : {uint64_t{0}, uint64_t{5}}) {
    server_.script(kGetBalance, reply_with({encoded(proto::GetBalanceResponse{amount})}));
    auto balance = run(*rt_, client().get_balance(chain::KelmAddress()));
    ASSERT_TRUE(balance);
    EXPECT_EQ(*balance, amount);
  }

  server_.script(kGetServiceInfo, reply_with({encoded(proto::GetServiceInfoResponse{.chain = "kelm-local",
                                                                                    .server = "kelm-node/0.1.9"})}));
  EXPECT_EQ(run(*rt_, client().get_chain_name()), "kelm-local");
  EXPECT_EQ(run(*rt_, client().get_server_version()), "kelm-node/0.1.9");

  // A single reply serves three reads: get_epoch returns the whole response unchanged, while the
  // protocol version and config reads pick their parts out of it.
  const proto::GetEpochResponse epoch = epoch_with([](proto::Epoch& e) {
    e.epoch = 3;
    e.first_checkpoint = 10;
    e.protocol_config.emplace().protocol_version = 12;
    e.protocol_config->attributes = {{"model_architecture_version", "4"}};
  });
  server_.script(kGetEpoch, reply_with({encoded(epoch)}));
  EXPECT_EQ(run(*rt_, client().get_epoch(3)), epoch);
  EXPECT_EQ(run(*rt_, client().get_protocol_version()), 12u);
  EXPECT_EQ(run(*rt_, client().get_protocol_config()), *epoch.epoch->protocol_config);

  server_.script(kGetTransaction, reply_with({encoded(proto::GetTransactionResponse{wire_executed()})}));
  auto transaction = run(*rt_, client().get_transaction(chain::TransactionDigest(filled(0x21))));
  ASSERT_TRUE(transaction);
  EXPECT_EQ(transaction->digest, chain::TransactionDigest(filled(0x21)));
  EXPECT_EQ(transaction->checkpoint, 4u);
}

// A call that fails reaches the caller unchanged.
TEST_F(TypedClientTest, FailedCallsPassThrough) {
  // Code, message and trailer metadata all reach the caller as the server sent them.
  testing::ScriptedReply refused = status_only(grpc::StatusCode::PERMISSION_DENIED, "no");
  refused.trailers = {{"x-why", "policy"}};
  server_.script(kGetObject, refused);
  auto got = run(*rt_, client().get_object(chain::ObjectID()));
  ASSERT_FALSE(got);
  EXPECT_EQ(text(got.error()), "PermissionDenied: no");
  EXPECT_EQ(got.error().metadata.find("x-why"), "policy");
}

// --- The typed listing --------------------------------------------------------

TEST_F(TypedClientTest, ListingConvertsEachObjectAndGoesOnAfterAFailure) {
  // The first page holds a good object and one without an owner, plus a next-page token. The
  // second page holds one good object and no token. The third scripted reply is never asked for,
  // as the final check on two requests shows.
  proto::Object good = convert::object_to_proto(coin_object());
  proto::Object bad = good;
  bad.owner.reset();
  proto::ListOwnedObjectsResponse first{.objects = {good, bad}, .next_page_token = std::vector<uint8_t>{1}};
  proto::ListOwnedObjectsResponse second{.objects = {good}};
  // Replies are handed out in order, one per call on this path.
  server_.script_calls(kListOwnedObjects, {reply_with({encoded(first)}), reply_with({encoded(second)}),
                                           status_only(grpc::StatusCode::INTERNAL, "unused")});

  std::vector<std::string> events;
  // Guards events, since log events can arrive from any thread that logs while the sink is
  // installed.
  std::mutex events_mutex;
  // Records each log event as "LEVEL target message" for as long as the sink is in scope.
  base::log::ScopedSink sink([&](const base::log::Event& event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::string(base::log::level_name(event.level)) + " " + std::string(event.target) + " " +
                     std::string(event.message));
  });

  // Reads items until next() yields none. Each item is either a converted object or an error, and
  // an error does not end the stream: the good object after it is still yielded.
  auto drain = [](client::OwnedObjectStream stream) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (auto item = co_await stream.next()) {
      if (*item) {
        seen.push_back(**item == coin_object() ? "coin" : "other");
      } else {
        seen.push_back(text(item->error()));
      }
    }
    co_return seen;
  };
  EXPECT_EQ(run(*rt_, drain(client().list_owned_objects({}))),
            (std::vector<std::string>{
                "coin",
                "Unknown: error converting from protobuf: field: object reason: FIELD_INVALID description: error "
                "converting from protobuf: field: owner reason: FIELD_MISSING",
                "coin"}));
  // One event per listed object, the bad one included, since the debug text of the wire object is
  // logged whether or not it converts.
  const std::string event_prefix = "INFO rpc::api::client Getting object (gas) : ";
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], event_prefix + proto::debug_text(good));
  EXPECT_EQ(events[1], event_prefix + proto::debug_text(bad));
  // Two requests: listing stops after the page that has no token.
  EXPECT_EQ(requests_on<proto::ListOwnedObjectsRequest>(server_, kListOwnedObjects).size(), 2u);
}

// --- Executing and simulating -------------------------------------------------

chain::TransactionData transfer_data() {
  // Moves 5 from the coin to filled(0x0D). The sender is the coin's owner, filled(0x0B), and the
  // same coin reference is passed as the gas list.
  chain::kind::TransferCoin transfer;
  transfer.coin = coin_object()->compute_object_reference();
  transfer.amount = 5;
  transfer.recipient = chain::KelmAddress(filled(0x0D));
  return chain::TransactionData(chain::TransactionDataV1{chain::TransactionKind{transfer},
                                                          chain::KelmAddress(filled(0x0B)),
                                                          {coin_object()->compute_object_reference()}});
}

// Transaction data the wire cannot carry: a submission whose distance score
// is not a one-value tensor.
chain::TransactionData unsendable_data() {
  // A default SubmitData with a default sender and no gas.
  return chain::TransactionData(
      chain::TransactionDataV1{chain::TransactionKind{chain::kind::SubmitData{}}, chain::KelmAddress(), {}});
}

// Attaches one default signature; ExecuteRequestAndResult checks that exactly one is sent.
chain::SignedTransaction signed_transaction(chain::TransactionData data) {
  return chain::SignedTransaction::from_data(std::move(data), std::vector<chain::Signature>{chain::Signature()});
}

// One subscription message whose checkpoint lists a single transaction with the given digest.
std::string checkpoint_listing(std::string digest) {
  proto::SubscribeCheckpointsResponse message;
  message.checkpoint.emplace().transactions.push_back({.digest = std::move(digest)});
  return encoded(message);
}

// Its digest is filled(0x21), not the transfer's digest, yet the "seen in a checkpoint" case
// succeeds with a listing of the transfer's digest.
proto::ExecuteTransactionResponse execute_reply() {
  return proto::ExecuteTransactionResponse{wire_executed()};
}

TEST_F(TypedClientTest, ExecuteAndWait) {
  const chain::SignedTransaction transaction = signed_transaction(transfer_data());
  // The transfer's digest in string form, which is what the matching checkpoint listing carries.
  const std::string digest = transfer_data().digest().to_string();
  struct Case {
    const char* name;
    ScriptedReply subscription;
    std::string execute;
    std::chrono::steady_clock::duration timeout;
    std::string outcome;
    Metadata metadata = Metadata::kEmpty;
  };
  // Only the unconvertible execute reply keeps the node header. A wait timeout and a refused
  // subscription both surface as Internal with empty metadata, and the refused case embeds the
  // subscription's status as text.
  const std::vector<Case> cases = {
      {"seen in a checkpoint", open_stream({checkpoint_listing(digest)}), encoded(execute_reply()), 30s, "ok"},
      // 2 s: the limit covers opening the subscription too, which a busy
      // machine may take a tenth of a second for.
      {"never seen", open_stream({checkpoint_listing(digest_text(0x77))}), encoded(execute_reply()), 2s,
       "Internal: Transaction executed but checkpoint wait timed out"},
      {"subscription refused", status_only(grpc::StatusCode::UNAVAILABLE, "busy"), encoded(execute_reply()), 30s,
       "Internal: RPC error: status: Unavailable, message: \"busy\", details: [], metadata: {}"},
      {"a reply that does not convert", open_stream({checkpoint_listing(digest)}),
       encoded(proto::ExecuteTransactionResponse{}), 30s,
       "Unknown: error converting from protobuf: field: transaction reason: FIELD_MISSING", Metadata::kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.script(kSubscribe, c.subscription);
    server.script(kExecute, node_reply(c.execute));
    auto made = rpc_client::Client::create(server.uri());
    ASSERT_TRUE(made);
    // The timeout is passed per case; the "never seen" case fails once its 2 s run out.
    const Status status = run(*rt_, outcome(client::Client(*made).execute_transaction_and_wait(transaction, c.timeout)));
    EXPECT_EQ(text(status), c.outcome);
    if (c.metadata == Metadata::kReply) {
      EXPECT_EQ(status.metadata.find("x-node"), "header");
    } else {
      EXPECT_TRUE(status.metadata.empty()) << status.metadata.debug_text();
    }
  }
}

// Checks both the converted result and what went on the wire: the digest, the sender in hex
// without "0x", one signature, and the read mask.
TEST_F(TypedClientTest, ExecuteRequestAndResult) {
  server_.script(kSubscribe, open_stream({checkpoint_listing(transfer_data().digest().to_string())}));
  server_.script(kExecute, reply_with({encoded(execute_reply())}));
  auto executed = run(*rt_, client().execute_transaction_and_wait(signed_transaction(transfer_data()), 30s));
  ASSERT_TRUE(executed) << text(executed.error());
  EXPECT_EQ(executed->effects.v1().transaction_digest, chain::TransactionDigest(filled(0x21)));

  const auto requests = requests_on<proto::ExecuteTransactionRequest>(server_, kExecute);
  ASSERT_EQ(requests.size(), 1u);
  const proto::ExecuteTransactionRequest& request = requests[0];
  ASSERT_TRUE(request.transaction);
  EXPECT_EQ(request.transaction->digest, transfer_data().digest().to_string());
  EXPECT_EQ(request.transaction->sender, hex_of(0x0B));
  EXPECT_EQ(request.signatures.size(), 1u);
  EXPECT_EQ(request.read_mask, (proto::FieldMask{{"effects", "balance_changes", "objects"}}));
}

// Without waiting, the reply's result is returned directly, and a refusal passes through with its
// trailer metadata.
TEST_F(TypedClientTest, ExecuteWithoutWaiting) {
  server_.script(kExecute, reply_with({encoded(execute_reply())}));
  auto executed = run(*rt_, client().execute_transaction(signed_transaction(transfer_data())));
  ASSERT_TRUE(executed) << text(executed.error());
  EXPECT_EQ(executed->effects.v1().transaction_digest, chain::TransactionDigest(filled(0x21)));

  ScriptedReply refused = status_only(grpc::StatusCode::INVALID_ARGUMENT, "bad signature");
  refused.trailers = {{"x-why", "sig"}};
  server_.script(kExecute, refused);
  auto failed = run(*rt_, client().execute_transaction(signed_transaction(transfer_data())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed.error()), "InvalidArgument: bad signature");
  EXPECT_EQ(failed.error().metadata.find("x-why"), "sig");
  // Every recorded call is an execute, so no checkpoint subscription was opened.
  for (const auto& call : server_.calls()) EXPECT_EQ(call.path, kExecute);  // no subscription
}

// Simulation's read mask puts "transaction." before each field, and simulation_mode is sent as
// false.
TEST_F(TypedClientTest, Simulate) {
  server_.script(kSimulate, reply_with({encoded(proto::SimulateTransactionResponse{wire_executed()})}));
  auto simulated = run(*rt_, client().simulate_transaction(transfer_data()));
  ASSERT_TRUE(simulated) << text(simulated.error());
  EXPECT_EQ(simulated->effects.v1().transaction_digest, chain::TransactionDigest(filled(0x21)));
  const auto requests = requests_on<proto::SimulateTransactionRequest>(server_, kSimulate);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].transaction);
  EXPECT_EQ(requests[0].transaction->digest, transfer_data().digest().to_string());
  EXPECT_EQ(requests[0].read_mask,
            (proto::FieldMask{{"transaction.effects", "transaction.balance_changes", "transaction.objects"}}));
  EXPECT_FALSE(requests[0].simulation_mode);

  // A reply with no transaction fails conversion with Unknown.
  server_.script(kSimulate, reply_with({encoded(proto::SimulateTransactionResponse{})}));
  auto unconverted = run(*rt_, client().simulate_transaction(transfer_data()));
  ASSERT_FALSE(unconverted);
  EXPECT_EQ(text(unconverted.error()), "Unknown: error converting from protobuf: field: transaction reason: FIELD_MISSING");
}

// Data the wire cannot carry is refused before anything is sent.
TEST_F(TypedClientTest, UnsendableDataIsRefusedBeforeSending) {
  // The three calls cover waiting, not waiting and simulating. Each must fail with InvalidArgument
  // whose message starts with the SubmitData prefix.
  const chain::SignedTransaction transaction = signed_transaction(unsendable_data());
  const std::vector<std::function<asio::awaitable<Status>(const client::Client&)>> calls = {
      [&](const client::Client& c) { return outcome(c.execute_transaction_and_wait(transaction, 30s)); },
      [&](const client::Client& c) { return outcome(c.execute_transaction(transaction)); },
      [](const client::Client& c) { return outcome(c.simulate_transaction(unsendable_data())); },
  };
  for (const auto& call : calls) {
    const Status status = run(*rt_, call(client()));
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_TRUE(status.message.starts_with("Invalid SubmitData distance_score: ")) << status.message;
  }
  // Not even the subscription used by the waiting call is opened: the server records no calls at
  // all.
  EXPECT_TRUE(server_.calls().empty());
}

}  // namespace
}  // namespace kelm::rpc
