// The system state from the node: the parameters against the .proto itself
// (libprotobuf fills every field by its tag and names the field that is
// missing), a golden state, one table of faulty states with the text each
// must give, the defaults of absent parts, and a whole state written by
// libprotobuf from text format that passes through every family.
#include "kelm/rpc/convert/system_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_tables.h"
#include "libprotobuf_reply.h"
#include "state_fixtures.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;
namespace pb = ::google::protobuf;
using kelm::testing::address_of_byte;
using kelm::testing::chain_model;
using kelm::testing::chain_validator;
using kelm::testing::id_of_byte;
using kelm::testing::wire_model;
using kelm::testing::wire_validator;
using protocol_config::KelmTensor;

// Every parameter field holds its own tag number (a float field: the tag
// and a half), written by libprotobuf.
std::unique_ptr<pb::Message> parameters_by_tag(kelm::testing::LibprotobufReplies& replies) {
  // The message is built through reflection, so each field the .proto declares gets set, even one
  // that no record field receives. Non-float fields go through SetUInt64, so this relies on each
  // of them being uint64. Tag 16, a float, gets 16.5.
  auto message = replies.make(wire::SystemParameters::kFullName);
  const pb::Reflection* reflection = message->GetReflection();
  const pb::Descriptor* descriptor = message->GetDescriptor();
  // descriptor->field(i) walks the fields in the order the .proto declares them.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT) {
      reflection->SetFloat(message.get(), field, static_cast<float>(field->number()) + 0.5f);
    } else {
      reflection->SetUInt64(message.get(), field, static_cast<uint64_t>(field->number()));
    }
  }
  return message;
}

// The record that the tag-numbered message must become. Each value equals its field's tag, and the
// float tags 16, 21 and 22 become one-element tensors of 16.5, 21.5 and 22.5.
chain::SystemParameters expected_parameters_by_tag() {
  chain::SystemParameters p;
  p.epoch_duration_ms = 1;
  p.validator_reward_allocation_bps = 2;
  p.model_min_stake = 3;
  p.model_architecture_version = 4;
  p.model_reveal_slash_rate_bps = 5;
  p.model_tally_slash_rate_bps = 6;
  p.target_epoch_fee_collection = 7;
  p.base_fee = 8;
  p.write_object_fee = 9;
  p.value_fee_bps = 10;
  p.min_value_fee_bps = 11;
  p.max_value_fee_bps = 12;
  p.fee_adjustment_rate_bps = 13;
  p.target_models_per_target = 14;
  p.target_embedding_dim = 15;
  p.target_initial_distance_threshold = KelmTensor::scalar(16.5f);
  p.target_reward_allocation_bps = 17;
  p.target_hits_per_epoch = 18;
  p.target_hits_ema_decay_bps = 19;
  p.target_difficulty_adjustment_rate_bps = 20;
  p.target_max_distance_threshold = KelmTensor::scalar(21.5f);
  p.target_min_distance_threshold = KelmTensor::scalar(22.5f);
  p.target_initial_targets_per_epoch = 23;
  p.target_submitter_reward_share_bps = 24;
  p.target_model_reward_share_bps = 25;
  p.target_claimer_incentive_bps = 26;
  p.submission_bond_per_byte = 27;
  p.max_submission_data_size = 30;  // tag 28 is not carried, tag 29 does not exist
  return p;
}

TEST(SystemParametersConversion, EveryFieldComesFromItsTag) {
  kelm::testing::LibprotobufReplies replies;
  auto message = parameters_by_tag(replies);
  // The reflection-built message goes through libprotobuf and comes back as the wire struct, so
  // the struct's decoding is checked before the conversion runs.
  auto parameters = replies.decode<wire::SystemParameters>(*message);
  ASSERT_TRUE(parameters.has_value());
  auto converted = system_parameters_try_from_proto(*parameters);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, expected_parameters_by_tag());
  // A scalar tensor has shape {1}, not an empty shape.
  EXPECT_EQ(converted->target_max_distance_threshold.shape(), (std::vector<uint64_t>{1}));
}

