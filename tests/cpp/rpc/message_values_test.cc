// Encoded forms and decoded values of the node API's messages: what each
// message writes for presence, tag order, packing, oneofs and maps, and what
// a body with repeats, unknown tags, mixed packing or duplicate map keys
// decodes to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/rpc/proto/checkpoint.pb.h"
#include "kelm/rpc/proto/effects.pb.h"
#include "kelm/rpc/proto/google/rpc/error_details.pb.h"
#include "kelm/rpc/proto/google/rpc/status.pb.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/object.pb.h"
#include "kelm/rpc/proto/requests.h"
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
using testing::hex;
using testing::hex_of;
using testing::unhex;

// Puts one oneof member into an otherwise empty TransactionKind, so a case encodes just that
// member's field.
TransactionKind kind_of(TransactionKind::Kind member) {
  TransactionKind kind;
  kind.kind = std::move(member);
  return kind;
}

struct EncodeCase {
  const char* what;
  std::string actual;    // hex of the encoded body
  std::string expected;  // hex, spaces allowed
};

// The expected hex is decoded and re-encoded before comparing, so spaces and letter case in the
// table do not matter.
void check_encodings(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, hex(unhex(c.expected)));
  }
}

// Fields set explicitly are written even at their default (shared at version 0 gives 18 00; an
// empty contents vector gives 32 00). Unset fields are left out, so an empty Object encodes to
// nothing. A negative int32 is sign-extended into a 10-byte varint.
TEST(RpcProtoEncode, PresenceAndTagOrder) {
  // Encodes as 0A 02 61 62 10 00: the id as field 1 and the version as field 2, written even at 0
  // because it is set.
  ObjectReference ab_ref{.object_id = "ab", .version = 0};
  // Each key byte is the field number shifted left by 3, or'd with the wire type. For example, 12
  // is field 2 length-delimited, 08 is field 1 varint, and 35 is field 6 fixed32, which is why
  // 1.5f appears as its little-endian bits 00 00 C0 3F.
  check_encodings({
      {"owner immutable", hex_of(Owner{.kind = 3}), "08 03"},
      {"owner address", hex_of(Owner{.kind = 1, .address = "ab"}), "08 01 12 02 61 62"},
      {"owner shared at 0", hex_of(Owner{.kind = 2, .version = 0}), "08 02 18 00"},
      {"negative int32", hex_of(Owner{.kind = -1}), "08 FF FF FF FF FF FF FF FF FF 01"},
      {"object reference", hex_of(ab_ref), "0A 02 61 62 10 00"},
      {"present empty bytes", hex_of(Object{.contents = std::vector<uint8_t>{}}), "32 00"},
      {"empty object", hex_of(Object{}), ""},
      {"empty object set", hex_of(ObjectSet{}), ""},
      {"zero timestamp present",
       hex_of(ConsensusCommitPrologue{.commit_timestamp = google::protobuf::Timestamp{}}), "22 00"},
      {"timestamp body", hex_of(google::protobuf::Timestamp{.seconds = 1}), "08 01"},
      {"present empty text", hex_of(DeactivateModel{.model_id = ""}), "0A 00"},
      {"manifest without version", hex_of(CommitModel{.manifest = Manifest{}}), "0A 00"},
      {"metadata without version", hex_of(ManifestV1{.metadata = Metadata{}}), "12 00"},
      {"gas payment", hex_of(Transaction{.gas_payment = {ab_ref}}), "22 06 0A 02 61 62 10 00"},
      {"sender", hex_of(Transaction{.sender = "x"}), "1A 01 78"},
      {"transaction in a request",
       hex_of(execute_transaction_request(Transaction{.sender = "x"})), "0A 03 1A 01 78"},
      {"kind without member", hex_of(TransactionKind{}), ""},
      {"present kind without member", hex_of(Transaction{.kind = TransactionKind{}}), "12 00"},
      {"signature scheme only", hex_of(UserSignature{.scheme = 2}), "08 02"},
      {"multisig bitmap", hex_of(MultisigAggregatedSignature{.bitmap = 5}), "10 05"},
      // SubmitData has no field 2: 1, 3, 4, 5, 6, 7, 8.
      {"submit data, every field",
       hex_of(SubmitData{.target_id = "t",
                         .data_manifest = SubmissionManifest{},
                         .model_id = "m",
                         .embedding = {0.0f},
                         .distance_score = 0.0f,
                         .bond_coin = ObjectReference{},
                         .loss_score = {0.0f}}),
       "0A 01 74 1A 00 22 01 6D 2A 04 00 00 00 00 35 00 00 00 00 3A 00 42 04 00 00 00 00"},
      {"distance score", hex_of(SubmitData{.distance_score = 1.5f}), "35 00 00 C0 3F"},
  });
}

