// The records and rules of KelmClient's read methods, on small hand-built
// replies and system states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/base/base58.h"
#include "kelm/base/render.h"
#include "kelm/python/read_results.h"
#include "types/kind_samples.h"

namespace kelm::python {
namespace {

using rpc::proto::Epoch;
using rpc::proto::GetEpochResponse;
using rpc::proto::google::protobuf::Timestamp;
using types::samples::filled;

// Maps success to "ok" and a failure to its message.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

// Missing wire fields become 0. Start {1000 s, 250,000,000 ns} becomes 1,000,250 ms, and end {2000
// s, 999,999 ns} becomes 2,000,000 ms, since nanoseconds under a millisecond are dropped.
// end_of_epoch_info appears only when last_checkpoint is set, even at 0, and its end time is
// optional inside it.
TEST(EpochInfo, FromTheWireEpoch) {
  struct Case {
    const char* label;
    Epoch epoch;
    EpochInfoObj info;
  };
  const Timestamp start{1000, 250'000'000};
  const Timestamp end{2000, 999'999};
  const Case cases[] = {
      {"no fields at all", Epoch{}, EpochInfoObj{}},
      {"running epoch", Epoch{.epoch = 5, .first_checkpoint = 100, .start = start}, EpochInfoObj{5, 100, 1'000'250, {}}},
      {"ended, end time absent", Epoch{.epoch = 5, .first_checkpoint = 100, .last_checkpoint = 199, .start = start},
       EpochInfoObj{5, 100, 1'000'250, EndOfEpochInfoObj{199, std::nullopt}}},
      {"ended", Epoch{.epoch = 5, .last_checkpoint = 0, .end = end},
       EpochInfoObj{5, 0, 0, EndOfEpochInfoObj{0, 2'000'000}}},
      {"end time without a last checkpoint is not shown", Epoch{.epoch = 1, .end = end}, EpochInfoObj{1, 0, 0, {}}},
  };
  for (const Case& c : cases) {
    GetEpochResponse reply;
    reply.epoch = c.epoch;
    auto info = epoch_info(reply);
    ASSERT_TRUE(info.has_value()) << c.label;
    EXPECT_EQ(*info, c.info) << c.label;
  }
  // A reply with no epoch fails as a runtime_error instead of giving a zeroed info.
  auto missing = epoch_info(GetEpochResponse{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Failure::runtime_error("get_epoch response missing epoch data"));
}

// Rendering lists fields in this fixed order, and an absent end time renders as null rather than
// being left out.
TEST(EpochInfo, RendersItsAttributesInOrder) {
  const auto rendered = base::render(EpochInfoObj{5, 100, 7, EndOfEpochInfoObj{199, std::nullopt}});
  const auto& record = std::get<base::RenderRecord>(rendered.value);
  std::vector<std::string> names;
  for (const auto& [name, value] : record.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"epoch", "first_checkpoint_id", "epoch_start_timestamp_ms",
                                             "end_of_epoch_info"}));
  const auto& end = std::get<base::RenderRecord>(record.fields[3].second.value);
  EXPECT_EQ(end.fields[0].first, "last_checkpoint_id");
  EXPECT_EQ(end.fields[1], (std::pair<std::string, base::Render>{"epoch_end_timestamp_ms", base::Render::null()}));
}

// 999,999 ns adds nothing, and {1 s, 1,000,000 ns} gives 1001. The largest int64 second count
// times 1000 wraps in unsigned arithmetic, and a negative nanosecond count pulls the result below
// the whole seconds: {1, -1} gives 999.
TEST(EpochInfo, TimestampMillisecondsWrap) {
  EXPECT_EQ(timestamp_ms(Timestamp{0, 999'999}), 0u);
  EXPECT_EQ(timestamp_ms(Timestamp{1, 1'000'000}), 1001u);
  const int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(timestamp_ms(Timestamp{big, 0}), static_cast<uint64_t>(big) * 1000u);  // wrapped, no trap
  EXPECT_EQ(timestamp_ms(Timestamp{1, -1}), 999u);
}

// The owner byte also sets the manifest URL tail and the commit epoch. kelm_balance 2,500,000,000
// appears as stake 2.5, the balance divided by 10^9. Only revealed models get an embedding and a
// decryption key.
types::ModelV1 model(uint8_t owner, bool revealed) {
  types::ModelV1 m;
  m.owner = types::KelmAddress(filled(owner));
  m.manifest = types::samples::manifest("http://weights.example/" + std::to_string(owner));
  m.commit_epoch = owner;
  m.staking_pool.kelm_balance = 2'500'000'000;
  m.commission_rate = 100;
  m.next_epoch_commission_rate = 150;
  if (revealed) {
    m.embedding = types::samples::embedding();
    m.decryption_key = types::DecryptionKey(filled(owner));
  }
  return m;
}

// Sets only the final byte, so id(1) prints as "0x" plus 63 zeros and "1", the same id that "0x1"
// parses to.
types::ObjectID id(uint8_t last) {
  types::Bytes32 bytes{};
  bytes[31] = last;
  return types::ObjectID(bytes);
}

// Active 0x1 (revealed), 0x2 (not revealed), 0x3 (revealed, an update
// pending); pending 0x4 and inactive 0x5 revealed; inactive 0x6 never
// revealed; 0x1 also inactive under another owner.
types::SystemStateV1 registry_state() {
  types::SystemStateV1 state;
  auto& registry = state.model_registry;
  // Model 3 is inserted first, so a result in id order cannot come from insertion order alone.
  registry.active_models[id(3)] = model(3, true);
  // Set after the assignment above, because assigning model(3, true) replaces the whole record.
  registry.active_models[id(3)].pending_update = types::PendingModelUpdate{};
  registry.active_models[id(1)] = model(1, true);
  registry.active_models[id(2)] = model(2, false);
  registry.pending_models[id(4)] = model(4, true);
  registry.inactive_models[id(5)] = model(5, true);
  registry.inactive_models[id(6)] = model(6, false);
  // The same id 1 is also inactive under owner 0x11, so lookups must prefer the active entry.
  registry.inactive_models[id(1)] = model(0x11, true);
  return state;
}

// Only revealed active models are kept, sorted by id: 0x2 is unrevealed and 0x4 is only pending.
// Model 1 expects the sample embedding {0.5, -1.0}, stake 2.5, rates 100 and 150, commit epoch 1
// and no pending update.
TEST(ActiveModels, RevealedActiveModelsInIdOrder) {
  const auto models = active_models(registry_state());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (ActiveModelObj{id(1), types::KelmAddress(filled(1)), {0.5, -1.0}, 2.5, 100, 150, 1, false}));
  EXPECT_EQ(models[1].model_id, id(3));
  EXPECT_TRUE(models[1].has_pending_update);

  const auto rendered = base::render(models[0]);
  const auto& fields = std::get<base::RenderRecord>(rendered.value).fields;
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"model_id", "owner", "embedding", "stake", "commission_rate",
                                             "next_epoch_commission_rate", "commit_epoch", "has_pending_update"}));
  EXPECT_EQ(fields[0].second, base::Render::text("0x" + std::string(63, '0') + "1"));
  std::string owner_hex;
  for (int i = 0; i < 32; ++i) owner_hex += "01";
  // model_id renders with "0x", while owner renders as 64 bare hex digits.
  EXPECT_EQ(fields[1].second, base::Render::text(owner_hex));  // no "0x"

