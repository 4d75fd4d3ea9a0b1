// Every message type, differentially against libprotobuf: random messages
// built through libprotobuf's reflection over the same .proto files must
// encode to the same bytes with both, and bodies made of two messages (which
// exercise merging), or cut short anywhere, must decode alike.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "kelm/base/hex.h"
#include "kelm/rpc/proto/checkpoint.pb.h"
#include "kelm/rpc/proto/effects.pb.h"
#include "kelm/rpc/proto/google/protobuf/any.pb.h"
#include "kelm/rpc/proto/google/protobuf/duration.pb.h"
#include "kelm/rpc/proto/google/protobuf/field_mask.pb.h"
#include "kelm/rpc/proto/google/protobuf/timestamp.pb.h"
#include "kelm/rpc/proto/google/rpc/error_details.pb.h"
#include "kelm/rpc/proto/google/rpc/status.pb.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/proto/object.pb.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/proto/subscription_service.pb.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/rpc/proto/transaction.pb.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"
#include "kelm/rpc/proto/transaction_kind.pb.h"

namespace {

namespace kp = kelm::rpc::proto;
namespace pb = ::google::protobuf;

// Every generated message, relative to kelm::rpc::proto.
#define KELM_ALL_MESSAGES(X) \
  X(google::protobuf::Timestamp) \
  X(Object) \
  X(Owner) \
  X(ObjectReference) \
  X(ObjectSet) \
  X(TransactionKind) \
  X(GenesisTransaction) \
  X(ConsensusCommitPrologue) \
  X(ChangeEpoch) \
  X(AddValidator) \
  X(RemoveValidator) \
  X(ReportValidator) \
  X(UndoReportValidator) \
  X(UpdateValidatorMetadata) \
  X(SetCommissionRate) \
  X(TransferCoin) \
  X(PayCoins) \
  X(TransferObjects) \
  X(AddStake) \
  X(WithdrawStake) \
  X(CommitModel) \
  X(RevealModel) \
  X(CommitModelUpdate) \
  X(RevealModelUpdate) \
  X(AddStakeToModel) \
  X(SetModelCommissionRate) \
  X(DeactivateModel) \
  X(ReportModel) \
  X(UndoReportModel) \
  X(SubmitData) \
  X(ClaimRewards) \
  X(InitiateChallenge) \
  X(ReportSubmission) \
  X(UndoReportSubmission) \
  X(ReportChallenge) \
  X(UndoReportChallenge) \
  X(ClaimChallengeBond) \
  X(SubmissionManifest) \
  X(Manifest) \
  X(ManifestV1) \
  X(Metadata) \
  X(MetadataV1) \
  X(Transaction) \
  X(UserSignature) \
  X(SimpleSignature) \
  X(MultisigAggregatedSignature) \
  X(MultisigMemberSignature) \
  X(MultisigCommittee) \
  X(MultisigMember) \
  X(MultisigMemberPublicKey) \
  X(ExecutedTransaction) \
  X(TransactionEffects) \
  X(ExecutionStatus) \
  X(ExecutionError) \
  X(TransactionFee) \
  X(ChangedObject) \
  X(UnchangedSharedObject) \
  X(BalanceChange) \
  X(Checkpoint) \
  X(CheckpointSummary) \
  X(EndOfEpochData) \
  X(CheckpointContents) \
  X(CheckpointedTransactionInfo) \
  X(CheckpointCommitment) \
  X(ValidatorAggregatedSignature) \
  X(ValidatorCommittee) \
  X(ValidatorCommitteeMember) \
  X(ValidatorNetworkMetadata) \
  X(google::protobuf::FieldMask) \
  X(Epoch) \
  X(ProtocolConfig) \
  X(SystemState) \
  X(SystemParameters) \
  X(ValidatorSet) \
  X(Validator) \
  X(StakingPool) \
  X(PoolTokenExchangeRate) \
  X(EmissionPool) \
  X(ModelRegistry) \
  X(Model) \
  X(PendingModelUpdate) \
  X(ReporterSet) \
  X(TargetState) \
  X(Target) \
  X(GetServiceInfoRequest) \
  X(GetServiceInfoResponse) \
  X(GetEpochRequest) \
  X(GetEpochResponse) \
  X(GetObjectRequest) \
  X(GetObjectResponse) \
  X(GetCheckpointRequest) \
  X(GetCheckpointResponse) \
  X(GetTransactionRequest) \
  X(GetTransactionResponse) \
  X(GetBalanceRequest) \
  X(GetBalanceResponse) \
  X(ListTargetsRequest) \
  X(ListTargetsResponse) \
  X(ListOwnedObjectsRequest) \
  X(ListOwnedObjectsResponse) \
  X(SubscribeCheckpointsRequest) \
  X(SubscribeCheckpointsResponse) \
  X(ExecuteTransactionRequest) \
  X(ExecuteTransactionResponse) \
  X(SimulateTransactionRequest) \
  X(SimulateTransactionResponse) \
  X(google::protobuf::Duration) \
  X(google::rpc::RetryInfo) \
  X(google::rpc::ErrorInfo) \
  X(google::rpc::BadRequest) \
  X(google::rpc::BadRequest_FieldViolation) \
  X(google::rpc::LocalizedMessage) \
  X(google::protobuf::Any) \
  X(google::rpc::Status)

// Decodes with our codec and encodes again: the bytes, or the error text.
using RoundTrip = std::expected<std::string, std::string> (*)(std::string_view body);

// Decodes the body into M and encodes the result. It also requires encoded_len to equal the size
// actually written, so every round trip checks that computation too. The result is the bytes, or
// the decode error's message.
template <class M>
std::expected<std::string, std::string> round_trip(std::string_view body) {
  auto message =
      M::decode(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!message) return std::unexpected(message.error().message());
  const auto bytes = kp::wire::encode_to_bytes(*message);
  if (bytes.size() != message->encoded_len()) return std::unexpected("encoded_len differs");
  return std::string(bytes.begin(), bytes.end());
}

// Pairs a full protobuf name, which finds the libprotobuf descriptor, with our round trip for that
// type.
struct OurType {
  std::string_view full_name;
  RoundTrip round_trip;
};

// Each expansion adds one element with a trailing comma, so kOurTypes holds every type of
// KELM_ALL_MESSAGES in the listed order.
#define KELM_OUR_TYPE(T) OurType{kp::T::kFullName, &round_trip<kp::T>},
const OurType kOurTypes[] = {KELM_ALL_MESSAGES(KELM_OUR_TYPE)};

// The descriptor set that the build writes from proto/.
class Oracle {
 public:
  // Builds every file of the descriptor set into one pool, in the order the set lists them.
  // BuildFile needs each file's imports already in the pool, and any failure aborts because no
  // test can run without the schema.
  Oracle() {
    // Inputs here are cut short or repeat map keys on purpose; libprotobuf
    // would log each of them.
    pb::SetLogHandler(nullptr);
    std::ifstream in(KELM_RPC_DESCRIPTOR_SET, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    pb::FileDescriptorSet set;
    if (!set.ParseFromString(data.str())) std::abort();
    for (const auto& file : set.file()) {
      if (!pool_.BuildFile(file)) std::abort();
      // The names let tests walk just the files of this set when counting messages and methods.
      files_.push_back(file.name());
    }
  }

  // Null for a name not in the pool; EveryMessageTypeIsGenerated checks each of our names
  // resolves.
  const pb::Descriptor* message(std::string_view name) const {
    return pool_.FindMessageTypeByName(std::string(name));
  }
  // A new, empty dynamic message of type d, owned by the caller.
  std::unique_ptr<pb::Message> make(const pb::Descriptor* d) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }
  const pb::DescriptorPool& pool() const { return pool_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  pb::DescriptorPool pool_;
  // Declared after pool_, so the pool exists before the factory is built from its address.
  pb::DynamicMessageFactory factory_{&pool_};
  std::vector<std::string> files_;
};

// Built on first use and never destroyed, so the pool outlives every message made from it.
Oracle& oracle() {
  static Oracle* instance = new Oracle();
  return *instance;
}

// Deterministic mode writes map entries in key order, so one message always gives the same bytes
// and bodies can be compared byte for byte. The inner scope destroys the coded stream first, which
// flushes its buffer into out before it is returned.
std::string serialize(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// The key of a map entry as text, used only to tell keys apart: string keys as they are, others
// through the uint64 getter.
std::string key_text(const pb::Message& entry) {
  const pb::FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const pb::Reflection* r = entry.GetReflection();
  return key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING
             ? r->GetString(entry, key)
             : std::to_string(r->GetUInt64(entry, key));
}

// A dynamic message parsed from a body with two entries of one map key keeps
// both; this leaves the last, as the protobuf encoding prescribes.
void keep_last_map_entries(pb::Message* m) {
  const pb::Reflection* r = m->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  // Walks every set field. Singular messages are descended into, maps are reduced to one entry per
  // key, and every element of a repeated message field is then descended into, map entries
  // included.
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      keep_last_map_entries(r->MutableMessage(m, f));
      continue;
    }
    if (f->is_map()) {
      // Keyed by key text, so a later entry with the same key overwrites the earlier slot. Entries
      // are copied because the field is cleared below.
      std::map<std::string, std::unique_ptr<pb::Message>> last;
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        const pb::Message& entry = r->GetRepeatedMessage(*m, f, i);
        auto& slot = last[key_text(entry)];
        slot.reset(entry.New());
        slot->CopyFrom(entry);
      }
      r->ClearField(m, f);
      // Entries come back sorted by key text, not in parsed order.
      for (auto& [key, entry] : last) r->AddMessage(m, f)->CopyFrom(*entry);
    }
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      keep_last_map_entries(r->MutableRepeatedMessage(m, f, i));
    }
  }
}