// Clearing a field and every field after it in tag order must name that
// field: the checks run in tag order and none is skipped.
TEST(SystemParametersConversion, TheFirstAbsentFieldIsNamed) {
  kelm::testing::LibprotobufReplies replies;
  auto full = parameters_by_tag(replies);
  const pb::Descriptor* descriptor = full->GetDescriptor();
  const pb::Reflection* reflection = full->GetReflection();
  int checked = 0;
  // Clearing fields i onward leaves every field before i set, so the only failure the conversion
  // can report is the absence of field i.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    // Skipped because clearing it and the fields after it also clears max_submission_data_size.
    // That field would then be the one named, while challenger_bond_per_byte alone may be absent.
    if (field->name() == "challenger_bond_per_byte") continue;
    // New gives an empty message of the same type, and copying the full one in lets each pass
    // start with all fields set.
    std::unique_ptr<pb::Message> message(full->New());
    message->CopyFrom(*full);
    for (int j = i; j < descriptor->field_count(); ++j) reflection->ClearField(message.get(), descriptor->field(j));
    auto parameters = replies.decode<wire::SystemParameters>(*message);
    ASSERT_TRUE(parameters.has_value());
    auto converted = system_parameters_try_from_proto(*parameters);
    ASSERT_FALSE(converted.has_value()) << field->name();
    EXPECT_EQ(converted.error(), "Missing " + field->name());
    ++checked;
  }
  // Tags 1 to 28 and 30 make 29 fields, less the skipped one. Adding or removing a field in the
  // .proto changes the count and fails here.
  EXPECT_EQ(checked, 28);

  // The one field no record field receives may be absent.
  std::unique_ptr<pb::Message> message(full->New());
  message->CopyFrom(*full);
  reflection->ClearField(message.get(), descriptor->FindFieldByName("challenger_bond_per_byte"));
  auto parameters = replies.decode<wire::SystemParameters>(*message);
  ASSERT_TRUE(parameters.has_value());
  // Conversion succeeds without it, as expected_parameters_by_tag has no place for tag 28.
  EXPECT_TRUE(system_parameters_try_from_proto(*parameters).has_value());
}

// Several fields share a value through chained assignment; only epoch_duration_ms,
// target_embedding_dim and the three thresholds are distinct. The floats 0.25, 0.5 and 0.125 are
// exact in binary, so tensor equality on them is exact.
wire::SystemParameters wire_parameters() {
  wire::SystemParameters p;
  p.epoch_duration_ms = 86'400'000;
  p.validator_reward_allocation_bps = p.model_min_stake = p.model_architecture_version = 1;
  p.model_reveal_slash_rate_bps = p.model_tally_slash_rate_bps = p.target_epoch_fee_collection = 2;
  p.base_fee = p.write_object_fee = p.value_fee_bps = p.min_value_fee_bps = p.max_value_fee_bps = 3;
  p.fee_adjustment_rate_bps = p.target_models_per_target = 4;
  p.target_embedding_dim = 768;
  p.target_initial_distance_threshold = 0.25f;
  p.target_reward_allocation_bps = p.target_hits_per_epoch = p.target_hits_ema_decay_bps = 5;
  p.target_difficulty_adjustment_rate_bps = 6;
  p.target_max_distance_threshold = 0.5f;
  p.target_min_distance_threshold = 0.125f;
  p.target_initial_targets_per_epoch = p.target_submitter_reward_share_bps = p.target_model_reward_share_bps = 7;
  p.target_claimer_incentive_bps = p.submission_bond_per_byte = p.max_submission_data_size = 8;
  return p;
}