// Oneof members use their own field numbers. Numbers above 15 need two key bytes: CA 01 is (0xCA &
// 0x7F) + 1×128 = 202, which is field 25, length-delimited. Repeated numbers are packed, and 300
// becomes the varint AC 02.
TEST(RpcProtoEncode, TransactionKindMembersAndLists) {
  // An empty member still writes its key and a length of 0 (4A 00), so which member was chosen is
  // itself encoded.
  check_encodings({
      {"rate absent", hex_of(kind_of(SetCommissionRate{})), "4A 00"},
      {"rate 0", hex_of(kind_of(SetCommissionRate{.new_rate = 0})), "4A 02 08 00"},
      {"rate 300", hex_of(kind_of(SetCommissionRate{.new_rate = 300})), "4A 03 08 AC 02"},
      {"withdraw without ref", hex_of(kind_of(WithdrawStake{})), "72 00"},
      {"add stake", hex_of(kind_of(AddStake{.address = "abc", .amount = 7})),
       "6A 07 0A 03 61 62 63 18 07"},
      {"claim rewards", hex_of(kind_of(ClaimRewards{})), "CA 01 00"},
      {"initiate challenge", hex_of(kind_of(InitiateChallenge{})), "D2 01 00"},
      {"report submission", hex_of(kind_of(ReportSubmission{})), "E2 01 00"},
      {"undo report submission", hex_of(kind_of(UndoReportSubmission{})), "EA 01 00"},
      {"report challenge", hex_of(kind_of(ReportChallenge{})), "F2 01 00"},
      {"undo report challenge", hex_of(kind_of(UndoReportChallenge{})), "FA 01 00"},
      {"claim challenge bond", hex_of(kind_of(ClaimChallengeBond{})), "82 02 00"},
      {"packed amounts", hex_of(PayCoins{.amounts = {1, 300}}), "12 03 01 AC 02"},
      {"no floats", hex_of(RevealModel{}), ""},
      {"three floats", hex_of(RevealModel{.embedding = {1.0f, 2.0f, 3.0f}}),
       "1A 0C 00 00 80 3F 00 00 00 40 00 00 40 40"},
  });
}

TEST(RpcProtoEncode, UserSignatureWithSimpleMember) {
  const std::vector<uint8_t> signature(64, 0xAB), key(32, 0xCD);
  UserSignature user{.scheme = 0,
                     .signature = SimpleSignature{.scheme = 0, .signature = signature,
                                                  .public_key = key}};
  // Layout: 08 00 for the scheme, then 12 66 for the 102-byte simple member. Inside it come 08 00,
  // then 12 40 with 64 signature bytes, then 1A 20 with 32 key bytes: 2+2+2+2+64+2+32 = 106. The
  // signature's key byte sits at offset 6, and the public key's at 6+2+64 = 72.
  const std::vector<uint8_t> body = wire::encode_to_bytes(user);
  ASSERT_EQ(body.size(), 106u);
  // encoded_len must agree with the number of bytes actually written.
  EXPECT_EQ(user.encoded_len(), 106u);
  EXPECT_EQ(hex(std::span(body).first(6)), "080012660800");
  EXPECT_EQ(hex(std::span(body).subspan(6, 2)), "1240");
  EXPECT_EQ(hex(std::span(body).subspan(72, 2)), "1a20");
}

