// SystemState: the ledger's single system state as the client sees it: the
// epoch, the protocol parameters, the validators, the model registry, the
// emission pool and the state of target generation.
//
// Plain records with no canonical form here; their one external form is the
// rendering the Python module shows, field by field in declaration order.
// The system state renders as its version-1 record, without the version
// wrapper. The client computes no fee, reward, rate or emission from them.
//
// Default-constructed values are those of a reply that left a field out:
// an empty model registry, TargetState with a 0.0 distance threshold, safe
// mode off, zero accumulated fees and emissions.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <variant>

#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/protocol_config/tensor.h"
#include "kelm/types/address.h"
#include "kelm/types/model_registry.h"
#include "kelm/types/reporter_set.h"
#include "kelm/types/validator_set.h"
#include "kelm/types/versioned.h"

namespace kelm::types {

// The protocol's parameters: 25 amounts, rates and counts, and three
// distance thresholds held as scalar tensors.
struct SystemParameters {
  uint64_t epoch_duration_ms = 0;
  uint64_t validator_reward_allocation_bps = 0;
  uint64_t model_min_stake = 0;  // in shannons
  uint64_t model_architecture_version = 0;
  uint64_t model_reveal_slash_rate_bps = 0;
  uint64_t model_tally_slash_rate_bps = 0;
  uint64_t target_epoch_fee_collection = 0;
  uint64_t base_fee = 0;
  uint64_t write_object_fee = 0;
  uint64_t value_fee_bps = 0;
  uint64_t min_value_fee_bps = 0;
  uint64_t max_value_fee_bps = 0;
  uint64_t fee_adjustment_rate_bps = 0;
  uint64_t target_models_per_target = 0;
  uint64_t target_embedding_dim = 0;
  protocol_config::KelmTensor target_initial_distance_threshold = protocol_config::KelmTensor::scalar(0.0f);
  uint64_t target_reward_allocation_bps = 0;
  uint64_t target_hits_per_epoch = 0;
  uint64_t target_hits_ema_decay_bps = 0;
  uint64_t target_difficulty_adjustment_rate_bps = 0;
  protocol_config::KelmTensor target_max_distance_threshold = protocol_config::KelmTensor::scalar(0.0f);
  protocol_config::KelmTensor target_min_distance_threshold = protocol_config::KelmTensor::scalar(0.0f);
  uint64_t target_initial_targets_per_epoch = 0;
  uint64_t target_submitter_reward_share_bps = 0;
  uint64_t target_model_reward_share_bps = 0;
  uint64_t target_claimer_incentive_bps = 0;
  uint64_t submission_bond_per_byte = 0;
  uint64_t max_submission_data_size = 0;

  static constexpr auto describe() {
    using P = SystemParameters;
    return base::record("SystemParameters", base::field("epoch_duration_ms", &P::epoch_duration_ms),
                        base::field("validator_reward_allocation_bps", &P::validator_reward_allocation_bps),
                        base::field("model_min_stake", &P::model_min_stake),
                        base::field("model_architecture_version", &P::model_architecture_version),
                        base::field("model_reveal_slash_rate_bps", &P::model_reveal_slash_rate_bps),
                        base::field("model_tally_slash_rate_bps", &P::model_tally_slash_rate_bps),
                        base::field("target_epoch_fee_collection", &P::target_epoch_fee_collection),
                        base::field("base_fee", &P::base_fee), base::field("write_object_fee", &P::write_object_fee),
                        base::field("value_fee_bps", &P::value_fee_bps),
                        base::field("min_value_fee_bps", &P::min_value_fee_bps),
                        base::field("max_value_fee_bps", &P::max_value_fee_bps),
                        base::field("fee_adjustment_rate_bps", &P::fee_adjustment_rate_bps),
                        base::field("target_models_per_target", &P::target_models_per_target),
                        base::field("target_embedding_dim", &P::target_embedding_dim),
                        base::field("target_initial_distance_threshold", &P::target_initial_distance_threshold),
                        base::field("target_reward_allocation_bps", &P::target_reward_allocation_bps),
                        base::field("target_hits_per_epoch", &P::target_hits_per_epoch),
                        base::field("target_hits_ema_decay_bps", &P::target_hits_ema_decay_bps),
                        base::field("target_difficulty_adjustment_rate_bps", &P::target_difficulty_adjustment_rate_bps),
                        base::field("target_max_distance_threshold", &P::target_max_distance_threshold),
                        base::field("target_min_distance_threshold", &P::target_min_distance_threshold),
                        base::field("target_initial_targets_per_epoch", &P::target_initial_targets_per_epoch),
                        base::field("target_submitter_reward_share_bps", &P::target_submitter_reward_share_bps),
                        base::field("target_model_reward_share_bps", &P::target_model_reward_share_bps),
                        base::field("target_claimer_incentive_bps", &P::target_claimer_incentive_bps),
                        base::field("submission_bond_per_byte", &P::submission_bond_per_byte),
                        base::field("max_submission_data_size", &P::max_submission_data_size));
  }
  friend bool operator==(const SystemParameters&, const SystemParameters&) = default;
};

struct EmissionPool {
  uint64_t balance = 0;
  uint64_t emission_per_epoch = 0;