// A state that every step of the conversion accepts; the failure table edits copies of it.
wire::SystemState golden_state() {
  wire::SystemState state;
  state.epoch = 12;
  state.epoch_start_timestamp_ms = 1'700'000'000'000;
  state.protocol_version = 3;
  state.parameters = wire_parameters();
  auto& validators = state.validators.emplace();
  validators.total_stake = 5000;
  validators.validators = {wire_validator(1)};
  // The reporters repeat 0x3 and are out of order; the golden test expects the set of 0x2 and 0x3.
  state.validator_report_records = {{"0x1", wire::ReporterSet{{"0x3", "0x2", "0x3"}}}};
  state.emission_pool = wire::EmissionPool{1'000'000, 1000};
  auto& registry = state.model_registry.emplace();
  // The key "0x9" becomes id_of_byte(9), and the value becomes chain_model(9).
  registry.active_models = {{"0x9", wire_model(9)}};
  registry.total_model_stake = 77;
  state.target_state = wire::TargetState{0.75f, 1, 2, 3, 4};
  // Neither the key nor the reporter here is an address, yet the golden conversion succeeds, so
  // these records are not checked by it.
  state.submission_report_records = {{"not an address", wire::ReporterSet{{"xyz"}}}};
  state.safe_mode = true;
  state.safe_mode_accumulated_fees = 11;
  state.safe_mode_accumulated_emissions = 22;
  return state;
}

TEST(SystemStateConversion, GoldenStateConvertsWhole) {
  auto converted = system_state_try_from_proto(golden_state());
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const chain::SystemStateV1& state = converted->v1();
  EXPECT_EQ(state.epoch, 12u);
  EXPECT_EQ(state.protocol_version, 3u);
  EXPECT_EQ(state.epoch_start_timestamp_ms, 1'700'000'000'000u);
  // Compared with the conversion of the same wire parameters, so this checks only that they pass
  // through whole; the next two lines pin actual values.
  EXPECT_EQ(state.parameters, *system_parameters_try_from_proto(wire_parameters()));
  EXPECT_EQ(state.parameters.target_embedding_dim, 768u);
  EXPECT_EQ(state.parameters.target_min_distance_threshold, KelmTensor::scalar(0.125f));
  ASSERT_EQ(state.validators.validators.size(), 1u);
  EXPECT_EQ(state.validators.validators[0], chain_validator(1));
  EXPECT_EQ(state.validators.total_stake, 5000u);
  EXPECT_EQ(state.validator_report_records,
            (std::map<chain::KelmAddress, chain::ReporterSet>{
                {address_of_byte(1), chain::ReporterSet{address_of_byte(2), address_of_byte(3)}}}));
  EXPECT_EQ(state.model_registry.active_models,
            (std::map<chain::ObjectID, chain::ModelV1>{{id_of_byte(9), chain_model(9)}}));
  EXPECT_EQ(state.model_registry.total_model_stake, 77u);
  EXPECT_EQ(state.emission_pool, (chain::EmissionPool{1'000'000, 1000}));
  EXPECT_EQ(state.target_state, (chain::TargetState{KelmTensor::scalar(0.75f), 1, 2, 3, 4}));
  EXPECT_TRUE(state.safe_mode);
  EXPECT_EQ(state.safe_mode_accumulated_fees, 11u);
  EXPECT_EQ(state.safe_mode_accumulated_emissions, 22u);
}

using FailureCase = kelm::testing::FailureCase<wire::SystemState>;

