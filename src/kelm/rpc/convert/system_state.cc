/*
 * Converts the wire system state and its nested records into the chain's version-1 SystemState,
 * returning the first failure text unchanged. The scalar-only records (parameters, emission pool,
 * target state) are described by tuples of scalar_field entries, which scalar_record copies in
 * tuple order, so each tuple's order is the order in which absent fields are reported. The
 * top-level conversion checks required scalars first, then required nested messages, then the
 * report map and the optional parts. It hands validators and the model registry to their own
 * converters.
 */
#include "kelm/rpc/convert/system_state.h"

#include <tuple>
#include <utility>

#include "kelm/rpc/convert/model_registry.h"
#include "kelm/rpc/convert/validators.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;

using WP = wire::SystemParameters;
using P = chain::SystemParameters;
// In the record's declaration order; the wire's tag 28 has no field here.
constexpr auto kParameterFields = std::tuple{
    scalar_field("epoch_duration_ms", &WP::epoch_duration_ms, &P::epoch_duration_ms),
    scalar_field("validator_reward_allocation_bps", &WP::validator_reward_allocation_bps,
                 &P::validator_reward_allocation_bps),
    scalar_field("model_min_stake", &WP::model_min_stake, &P::model_min_stake),
    scalar_field("model_architecture_version", &WP::model_architecture_version, &P::model_architecture_version),
    scalar_field("model_reveal_slash_rate_bps", &WP::model_reveal_slash_rate_bps, &P::model_reveal_slash_rate_bps),
    scalar_field("model_tally_slash_rate_bps", &WP::model_tally_slash_rate_bps, &P::model_tally_slash_rate_bps),
    scalar_field("target_epoch_fee_collection", &WP::target_epoch_fee_collection, &P::target_epoch_fee_collection),
    scalar_field("base_fee", &WP::base_fee, &P::base_fee),
    scalar_field("write_object_fee", &WP::write_object_fee, &P::write_object_fee),
    scalar_field("value_fee_bps", &WP::value_fee_bps, &P::value_fee_bps),
    scalar_field("min_value_fee_bps", &WP::min_value_fee_bps, &P::min_value_fee_bps),
    scalar_field("max_value_fee_bps", &WP::max_value_fee_bps, &P::max_value_fee_bps),
    scalar_field("fee_adjustment_rate_bps", &WP::fee_adjustment_rate_bps, &P::fee_adjustment_rate_bps),
    scalar_field("target_models_per_target", &WP::target_models_per_target, &P::target_models_per_target),
    scalar_field("target_embedding_dim", &WP::target_embedding_dim, &P::target_embedding_dim),
    scalar_field("target_initial_distance_threshold", &WP::target_initial_distance_threshold,
                 &P::target_initial_distance_threshold),
    scalar_field("target_reward_allocation_bps", &WP::target_reward_allocation_bps, &P::target_reward_allocation_bps),
    scalar_field("target_hits_per_epoch", &WP::target_hits_per_epoch, &P::target_hits_per_epoch),
    scalar_field("target_hits_ema_decay_bps", &WP::target_hits_ema_decay_bps, &P::target_hits_ema_decay_bps),
    scalar_field("target_difficulty_adjustment_rate_bps", &WP::target_difficulty_adjustment_rate_bps,
                 &P::target_difficulty_adjustment_rate_bps),
    scalar_field("target_max_distance_threshold", &WP::target_max_distance_threshold,
                 &P::target_max_distance_threshold),
    scalar_field("target_min_distance_threshold", &WP::target_min_distance_threshold,
                 &P::target_min_distance_threshold),
    scalar_field("target_initial_targets_per_epoch", &WP::target_initial_targets_per_epoch,
                 &P::target_initial_targets_per_epoch),
    scalar_field("target_submitter_reward_share_bps", &WP::target_submitter_reward_share_bps,
                 &P::target_submitter_reward_share_bps),
    scalar_field("target_model_reward_share_bps", &WP::target_model_reward_share_bps,
                 &P::target_model_reward_share_bps),
    scalar_field("target_claimer_incentive_bps", &WP::target_claimer_incentive_bps, &P::target_claimer_incentive_bps),
    scalar_field("submission_bond_per_byte", &WP::submission_bond_per_byte, &P::submission_bond_per_byte),
    scalar_field("max_submission_data_size", &WP::max_submission_data_size, &P::max_submission_data_size),
};
// Ties the tuple's length to the field count reported by P::describe(), so adding or removing a
// record field without updating this tuple fails to compile; only the count is compared, not names
// or order.
static_assert(std::tuple_size_v<decltype(kParameterFields)> == decltype(P::describe())::field_count);

using WE = wire::EmissionPool;
using E = chain::EmissionPool;
// A pool missing both fields reports "Missing balance", since the tuple is copied front to back
// and the first absent field stops the copy.
constexpr auto kEmissionFields = std::tuple{
    scalar_field("balance", &WE::balance, &E::balance),
    scalar_field("emission_per_epoch", &WE::emission_per_epoch, &E::emission_per_epoch),
};

