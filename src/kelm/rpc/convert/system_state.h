// The system state from the node: kelm.rpc.SystemState (inside an epoch
// reply) into the data model's SystemState, version 1.
//
// Failures are plain texts (state_fields.h), returned without a prefix; the
// caller (the typed system-state read) wraps them into its status. The
// first failure ends the conversion and nothing partial is returned.
//
// Order of checks:
//   state       "Missing epoch", "Missing protocol_version",
//               "Missing epoch_start_timestamp_ms", "Missing parameters" or
//               the parameters' text, "Missing validators" or the validator
//               set's text (validators.h), "Missing emission_pool" or its
//               text, validator_report_records, model_registry (absent: the
//               empty registry; model_registry.h), target_state (absent: the
//               default); safe_mode and the two accumulated amounts default
//               to false, 0, 0. submission_report_records is never read.
//   parameters  the 28 fields in declaration order (wire tags 1 to 27, 30),
//               each "Missing {field}"; the three distance thresholds become
//               scalar tensors. challenger_bond_per_byte is not read.
//   emission    "Missing balance", "Missing emission_per_epoch".
//   target      "Missing distance_threshold" first, then the four counters.
//   reports     ascending key text; the key, then each reporter in list
//               order, "Invalid KelmAddress" if one does not parse.
#pragma once

#include <map>

#include "kelm/rpc/convert/state_fields.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/types/address.h"
#include "kelm/types/reporter_set.h"
#include "kelm/types/system_state.h"

namespace kelm::rpc::convert {

StateResult<::kelm::types::SystemState> system_state_try_from_proto(const ::kelm::rpc::proto::SystemState& state);

StateResult<::kelm::types::SystemParameters> system_parameters_try_from_proto(
    const ::kelm::rpc::proto::SystemParameters& parameters);

StateResult<::kelm::types::EmissionPool> emission_pool_try_from_proto(const ::kelm::rpc::proto::EmissionPool& pool);

StateResult<::kelm::types::TargetState> target_state_try_from_proto(const ::kelm::rpc::proto::TargetState& state);

// Reported validator -> its reporters. Key texts that parse to the same
// address collapse to the entry whose text sorts later.
StateResult<std::map<::kelm::types::KelmAddress, ::kelm::types::ReporterSet>> convert_report_records(
    const std::map<std::string, ::kelm::rpc::proto::ReporterSet>& records);

}  // namespace kelm::rpc::convert
