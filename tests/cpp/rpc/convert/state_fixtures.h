// Wire messages of the system state and the records they must convert to,
// built side by side: staking pools, validators, manifests and models whose
// values derive from a seed byte, so that two of them never agree by
// accident.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/rpc/proto/transaction_kind.pb.h"
#include "kelm/types/manifest.h"
#include "kelm/types/model_registry.h"
#include "kelm/types/staking_pool.h"
#include "kelm/types/validator_set.h"
#include "key_fixtures.h"

namespace kelm::testing {

namespace state_wire = ::kelm::rpc::proto;
namespace state_chain = ::kelm::types;

// 32 bytes, all zero but the last.
inline std::array<uint8_t, 32> low_byte(uint8_t value) {
  // Value-initialising with {} zeroes all 32 bytes, so only the last one varies. The tests pair
  // this value with the wire text short_hex gives for the same byte, as "0x1" with low_byte(1).
  std::array<uint8_t, 32> out{};
  out[31] = value;
  return out;
}
inline state_chain::KelmAddress address_of_byte(uint8_t value) { return state_chain::KelmAddress(low_byte(value)); }
inline state_chain::ObjectID id_of_byte(uint8_t value) { return state_chain::ObjectID(low_byte(value)); }
// "0x" and the value in lowercase hex, without padding: "0x1f".
inline std::string short_hex(uint8_t value) {
  // Eight chars hold "0x", at most two hex digits for a uint8_t and the terminator: 31 gives
  // "0x1f", 9 gives "0x9" and 0 gives "0x0".
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Mirrors chain_staking_pool field by field, with the id as text here and as an ObjectID there.
// The seed is promoted to unsigned before each product, so even seed 255 gives 255000 without
// overflow. Seed 1 gives balance 1000, rewards 10 and token balance 900, the figures the
// libprotobuf text test writes out.
inline state_wire::StakingPool wire_staking_pool(uint8_t seed) {
  state_wire::StakingPool pool;
  pool.id = short_hex(seed);
  pool.activation_epoch = seed;
  pool.kelm_balance = 1000u * seed;
  pool.rewards_pool = 10u * seed;
  pool.pool_token_balance = 900u * seed;
  // Epoch 2 is written first here and epoch 1 first in chain_staking_pool, yet the tests expect
  // the two to match after conversion, so the written order of entries plays no part. Only the
  // epoch 1 rate carries the seed.
  pool.exchange_rates = {{2, {100, 90}}, {1, {50, seed}}};
  // The three pending values are fixed and do not change with the seed.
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
  // Only the BLS key and the proof of possession follow the seed; both Ed25519 keys are the same
  // for every seed.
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
  // Offsets of 100, 200, 300 and 400 keep the four numbers apart, so a field converted into the
  // wrong place breaks equality. Seed 1 gives 101, 201, 301 and 401.
  v.voting_power = 100u + seed;
  v.commission_rate = 200u + seed;
  v.next_epoch_stake = 300u + seed;
  v.next_epoch_commission_rate = 400u + seed;
  v.staking_pool = wire_staking_pool(seed);
  return v;
}

inline state_chain::Validator chain_validator(uint8_t seed) {
  // The parse results are dereferenced at once, so the fixture bytes and address strings must be
  // ones these parsers accept. One key serves as both the network and the worker key, as in
  // wire_validator.
  const auto ed = *state_chain::Ed25519VerifyingKey::from_bytes(ed25519_public_key());
  auto multiaddr = [](const std::string& text) { return *state_chain::Multiaddr::from_str(text); };
  // Each next-epoch member is nullopt, to match the wire validator, which sets none. The plain
  // numbers after the metadata fill the Validator's remaining members in declaration order, with
  // the same offsets as wire_validator.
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

// Checksums and commitments on the wire are byte strings of this length; the chain side uses
// array_of, with the same byte in all 32 places.
inline std::vector<uint8_t> bytes_of(uint8_t value, size_t length = 32) { return std::vector<uint8_t>(length, value); }
inline std::array<uint8_t, 32> array_of(uint8_t value) {
  // Left uninitialised because fill writes every element.
  std::array<uint8_t, 32> out;
  out.fill(value);
  return out;
}

inline state_wire::Manifest wire_manifest(const std::string& url, uint8_t checksum, uint64_t size) {
  state_wire::Manifest manifest;
  // The URL and a 32-byte checksum are nested in ManifestV1, Metadata and MetadataV1, the same
  // nesting that chain_manifest builds.
  manifest.version =
      state_wire::ManifestV1{url, state_wire::Metadata{state_wire::MetadataV1{bytes_of(checksum), size}}};
  return manifest;
}
inline state_chain::Manifest chain_manifest(const std::string& url, uint8_t checksum, uint64_t size) {
  // The URL is parsed and dereferenced, so it must be one that ManifestUrl accepts.
  return state_chain::Manifest(state_chain::ManifestV1{
      *state_chain::ManifestUrl::parse(url),
      state_chain::Metadata(state_chain::MetadataV1{state_chain::Checksum(array_of(checksum)), size})});
}

// A committed model, not yet revealed.
inline state_wire::Model wire_model(uint8_t seed) {
  state_wire::Model model;
  model.owner = short_hex(seed);
  model.architecture_version = 1;
  // Seed 9 gives a URL ending in "/models/9", a checksum of 32 bytes of 9 and size 1009.
  model.manifest = wire_manifest("https://example.com/models/" + std::to_string(seed), seed, 1000u + seed);
  // 0x10 + seed is an int narrowed to uint8_t, so the three commitments stay apart only for seeds
  // up to 0xCF. Seed 1 gives 0x11, 0x21 and 0x31, as the libprotobuf text test writes.
  model.weights_commitment = bytes_of(0x10 + seed);
  model.embedding_commitment = bytes_of(0x20 + seed);
  model.decryption_key_commitment = bytes_of(0x30 + seed);
  // The commit epoch and both commission rates are the same for every seed.
  model.commit_epoch = 5;
  model.staking_pool = wire_staking_pool(seed);
  model.commission_rate = 100;
  model.next_epoch_commission_rate = 200;
  return model;
}
// Returns the ModelV1 record held in the registry's active_models map; it is the expected result
// for wire_model with the same seed.
inline state_chain::ModelV1 chain_model(uint8_t seed) {
  state_chain::ModelV1 model;
  model.owner = address_of_byte(seed);
  model.architecture_version = 1;
  model.manifest = chain_manifest("https://example.com/models/" + std::to_string(seed), seed, 1000u + seed);
  model.weights_commitment = state_chain::ModelWeightsCommitment(array_of(0x10 + seed));
  model.embedding_commitment = state_chain::EmbeddingCommitment(array_of(0x20 + seed));
  model.decryption_key_commitment = state_chain::DecryptionKeyCommitment(array_of(0x30 + seed));
  model.commit_epoch = 5;
  model.staking_pool = chain_staking_pool(seed);
  model.commission_rate = 100;
  model.next_epoch_commission_rate = 200;
  return model;
}

}  // namespace kelm::testing