TEST(RpcProtoEncode, Requests) {
  // An id whose last byte is 1. Its text form is 0x plus 64 hex digits, 66 characters in all,
  // hence the length byte 42 (66) in the object-by-id case.
  std::array<uint8_t, 32> id{};
  id[31] = 1;
  const std::string id_text = "0x" + std::string(62, '0') + "01";
  // Asks for checkpoint 5 through the first alternative of checkpoint_id, with the checkpoint read
  // mask. The mask goes in field 3 as 20 bytes (1A 14): two length-prefixed paths of 7 and 9
  // bytes, 2+7+2+9 = 20.
  GetCheckpointRequest checkpoint = with_read_mask(GetCheckpointRequest{}, checkpoint_read_mask());
  checkpoint.checkpoint_id = GetCheckpointRequest::CheckpointId(std::in_place_index<0>, 5);
  check_encodings({
      {"service info", hex_of(GetServiceInfoRequest{}), ""},
      {"current epoch", hex_of(GetEpochRequest{}), ""},
      {"epoch 0", hex_of(GetEpochRequest{.epoch = 0}), "08 00"},
      {"epoch 0, empty mask", hex_of(with_read_mask(GetEpochRequest{.epoch = 0}, FieldMask{})),
       "08 00 12 00"},
      {"object by id", hex_of(get_object_request(id)),
       "0A 42" + hex(std::span(reinterpret_cast<const uint8_t*>(id_text.data()), id_text.size()))},
      {"checkpoint 5 with mask", hex_of(checkpoint),
       "08 05 1A 14 0A 07 73 75 6D 6D 61 72 79 0A 09 73 69 67 6E 61 74 75 72 65"},
      {"latest checkpoint", hex_of(GetCheckpointRequest{}), ""},
      {"balance", hex_of(GetBalanceRequest{.owner = "ab"}), "0A 02 61 62"},
      {"owned coins", hex_of(ListOwnedObjectsRequest{.page_size = 100, .object_type = "Coin"}),
       "10 64 2A 04 43 6F 69 6E"},
      {"targets page", hex_of(ListTargetsRequest{.page_size = 100}), "18 64"},
      {"simulate",
       hex_of(with_read_mask(with_transaction(SimulateTransactionRequest{}, Transaction{}),
                             FieldMask{})),
       "0A 00 12 00"},
  });
  // The request carries the object id as its text form, not as the 32 raw bytes.
  EXPECT_EQ(get_object_request(id).object_id, id_text);
}

