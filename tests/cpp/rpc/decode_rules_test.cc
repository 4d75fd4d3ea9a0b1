// The decode rules of the wire runtime, one table per family: keys, wire
// types with their frames, varints, lengths, UTF-8 text, groups and the
// nesting budget. Each row decodes a hex body as one message type with a
// budget and expects either the error text or "ok: " and the re-encoded body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/rpc/proto/checkpoint.pb.h"
#include "kelm/rpc/proto/effects.pb.h"
#include "kelm/rpc/proto/google/rpc/error_details.pb.h"
#include "kelm/rpc/proto/google/rpc/status.pb.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/object.pb.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/proto/subscription_service.pb.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/rpc/proto/transaction.pb.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"
#include "kelm/rpc/proto/transaction_kind.pb.h"
#include "test_util.h"

namespace kelm::rpc::proto {
namespace {

using testing::decode_outcome;
using testing::Decoder;
using testing::unhex;

// One row of a decode table: the type's name for the trace, the decoder for that type, the body as
// hex, the nesting budget handed to the decoder, and the text the outcome must equal exactly.
struct Case {
  const char* type;
  // Points at decode_outcome instantiated for the row's type, so rows of different message types
  // share one vector.
  Decoder decode;
  std::string hex;
  // How many nested levels the decode may enter. The group rows show 0 already refusing one
  // embedded message, while 1 admits it.
  int budget;
  std::string expected;  // "ok: <re-encoded hex>" or the full error text
};

// Stringizes Type for the trace and instantiates decode_outcome for it, so a row names its type
// once; a qualified type such as google::rpc::Status appears in the trace with its namespace.
#define ROW(Type, hex, budget, expected) \
  Case { #Type, &decode_outcome<Type>, hex, budget, expected }

// Every error expected below starts with this text. After it come the frames of the failing field,
// innermost first, each as Message.field, and then the cause.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Concatenates n copies of s, and n of zero or less gives an empty string. It builds long bodies
// such as a hundred nested group starts.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Checks every row and keeps going after a mismatch, since EXPECT_EQ does not end the test.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Labels a failure with the row's type and hex, which is the only way to tell which row of a
    // table failed.
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    EXPECT_EQ(c.decode(unhex(c.hex), c.budget), c.expected);
  }
}

// A key is the tag shifted left by three, or'd with the wire type. Worked: "F8 FF FF FF 0F" is
// 0xFFFFFFF8, tag 2^29 - 1 with wire type 0, followed by its varint 00. "80 80 80 80 10" is 0x10
// shifted by 28, which is 2^32 and too large for a key. "02" is tag 0 with wire type 2. A key
// error inside the owner, as in "22 01 00", gains the Object.owner frame.
TEST(RpcProtoDecodeRules, Keys) {
  run({
      // A key failure adds no frame at its own level.
      ROW(GetServiceInfoResponse, "00", 100, kPrefix + "invalid tag value: 0"),
      ROW(Object, "02", 100, kPrefix + "invalid tag value: 0"),
      ROW(Object, "06", 100, kPrefix + "invalid wire type value: 6"),
      ROW(Object, "07", 100, kPrefix + "invalid wire type value: 7"),
      // The largest key is accepted: tag 2^29 - 1, skipped.
      ROW(Object, "F8 FF FF FF 0F 00", 100, "ok: "),
      ROW(Object, "80 80 80 80 10", 100, kPrefix + "invalid key value: 4294967296"),
      // The key range is checked before the wire type.
      ROW(Object, "87 80 80 80 10", 100, kPrefix + "invalid key value: 4294967303"),
      ROW(Object, "80", 100, kPrefix + "invalid varint"),
      ROW(Object, "22 01 00", 100, kPrefix + "Object.owner: invalid tag value: 0"),
  });
}

TEST(RpcProtoDecodeRules, WireTypesAndFrames) {
  // Worked from the outside in: 0A 13, 12 11, 12 0F, C2 01 (field 24) 0C, 1A 0A, 0A 08, 0A 06, 12
  // 04, 0A 02, each length covering the rest, until MetadataV1's field 2 arrives as the empty
  // length-delimited "12 00" where a varint belongs. The error therefore lists all ten frames.
  const std::string bad_size_in_submit_data =
      "0A 13 12 11 12 0F C2 01 0C 1A 0A 0A 08 0A 06 12 04 0A 02 12 00";
  // Field 3 as a varint whose tenth byte, 02, carries bits past 64, eleven bytes in all. This is
  // why the wrappers below are "22 0B" (11) inside "0A 0D" or "12 0D" (13).
  const std::string bad_bitmap = "18" + repeat("FF", 9) + "02";
  // Each row pairs a field with a wire type other than the one its type is read with. The message
  // names the wire type found and, in parentheses, the one expected, and nested rows gain a frame
  // for each embedding they leave.
  run({
      ROW(GetServiceInfoResponse, "10 01", 100,
          kPrefix +
              "GetServiceInfoResponse.chain: invalid wire type: Varint (expected LengthDelimited)"),
      ROW(GetObjectResponse, "0A 04 22 02 0A 00", 100,
          kPrefix +
              "Owner.kind: Object.owner: GetObjectResponse.object: invalid wire type: "
              "LengthDelimited (expected Varint)"),
      ROW(GetTransactionResponse, bad_size_in_submit_data, 100,
          kPrefix +
              "MetadataV1.size: Metadata.version: ManifestV1.metadata: Manifest.version: "
              "SubmissionManifest.manifest: SubmitData.data_manifest: TransactionKind.kind: "
              "Transaction.kind: ExecutedTransaction.transaction: "
              "GetTransactionResponse.transaction: invalid wire type: LengthDelimited "
              "(expected Varint)"),
      ROW(TransactionKind, "68 01", 100,
          kPrefix + "TransactionKind.kind: invalid wire type: Varint (expected LengthDelimited)"),
      ROW(GetEpochResponse, "0A 06 1A 04 22 02 42 00", 100,
          kPrefix +
              "SystemParameters.base_fee: SystemState.parameters: Epoch.system_state: "
              "GetEpochResponse.epoch: invalid wire type: LengthDelimited (expected Varint)"),
      ROW(SystemParameters, "80 01 00", 100,
          kPrefix +
              "SystemParameters.target_initial_distance_threshold: invalid wire type: Varint "
              "(expected ThirtyTwoBit)"),
      ROW(GetBalanceResponse, "0A 00", 100,
          kPrefix +
              "GetBalanceResponse.balance: invalid wire type: LengthDelimited (expected Varint)"),
      ROW(UserSignature, "10 00", 100,
          kPrefix + "UserSignature.signature: invalid wire type: Varint (expected LengthDelimited)"),
      ROW(GetCheckpointResponse, "0A 0D 22 0B " + bad_bitmap, 100,
          kPrefix +
              "ValidatorAggregatedSignature.bitmap: Checkpoint.signature: "
              "GetCheckpointResponse.checkpoint: invalid varint"),
      ROW(SubscribeCheckpointsResponse, "12 0D 22 0B " + bad_bitmap, 100,
          kPrefix +
              "ValidatorAggregatedSignature.bitmap: Checkpoint.signature: "
              "SubscribeCheckpointsResponse.checkpoint: invalid varint"),
      // Every wire type by name.
      ROW(Owner, "09 00 00 00 00 00 00 00 00", 100,
          kPrefix + "Owner.kind: invalid wire type: SixtyFourBit (expected Varint)"),
      ROW(Owner, "0B", 100, kPrefix + "Owner.kind: invalid wire type: StartGroup (expected Varint)"),
      ROW(Owner, "0C", 100, kPrefix + "Owner.kind: invalid wire type: EndGroup (expected Varint)"),
      ROW(ExecutionStatus, "0D 00 00 00 00", 100,
          kPrefix + "ExecutionStatus.success: invalid wire type: ThirtyTwoBit (expected Varint)"),
      // Lists, maps and the error details.
      ROW(PayCoins, "15 01 00 00 00", 100,
          kPrefix + "PayCoins.amounts: invalid wire type: ThirtyTwoBit (expected Varint)"),
      ROW(RevealModel, "18 00", 100,
          kPrefix + "RevealModel.embedding: invalid wire type: Varint (expected ThirtyTwoBit)"),
      ROW(ProtocolConfig, "10 00", 100,
          kPrefix +
              "ProtocolConfig.feature_flags: invalid wire type: Varint (expected LengthDelimited)"),
      ROW(ProtocolConfig, "12 02 12 00", 100,
          kPrefix +
              "ProtocolConfig.feature_flags: invalid wire type: LengthDelimited (expected Varint)"),
      ROW(google::rpc::Status, "0A 00", 100,
          kPrefix + "Status.code: invalid wire type: LengthDelimited (expected Varint)"),
      ROW(google::rpc::RetryInfo, "08 00", 100,
          kPrefix + "RetryInfo.retry_delay: invalid wire type: Varint (expected LengthDelimited)"),
  });
}

// A varint takes at most ten bytes, and the tenth may only add bit 63, so 01 there gives 2^64 - 1
// and 02 overflows. An eleventh byte is refused even when it is zero, and a lone "80" runs out of
// input. Worked for int32: "80 80 80 80 10" is 2^32, whose low 32 bits are 0. "81 80 80 80 10" is
// 2^32 + 1, which leaves 1.
TEST(RpcProtoDecodeRules, Varints) {
  run({
      // Ten bytes whose last is 0 or 1 are the whole 64-bit range.
      ROW(Owner, "18 FF FF FF FF FF FF FF FF FF 01", 100, "ok: 18ffffffffffffffffff01"),
      ROW(Owner, "18 FF FF FF FF FF FF FF FF FF 02", 100, kPrefix + "Owner.version: invalid varint"),
      ROW(Owner, "18 80 80 80 80 80 80 80 80 80 80 00", 100,
          kPrefix + "Owner.version: invalid varint"),
      ROW(Owner, "18 80", 100, kPrefix + "Owner.version: invalid varint"),
      ROW(Owner, "18 80 00", 100, "ok: 1800"),
      // int32: -1 arrives and leaves as ten bytes; a wider value keeps its
      // low 32 bits, as does a uint32.
      ROW(Owner, "08 FF FF FF FF FF FF FF FF FF 01", 100, "ok: 08ffffffffffffffffff01"),
      ROW(Owner, "08 80 80 80 80 10", 100, "ok: 0800"),
      ROW(CheckpointContents, "10 81 80 80 80 10", 100, "ok: 1001"),
      // A bool is true for any non-zero varint; a present false stays.
      ROW(ExecutionStatus, "08 02", 100, "ok: 0801"),
      ROW(ExecutionStatus, "08 00", 100, "ok: 0800"),
  });
}

// Two failures are told apart. Buffer underflow means a length or fixed-width value runs past the
// whole input; delimited length exceeded means it fits the input but not the enclosing length.
// Worked: in "22 01 12 01 61" the owner spans only the byte 12, so the address's length 01 lies
// outside it. Unknown field 8 as 41, 45 and 42 needs eight, four and five bytes.
TEST(RpcProtoDecodeRules, Lengths) {
  run({
      ROW(Object, "0A 05 61", 100, kPrefix + "Object.object_id: buffer underflow"),
      ROW(Object, "0A FF FF FF FF FF FF FF FF FF 01", 100,
          kPrefix + "Object.object_id: buffer underflow"),
      ROW(Object, "22 05 08 01", 100, kPrefix + "Object.owner: buffer underflow"),
      // The address fits the input but not the owner's one byte.
      ROW(Object, "22 01 12 01 61", 100, kPrefix + "Object.owner: delimited length exceeded"),
      ROW(PayCoins, "12 02 01", 100, kPrefix + "PayCoins.amounts: buffer underflow"),
      ROW(PayCoins, "12 01 AC 02", 100, kPrefix + "PayCoins.amounts: delimited length exceeded"),
      ROW(RevealModel, "1A 03 00 00 00 00", 100,
          kPrefix + "RevealModel.embedding: delimited length exceeded"),
      ROW(RevealModel, "1A 03 00 00 00", 100, kPrefix + "RevealModel.embedding: buffer underflow"),
      ROW(SubmitData, "35 00 00", 100, kPrefix + "SubmitData.distance_score: buffer underflow"),
      // Skipping adds no frame at its own level.
      ROW(Object, "41 00", 100, kPrefix + "buffer underflow"),
      ROW(Object, "45 00 00", 100, kPrefix + "buffer underflow"),
      ROW(Object, "42 05 61", 100, kPrefix + "buffer underflow"),
      ROW(Object, "22 03 20 80 80", 100, kPrefix + "Object.owner: invalid varint"),
  });
}

TEST(RpcProtoDecodeRules, Utf8) {
  // Every UTF-8 row ends in this text; only the frames before it differ.
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // The check applies to string fields at every depth: five levels down in a response, and inside
  // google.rpc messages. Each case reports its own chain of frames.
  run({
      ROW(Owner, "12 01 FF", 100, kPrefix + "Owner.address: " + not_utf8),
      ROW(Owner, "12 02 C0 80", 100, kPrefix + "Owner.address: " + not_utf8),        // overlong
      ROW(Owner, "12 03 ED A0 80", 100, kPrefix + "Owner.address: " + not_utf8),     // surrogate
      ROW(Owner, "12 04 F4 90 80 80", 100, kPrefix + "Owner.address: " + not_utf8),  // > U+10FFFF
      ROW(Owner, "12 04 F0 9D 84 9E", 100, "ok: 1204f09d849e"),
      ROW(Object, "32 01 FF", 100, "ok: 3201ff"),  // bytes are not text
      ROW(ExecuteTransactionResponse, "0A 09 22 07 0A 05 12 03 0A 01 FF", 100,
          kPrefix +
              "ExecutionError.description: ExecutionStatus.error: TransactionEffects.status: "
              "ExecutedTransaction.effects: ExecuteTransactionResponse.transaction: " +
              not_utf8),
      ROW(ExecutionError, "1A 01 FF", 100, kPrefix + "ExecutionError.error_details: " + not_utf8),
      ROW(google::rpc::BadRequest, "0A 03 0A 01 FF", 100,
          kPrefix + "FieldViolation.field: BadRequest.field_violations: " + not_utf8),
  });
}

// 43 and 44 are field 8 with wire types 3 and 4. A hundred nested starts fit a budget of 100, and
// a hundred and one do not. Skipping the unknown varint "40 00" inside them costs one more level,
// so 99 groups plus it fit and 100 plus it do not. An end for another field (4C is field 9), an
// end without a start, and a start whose next key runs out of input are errors.
TEST(RpcProtoDecodeRules, GroupsAndBudget) {
  // Unknown field 8 as groups: start 43, end 44.
  const std::string recursion = kPrefix + "recursion limit reached";
  // Worked for maps: the empty entry "12 00" re-encodes as "12 04 0A 00 10 00", with key and value
  // written explicitly, and an entry whose value is a message needs a second level. A packed run
  // ("12 01 05") decodes at budget 0, where skipping Owner's unknown field 4 ("20 00") does not.
  run({
      ROW(Object, repeat("43", 100) + repeat("44", 100), 100, "ok: "),
      ROW(Object, repeat("43", 101) + repeat("44", 101), 100, recursion),
      ROW(Object, repeat("43", 100) + "40 00" + repeat("44", 100), 100, recursion),
      ROW(Object, repeat("43", 99) + "40 00" + repeat("44", 99), 100, "ok: "),
      ROW(Object, "43 4C", 100, kPrefix + "unexpected end group tag"),
      ROW(Object, "44", 100, kPrefix + "unexpected end group tag"),
      ROW(Object, "43", 100, kPrefix + "invalid varint"),
      // Each embedded message takes one level.
      ROW(Object, "22 00", 0, kPrefix + "Object.owner: recursion limit reached"),
      ROW(Object, "22 00", 1, "ok: 2200"),
      ROW(GetObjectResponse, "0A 02 22 00", 1,
          kPrefix + "Object.owner: GetObjectResponse.object: recursion limit reached"),
      ROW(GetObjectResponse, "0A 02 22 00", 2, "ok: 0a022200"),
      // A map entry takes a level, and a message value one more.
      ROW(ProtocolConfig, "12 00", 0, kPrefix + "ProtocolConfig.feature_flags: recursion limit reached"),
      ROW(ProtocolConfig, "12 00", 1, "ok: 12040a001000"),
      ROW(SystemState, "32 02 12 00", 1,
          kPrefix + "SystemState.validator_report_records: recursion limit reached"),
      ROW(SystemState, "32 02 12 00", 2, "ok: 32040a001200"),
      // Skipping any unknown field takes a level; a packed run does not.
      ROW(Owner, "20 00", 0, recursion),
      ROW(PayCoins, "12 01 05", 0, "ok: 120105"),
  });
}

}  // namespace
}  // namespace kelm::rpc::proto
