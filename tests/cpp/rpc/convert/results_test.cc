// Execution, simulation and transaction-query results: replies that
// libprotobuf builds from text format, then one table of faults per result
// and the timestamp rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kelm/base/base58.h"
#include "kelm/base/debug_text.h"
#include "kelm/rpc/convert/objects_effects.h"
#include "kelm/rpc/convert/results.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "convert/error_texts.h"
#include "libprotobuf_reply.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
using rpc::types::Bytes32;
using testing::invalid;
using testing::missing;
using testing::outcome;

// Our message M decoded from the bytes libprotobuf makes of `text`.
template <class M>
M from_text(std::string_view text) {
  // The reply builder is created on the first call of each `M` instantiation and reused by every
  // later call. It is never deleted. If decoding fails, the result is a default-constructed `M`,
  // so the fault shows up as a missing field in the conversion checks.
  static kelm::testing::LibprotobufReplies* replies = new kelm::testing::LibprotobufReplies();
  return replies->decode<M>(text).value_or(M{});
}

// Gives the 32 raw bytes that `b58_of(b)` encodes, so a decoded digest or address can be compared
// with what the text held.
Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}
// Base58 text of `length` copies of byte `b`. The default of 32 is the length a digest must have,
// and other lengths produce the length errors tested below.
std::string b58_of(uint8_t b, size_t length = 32) {
  const std::vector<uint8_t> bytes(length, b);
  return base::base58_encode(bytes);
}

// The effects of the replies below, in text format.
std::string effects_text() {
  // Effects shared by the replies below. They have exactly one changed object and one unchanged
  // shared object, with digests built from distinct fill bytes so each field can be traced back
  // after conversion.
  return R"(
    status { success: false error { kind: 2 object_id: "0x5" description: "owned by someone else" } }
    epoch: 3
    fee { base_fee: 1 operation_fee: 2 value_fee: 3 total_fee: 6 }
    transaction_digest: ")" + b58_of(0x66) + R"("
    dependencies: ")" + b58_of(0x77) + R"("
    lamport_version: 9
    changed_objects {
      object_id: "0x11" input_state: 2 input_version: 1 input_digest: ")" + b58_of(0x33) + R"("
      input_owner { kind: 1 address: "0x1" }
      output_state: 2 output_digest: ")" + b58_of(0x44) + R"(" output_owner { kind: 3 } id_operation: 1
    }
    unchanged_shared_objects { kind: 1 object_id: "0x5" version: 2 digest: ")" + b58_of(0x55) + R"(" })";
}

// The digest here is not Base58, yet replies carrying this object still convert, so the conversion
// does not check that field. The `contents` text is pasted in unescaped, so callers pass
// text-format escapes such as `\\x01`.
std::string object_text(int version, std::string_view contents) {
  return R"(object_id: "0x99" version: )" + std::to_string(version) + R"( digest: "unread"
    owner { kind: 2 version: 4 } object_type: "Target" contents: ")" + std::string(contents) + R"("
    previous_transaction: ")" + b58_of(0x22) + R"(")";
}