// Decoding then re-encoding shows the decoded value in its canonical form.
TEST(RpcProtoDecode, MergeRules) {
  struct Case {
    const char* what;
    testing::Decoder decode;
    const char* input;
    const char* reencoded;
  };
  using testing::decode_outcome;
  // Unknown tags are skipped. For example, DA 01 is (0x5A + 128) = 218, and 218 >> 3 is field 27,
  // which TransactionKind lacks, so it neither sets nor clears the member. Within one oneof, a
  // different member replaces the earlier one, while the same member merges field by field.
  const Case cases[] = {
      {"tag 27 alone", &decode_outcome<TransactionKind>, "DA 01 00", ""},
      {"tag 27 keeps member", &decode_outcome<TransactionKind>, "6A 02 18 07 DA 01 00", "6A 02 18 07"},
      {"other member replaces", &decode_outcome<TransactionKind>, "6A 02 18 07 52 02 10 01",
       "52 02 10 01"},
      {"same member merges", &decode_outcome<TransactionKind>, "6A 03 0A 01 61 6A 02 18 07",
       "6A 05 0A 01 61 18 07"},
      {"later scalar wins", &decode_outcome<SetCommissionRate>, "08 01 08 02", "08 02"},
      {"submit data field 2 dropped", &decode_outcome<SubmitData>, "12 01 61 0A 01 74", "0A 01 74"},
      {"unpacked amounts", &decode_outcome<PayCoins>, "10 01 10 AC 02", "12 03 01 AC 02"},
      {"mixed amounts", &decode_outcome<PayCoins>, "12 01 01 10 AC 02", "12 03 01 AC 02"},
      {"two manifest_v1 merge", &decode_outcome<Manifest>, "0A 03 0A 01 75 0A 02 12 00",
       "0A 05 0A 01 75 12 00"},
      {"empty effects", &decode_outcome<ExecutedTransaction>, "22 00", "22 00"},
      {"digest only", &decode_outcome<ExecutedTransaction>, "0A 01 41", "0A 01 41"},
      {"tag 8 skipped", &decode_outcome<ExecutedTransaction>, "40 05 22 00", "22 00"},
      {"later detail member wins", &decode_outcome<ExecutionError>, "1A 02 61 62 22 01 78",
       "22 01 78"},
      {"two statuses merge", &decode_outcome<TransactionEffects>, "0A 02 08 01 0A 02 12 00",
       "0A 04 08 01 12 00"},
      {"end of epoch tags 2, 3", &decode_outcome<EndOfEpochData>, "10 01 1A 00 20 05", "20 05"},
      {"bitmap unpacked", &decode_outcome<ValidatorAggregatedSignature>, "18 01 18 02",
       "1A 02 01 02"},
      {"two empty transactions", &decode_outcome<Checkpoint>, "32 00 32 00", "32 00 32 00"},
      {"cursor only", &decode_outcome<SubscribeCheckpointsResponse>, "08 05", "08 05"},
      {"commitment kind 0", &decode_outcome<CheckpointCommitment>, "08 00", "08 00"},
      {"system state tags 8-10", &decode_outcome<SystemState>,
       "40 01 4A 00 55 00 00 00 00 08 07", "08 07"},
      {"parameters 28, 29, 30", &decode_outcome<SystemParameters>, "EA 01 00 E0 01 05 F0 01 06",
       "E0 01 05 F0 01 06"},
      {"embedding unpacked", &decode_outcome<Target>, "15 00 00 80 3F 15 00 00 00 40",
       "12 08 00 00 80 3F 00 00 00 40"},
      {"safe mode false", &decode_outcome<SystemState>, "70 00", "70 00"},
      {"empty epoch reply", &decode_outcome<GetEpochResponse>, "", ""},
      {"empty balance reply", &decode_outcome<GetBalanceResponse>, "", ""},
      {"one empty object", &decode_outcome<ListOwnedObjectsResponse>, "0A 00", "0A 00"},
      {"object field 8 dropped", &decode_outcome<Object>, "42 01 61 0A 01 78", "0A 01 78"},
      {"multisig replaces simple", &decode_outcome<UserSignature>, "12 00 1A 00", "1A 00"},
      {"two simples merge", &decode_outcome<UserSignature>, "12 02 12 00 12 02 1A 00",
       "12 04 12 00 1A 00"},
      {"status", &decode_outcome<google::rpc::Status>, "08 05 12 01 78 12 01 79",
       "08 05 12 01 79"},
      {"retry delay zero", &decode_outcome<google::rpc::RetryInfo>, "0A 00", "0A 00"},
      {"no retry delay", &decode_outcome<google::rpc::RetryInfo>, "", ""},
      // Maps: ordered by key, a later equal key replaces, a missing value
      // is the default.
      {"later flag wins", &decode_outcome<ProtocolConfig>,
       "12 05 0A 01 6B 10 01 12 05 0A 01 6B 10 00", "12 05 0A 01 6B 10 00"},
      {"key without value", &decode_outcome<ProtocolConfig>, "1A 03 0A 01 6B",
       "1A 05 0A 01 6B 12 00"},
      {"text keys sorted", &decode_outcome<ProtocolConfig>,
       "1A 06 0A 01 62 12 01 31 1A 06 0A 01 61 12 01 32",
       "1A 06 0A 01 61 12 01 32 1A 06 0A 01 62 12 01 31"},
      {"epoch keys sorted", &decode_outcome<StakingPool>, "3A 03 08 AC 02 3A 02 08 01",
       "3A 04 08 01 12 00 3A 05 08 AC 02 12 00"},
      {"later metadata wins", &decode_outcome<google::rpc::ErrorInfo>,
       "1A 06 0A 01 6B 12 01 61 1A 06 0A 01 6B 12 01 62", "1A 06 0A 01 6B 12 01 62"},
  };
  // Each input is decoded at the recursion limit and must give "ok: " plus the normalised expected
  // hex. Repeated numbers come out packed however they arrived (10 01 10 AC 02 becomes 12 03 01 AC
  // 02). Map entries come out sorted by key, with a missing value written as its default (12 00).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(unhex(c.input), wire::kRecursionLimit), "ok: " + hex(unhex(c.reencoded)));
  }
}