using WT = wire::TargetState;
using T = chain::TargetState;
// Tuple order gives an absent distance_threshold precedence over any absent counter.
constexpr auto kTargetFields = std::tuple{
    scalar_field("distance_threshold", &WT::distance_threshold, &T::distance_threshold),
    scalar_field("targets_generated_this_epoch", &WT::targets_generated_this_epoch, &T::targets_generated_this_epoch),
    scalar_field("hits_this_epoch", &WT::hits_this_epoch, &T::hits_this_epoch),
    scalar_field("hits_ema", &WT::hits_ema, &T::hits_ema),
    scalar_field("reward_per_target", &WT::reward_per_target, &T::reward_per_target),
};

}  // namespace

StateResult<chain::SystemState> system_state_try_from_proto(const wire::SystemState& state) {
  // Filled as the version-1 record and wrapped into SystemState only at the end, so any early
  // return leaves nothing half-built for the caller.
  chain::SystemStateV1 out;
  // Each required scalar fails as "Missing {name}"; a state missing both epoch and parameters
  // reports only "Missing epoch".
  auto epoch = required_scalar(state.epoch, "epoch");
  if (!epoch) return failure_of(epoch);
  out.epoch = *epoch;
  auto protocol_version = required_scalar(state.protocol_version, "protocol_version");
  if (!protocol_version) return failure_of(protocol_version);
  out.protocol_version = *protocol_version;
  auto start = required_scalar(state.epoch_start_timestamp_ms, "epoch_start_timestamp_ms");
  if (!start) return failure_of(start);
  out.epoch_start_timestamp_ms = *start;

  // Presence is tested here and the inner fields by the nested converter: an absent message fails
  // as "Missing parameters", while a present one lacking base_fee fails as "Missing base_fee",
  // with no prefix naming the parent.
  if (!state.parameters) return missing_field("parameters");
  auto parameters = system_parameters_try_from_proto(*state.parameters);
  if (!parameters) return failure_of(parameters);
  out.parameters = std::move(*parameters);

  if (!state.validators) return missing_field("validators");
  // The validator set's own failure text is passed on unchanged.
  auto validators = validator_set_try_from_proto(*state.validators);
  if (!validators) return failure_of(validators);
  out.validators = std::move(*validators);

  if (!state.emission_pool) return missing_field("emission_pool");
  auto emission_pool = emission_pool_try_from_proto(*state.emission_pool);
  if (!emission_pool) return failure_of(emission_pool);
  out.emission_pool = *emission_pool;

  // The wire map is not optional; an empty map gives an empty record map, and a bad key or
  // reporter text fails as "Invalid KelmAddress".
  auto reports = convert_report_records(state.validator_report_records);
  if (!reports) return failure_of(reports);
  out.validator_report_records = std::move(*reports);

  // Optional: when absent, out.model_registry keeps whatever value SystemStateV1 was constructed
  // with.
  if (state.model_registry) {
    auto registry = model_registry_try_from_proto(*state.model_registry);
    if (!registry) return failure_of(registry);
    out.model_registry = std::move(*registry);
  }

  // Same rule for target_state: absent leaves the constructed value.
  if (state.target_state) {
    auto target_state = target_state_try_from_proto(*state.target_state);
    if (!target_state) return failure_of(target_state);
    out.target_state = std::move(*target_state);
  }

  // Absent flags and amounts default to false and 0 instead of failing.
  out.safe_mode = state.safe_mode.value_or(false);
  out.safe_mode_accumulated_fees = state.safe_mode_accumulated_fees.value_or(0);
  out.safe_mode_accumulated_emissions = state.safe_mode_accumulated_emissions.value_or(0);
  return chain::SystemState(std::move(out));
}

StateResult<chain::SystemParameters> system_parameters_try_from_proto(const wire::SystemParameters& parameters) {
  // Copies the 28 parameters in kParameterFields order; the first absent one, checked front to
  // back, names the failure.
  return scalar_record<chain::SystemParameters>(parameters, kParameterFields);
}

StateResult<chain::EmissionPool> emission_pool_try_from_proto(const wire::EmissionPool& pool) {
  return scalar_record<chain::EmissionPool>(pool, kEmissionFields);
}

StateResult<chain::TargetState> target_state_try_from_proto(const wire::TargetState& state) {
  return scalar_record<chain::TargetState>(state, kTargetFields);
}

StateResult<std::map<chain::KelmAddress, chain::ReporterSet>> convert_report_records(
    const std::map<std::string, wire::ReporterSet>& records) {
  // Walks key texts in ascending order, parsing each key before converting its reporters;
  // insert_or_assign lets a later key text that parses to an already seen address replace that
  // entry's reporters rather than merge with them.
  return convert_keyed_map(records, parse_state_address, reporter_set_from_proto);
}

}  // namespace kelm::rpc::convert