// Fills messages with random values, favouring the edges of each type.
class Filler {
 public:
  // Seeded, so the seed in a failure message rebuilds the same message.
  explicit Filler(uint64_t seed) : rng_(seed) {}

  // Fills m with random values; depth bounds how many levels of messages below m are filled.
  void fill(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    std::set<const pb::FieldDescriptor*> chosen;
    // For each real oneof it picks one member or, with one chance in count + 1, none, so unset
    // oneofs occur too.
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* oneof = d->oneof_decl(i);
      if (oneof->is_synthetic()) continue;  // a proto3 optional field
      const int pick = pick_below(oneof->field_count() + 1);
      if (pick < oneof->field_count()) chosen.insert(oneof->field(pick));
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->real_containing_oneof()) {
        if (chosen.count(f)) set_one(m, f, depth);
      } else if (f->is_map()) {
        // Distinct keys only: the repeated view of a libprotobuf map would
        // otherwise keep both entries of a key.
        std::set<std::string> keys;
        // Up to three tries. A try whose key repeats an earlier one is removed again, so a map may
        // end with fewer entries.
        for (int n = pick_below(4); n > 0; --n) {
          add_one(m, f, depth);
          const pb::Message& entry = m->GetReflection()->GetRepeatedMessage(
              *m, f, m->GetReflection()->FieldSize(*m, f) - 1);
          if (!keys.insert(key_text(entry)).second) m->GetReflection()->RemoveLast(m, f);
        }
      } else if (f->is_repeated()) {
        // Repeated message fields stay empty at depth 0 or below, which keeps the tree finite.
        // Other repeated fields get zero to three elements.
        const int n = f->message_type() && depth <= 0 ? 0 : pick_below(4);
        for (int k = 0; k < n; ++k) add_one(m, f, depth);
      } else if (pick_below(3) != 0) {
        set_one(m, f, depth);
      }
    }
  }

 private:
  // A value in [0, n) by remainder of the generator's output; n must be positive.
  int pick_below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // Half the time it returns an edge value: the one-byte varint limit and the next value, 300, the
  // 32-bit limit and one past it, bit 63, or all ones. Otherwise it shifts a random value right by
  // 0 to 63 bits, so values of every bit length occur.
  uint64_t u64() {
    static constexpr uint64_t kEdges[] = {0, 1, 127, 128, 300, 0xffffffff, 0x100000000,
                                          uint64_t{1} << 63, ~uint64_t{0}};
    return pick_below(2) ? kEdges[pick_below(std::size(kEdges))] : rng_() >> pick_below(64);
  }
  // Random values are whole multiples of 1/64 between -15625 and 15625 (1000000 / 64). With at
  // most twenty significant bits they are exact in a float.
  float f32() {
    static constexpr float kEdges[] = {0.0f, -0.0f, 1.5f, -2.25f, 1e-30f, 3.4e38f};
    return pick_below(2) ? kEdges[pick_below(std::size(kEdges))]
                         : static_cast<float>(static_cast<int64_t>(rng_() % 2000001) - 1000000) / 64;
  }
  // Half the time it picks a fixed sample of empty, ASCII and multi-byte text. Otherwise it builds
  // up to 19 printable ASCII characters, space through tilde, so every text is valid UTF-8.
  std::string text() {
    static const char* kTexts[] = {"", "a", "0x01", "\xc3\xa9", "\xe2\x82\xac uro",
                                   "\xf0\x9d\x84\x9e", "Coin"};
    if (pick_below(2)) return kTexts[pick_below(std::size(kTexts))];
    std::string s(pick_below(20), ' ');
    for (char& c : s) c = static_cast<char>(' ' + pick_below(95));
    return s;
  }
  // Up to 39 arbitrary bytes, given only to bytes fields, which have no UTF-8 rule.
  std::string bytes() {
    std::string s(pick_below(40), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Sets one singular field. A message field is made present even at depth 0, where it stays
  // empty, so present but empty sub-messages are covered.
  void set_one(pb::Message* m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, u64()); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(u64())); break;
      case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, static_cast<int64_t>(u64())); break;
      case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(u64())); break;
      case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, pick_below(2)); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, f32()); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        pb::Message* child = r->MutableMessage(m, f);
        if (depth > 0) fill(child, depth - 1);
        break;
      }
      // Any other kind aborts the run.
      default: std::abort();
    }
  }

  // Appends one element to a repeated field; element kinds not listed abort.
  void add_one(pb::Message* m, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = m->GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, f, u64()); break;
      case pb::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(u64())); break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(m, f, f32()); break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, f->type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        pb::Message* child = r->AddMessage(m, f);
        if (f->is_map()) {
          // Key always, value sometimes: an entry may carry only its key.
          set_one(child, f->message_type()->map_key(), 0);
          if (pick_below(4) != 0) set_one(child, f->message_type()->map_value(), depth - 1);
        } else {
          fill(child, depth - 1);
        }
        break;
      }
      default: std::abort();
    }
  }

  std::mt19937_64 rng_;
};