// The outer digest is not Base58 and the seconds are negative, yet the reply converts, so
// execution results read neither field. Both objects share one id and version 7 and differ only in
// contents.
TEST(RepliesFromLibprotobufTest, ExecuteTransactionReply) {
  const auto reply = from_text<proto::ExecuteTransactionResponse>(R"(transaction {
    digest: "not read" checkpoint: 5 timestamp { seconds: -1 }
    effects {)" + effects_text() + R"(}
    balance_changes { address: "0x1" amount: "-250" }
    balance_changes { address: ")" + std::string(64, 'f') + R"(" amount: "+250" }
    objects { objects {)" + object_text(7, "ab") + R"(} objects {)" + object_text(7, "cd") + R"(} }
  })");
  const auto result = execute_transaction_response_try_from_proto(reply);
  ASSERT_TRUE(result) << result.error().message();

  const chain::TransactionEffectsV1& v1 = result->effects.v1();
  // The short id `0x5` comes out as 32 bytes: 62 zero digits then `05`.
  const std::string address5 = std::string(62, '0') + "05";
  EXPECT_EQ(base::debug_text(v1.status), "Failure { error: InvalidOwnership { object_id: 0x" + address5 +
                                             ", expected_owner: " + address5 + ", actual_owner: Some(" + address5 +
                                             ") } }");
  EXPECT_EQ(v1.executed_epoch, 3u);
  EXPECT_EQ(v1.transaction_fee.total_fee, 6u);
  EXPECT_EQ(v1.transaction_digest, chain::TransactionDigest(filled(0x66)));
  EXPECT_EQ(v1.dependencies, std::vector<chain::TransactionDigest>{chain::TransactionDigest(filled(0x77))});
  EXPECT_EQ(v1.version, chain::Version(9));
  ASSERT_EQ(v1.changed_objects.size(), 1u);
  EXPECT_EQ(base::debug_text(v1.changed_objects[0].second.output_state),
            "ObjectWrite(o#" + b58_of(0x44) + ", Immutable)");
  ASSERT_EQ(v1.unchanged_shared_objects.size(), 1u);
  // The effects text names no gas object, so no index is set.
  EXPECT_EQ(v1.gas_object_index, std::nullopt);

  ASSERT_EQ(result->balance_changes.size(), 2u);
  // `-250` and `+250` both parse, the leading plus sign included. The address `0x1` is accepted
  // although it is short.
  EXPECT_TRUE(result->balance_changes[0].amount == -250);
  EXPECT_EQ(result->balance_changes[1].address, chain::KelmAddress(filled(0xff)));
  EXPECT_TRUE(result->balance_changes[1].amount == 250);

  // Objects are keyed so that two with the same id and version collapse into one entry, and the
  // second one in the reply is kept. Its contents, `cd`, are checked below.
  ASSERT_EQ(result->objects.size(), 1u);  // the later object of one id and version
  const chain::Object& object = result->objects.begin()->second;
  EXPECT_EQ(std::vector<uint8_t>(object->data.contents().begin(), object->data.contents().end()),
            (std::vector<uint8_t>{'c', 'd'}));
  EXPECT_EQ(object->owner, (chain::Owner{chain::SharedOwner{chain::Version(4)}}));
}

TEST(RepliesFromLibprotobufTest, GetTransactionAndGetObjectReplies) {
  const auto reply = from_text<proto::GetTransactionResponse>(R"(transaction {
    digest: ")" + b58_of(0x66) + R"("
    effects {)" + effects_text() + R"(}
    checkpoint: 77
    timestamp { seconds: 1700000000 nanos: 999999999 }
    balance_changes { address: "0x1" amount: "0" }
    objects { objects { version: 1 } }
  })");
  ASSERT_TRUE(reply.transaction);
  const auto result = transaction_query_result_try_from_proto(*reply.transaction);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->digest, chain::TransactionDigest(filled(0x66)));
  EXPECT_EQ(result->effects.v1().executed_epoch, 3u);
  EXPECT_EQ(result->balance_changes.size(), 1u);
  EXPECT_EQ(result->checkpoint, 77u);
  // 1,700,000,000 s × 1000 plus 999,999,999 ns / 1,000,000 (which truncates to 999) gives
  // 1,700,000,000,999 ms.
  EXPECT_EQ(result->timestamp_ms, 1'700'000'000'999u);  // sub-millisecond part dropped

  // `\\x01` reaches libprotobuf as the text escape `\x01`, so the contents are the single byte
  // 0x01.
  const auto object_reply = from_text<proto::GetObjectResponse>("object {" + object_text(3, "\\x01") + "}");
  ASSERT_TRUE(object_reply.object);
  const auto object = object_try_from_proto(*object_reply.object);
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ((*object)->version(), chain::Version(3));
  // The id `0x99` is left-padded with zeros, so its last byte holds 0x99.
  EXPECT_EQ((*object)->id().bytes()[31], 0x99);
  EXPECT_EQ((*object)->data.object_type().name(), "Target");
}

// ---------------------------------------------------------------------------
// Execution and simulation results.

proto::ExecutedTransaction golden_transaction() {
  // The baseline transaction converts without error. Each fault case below changes only one or two
  // of its fields. It has no checkpoint or timestamp, which the later tests rely on.
  proto::ExecutedTransaction transaction;
  transaction.digest = b58_of(0x66);
  proto::TransactionEffects& effects = transaction.effects.emplace();
  effects.status = proto::ExecutionStatus{true, std::nullopt};
  effects.epoch = 1;
  effects.fee = proto::TransactionFee{1, 1, 1, 3};
  effects.transaction_digest = b58_of(0x66);
  effects.lamport_version = 2;
  transaction.balance_changes = {proto::BalanceChange{"0x1", "-3"}, proto::BalanceChange{"0x2", "3"}};
  proto::Object object;
  object.object_id = "0x7";
  object.version = 2;
  object.owner = proto::Owner{3, std::nullopt, std::nullopt};
  object.object_type = "Coin";
  object.contents = std::vector<uint8_t>(8, 0);
  object.previous_transaction = b58_of(0x66);
  transaction.objects = proto::ObjectSet{{object}};
  return transaction;
}

