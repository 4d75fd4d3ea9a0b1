// Sample values of the reporting records (effects and statuses, the error
// catalogue, objects, checkpoints and committees, the system state), shared
// by the C++ tests and the Python tests' fixture module (_kelm_testing).
// Byte patterns are distinct, so a value written in the wrong place shows.
// The Python rendering tests spell out what each sample must look like;
// changing a sample means changing them too.
#pragma once

#include <blst.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kind_samples.h"
#include "kelm/base/hex.h"
#include "kelm/base/record.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/committee.h"
#include "kelm/types/effects.h"
#include "kelm/types/execution_status.h"
#include "kelm/types/kelm_error.h"
#include "kelm/types/object.h"
#include "kelm/types/system_state.h"

namespace kelm::types::samples {

// Valid BLS12-381 points: a G2 public key and a G1 signature.
inline const char* const kG2Hex =
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";
inline const char* const kG1Hex =
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
// An Ed25519 public key (RFC 8032, test 1) and its Base64 text.
inline const char* const kEd25519Hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline const char* const kEd25519Base64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

inline Ed25519VerifyingKey ed25519_key() { return *Ed25519VerifyingKey::from_bytes(*base::from_hex(kEd25519Hex)); }
inline Bls12381Signature bls_signature() { return *Bls12381Signature::from_bytes(*base::from_hex(kG1Hex)); }

// A BLS12-381 public key derived from a seed byte.
inline Bls12381PublicKey bls_key(uint8_t seed) {
  std::array<uint8_t, 32> ikm;
  ikm.fill(seed);
  blst_scalar secret;
  blst_keygen(&secret, ikm.data(), ikm.size(), nullptr, 0);
  blst_p2 point;
  blst_sk_to_pk_in_g2(&point, &secret);
  std::array<uint8_t, 96> compressed;
  blst_p2_compress(compressed.data(), &point);
  return *Bls12381PublicKey::from_bytes(compressed);
}

inline AuthorityPublicKeyBytes name_of(uint8_t seed) { return AuthorityPublicKeyBytes(bls_key(seed)); }

inline Authority authority_of(uint8_t seed, uint64_t stake) {
  return Authority{stake,
                   *Multiaddr::from_str("/ip4/127.0.0.1/tcp/8080"),
                   "host",
                   ProtocolPublicKey{ed25519_key()},
                   NetworkPublicKey{ed25519_key()},
                   bls_key(seed)};
}

// A committee whose members (named by their seeds) share the voting power
// equally; each member's stake is its voting power.
inline Committee committee_of(uint64_t epoch, const std::vector<uint8_t>& seeds) {
  Committee::VotingRights rights;
  Committee::Authorities authorities;
  const uint64_t power = Committee::kTotalVotingPower / seeds.size();
  for (uint8_t seed : seeds) {
    rights.emplace(name_of(seed), power);
    authorities.emplace(name_of(seed), authority_of(seed, power));
  }
  return *Committee::create(epoch, std::move(rights), std::move(authorities));
}

// ---- Effects and statuses ----

inline ExecutionStatus failure(ExecutionFailureStatus error) { return {ExecutionFailure{std::move(error)}}; }

// Every shape of object change and of unchanged shared object.
inline TransactionEffects effects() {
  TransactionEffectsV1 v1;
  v1.executed_epoch = 7;
  v1.transaction_fee = {1, 2, 3, 6};
  v1.transaction_digest = TransactionDigest(filled(0x10));
  v1.gas_object_index = 0;
  v1.dependencies = {TransactionDigest(filled(0x11)), TransactionDigest(filled(0x12))};
  v1.version = Version(13);
  v1.changed_objects = {
      {ObjectID(filled(0x21)),
       {ObjectIn{ObjectIn::Exist{{Version(11), ObjectDigest(filled(0x22))}, Owner{AddressOwner{kAddress}}}},
        ObjectOut{ObjectOut::ObjectWrite{ObjectDigest(filled(0x23)), Owner{SharedOwner{Version(5)}}}},
        IdOperation{UnitVariant<"None">{}}}},
      {ObjectID(filled(0x24)),
       {ObjectIn{ObjectIn::NotExist{}},
        ObjectOut{ObjectOut::ObjectWrite{ObjectDigest(filled(0x25)), Owner{ImmutableOwner{}}}},
        IdOperation{UnitVariant<"Created">{}}}},
      {ObjectID(filled(0x26)),
       {ObjectIn{ObjectIn::Exist{{Version(12), ObjectDigest(filled(0x27))}, Owner{ImmutableOwner{}}}},
        ObjectOut{ObjectOut::NotExist{}}, IdOperation{UnitVariant<"Deleted">{}}}},
  };
  v1.unchanged_shared_objects = {
      {ObjectID(filled(0x31)),
       UnchangedSharedKind{UnchangedSharedKind::ReadOnlyRoot{Version(3), ObjectDigest(filled(0x32))}}},
      {ObjectID(filled(0x33)), UnchangedSharedKind{UnchangedSharedKind::MutateDeleted{Version(4)}}},
      {ObjectID(filled(0x34)), UnchangedSharedKind{UnchangedSharedKind::ReadDeleted{Version(5)}}},
      {ObjectID(filled(0x35)), UnchangedSharedKind{UnchangedSharedKind::Cancelled{Version(6)}}},
  };
  return TransactionEffects(std::move(v1));
}

// Success, a failure without fields, one with fields, one from the catalogue.
inline std::vector<ExecutionStatus> statuses() {
  namespace f = execution_failure;
  return {
      ExecutionStatus{},
      failure({f::InsufficientGas{}}),
      failure({f::InsufficientBond{1000, 10}}),
      failure({f::KelmErrorFailure{KelmError{kelm_error::ObjectLockConflict{kCoin, TransactionDigest(filled(0x0e))}}}}),
  };
}

// ---- Objects: owned by an address, shared, immutable ----

inline std::vector<Object> objects() {
  std::vector<uint8_t> balance(8, 0);
  balance[0] = 0xe8;  // 1000, little-endian
  balance[1] = 0x03;
  return {
      Object(ObjectData::new_with_id(ObjectID(filled(0x51)), {ObjectType::Coin{}}, Version(9), balance),
             {AddressOwner{kAddress}}, TransactionDigest(filled(0x61))),
      Object(ObjectData::new_with_id(ObjectID(filled(0x52)), {ObjectType::SystemState{}}, Version(2), {}),
             {SharedOwner{Version(1)}}, TransactionDigest(filled(0x62))),
      genesis_object(),
  };
}

// ---- Checkpoints ----

// The last checkpoint of epoch 4: both commitment kinds, a committee of two
// for the next epoch, signed by members 0 and 2.
inline CertifiedCheckpointSummary checkpoint() {
  CheckpointSummary summary;
  summary.epoch = 4;
  summary.sequence_number = 99;
  summary.network_total_transactions = 1000;
  summary.content_digest = CheckpointContentsDigest(filled(0x71));
  summary.previous_digest = CheckpointDigest(filled(0x72));
  summary.epoch_rolling_transaction_fees = {1, 2, 3, 6};
  summary.timestamp_ms = 1700000000000;
  summary.checkpoint_commitments = {CheckpointCommitment{LiveObjectSetCommitment{{Digest(filled(0x73))}}},
                                    CheckpointCommitment{ArtifactsCommitment{CheckpointArtifactsDigest(filled(0x74))}}};
  summary.end_of_epoch_data =
      EndOfEpochData{committee_of(5, {1, 2}), 8,
                     {CheckpointCommitment{ArtifactsCommitment{CheckpointArtifactsDigest(filled(0x75))}}}};
  summary.version_specific_data = {7, 8};
  const std::vector<uint32_t> signers = {0, 2};
  return {summary, AuthorityQuorumSignInfo{4, bls_signature(), RoaringBitmap::from_values(signers)}};
}

// A first checkpoint: no previous digest, no end-of-epoch data, no signers.
inline CertifiedCheckpointSummary genesis_checkpoint() {
  return {CheckpointSummary{}, AuthorityQuorumSignInfo{0, bls_signature(), RoaringBitmap{}}};
}

// ---- The system state ----

inline Validator validator(uint8_t seed) {
  const auto ed = ed25519_key();
  const auto net = *Multiaddr::from_str("/ip4/10.0.0.1/tcp/8080/http");
  ValidatorMetadata metadata{KelmAddress(filled(seed)),
                             *Bls12381PublicKey::from_bytes(*base::from_hex(kG2Hex)),
                             ed,
                             ed,
                             net,
                             net,
                             net,
                             Multiaddr::empty(),
                             bls_signature(),
                             std::nullopt,
                             ed,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
  StakingPool pool;
  pool.id = ObjectID(filled(static_cast<uint8_t>(seed + 1)));
  pool.exchange_rates = {{5, {50, 5}}, {2, {20, 2}}};
  return Validator{metadata, 100, pool, 200, 300, 400};
}

// Each integer parameter holds its position in the record (1 to 28); the
// three thresholds are 0.5, 1.0 and 0.25.
inline SystemParameters parameters() {
  SystemParameters p;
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
  p.target_initial_distance_threshold = protocol_config::KelmTensor::scalar(0.5f);
  p.target_reward_allocation_bps = 17;
  p.target_hits_per_epoch = 18;
  p.target_hits_ema_decay_bps = 19;
  p.target_difficulty_adjustment_rate_bps = 20;
  p.target_max_distance_threshold = protocol_config::KelmTensor::scalar(1.0f);
  p.target_min_distance_threshold = protocol_config::KelmTensor::scalar(0.25f);
  p.target_initial_targets_per_epoch = 23;
  p.target_submitter_reward_share_bps = 24;
  p.target_model_reward_share_bps = 25;
  p.target_claimer_incentive_bps = 26;
  p.submission_bond_per_byte = 27;
  p.max_submission_data_size = 28;
  return p;
}

// A model owned by the address filled with `seed`, whose staking pool id is
// filled with seed + 0x10. A revealed model has its key, its embedding and
// a pending update; an unrevealed one has none of them.
inline ModelV1 model(uint8_t seed, bool revealed) {
  ModelV1 m;
  m.owner = KelmAddress(filled(seed));
  m.architecture_version = 1;
  m.manifest = manifest();
  m.weights_commitment = ModelWeightsCommitment(filled(0x91));
  m.embedding_commitment = EmbeddingCommitment(filled(0x92));
  m.decryption_key_commitment = DecryptionKeyCommitment(filled(0x93));
  m.commit_epoch = 2;
  m.staking_pool.id = ObjectID(filled(static_cast<uint8_t>(seed + 0x10)));
  m.staking_pool.activation_epoch = 2;
  m.staking_pool.kelm_balance = 1000;
  m.staking_pool.rewards_pool = 10;
  m.staking_pool.pool_token_balance = 1000;
  m.staking_pool.exchange_rates = {{2, {1000, 1000}}};
  m.commission_rate = 100;
  m.next_epoch_commission_rate = 200;
  if (revealed) {
    m.decryption_key = DecryptionKey(filled(0x97));
    m.embedding = embedding();
    m.pending_update = PendingModelUpdate{manifest("https://b.example/w"), ModelWeightsCommitment(filled(0x94)),
                                          EmbeddingCommitment(filled(0x95)), DecryptionKeyCommitment(filled(0x96)), 3};
  }
  return m;
}

inline SystemState system_state() {
  SystemStateV1 s;
  s.epoch = 3;
  s.protocol_version = 4;
  s.validators.total_stake = 1000;
  s.validators.validators = {validator(2), validator(1)};
  s.validators.pending_validators = {validator(3)};
  s.validators.pending_removals = {1, 0};
  s.validators.staking_pool_mappings = {{ObjectID(filled(3)), KelmAddress(filled(2))}};
  s.validators.inactive_validators = {{ObjectID(filled(5)), validator(4)}};
  s.validators.at_risk_validators = {{KelmAddress(filled(1)), 2}};
  s.parameters = parameters();
  s.epoch_start_timestamp_ms = 1700000000000;
  s.validator_report_records = {{KelmAddress(filled(2)), ReporterSet{KelmAddress(filled(9)), KelmAddress(filled(8))}}};
  s.model_registry.active_models = {{ObjectID(filled(0x41)), model(0x41, true)}};
  s.model_registry.pending_models = {{ObjectID(filled(0x42)), model(0x42, false)}};
  s.model_registry.staking_pool_mappings = {{ObjectID(filled(0x51)), ObjectID(filled(0x41))}};
  s.model_registry.total_model_stake = 5000;
  s.model_registry.model_report_records = {{ObjectID(filled(0x41)), ReporterSet{KelmAddress(filled(7))}}};
  s.emission_pool = {100, 10};
  s.target_state = {protocol_config::KelmTensor::scalar(0.5f), 1, 2, 3, 4};
  s.safe_mode = true;
  s.safe_mode_accumulated_fees = 11;
  s.safe_mode_accumulated_emissions = 12;
  return SystemState(std::move(s));
}

// ---- One value of every kind of a catalogue ----

// Makes a value of a described type with every field filled in declaration
// order from a running counter (1, 2, 3, ...): integers take the number,
// texts "s" and the number, ids, addresses and digests the 32 bytes filled
// with it, authority names and peer ids their bytes filled with it, tensors
// the scalar of it, optional values are present, lists and maps hold one
// element, tuples fill their members in order, and bool is true (taking a
// number too). A nested enumeration takes the variant whose index is the
// number modulo the variant count, except that a nested KelmError is
// always the first kind (its text filled as above), and a committee is
// committee_of(1, {1}) (taking no number).
class Filler {
 public:
  template <class T>
  T make();

 private:
  uint8_t next() { return counter_++; }

  template <class V, size_t... I>
  V make_variant(size_t index, std::index_sequence<I...>) {
    V out;
    ((index == I ? (out = V(std::in_place_index<I>, make<std::variant_alternative_t<I, V>>()), true) : false) || ...);
    return out;
  }

  template <class T>
  T make_record() {
    T out;
    base::for_each_field(T::describe(), [&](const auto& f) {
      using F = typename std::decay_t<decltype(f)>::value_type;
      out.*(f.member) = make<F>();
    });
    return out;
  }

  uint8_t counter_ = 1;
};

template <class T>
T Filler::make() {
  using namespace base::detail;
  if constexpr (std::is_same_v<T, bool>) {
    next();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(next());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "s" + std::to_string(next());
  } else if constexpr (std::is_same_v<T, Version>) {
    return Version(next());
  } else if constexpr (std::is_constructible_v<T, const Bytes32&>) {
    return T(filled(next()));
  } else if constexpr (std::is_same_v<T, AuthorityPublicKeyBytes>) {
    std::array<uint8_t, AuthorityPublicKeyBytes::kLength> bytes;
    bytes.fill(next());
    return AuthorityPublicKeyBytes(bytes);
  } else if constexpr (std::is_same_v<T, PeerId>) {
    PeerId peer;
    peer.bytes.fill(next());
    return peer;
  } else if constexpr (std::is_same_v<T, protocol_config::KelmTensor>) {
    return protocol_config::KelmTensor::scalar(static_cast<float>(next()));
  } else if constexpr (std::is_same_v<T, base::Box<Committee>>) {
    return base::Box<Committee>(committee_of(1, {1}));
  } else if constexpr (std::is_same_v<T, kelm_error::UnknownSigner>) {
    // Built by hand: a committee has no default value.
    auto signer = make<std::optional<std::string>>();
    auto index = make<std::optional<uint32_t>>();
    return kelm_error::UnknownSigner{std::move(signer), index, make<base::Box<Committee>>()};
  } else if constexpr (std::is_same_v<T, KelmError>) {
    return KelmError{kelm_error::InvalidCommittee{make<std::string>()}};
  } else if constexpr (is_box<T>::value) {
    return T(make<std::decay_t<decltype(*std::declval<T>())>>());
  } else if constexpr (is_std_optional<T>::value) {
    return make<typename T::value_type>();
  } else if constexpr (is_std_vector<T>::value) {
    return T{make<typename T::value_type>()};
  } else if constexpr (is_std_map<T>::value) {
    auto key = make<typename T::key_type>();
    auto value = make<typename T::mapped_type>();
    T out;
    out.emplace(std::move(key), std::move(value));
    return out;
  } else if constexpr (is_tuple_like<T>::value) {
    return [this]<size_t... I>(std::index_sequence<I...>) {
      return T{make<std::tuple_element_t<I, T>>()...};  // braced: evaluated in order
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (base::DescribedEnum<T>) {
    using V = std::decay_t<decltype(std::declval<T>().value)>;
    T out;
    out.value = make_variant<V>(next() % std::variant_size_v<V>, std::make_index_sequence<std::variant_size_v<V>>{});
    return out;
  } else if constexpr (base::DescribedRecord<T>) {
    return make_record<T>();
  } else {
    static_assert(sizeof(T) == 0, "the filler cannot make this type");
  }
}

// One value of each kind of a catalogue enumeration (KelmError,
// ExecutionFailureStatus), in index order, each filled by a fresh Filler.
template <class E>
std::vector<E> one_of_each() {
  using V = decltype(E::value);
  std::vector<E> out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       Filler filler;
       E e;
       e.value = V(std::in_place_index<I>, filler.make<std::variant_alternative_t<I, V>>());
       out.push_back(std::move(e));
     }()),
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

}  // namespace kelm::types::samples