// The number of message levels the filler fills below the top one.
constexpr int kDepth = 4;

// Empty when the bodies are equal; otherwise libprotobuf's account of how
// the messages they hold differ.
std::string difference(const pb::Descriptor* d, const std::string& ours,
                       const std::string& theirs) {
  // Equal bytes are the only success; the rest describes the mismatch.
  if (ours == theirs) return {};
  auto a = oracle().make(d), b = oracle().make(d);
  // Our body must at least be readable by libprotobuf before the messages can be compared.
  if (!a->ParseFromString(ours)) return "libprotobuf rejects our body";
  b->ParseFromString(theirs);
  std::string report;
  pb::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&report);
  // Equal as messages, so the two bodies differ only in how the same content is encoded.
  if (differ.Compare(*a, *b)) return "same message, different bytes";
  return report;
}

// Counts every message in the schema files, nested ones included, skipping map entry types and
// anything nested in them. kOurTypes must have exactly that many entries, and each name must
// resolve, so a type missing on either side fails here.
TEST(RpcProtoDifferential, EveryMessageTypeIsGenerated) {
  size_t in_schema = 0;
  std::function<void(const pb::Descriptor*)> count = [&](const pb::Descriptor* d) {
    if (d->options().map_entry()) return;
    ++in_schema;
    for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
  };
  for (const std::string& name : oracle().files()) {
    const pb::FileDescriptor* file = oracle().pool().FindFileByName(name);
    for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
  }
  EXPECT_EQ(std::size(kOurTypes), in_schema);
  for (const OurType& t : kOurTypes) EXPECT_NE(oracle().message(t.full_name), nullptr) << t.full_name;
}