// Most cases break two parts at once, and the expected text names the part checked first. This
// pins the order: epoch, protocol_version, epoch_start_timestamp_ms, parameters, validators,
// emission_pool, validator report records, model registry, then target state.
TEST(SystemStateConversion, FaultyStatesFailWithTheFirstFailureText) {
  const FailureCase cases[] = {
      {"no epoch nor parameters",
       [](auto& s) {
         s.epoch.reset();
         s.parameters.reset();
       },
       "Missing epoch"},
      {"no protocol version nor start",
       [](auto& s) {
         s.protocol_version.reset();
         s.epoch_start_timestamp_ms.reset();
       },
       "Missing protocol_version"},
      {"no start", [](auto& s) { s.epoch_start_timestamp_ms.reset(); }, "Missing epoch_start_timestamp_ms"},
      {"no parameters nor validators",
       [](auto& s) {
         s.parameters.reset();
         s.validators.reset();
       },
       "Missing parameters"},
      {"parameters without base fee nor embedding size",
       [](auto& s) {
         // Inside the parameters, base_fee is checked before target_embedding_dim, in tag order.
         s.parameters->base_fee.reset();
         s.parameters->target_embedding_dim.reset();
       },
       "Missing base_fee"},
      {"parameters without a threshold", [](auto& s) { s.parameters->target_min_distance_threshold.reset(); },
       "Missing target_min_distance_threshold"},
      {"no validators", [](auto& s) { s.validators.reset(); }, "Missing validators"},
      {"validators fail before the emission pool",
       [](auto& s) {
         s.validators->total_stake.reset();
         s.emission_pool.reset();
       },
       "Missing total_stake"},
      {"no emission pool and bad reports",
       [](auto& s) {
         s.emission_pool.reset();
         // Adds a key that is not an address; the missing emission pool is reported first.
         s.validator_report_records["xyz"] = {};
       },
       "Missing emission_pool"},
      {"emission pool without anything", [](auto& s) { s.emission_pool = wire::EmissionPool{}; }, "Missing balance"},
      {"emission pool without emission", [](auto& s) { s.emission_pool->emission_per_epoch.reset(); },
       "Missing emission_per_epoch"},
      {"reported key not an address", [](auto& s) { s.validator_report_records["0x1g"] = {}; }, "Invalid KelmAddress"},
      {"reporter xyz", [](auto& s) { s.validator_report_records["0x1"].reporters.push_back("xyz"); },
       "Invalid KelmAddress"},
      {"bad reports before a bad registry",
       [](auto& s) {
         // An empty reporter string is rejected as an address, and the reports are checked before
         // the registry's total stake.
         s.validator_report_records["0x1"].reporters.push_back("");
         s.model_registry->total_model_stake.reset();
       },
       "Invalid KelmAddress"},
      {"registry fails before the target state",
       [](auto& s) {
         // The key "0x9" is already in the golden registry, so operator[] edits that model rather
         // than adding one.
         s.model_registry->active_models["0x9"].owner.reset();
         s.target_state->hits_ema.reset();
       },
       "Missing owner"},
      {"target state without anything", [](auto& s) { s.target_state = wire::TargetState{}; },
       "Missing distance_threshold"},
      {"target state with every counter but no threshold", [](auto& s) { s.target_state->distance_threshold.reset(); },
       "Missing distance_threshold"},
      {"target state without generated count", [](auto& s) { s.target_state->targets_generated_this_epoch.reset(); },
       "Missing targets_generated_this_epoch"},
      {"target state without hits", [](auto& s) { s.target_state->hits_this_epoch.reset(); },
       "Missing hits_this_epoch"},
      {"target state without average", [](auto& s) { s.target_state->hits_ema.reset(); }, "Missing hits_ema"},
      {"target state without reward", [](auto& s) { s.target_state->reward_per_target.reset(); },
       "Missing reward_per_target"},
  };
  kelm::testing::expect_failures(golden_state(), system_state_try_from_proto, cases);
}

