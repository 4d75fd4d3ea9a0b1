// The validators of a wire system state: kelm.rpc.ValidatorSet,
// kelm.rpc.Validator, kelm.rpc.StakingPool and kelm.rpc.PoolTokenExchangeRate
// into the data model.
//
// Failures are plain texts (see state_fields.h); the first one ends the
// whole conversion and nothing partial is returned. Keys, signatures and
// network addresses are decoded from their wire bytes and texts; nothing
// else is checked (no signature, stake total or voting power).
//
// Order of checks:
//   set        validators, pending_validators (each in list order),
//              pending_removals, staking_pool_mappings ("Invalid ObjectID",
//              "Invalid KelmAddress"), inactive_validators ("Invalid
//              ObjectID", then the validator), at_risk_validators ("Invalid
//              KelmAddress"); "Missing total_stake" last of all.
//   validator  kelm_address ("Missing kelm_address", "Invalid KelmAddress"),
//              protocol_pubkey, network_pubkey, worker_pubkey, net_address,
//              p2p_address, primary_address (each "Missing {f}" or
//              "Invalid {f}: {decoder text}"), the optional
//              next_epoch_protocol_pubkey, next_epoch_network_pubkey,
//              next_epoch_worker_pubkey, next_epoch_net_address,
//              next_epoch_p2p_address, next_epoch_primary_address,
//              proxy_address (absent: the empty multiaddr),
//              next_epoch_proxy_address, proof_of_possession (required),
//              next_epoch_proof_of_possession, staking_pool (required), then
//              "Missing" voting_power, commission_rate, next_epoch_stake,
//              next_epoch_commission_rate.
//   pool       id ("Missing id", "Invalid ObjectID"), exchange_rates by
//              ascending epoch, then "Missing" kelm_balance, rewards_pool,
//              pool_token_balance, pending_stake, pending_total_kelm_withdraw,
//              pending_pool_token_withdraw.
//   rate       "Missing kelm_amount", "Missing pool_token_amount".
#pragma once

#include "kelm/rpc/convert/state_fields.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/types/staking_pool.h"
#include "kelm/types/validator_set.h"

namespace kelm::rpc::convert {

StateResult<::kelm::types::ValidatorSet> validator_set_try_from_proto(const ::kelm::rpc::proto::ValidatorSet& set);

StateResult<::kelm::types::Validator> validator_try_from_proto(const ::kelm::rpc::proto::Validator& validator);

// Also the staking pool of a model.
StateResult<::kelm::types::StakingPool> staking_pool_try_from_proto(const ::kelm::rpc::proto::StakingPool& pool);

StateResult<::kelm::types::PoolTokenExchangeRate> pool_token_exchange_rate_try_from_proto(
    const ::kelm::rpc::proto::PoolTokenExchangeRate& rate);

}  // namespace kelm::rpc::convert