TEST(RpcProtoDecode, OneofAlternativesFollowDeclarationOrder) {
  struct Case {
    const char* input;
    size_t index;
  };
  // Alternative indexes follow the order in which the members are declared, not their field
  // numbers. E2 01 is field 28 but index 25, D2 01 is field 26 but index 27, and 82 02 is field 32
  // but index 30.
  const Case cases[] = {
      {"0A 00", TransactionKind::kGenesisTransaction},
      {"CA 01 00", TransactionKind::kClaimRewards},
      {"E2 01 00", TransactionKind::kReportSubmission},
      {"EA 01 00", TransactionKind::kUndoReportSubmission},
      {"D2 01 00", TransactionKind::kInitiateChallenge},
      {"82 02 00", TransactionKind::kClaimChallengeBond},
  };
  for (const Case& c : cases) {
    auto kind = TransactionKind::decode(unhex(c.input));
    ASSERT_TRUE(kind && kind->kind) << c.input;
    EXPECT_EQ(kind->kind->index(), c.index) << c.input;
  }
  // These pin the index constants directly, so a change in member order is caught here as well as
  // by the decoding cases.
  EXPECT_EQ(TransactionKind::kClaimRewards, 24u);
  EXPECT_EQ(TransactionKind::kReportSubmission, 25u);
  EXPECT_EQ(TransactionKind::kInitiateChallenge, 27u);
  EXPECT_EQ(TransactionKind::kClaimChallengeBond, 30u);
}

TEST(RpcProtoDecode, FailedMemberLeavesOneofUnchanged) {
  // The member set before the merge, which must survive the failed merge.
  TransactionKind kind = kind_of(AddStake{.amount = 7});
  // A TransferCoin whose amount arrives length-delimited.
  auto status = kind.merge(unhex("52 02 12 00"), wire::kRecursionLimit);
  // Decoding fails with a message that traces the path from the inner field out to the oneof.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to decode Protobuf message: TransferCoin.amount: TransactionKind.kind: "
            "invalid wire type: LengthDelimited (expected Varint)");
  // After the failure, the earlier member and its amount are exactly as they were.
  EXPECT_EQ(kind, kind_of(AddStake{.amount = 7}));
}

TEST(RpcProtoDecode, SystemStateOfAnEpochIsBoxed) {
  // 0A 04 is the epoch as field 1, 4 bytes long. Inside it, 1A 02 is system_state as field 3, 2
  // bytes long, holding 08 09, which is epoch 9.
  auto reply = GetEpochResponse::decode(unhex("0A 04 1A 02 08 09"));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->epoch && reply->epoch->system_state);
  const SystemState& state = **reply->epoch->system_state;
  EXPECT_EQ(state.epoch, 9u);
  // The copy holds its own boxed state, so setting the copy's epoch to 10 must leave the original
  // at 9.
  GetEpochResponse copy = *reply;
  EXPECT_EQ(copy, *reply);
  (*copy.epoch->system_state)->epoch = 10;
  EXPECT_EQ(state.epoch, 9u);  // the copy is deep
}

}  // namespace
}  // namespace kelm::rpc::proto