// For each type and 40 seeds, libprotobuf's deterministic bytes must survive our decode and encode
// unchanged.
TEST(RpcProtoDifferential, RandomMessagesEncodeAlike) {
  for (const OurType& t : kOurTypes) {
    const pb::Descriptor* d = oracle().message(t.full_name);
    for (uint64_t seed = 0; seed < 40; ++seed) {
      auto m = oracle().make(d);
      Filler(seed).fill(m.get(), kDepth);
      const std::string expected = serialize(*m);
      // A decode error fails with its text, naming the type and seed.
      auto ours = t.round_trip(expected);
      ASSERT_TRUE(ours) << t.full_name << " seed " << seed << ": " << ours.error();
      ASSERT_EQ(difference(d, *ours, expected), "") << t.full_name << " seed " << seed;
    }
  }
}

// Two concatenated bodies of one type form a merge: later scalars win, messages merge, repeated
// fields append, and a map key keeps its later entry. Seeds 2s+1000 and 2s+1001 never repeat
// across iterations. libprotobuf's parse of the concatenation is the reference, reduced to one
// entry per map key.
TEST(RpcProtoDifferential, TwoBodiesMergeAlike) {
  for (const OurType& t : kOurTypes) {
    const pb::Descriptor* d = oracle().message(t.full_name);
    for (uint64_t seed = 0; seed < 20; ++seed) {
      auto a = oracle().make(d), b = oracle().make(d);
      Filler(2 * seed + 1000).fill(a.get(), kDepth);
      Filler(2 * seed + 1001).fill(b.get(), kDepth);
      const std::string both = serialize(*a) + serialize(*b);
      auto merged = oracle().make(d);
      ASSERT_TRUE(merged->ParseFromString(both));
      keep_last_map_entries(merged.get());
      auto ours = t.round_trip(both);
      ASSERT_TRUE(ours) << t.full_name << " seed " << seed << ": " << ours.error();
      ASSERT_EQ(difference(d, *ours, serialize(*merged)), "") << t.full_name << " seed " << seed;
    }
  }
}