  types::SystemStateV1 unrevealed_only;
  unrevealed_only.model_registry.active_models[id(2)] = model(2, false);
  // Unrevealed active models give an empty list, not an error.
  EXPECT_TRUE(active_models(unrevealed_only).empty());
}

// Each id is looked up first among active models, then inactive ones. Results follow input order,
// and a repeated id is returned twice. Ids found only in pending models, or nowhere, are skipped
// without error. Checksum 0xcc and size 5 come from samples::manifest.
TEST(ModelManifests, ActiveThenInactiveInInputOrder) {
  const auto state = registry_state();
  const std::string one = "0x1";
  const std::string five = id(5).to_string();
  auto found = model_manifests(state, {five, one, one, "0x4", "0x6", "0x99"});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_EQ(found->size(), 4u);  // 0x4 is only pending, 0x99 unknown
  EXPECT_EQ((*found)[0].url.as_str(), "http://weights.example/5");
  EXPECT_EQ((*found)[1].url.as_str(), "http://weights.example/1");  // the active one, not the inactive 0x11
  EXPECT_EQ((*found)[1], (*found)[2]);
  EXPECT_EQ((*found)[1].checksum, types::Checksum(filled(0xcc)));
  EXPECT_EQ((*found)[1].size, 5u);
  EXPECT_EQ((*found)[1].decryption_key, types::DecryptionKey(filled(1)));
  EXPECT_EQ((*found)[3].decryption_key, std::nullopt);  // 0x6: inactive, never revealed

  // Checksum and decryption key render as base58 text, and the url renders as plain text.
  const auto rendered = base::render((*found)[1]);
  const auto& fields = std::get<base::RenderRecord>(rendered.value).fields;
  EXPECT_EQ(fields[0], (std::pair<std::string, base::Render>{"url", base::Render::text("http://weights.example/1")}));
  EXPECT_EQ(fields[1].second, base::Render::text(base::base58_encode(filled(0xcc))));
  EXPECT_EQ(fields[3].second, base::Render::text(base::base58_encode(filled(1))));

  // An empty id list gives an empty result. One malformed id fails the whole call with a
  // value_error, and the message shown is for "abc", the first bad id in input order.
  EXPECT_TRUE(model_manifests(state, {})->empty());
  EXPECT_EQ(model_manifests(state, {one, "abc", "also bad"}).error(),
            Failure::value_error("ObjectID hex literal must start with 0x"));
}

// The result is epoch_start_timestamp_ms plus n times epoch_duration_ms, wrapping in u64: the
// largest value plus 2 gives 1, and plus 4 gives 3.
TEST(EpochSchedule, StartsAfterOneAndTwoDurationsWrapping) {
  types::SystemStateV1 state;
  state.epoch_start_timestamp_ms = 1'700'000'000'000;
  state.parameters.epoch_duration_ms = 86'400'000;
  EXPECT_EQ(epoch_start_after(state, 1), 1'700'086'400'000u);
  EXPECT_EQ(epoch_start_after(state, 2), 1'700'172'800'000u);
  state.epoch_start_timestamp_ms = std::numeric_limits<uint64_t>::max();
  state.parameters.epoch_duration_ms = 2;
  EXPECT_EQ(epoch_start_after(state, 1), 1u);
  EXPECT_EQ(epoch_start_after(state, 2), 3u);
}

// shortest_decimal writes plain decimals with no exponent and no trailing zeros. 1e-7 becomes
// "0.0000001" and 1e21 becomes 22 digits. The largest double is written as 309 digits.
TEST(EpochWait, TimeoutText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {120.0, "120"}, {0.5, "0.5"}, {0.0, "0"}, {0.1, "0.1"}, {1e-7, "0.0000001"},
      {123.456, "123.456"}, {1e21, "1000000000000000000000"}, {2.5e-3, "0.0025"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text);
  EXPECT_EQ(shortest_decimal(std::numeric_limits<double>::max()).size(), 309u);
}

// Zero and fractional seconds give exact durations, such as 0.5 becoming 500 ms. Negatives, even
// -1e-300, NaN, infinity, 1e300 and 1e12 are all value errors, while 120 passes.
TEST(EpochWait, TimeoutChecks) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(*epoch_wait_timeout(0.0, now), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(*epoch_wait_timeout(120.0, now), std::chrono::seconds(120));
  EXPECT_EQ(*epoch_wait_timeout(0.5, now), std::chrono::milliseconds(500));
  for (double bad : {-1.0, -1e-300, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 1e12}) {
    auto checked = epoch_wait_timeout(bad, now);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().kind, ExceptionKind::kValueError);
  }
}

