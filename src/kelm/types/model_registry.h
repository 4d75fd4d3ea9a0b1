// The model registry of the system state: every model by id (active,
// pending and inactive), the staking pools of models, and who reported
// which model.
//
// A model is held as its version-1 record, without a version wrapper.
// Commitments and decryption keys render as Base58, tensors as their
// dtype, bytes and shape, absent values as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kelm/base/record.h"
#include "kelm/protocol_config/tensor.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"
#include "kelm/types/manifest.h"
#include "kelm/types/reporter_set.h"
#include "kelm/types/staking_pool.h"

namespace kelm::types {

// A committed update of a model's weights, waiting to be revealed.
struct PendingModelUpdate {
  Manifest manifest;
  ModelWeightsCommitment weights_commitment;
  EmbeddingCommitment embedding_commitment;
  DecryptionKeyCommitment decryption_key_commitment;
  uint64_t commit_epoch = 0;

  static constexpr auto describe() {
    using U = PendingModelUpdate;
    return base::record("PendingModelUpdate", base::field("manifest", &U::manifest),
                        base::field("weights_commitment", &U::weights_commitment),
                        base::field("embedding_commitment", &U::embedding_commitment),
                        base::field("decryption_key_commitment", &U::decryption_key_commitment),
                        base::field("commit_epoch", &U::commit_epoch));
  }
  friend bool operator==(const PendingModelUpdate&, const PendingModelUpdate&) = default;
};

struct ModelV1 {
  KelmAddress owner;
  uint64_t architecture_version = 0;
  Manifest manifest;  // of the encrypted weights
  ModelWeightsCommitment weights_commitment;
  EmbeddingCommitment embedding_commitment;
  DecryptionKeyCommitment decryption_key_commitment;
  uint64_t commit_epoch = 0;
  std::optional<DecryptionKey> decryption_key;           // present once revealed
  std::optional<protocol_config::KelmTensor> embedding;  // when present, shape [number of values]
  StakingPool staking_pool;
  uint64_t commission_rate = 0;
  uint64_t next_epoch_commission_rate = 0;
  std::optional<PendingModelUpdate> pending_update;

  static constexpr auto describe() {
    using M = ModelV1;
    return base::record(
        "ModelV1", base::field("owner", &M::owner), base::field("architecture_version", &M::architecture_version),
        base::field("manifest", &M::manifest), base::field("weights_commitment", &M::weights_commitment),
        base::field("embedding_commitment", &M::embedding_commitment),
        base::field("decryption_key_commitment", &M::decryption_key_commitment),
        base::field("commit_epoch", &M::commit_epoch), base::field("decryption_key", &M::decryption_key),
        base::field("embedding", &M::embedding), base::field("staking_pool", &M::staking_pool),
        base::field("commission_rate", &M::commission_rate),
        base::field("next_epoch_commission_rate", &M::next_epoch_commission_rate),
        base::field("pending_update", &M::pending_update));
  }
  friend bool operator==(const ModelV1&, const ModelV1&) = default;
};

// Default-constructed: the registry of a system state that reported none,
// with empty maps and no stake.
struct ModelRegistry {
  std::map<ObjectID, ModelV1> active_models;  // keyed by model id
  std::map<ObjectID, ModelV1> pending_models;
  std::map<ObjectID, ObjectID> staking_pool_mappings;  // staking pool id -> model id
  std::map<ObjectID, ModelV1> inactive_models;
  uint64_t total_model_stake = 0;
  std::map<ObjectID, ReporterSet> model_report_records;  // model id -> its reporters

  static constexpr auto describe() {
    using R = ModelRegistry;
    return base::record("ModelRegistry", base::field("active_models", &R::active_models),
                        base::field("pending_models", &R::pending_models),
                        base::field("staking_pool_mappings", &R::staking_pool_mappings),
                        base::field("inactive_models", &R::inactive_models),
                        base::field("total_model_stake", &R::total_model_stake),
                        base::field("model_report_records", &R::model_report_records));
  }
  friend bool operator==(const ModelRegistry&, const ModelRegistry&) = default;
};

}  // namespace kelm::types