  static constexpr auto describe() {
    return base::record("EmissionPool", base::field("balance", &EmissionPool::balance),
                        base::field("emission_per_epoch", &EmissionPool::emission_per_epoch));
  }
  friend bool operator==(const EmissionPool&, const EmissionPool&) = default;
};

// Default-constructed: a distance threshold of the scalar 0.0 (values [0.0],
// shape [1]) and four zero counters.
struct TargetState {
  protocol_config::KelmTensor distance_threshold = protocol_config::KelmTensor::scalar(0.0f);
  uint64_t targets_generated_this_epoch = 0;
  uint64_t hits_this_epoch = 0;
  uint64_t hits_ema = 0;
  uint64_t reward_per_target = 0;

  static constexpr auto describe() {
    using T = TargetState;
    return base::record("TargetState", base::field("distance_threshold", &T::distance_threshold),
                        base::field("targets_generated_this_epoch", &T::targets_generated_this_epoch),
                        base::field("hits_this_epoch", &T::hits_this_epoch), base::field("hits_ema", &T::hits_ema),
                        base::field("reward_per_target", &T::reward_per_target));
  }
  friend bool operator==(const TargetState&, const TargetState&) = default;
};

struct SystemStateV1 {
  uint64_t epoch = 0;
  uint64_t protocol_version = 0;
  ValidatorSet validators;
  SystemParameters parameters;
  uint64_t epoch_start_timestamp_ms = 0;
  std::map<KelmAddress, ReporterSet> validator_report_records;  // reported validator -> its reporters
  ModelRegistry model_registry;
  EmissionPool emission_pool;
  TargetState target_state;
  bool safe_mode = false;
  uint64_t safe_mode_accumulated_fees = 0;
  uint64_t safe_mode_accumulated_emissions = 0;

  static constexpr auto describe() {
    using S = SystemStateV1;
    return base::record(
        "SystemStateV1", base::field("epoch", &S::epoch), base::field("protocol_version", &S::protocol_version),
        base::field("validators", &S::validators), base::field("parameters", &S::parameters),
        base::field("epoch_start_timestamp_ms", &S::epoch_start_timestamp_ms),
        base::field("validator_report_records", &S::validator_report_records),
        base::field("model_registry", &S::model_registry), base::field("emission_pool", &S::emission_pool),
        base::field("target_state", &S::target_state), base::field("safe_mode", &S::safe_mode),
        base::field("safe_mode_accumulated_fees", &S::safe_mode_accumulated_fees),
        base::field("safe_mode_accumulated_emissions", &S::safe_mode_accumulated_emissions));
  }
  friend bool operator==(const SystemStateV1&, const SystemStateV1&) = default;
};

// A versioned record; V1 is its only version.
struct SystemState {
  std::variant<VersionV1<SystemStateV1>> value;

  SystemState() = default;
  explicit SystemState(SystemStateV1 v1) : value(VersionV1<SystemStateV1>{std::move(v1)}) {}
  const SystemStateV1& v1() const { return std::get<0>(value).record; }

  // Rendered as the version-1 record itself.
  base::Render render() const { return base::render(v1()); }
  static constexpr auto describe() { return base::enumeration("SystemState", &SystemState::value); }
  friend bool operator==(const SystemState&, const SystemState&) = default;
};

}  // namespace kelm::types