// Matching ignores case and underscores and returns the canonical name, so "SYSTEM_STATE" and
// "systemstate" both give "SystemState". U+212A in place of K is accepted, so case mapping is not
// limited to ASCII. Hyphens, plurals, surrounding spaces and the empty text are refused, and the
// error lists the four accepted spellings.
TEST(OwnedObjects, TypeAliases) {
  struct Case {
    const char* written;
    const char* sent;
  };
  const Case cases[] = {
      {"coin", "Coin"},          {"COIN", "Coin"},           {"Staked_Kelm", "StakedKelm"},
      {"stakedkelm", "StakedKelm"}, {"staked_\u212Aelm", "StakedKelm"}, {"target", "Target"},
      {"SYSTEM_STATE", "SystemState"}, {"systemstate", "SystemState"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(owned_object_type(c.written)), "ok") << c.written;
  for (const Case& c : cases) EXPECT_EQ(*owned_object_type(c.written), c.sent) << c.written;
  for (const char* bad : {"staked-kelm", "", "coins", " coin", "Coin\u0130"}) {
    EXPECT_EQ(owned_object_type(bad).error(),
              Failure::value_error(std::string("Unknown object type '") + bad +
                                   "'. Valid types: coin, staked_kelm, target, system_state"));
  }
}

}  // namespace
}  // namespace kelm::python