TEST(SystemStateConversion, AbsentPartsTakeTheirDefaults) {
  wire::SystemState state = golden_state();
  // The registry, the target state, the safe-mode fields and the report records may all be absent;
  // each then takes its record's default value.
  state.model_registry.reset();
  state.target_state.reset();
  state.safe_mode.reset();
  state.safe_mode_accumulated_fees.reset();
  state.safe_mode_accumulated_emissions.reset();
  state.validator_report_records.clear();
  auto converted = system_state_try_from_proto(state);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const chain::SystemStateV1& v1 = converted->v1();
  EXPECT_EQ(v1.model_registry, chain::ModelRegistry{});
  // The default threshold is a one-element tensor holding 0, not an empty tensor.
  EXPECT_EQ(v1.target_state.distance_threshold.to_vec(), (std::vector<float>{0.0f}));
  EXPECT_EQ(v1.target_state.distance_threshold.shape(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(v1.target_state, chain::TargetState{});
  EXPECT_FALSE(v1.safe_mode);
  EXPECT_EQ(v1.safe_mode_accumulated_fees, 0u);
  EXPECT_EQ(v1.safe_mode_accumulated_emissions, 0u);
  EXPECT_TRUE(v1.validator_report_records.empty());
}

TEST(SystemStateConversion, ReportRecordKeysCollapseToTheLaterText) {
  // "0x01" sorts before "0x1": the reporters of "0x1" stay.
  const std::map<std::string, wire::ReporterSet> records = {
      {"0x1", wire::ReporterSet{{"0x2", "0x02"}}},
      {"0x01", wire::ReporterSet{{"0x5"}}},
      {"0000000000000000000000000000000000000000000000000000000000000003", wire::ReporterSet{}},
  };
  // Both reporters of "0x1" parse to address 2 and collapse to one entry. A key given as
  // full-width hex without "0x" is accepted as address 3.
  auto converted = convert_report_records(records);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, (std::map<chain::KelmAddress, chain::ReporterSet>{
                            {address_of_byte(1), chain::ReporterSet{address_of_byte(2)}},
                            {address_of_byte(3), chain::ReporterSet{}},
                        }));
}

// The text format is parsed by libprotobuf, so field names and nesting are checked against the
// .proto. The state is then converted with every family present, including fields that
// golden_state leaves out.
TEST(SystemStateConversion, WholeStateWrittenByLibprotobuf) {
  using kelm::testing::bls_public_key;
  using kelm::testing::bls_signature;
  using kelm::testing::bytes_of;
  using kelm::testing::ed25519_public_key;
  using kelm::testing::text_format_bytes;
  // The text of wire_staking_pool(1), written out; it is pasted into both the validator and the
  // model.
  const std::string pool = R"(staking_pool {
    id: "0x1" activation_epoch: 1 kelm_balance: 1000 rewards_pool: 10 pool_token_balance: 900
    exchange_rates { key: 2 value { kelm_amount: 100 pool_token_amount: 90 } }
    exchange_rates { key: 1 value { kelm_amount: 50 pool_token_amount: 1 } }
    pending_stake: 1 pending_total_kelm_withdraw: 2 pending_pool_token_withdraw: 3
  })";
  // The parameters carry their tag numbers, so expected_parameters_by_tag serves again, with tag
  // 28 present but dropped. Both at_risk_validators keys name address 10. The expected value 2
  // belongs to "0xa", the key that sorts after "0x0A", as with the report records.
  // submission_report_records holds junk, and no expected field receives it.
  const char* const kText = R"(
    epoch: 12 epoch_start_timestamp_ms: 1700000000000 protocol_version: 3
    parameters {
      epoch_duration_ms: 1 validator_reward_allocation_bps: 2 model_min_stake: 3 model_architecture_version: 4
      model_reveal_slash_rate_bps: 5 model_tally_slash_rate_bps: 6 target_epoch_fee_collection: 7 base_fee: 8
      write_object_fee: 9 value_fee_bps: 10 min_value_fee_bps: 11 max_value_fee_bps: 12
      fee_adjustment_rate_bps: 13 target_models_per_target: 14 target_embedding_dim: 15
      target_initial_distance_threshold: 16.5 target_reward_allocation_bps: 17 target_hits_per_epoch: 18
      target_hits_ema_decay_bps: 19 target_difficulty_adjustment_rate_bps: 20
      target_max_distance_threshold: 21.5 target_min_distance_threshold: 22.5
      target_initial_targets_per_epoch: 23 target_submitter_reward_share_bps: 24
      target_model_reward_share_bps: 25 target_claimer_incentive_bps: 26 submission_bond_per_byte: 27
      challenger_bond_per_byte: 28 max_submission_data_size: 30
    }
    validators {
      total_stake: 5000 pending_removals: [3, 1, 3]
      validators {
        kelm_address: "0x1" protocol_pubkey: "${protocol_pubkey}"
        network_pubkey: "${ed25519}" worker_pubkey: "${ed25519}"
        net_address: "/ip4/10.0.0.1/tcp/8080" p2p_address: "/ip4/10.0.0.1/udp/8084"
        primary_address: "/dns/validator-1/tcp/8081" proxy_address: "/ip4/10.0.0.1/tcp/9000/http"
        proof_of_possession: "${proof_of_possession}"
        voting_power: 101 commission_rate: 201 next_epoch_stake: 301 next_epoch_commission_rate: 401
        ${staking_pool}
      }
      staking_pool_mappings { key: "0x1" value: "0x1" }
      at_risk_validators { key: "0xa" value: 2 }
      at_risk_validators { key: "0x0A" value: 1 }
    }
    validator_report_records { key: "0x1" value { reporters: ["0x3", "0x2", "0x3"] } }
    emission_pool { balance: 1000000 emission_per_epoch: 1000 }
    model_registry {
      total_model_stake: 77
      active_models {
        key: "0x1"
        value {
          owner: "0x1" architecture_version: 1
          manifest { manifest_v1 {
            url: "https://example.com/models/1"
            metadata { metadata_v1 { checksum: "${checksum}" size: 1001 } }
          } }
          weights_commitment: "${weights}" embedding_commitment: "${embedding}"
          decryption_key_commitment: "${decryption_key}"
          commit_epoch: 5 commission_rate: 100 next_epoch_commission_rate: 200
          ${staking_pool}
        }
      }
      staking_pool_mappings { key: "0x21" value: "0x1" }
      model_report_records { key: "0x1" value { reporters: "0x4" } }
    }
    target_state {
      distance_threshold: 0.75 targets_generated_this_epoch: 1 hits_this_epoch: 2 hits_ema: 3 reward_per_target: 4
    }
    submission_report_records { key: "junk" value { reporters: "xyz" } }
    safe_mode: false safe_mode_accumulated_fees: 0
  )";
  // fill_in replaces each ${name} with the given text, and text_format_bytes writes bytes as a
  // text-format string. The checksum and commitments use bytes 1, 0x11, 0x21 and 0x31, which is
  // what chain_model(1) expects.
  const std::string text =
      kelm::testing::fill_in(kText, {
                                        {"protocol_pubkey", text_format_bytes(bls_public_key(1))},
                                        {"proof_of_possession", text_format_bytes(bls_signature(1))},
                                        {"ed25519", text_format_bytes(ed25519_public_key())},
                                        {"checksum", text_format_bytes(bytes_of(1))},
                                        {"weights", text_format_bytes(bytes_of(0x11))},
                                        {"embedding", text_format_bytes(bytes_of(0x21))},
                                        {"decryption_key", text_format_bytes(bytes_of(0x31))},
                                        {"staking_pool", pool},
                                    });
  kelm::testing::LibprotobufReplies replies;
  auto state = replies.decode<wire::SystemState>(text);
  ASSERT_TRUE(state.has_value());
  auto converted = system_state_try_from_proto(*state);
  ASSERT_TRUE(converted.has_value()) << converted.error();

  chain::SystemStateV1 expected;
  expected.epoch = 12;
  expected.protocol_version = 3;
  expected.epoch_start_timestamp_ms = 1'700'000'000'000;
  expected.parameters = expected_parameters_by_tag();
  expected.validators.total_stake = 5000;
  // chain_validator(1) carries 101, 201, 301 and 401, the numbers written in the text.
  expected.validators.validators = {chain_validator(1)};
  // Removals keep their order and the duplicate 3, unlike reporter sets.
  expected.validators.pending_removals = {3, 1, 3};
  // Pool id "0x1" maps to validator address 0x1, while the registry's mapping key "0x21" maps to
  // object id 1.
  expected.validators.staking_pool_mappings = {{id_of_byte(1), address_of_byte(1)}};
  expected.validators.at_risk_validators = {{address_of_byte(10), 2}};
  expected.validator_report_records = {
      {address_of_byte(1), chain::ReporterSet{address_of_byte(2), address_of_byte(3)}}};
  expected.emission_pool = {1'000'000, 1000};
  expected.model_registry.active_models = {{id_of_byte(1), chain_model(1)}};
  expected.model_registry.staking_pool_mappings = {{id_of_byte(0x21), id_of_byte(1)}};
  expected.model_registry.total_model_stake = 77;
  expected.model_registry.model_report_records = {{id_of_byte(1), chain::ReporterSet{address_of_byte(4)}}};
  expected.target_state = {KelmTensor::scalar(0.75f), 1, 2, 3, 4};
  // Wrapping the record in SystemState compares the whole state, so each field left unset here,
  // such as safe_mode and the accumulated emissions, must come out at its default. The false
  // safe_mode and zero fees written in the text equal those defaults.
  EXPECT_EQ(*converted, chain::SystemState(expected));
}

}  // namespace
}  // namespace kelm::rpc::convert
