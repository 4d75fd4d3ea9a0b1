// System state records: defaults of absent parts and the rendered forms.
#include "record_samples.h"
#include "support/render_access.h"
#include "kelm/types/system_state.h"

#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/base/render.h"
#include "kelm/types/base64.h"

namespace kelm::types {
namespace {

using protocol_config::KelmTensor;

// Wraps an unsigned number as the expected rendering of an integer field.
base::Render number(uint64_t n) { return {n}; }
using testing::field;
using testing::field_names;
using testing::list;
using testing::text;
// Returns the entries of a rendered map in rendered order; std::get throws std::bad_variant_access
// if r is not a map.
const std::vector<std::pair<base::RenderKey, base::Render>>& entries(const base::Render& r) {
  return std::get<base::RenderMap>(r.value).entries;
}
// Builds the expected rendering of a tensor: a KelmTensorBcs record with dtype 0, its raw bytes as
// numbers and its shape as numbers. For example, scalar 1.0f gives bytes {0, 0, 0x80, 0x3f} with
// shape {1}, the little-endian bytes of 0x3f800000.
base::Render tensor_render(std::vector<uint64_t> bytes, std::vector<uint64_t> shape) {
  std::vector<base::Render> byte_items, shape_items;
  for (auto b : bytes) byte_items.push_back(base::Render{b});
  for (auto d : shape) shape_items.push_back(number(d));
  return {base::RenderRecord{
      "KelmTensorBcs",
      {{"dtype", base::Render{uint64_t{0}}}, {"bytes", list(byte_items)}, {"shape", list(shape_items)}}}};
}

using samples::filled;
using samples::validator;
const char* const kG2 = samples::kG2Hex;
const char* const kG1 = samples::kG1Hex;

// Checks what a default-constructed state holds for the parts that may be absent, and how those
// parts render.
TEST(SystemState, DefaultsOfAbsentParts) {
  const SystemStateV1 state;
  EXPECT_EQ(state.model_registry, ModelRegistry{});
  EXPECT_EQ(state.model_registry.total_model_stake, 0u);
  EXPECT_FALSE(state.safe_mode);
  EXPECT_EQ(state.safe_mode_accumulated_fees, 0u);
  EXPECT_EQ(state.safe_mode_accumulated_emissions, 0u);
  EXPECT_EQ(state.target_state.distance_threshold, KelmTensor::scalar(0.0f));

  const auto r = base::render(SystemState(state));
  // The version wrapper is not shown.
  EXPECT_EQ(std::get<base::RenderRecord>(r.value).name, "SystemStateV1");
  // The twelve fields render in declaration order. The version wrapper adds no level, so the
  // record is named after the V1 type.
  EXPECT_EQ(field_names(r), (std::vector<std::string>{
                                "epoch", "protocol_version", "validators", "parameters", "epoch_start_timestamp_ms",
                                "validator_report_records", "model_registry", "emission_pool", "target_state",
                                "safe_mode", "safe_mode_accumulated_fees", "safe_mode_accumulated_emissions"}));
  // An empty map renders as an empty RenderMap, not as null.
  EXPECT_EQ(field(field(r, "model_registry"), "active_models"), base::Render{base::RenderMap{}});
  // A 0.0f scalar renders as four zero bytes with shape {1}, and each counter renders as 0.
  EXPECT_EQ(field(r, "target_state"),
            (base::Render{base::RenderRecord{"TargetState",
                                             {{"distance_threshold", tensor_render({0, 0, 0, 0}, {1})},
                                              {"targets_generated_this_epoch", number(0)},
                                              {"hits_this_epoch", number(0)},
                                              {"hits_ema", number(0)},
                                              {"reward_per_target", number(0)}}}}));
  EXPECT_EQ(field(r, "safe_mode"), base::Render{false});
}

// Only two parameters are set here, yet all 28 keys still render, in declaration order.
TEST(SystemParameters, RendersTwentyEightKeysInOrder) {
  SystemParameters parameters;
  parameters.epoch_duration_ms = 86400000;
  parameters.target_max_distance_threshold = KelmTensor::scalar(1.0f);  // 0x3f800000
  const auto r = base::render(parameters);
  const std::vector<std::string> expected = {"epoch_duration_ms",
                                             "validator_reward_allocation_bps",
                                             "model_min_stake",
                                             "model_architecture_version",
                                             "model_reveal_slash_rate_bps",
                                             "model_tally_slash_rate_bps",
                                             "target_epoch_fee_collection",
                                             "base_fee",
                                             "write_object_fee",
                                             "value_fee_bps",
                                             "min_value_fee_bps",
                                             "max_value_fee_bps",
                                             "fee_adjustment_rate_bps",
                                             "target_models_per_target",
                                             "target_embedding_dim",
                                             "target_initial_distance_threshold",
                                             "target_reward_allocation_bps",
                                             "target_hits_per_epoch",
                                             "target_hits_ema_decay_bps",
                                             "target_difficulty_adjustment_rate_bps",
                                             "target_max_distance_threshold",
                                             "target_min_distance_threshold",
                                             "target_initial_targets_per_epoch",
                                             "target_submitter_reward_share_bps",
                                             "target_model_reward_share_bps",
                                             "target_claimer_incentive_bps",
                                             "submission_bond_per_byte",
                                             "max_submission_data_size"};
  EXPECT_EQ(field_names(r), expected);
  EXPECT_EQ(field(r, "epoch_duration_ms"), number(86400000));
  // 1.0f is 0x3f800000, so its bytes appear lowest first.
  EXPECT_EQ(field(r, "target_max_distance_threshold"), tensor_render({0, 0, 0x80, 0x3f}, {1}));
}

// Renders a validator set with validators and removals in no sorted order, one entry in each map,
// and one inactive validator.
TEST(ValidatorSet, Rendering) {
  ValidatorSet set;
  set.total_stake = 1000;
  set.validators = {validator(2), validator(1)};  // kept in the order given
  // Removals render in the order they were given, 3, 1, 2, not sorted.
  set.pending_removals = {3, 1, 2};
  set.staking_pool_mappings = {{ObjectID(filled(9)), KelmAddress(filled(8))}};
  set.at_risk_validators = {{KelmAddress(filled(7)), 4}};
  set.inactive_validators.emplace(ObjectID(filled(6)), validator(3));
  const auto r = base::render(set);

  EXPECT_EQ(field(r, "pending_removals"), list({number(3), number(1), number(2)}));
  const auto& validators = std::get<base::RenderList>(field(r, "validators").value).items;
  ASSERT_EQ(validators.size(), 2u);
  // validators[0] is validator(2), so its address is filled(2) and its pool id is filled(3).
  const auto& metadata = field(validators[0], "metadata");
  EXPECT_EQ(field(metadata, "kelm_address"), text(KelmAddress(filled(2)).to_hex()));
  // 17 is the number of metadata fields the sample validator fills.
  EXPECT_EQ(field_names(metadata).size(), 17u);
  // Both BLS values render as Base64 of their bytes, and the network key renders as the Ed25519
  // sample's Base64 text.
  EXPECT_EQ(field(metadata, "protocol_pubkey"), text(base64_encode(*base::from_hex(kG2))));
  EXPECT_EQ(field(metadata, "proof_of_possession"), text(base64_encode(*base::from_hex(kG1))));
  EXPECT_EQ(field(metadata, "network_pubkey"), text("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));
  EXPECT_EQ(field(metadata, "net_address"), text("/ip4/10.0.0.1/tcp/8080/http"));
  // An empty multiaddr renders as empty text, while an absent optional renders as null.
  EXPECT_EQ(field(metadata, "proxy_address"), text(""));
  EXPECT_EQ(field(metadata, "next_epoch_net_address"), base::Render::null());
  EXPECT_EQ(field(metadata, "next_epoch_network_pubkey"), text("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));

  // Exchange rates keep integer keys, in ascending epoch order.
  const auto& rates = entries(field(field(validators[0], "staking_pool"), "exchange_rates"));
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].first, base::RenderKey(uint64_t{2}));
  EXPECT_EQ(rates[1].first, base::RenderKey(uint64_t{5}));
  EXPECT_EQ(rates[0].second,
            (base::Render{base::RenderRecord{"PoolTokenExchangeRate",
                                             {{"kelm_amount", number(20)}, {"pool_token_amount", number(2)}}}}));
  EXPECT_EQ(field(field(validators[0], "staking_pool"), "id"), text(ObjectID(filled(3)).to_string()));
  // The sample never sets activation_epoch, so it renders null.
  EXPECT_EQ(field(field(validators[0], "staking_pool"), "activation_epoch"), base::Render::null());

  // Object ids render with a 0x prefix and addresses as bare hex, both as map keys and as map
  // values.
  EXPECT_EQ(entries(field(r, "staking_pool_mappings")).at(0).first, base::RenderKey("0x" + base::to_hex(filled(9))));
  EXPECT_EQ(entries(field(r, "staking_pool_mappings")).at(0).second, text(base::to_hex(filled(8))));
  EXPECT_EQ(entries(field(r, "at_risk_validators")).at(0).first, base::RenderKey(base::to_hex(filled(7))));
  // 100 is the second value the sample passes to Validator, and it renders as voting_power.
  EXPECT_EQ(field(entries(field(r, "inactive_validators")).at(0).second, "voting_power"), number(100));
}

// Renders a registry with a revealed active model, an unrevealed pending model and one report
// record.
TEST(ModelRegistry, Rendering) {
  const auto manifest = Manifest(
      ManifestV1{*ManifestUrl::parse("https://example.com/weights"), Metadata(MetadataV1{Checksum(filled(5)), 1024})});
  ModelV1 model;
  model.owner = KelmAddress(filled(1));
  model.manifest = manifest;
  model.weights_commitment = ModelWeightsCommitment(filled(2));
  model.embedding = *KelmTensor::create({1.0f, 2.0f, 3.0f}, {3});
  model.pending_update = PendingModelUpdate{manifest, ModelWeightsCommitment(filled(3)), EmbeddingCommitment(filled(4)),
                                            DecryptionKeyCommitment(filled(5)), 9};
  // The unrevealed copy drops the embedding and the pending update but keeps every other field.
  ModelV1 unrevealed = model;
  unrevealed.embedding.reset();
  unrevealed.pending_update.reset();

  ModelRegistry registry;
  registry.active_models.emplace(ObjectID(filled(0x10)), model);
  registry.pending_models.emplace(ObjectID(filled(0x11)), unrevealed);
  ReporterSet reporters;
  reporters.insert(KelmAddress(filled(0xcc)));
  reporters.insert(KelmAddress(filled(0xbb)));
  reporters.insert(KelmAddress(filled(0xcc)));  // the same reporter twice is held once
  registry.model_report_records.emplace(ObjectID(filled(0x10)), reporters);
  const auto r = base::render(registry);

  const auto& active = entries(field(r, "active_models"));
  ASSERT_EQ(active.size(), 1u);
  // Object id map keys render through to_string.
  EXPECT_EQ(active[0].first, base::RenderKey(ObjectID(filled(0x10)).to_string()));
  const auto& m = active[0].second;
  // All thirteen fields render, including those left empty.
  EXPECT_EQ(field_names(m),
            (std::vector<std::string>{"owner", "architecture_version", "manifest", "weights_commitment",
                                      "embedding_commitment", "decryption_key_commitment", "commit_epoch",
                                      "decryption_key", "embedding", "staking_pool", "commission_rate",
                                      "next_epoch_commission_rate", "pending_update"}));
  EXPECT_EQ(field(m, "owner"), text(base::to_hex(filled(1))));
  EXPECT_EQ(field(m, "weights_commitment"), text(ModelWeightsCommitment(filled(2)).to_string()));
  // decryption_key is never set here, so it renders null.
  EXPECT_EQ(field(m, "decryption_key"), base::Render::null());
  // These are 1.0, 2.0 and 3.0 as little-endian f32 values: 0x3f800000, 0x40000000 and 0x40400000.
  EXPECT_EQ(field(m, "embedding"), tensor_render({0, 0, 0x80, 0x3f, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40}, {3}));
  EXPECT_EQ(field(m, "manifest"), base::render(manifest));
  EXPECT_EQ(field_names(field(m, "pending_update")),
            (std::vector<std::string>{"manifest", "weights_commitment", "embedding_commitment",
                                      "decryption_key_commitment", "commit_epoch"}));

  const auto& pending = entries(field(r, "pending_models")).at(0).second;
  EXPECT_EQ(field(pending, "embedding"), base::Render::null());
  EXPECT_EQ(field(pending, "pending_update"), base::Render::null());

  // Inserting the 0xcc address twice still leaves only two reporters.
  EXPECT_EQ(reporters.size(), 2u);
  // Reporters render sorted by their bytes, 0xbb before 0xcc, whatever order they were inserted
  // in.
  EXPECT_EQ(entries(field(r, "model_report_records")).at(0).second,
            list({text(base::to_hex(filled(0xbb))), text(base::to_hex(filled(0xcc)))}));
}

}  // namespace
}  // namespace kelm::types