TEST(ExecutionResultTest, Faults) {
  using T = proto::ExecutedTransaction;
  struct Fault {
    std::function<void(T&)> change;
    std::string expected;
  };
  // The rows fix which error wins when two fields are bad. A missing status is reported even
  // though the balance changes are cleared, and a bad amount is reported before a missing object
  // version. A balance-change error is reported bare, while an object error is wrapped in both
  // `objects` and `object`.
  const std::vector<Fault> faults = {
      {[](T& t) { t.objects.reset(); }, "ok"},  // no objects: an empty set
      {[](T& t) { t.digest.reset(), t.checkpoint.reset(); }, "ok"},
      {[](T& t) { t.effects.reset(); }, missing("effects")},
      {[](T& t) { t.effects->status.reset(); }, invalid("effects", missing("status"))},
      {[](T& t) { t.effects->status.reset(), t.balance_changes.clear(); }, invalid("effects", missing("status"))},
      {[](T& t) { t.balance_changes[1].amount.reset(); }, missing("amount")},  // not wrapped
      {[](T& t) { t.balance_changes[0].address = "1"; },
       invalid("address", "Unable to parse AccountAddress (must be hex string of length 32)")},
      {[](T& t) { t.balance_changes[0].amount = "x", t.objects->objects[0].version.reset(); },
       invalid("amount", "invalid digit found in string")},
      {[](T& t) { t.objects->objects[0].version.reset(); }, invalid("objects", invalid("object", missing("version")))},
  };
  // Each case starts from a fresh baseline copy. Execution and simulation must report the same
  // outcome for it.
  for (const Fault& fault : faults) {
    T transaction = golden_transaction();
    fault.change(transaction);
    const auto result = execute_transaction_response_try_from_proto({transaction});
    EXPECT_EQ(outcome(result), fault.expected);
    EXPECT_EQ(outcome(simulation_result_try_from_proto({transaction})), fault.expected);
  }
  // A reply holding no transaction fails at the top level, before any field is read.
  EXPECT_EQ(outcome(execute_transaction_response_try_from_proto({})), missing("transaction"));
  EXPECT_EQ(outcome(simulation_result_try_from_proto({})), missing("transaction"));

  T without_objects = golden_transaction();
  without_objects.objects.reset();
  // An absent object set converts to an empty map rather than an error.
  EXPECT_EQ(execute_transaction_response_try_from_proto({without_objects})->objects.size(), 0u);
}

// Simulation goes through the same conversions as execution: the same reply must give equal
// effects, balance changes and objects.
TEST(ExecutionResultTest, SimulationGivesTheSameFields) {
  const auto executed = execute_transaction_response_try_from_proto({golden_transaction()});
  const auto simulated = simulation_result_try_from_proto({golden_transaction()});
  ASSERT_TRUE(executed && simulated);
  EXPECT_EQ(executed->effects, simulated->effects);
  EXPECT_EQ(executed->balance_changes, simulated->balance_changes);
  ASSERT_EQ(executed->objects.size(), 1u);
  ASSERT_EQ(simulated->objects.size(), 1u);
  EXPECT_EQ(executed->objects.begin()->second, simulated->objects.begin()->second);
  // The amount text `-3` in the baseline comes out as the signed value −3.
  EXPECT_TRUE(executed->balance_changes[0].amount == -3);
}

// ---------------------------------------------------------------------------
// Transaction-query results.