// Every prefix of each body, from empty to one byte short, must be accepted by both codecs or
// refused by both. Where both accept, our re-encoding must match libprotobuf's encoding of what it
// read.
TEST(RpcProtoDifferential, CutBodiesDecodeAlike) {
  for (const OurType& t : kOurTypes) {
    const pb::Descriptor* d = oracle().message(t.full_name);
    for (uint64_t seed = 0; seed < 5; ++seed) {
      auto m = oracle().make(d);
      Filler(seed + 5000).fill(m.get(), kDepth);
      const std::string full = serialize(*m);
      for (size_t cut = 0; cut < full.size(); ++cut) {
        const std::string prefix = full.substr(0, cut);
        auto theirs = oracle().make(d);
        const bool they_accept = theirs->ParseFromString(prefix);
        auto ours = t.round_trip(prefix);
        ASSERT_EQ(ours.has_value(), they_accept) << t.full_name << " cut " << cut;
        if (ours) {
          ASSERT_EQ(difference(d, *ours, serialize(*theirs)), "") << t.full_name << " cut " << cut;
        }
      }
    }
  }
}

// Checks one method table entry against the schema. The service and method must resolve, and the
// path must be "/" + service full name + "/" + method name. Server streaming must match the call
// kind, client streaming must be absent, and both message types must carry the schema's full
// names.
template <class Request, class Response>
void expect_method_in_schema(const kp::Method<Request, Response>& method) {
  SCOPED_TRACE(std::string(method.path));
  const pb::ServiceDescriptor* service =
      oracle().pool().FindServiceByName(std::string(method.service));
  ASSERT_NE(service, nullptr);
  const pb::MethodDescriptor* m = service->FindMethodByName(std::string(method.name));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(method.path, "/" + service->full_name() + "/" + m->name());
  EXPECT_EQ(method.kind == kp::CallKind::kServerStreaming, m->server_streaming());
  EXPECT_FALSE(m->client_streaming());
  EXPECT_EQ(Request::kFullName, m->input_type()->full_name());
  EXPECT_EQ(Response::kFullName, m->output_type()->full_name());
}

// After the eleven entries are matched, both counts are tied to eleven. A method added to the
// schema or to kAllMethods therefore fails here until the list above grows.
TEST(RpcProtoDifferential, MethodTableMatchesTheServices) {
  using namespace kp::methods;
  expect_method_in_schema(kGetServiceInfo);
  expect_method_in_schema(kGetEpoch);
  expect_method_in_schema(kGetObject);
  expect_method_in_schema(kGetCheckpoint);
  expect_method_in_schema(kGetTransaction);
  expect_method_in_schema(kGetBalance);
  expect_method_in_schema(kListTargets);
  expect_method_in_schema(kListOwnedObjects);
  expect_method_in_schema(kSubscribeCheckpoints);
  expect_method_in_schema(kExecuteTransaction);
  expect_method_in_schema(kSimulateTransaction);
  int methods_in_schema = 0;
  for (const std::string& name : oracle().files()) {
    const pb::FileDescriptor* file = oracle().pool().FindFileByName(name);
    for (int i = 0; i < file->service_count(); ++i) methods_in_schema += file->service(i)->method_count();
  }
  EXPECT_EQ(methods_in_schema, 11);
  EXPECT_EQ(kp::kAllMethods.size(), 11u);
}

}  // namespace
