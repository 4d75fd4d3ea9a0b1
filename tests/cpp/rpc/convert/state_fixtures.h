// Wire messages of the system state and the records they must convert to,
// built side by side: a staking pool and a validator whose values derive
// from a seed byte, so that two of them never agree by accident.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "key_fixtures.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/types/staking_pool.h"
#include "kelm/types/validator_set.h"

namespace kelm::testing {

namespace state_wire = ::kelm::rpc::proto;
namespace state_chain = ::kelm::types;

// 32 bytes, all zero but the last.
inline std::array<uint8_t, 32> low_byte(uint8_t value) {
  std::array<uint8_t, 32> out{};
  out[31] = value;
  return out;
}
inline state_chain::KelmAddress address_of_byte(uint8_t value) { return state_chain::KelmAddress(low_byte(value)); }
inline state_chain::ObjectID id_of_byte(uint8_t value) { return state_chain::ObjectID(low_byte(value)); }
// "0x" and the value in lowercase hex, without padding: "0x1f".
inline std::string short_hex(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

inline state_wire::StakingPool wire_staking_pool(uint8_t seed) {
  state_wire::StakingPool pool;
  pool.id = short_hex(seed);
  pool.activation_epoch = seed;
  pool.kelm_balance = 1000u * seed;
  pool.rewards_pool = 10u * seed;
  pool.pool_token_balance = 900u * seed;
  pool.exchange_rates = {{2, {100, 90}}, {1, {50, seed}}};
  pool.pending_stake = 1;
  pool.pending_total_kelm_withdraw = 2;
  pool.pending_pool_token_withdraw = 3;
  return pool;
}

inline state_chain::StakingPool chain_staking_pool(uint8_t seed) {
  state_chain::StakingPool pool;
  pool.id = id_of_byte(seed);
  pool.activation_epoch = seed;
  pool.kelm_balance = 1000u * seed;
  pool.rewards_pool = 10u * seed;
  pool.pool_token_balance = 900u * seed;
  pool.exchange_rates = {{1, {50, seed}}, {2, {100, 90}}};
  pool.pending_stake = 1;
  pool.pending_total_kelm_withdraw = 2;
  pool.pending_pool_token_withdraw = 3;
  return pool;
}

// Every required field set; no next-epoch value.
inline state_wire::Validator wire_validator(uint8_t seed) {
  state_wire::Validator v;
  v.kelm_address = short_hex(seed);
  v.protocol_pubkey = bls_public_key(seed);
  v.network_pubkey = ed25519_public_key();
  v.worker_pubkey = ed25519_public_key();
  v.net_address = "/ip4/10.0.0." + std::to_string(seed) + "/tcp/8080";
  v.p2p_address = "/ip4/10.0.0." + std::to_string(seed) + "/udp/8084";
  v.primary_address = "/dns/validator-" + std::to_string(seed) + "/tcp/8081";
  v.proxy_address = "/ip4/10.0.0." + std::to_string(seed) + "/tcp/9000/http";
  v.proof_of_possession = bls_signature(seed);
  v.voting_power = 100u + seed;
  v.commission_rate = 200u + seed;
  v.next_epoch_stake = 300u + seed;
  v.next_epoch_commission_rate = 400u + seed;
  v.staking_pool = wire_staking_pool(seed);
  return v;
}

inline state_chain::Validator chain_validator(uint8_t seed) {
  const auto ed = *state_chain::Ed25519VerifyingKey::from_bytes(ed25519_public_key());
  auto multiaddr = [](const std::string& text) { return *state_chain::Multiaddr::from_str(text); };
  return state_chain::Validator{
      state_chain::ValidatorMetadata{
          .kelm_address = address_of_byte(seed),
          .protocol_pubkey = *state_chain::Bls12381PublicKey::from_bytes(bls_public_key(seed)),
          .network_pubkey = ed,
          .worker_pubkey = ed,
          .net_address = multiaddr("/ip4/10.0.0." + std::to_string(seed) + "/tcp/8080"),
          .p2p_address = multiaddr("/ip4/10.0.0." + std::to_string(seed) + "/udp/8084"),
          .primary_address = multiaddr("/dns/validator-" + std::to_string(seed) + "/tcp/8081"),
          .proxy_address = multiaddr("/ip4/10.0.0." + std::to_string(seed) + "/tcp/9000/http"),
          .proof_of_possession = *state_chain::Bls12381Signature::from_bytes(bls_signature(seed)),
          .next_epoch_protocol_pubkey = std::nullopt,
          .next_epoch_network_pubkey = std::nullopt,
          .next_epoch_net_address = std::nullopt,
          .next_epoch_p2p_address = std::nullopt,
          .next_epoch_primary_address = std::nullopt,
          .next_epoch_worker_pubkey = std::nullopt,
          .next_epoch_proof_of_possession = std::nullopt,
          .next_epoch_proxy_address = std::nullopt,
      },
      100u + seed,
      chain_staking_pool(seed),
      200u + seed,
      300u + seed,
      400u + seed,
  };
}

}  // namespace kelm::testing