TEST(TransactionQueryResultTest, DigestIsExactly32Bytes) {
  struct Case {
    std::optional<std::string> digest;
    std::string expected;
  };
  // Base58 `2` decodes to a single byte, so it fails the length check. `0` is outside the Base58
  // alphabet, so it fails with a different message before any length is known.
  const std::vector<Case> cases = {
      {b58_of(0x66), "ok"},
      {b58_of(0x00), "ok"},  // 32 zero bytes: 32 "1"s
      {std::nullopt, missing("digest")},
      {b58_of(0xff, 31), invalid("digest", "Invalid digest length. Expected 32 bytes")},  // not padded
      {"2", invalid("digest", "Invalid digest length. Expected 32 bytes")},
      {b58_of(0xff, 33), invalid("digest", "Invalid digest length. Expected 32 bytes")},
      {"0", invalid("digest", "Invalid value was given to the function")},  // not Base58
  };
  for (const Case& c : cases) {
    proto::ExecutedTransaction transaction = golden_transaction();
    transaction.digest = c.digest;
    EXPECT_EQ(outcome(transaction_query_result_try_from_proto(transaction)), c.expected) << c.digest.value_or("-");
  }

  // Later fields in order; objects and the transaction are not read.
  proto::ExecutedTransaction transaction = golden_transaction();
  // The object version is broken but the objects are not read, so it is never reported.
  transaction.objects->objects[0].version.reset();
  transaction.balance_changes[1].amount.reset();
  // Only the missing amount is reported, because objects are not read.
  EXPECT_EQ(outcome(transaction_query_result_try_from_proto(transaction)), missing("amount"));
  transaction.effects->epoch.reset();
  // A bad effects field now wins over the bad amount, so effects are checked before balance
  // changes.
  EXPECT_EQ(outcome(transaction_query_result_try_from_proto(transaction)), invalid("effects", missing("epoch")));
  transaction.effects.reset();
  EXPECT_EQ(outcome(transaction_query_result_try_from_proto(transaction)), missing("effects"));
}

TEST(TransactionQueryResultTest, CheckpointAndTimestamp) {
  proto::ExecutedTransaction transaction = golden_transaction();
  // Without checkpoint or timestamp the conversion still succeeds and both stay empty.
  const auto bare = transaction_query_result_try_from_proto(transaction);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->checkpoint, std::nullopt);
  EXPECT_EQ(bare->timestamp_ms, std::nullopt);

  // 18,446,744,073,709,551 seconds. Times 1000 this is 18,446,744,073,709,551,000, which leaves
  // room for up to 615 more milliseconds before the u64 limit.
  constexpr int64_t kMaxSeconds = static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 1000);
  const std::string out_of_range = "out of range integral type conversion attempted";
  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string expected;  // milliseconds, or the error
  };
  // Milliseconds are seconds × 1000 plus nanos / 1,000,000, truncated. For example, 5 s with
  // 1,500,000,000 ns gives 5000 + 1500 = 6500, and 999,999 ns gives 0. At kMaxSeconds, 615 ms
  // reaches the u64 maximum and 616 ms overflows it. Seconds are checked for sign before nanos, so
  // the row with both fields at −1 reports `seconds`.
  const std::vector<Case> cases = {
      {0, 0, "0"},
      {1'700'000'000, 999'999'999, "1700000000999"},
      {5, 1'500'000'000, "6500"},  // whole seconds carried from nanos
      {0, 999'999, "0"},
      {kMaxSeconds, 615'000'000, "18446744073709551615"},  // the largest u64
      {kMaxSeconds, 616'000'000, invalid("seconds + nanos", out_of_range)},
      {std::numeric_limits<int64_t>::max(), 0, invalid("seconds + nanos", out_of_range)},
      {-1, 0, invalid("seconds", out_of_range)},
      {-1, -1, invalid("seconds", out_of_range)},
      {0, -1, invalid("nanos", out_of_range)},
  };
  for (const Case& c : cases) {
    // The checkpoint is set again on every pass so that a success can also confirm it is carried
    // through alongside the timestamp.
    transaction.checkpoint = 4;
    transaction.timestamp = proto::google::protobuf::Timestamp{c.seconds, c.nanos};
    const auto result = transaction_query_result_try_from_proto(transaction);
    // A success is compared as decimal milliseconds, and a failure by its error message. This lets
    // one `expected` column hold either kind of result.
    if (result) {
      EXPECT_EQ(result->checkpoint, 4u);
      EXPECT_EQ(std::to_string(*result->timestamp_ms), c.expected) << c.seconds;
    } else {
      EXPECT_EQ(result.error().message(), c.expected) << c.seconds;
    }
  }
}

}  // namespace
}  // namespace kelm::rpc::convert
