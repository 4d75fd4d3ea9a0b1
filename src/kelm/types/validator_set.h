// The validators of the system state: each validator's metadata (address,
// keys, network addresses, and the values announced for the next epoch),
// its staking pool and rates, and the set of active, pending and inactive
// validators.
//
// Keys and signatures are held parsed and render as Base64; network
// addresses render as their multiaddr text (an absent proxy address is the
// empty address, rendered as empty text); absent next-epoch values render
// as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/address.h"
#include "kelm/types/authority_keys.h"
#include "kelm/types/multiaddr.h"
#include "kelm/types/staking_pool.h"

namespace kelm::types {

struct ValidatorMetadata {
  KelmAddress kelm_address;
  Bls12381PublicKey protocol_pubkey;
  Ed25519VerifyingKey network_pubkey;
  Ed25519VerifyingKey worker_pubkey;
  Multiaddr net_address;
  Multiaddr p2p_address;
  Multiaddr primary_address;
  Multiaddr proxy_address;  // empty when the validator announced none
  Bls12381Signature proof_of_possession;
  std::optional<Bls12381PublicKey> next_epoch_protocol_pubkey;
  std::optional<Ed25519VerifyingKey> next_epoch_network_pubkey;
  std::optional<Multiaddr> next_epoch_net_address;
  std::optional<Multiaddr> next_epoch_p2p_address;
  std::optional<Multiaddr> next_epoch_primary_address;
  std::optional<Ed25519VerifyingKey> next_epoch_worker_pubkey;
  std::optional<Bls12381Signature> next_epoch_proof_of_possession;
  std::optional<Multiaddr> next_epoch_proxy_address;

  static constexpr auto describe() {
    using M = ValidatorMetadata;
    return base::record(
        "ValidatorMetadata", base::field("kelm_address", &M::kelm_address),
        base::field("protocol_pubkey", &M::protocol_pubkey), base::field("network_pubkey", &M::network_pubkey),
        base::field("worker_pubkey", &M::worker_pubkey), base::field("net_address", &M::net_address),
        base::field("p2p_address", &M::p2p_address), base::field("primary_address", &M::primary_address),
        base::field("proxy_address", &M::proxy_address), base::field("proof_of_possession", &M::proof_of_possession),
        base::field("next_epoch_protocol_pubkey", &M::next_epoch_protocol_pubkey),
        base::field("next_epoch_network_pubkey", &M::next_epoch_network_pubkey),
        base::field("next_epoch_net_address", &M::next_epoch_net_address),
        base::field("next_epoch_p2p_address", &M::next_epoch_p2p_address),
        base::field("next_epoch_primary_address", &M::next_epoch_primary_address),
        base::field("next_epoch_worker_pubkey", &M::next_epoch_worker_pubkey),
        base::field("next_epoch_proof_of_possession", &M::next_epoch_proof_of_possession),
        base::field("next_epoch_proxy_address", &M::next_epoch_proxy_address));
  }
  friend bool operator==(const ValidatorMetadata&, const ValidatorMetadata&) = default;
};

struct Validator {
  ValidatorMetadata metadata;
  uint64_t voting_power = 0;
  StakingPool staking_pool;
  uint64_t commission_rate = 0;
  uint64_t next_epoch_stake = 0;
  uint64_t next_epoch_commission_rate = 0;

  static constexpr auto describe() {
    return base::record("Validator", base::field("metadata", &Validator::metadata),
                        base::field("voting_power", &Validator::voting_power),
                        base::field("staking_pool", &Validator::staking_pool),
                        base::field("commission_rate", &Validator::commission_rate),
                        base::field("next_epoch_stake", &Validator::next_epoch_stake),
                        base::field("next_epoch_commission_rate", &Validator::next_epoch_commission_rate));
  }
  friend bool operator==(const Validator&, const Validator&) = default;
};

struct ValidatorSet {
  uint64_t total_stake = 0;
  std::vector<Validator> validators;          // in the order the node sent
  std::vector<Validator> pending_validators;  // in the order the node sent
  std::vector<uint64_t> pending_removals;
  std::map<ObjectID, KelmAddress> staking_pool_mappings;  // staking pool id -> validator address
  std::map<ObjectID, Validator> inactive_validators;      // keyed by staking pool id
  std::map<KelmAddress, uint64_t> at_risk_validators;

  static constexpr auto describe() {
    using S = ValidatorSet;
    return base::record("ValidatorSet", base::field("total_stake", &S::total_stake),
                        base::field("validators", &S::validators),
                        base::field("pending_validators", &S::pending_validators),
                        base::field("pending_removals", &S::pending_removals),
                        base::field("staking_pool_mappings", &S::staking_pool_mappings),
                        base::field("inactive_validators", &S::inactive_validators),
                        base::field("at_risk_validators", &S::at_risk_validators));
  }
  friend bool operator==(const ValidatorSet&, const ValidatorSet&) = default;
};

}  // namespace kelm::types
