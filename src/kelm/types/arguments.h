// The argument records: the payloads of the twelve transaction kinds that
// carry a record (see transaction_kind.h).
//
//   network kinds    GenesisTransaction, ConsensusCommitPrologueV1, ChangeEpoch
//   validators       AddValidatorArgs, RemoveValidatorArgs, UpdateValidatorMetadataArgs
//   models           CommitModelArgs, RevealModelArgs, CommitModelUpdateArgs, RevealModelUpdateArgs
//   targets          SubmitDataArgs, ClaimRewardsArgs
//
// Canonical bytes: the fields in declaration order, back to back; a record
// writes nothing of its own. Nothing here checks what a field means: empty
// keys, zero stakes and mismatched lengths are written and read like any
// other value. Byte strings are taken as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/protocol_config/protocol_version.h"
#include "kelm/protocol_config/tensor.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"
#include "kelm/types/manifest.h"
#include "kelm/types/object.h"

namespace kelm::types {

using protocol_config::KelmTensor;
using protocol_config::ProtocolVersion;
using ByteString = std::vector<uint8_t>;

// The objects a genesis creates, in order. Copies share the Object handles.
struct GenesisTransaction {
  // Written in vector order, so reordering the objects changes the bytes; the defaulted ==
  // compares the vectors element by element using Object's own ==.
  std::vector<Object> objects;

  static constexpr auto describe() {
    return base::record("GenesisTransaction", base::field("objects", &GenesisTransaction::objects));
  }
  friend bool operator==(const GenesisTransaction&, const GenesisTransaction&) = default;
};

// 91 canonical bytes, 99 with sub_dag_index present.
struct ConsensusCommitPrologueV1 {
  uint64_t epoch = 0;
  uint64_t round = 0;
  // Absent writes one 00 byte; present writes eight bytes more, which is the difference between 91
  // and 99 in the note above.
  std::optional<uint64_t> sub_dag_index;
  uint64_t commit_timestamp_ms = 0;
  // Of the 91 bytes, epoch, round, the absent index and the timestamp take 8 + 8 + 1 + 8 = 25, so
  // the two digests take the remaining 66.
  ConsensusCommitDigest consensus_commit_digest;
  AdditionalConsensusStateDigest additional_state_digest;

  // The field list follows the declaration order, which is the byte order; when a field is added
  // or moved, the struct and this list must change together.
  static constexpr auto describe() {
    using T = ConsensusCommitPrologueV1;
    return base::record("ConsensusCommitPrologueV1", base::field("epoch", &T::epoch), base::field("round", &T::round),
                        base::field("sub_dag_index", &T::sub_dag_index),
                        base::field("commit_timestamp_ms", &T::commit_timestamp_ms),
                        base::field("consensus_commit_digest", &T::consensus_commit_digest),
                        base::field("additional_state_digest", &T::additional_state_digest));
  }
  // Compares all six fields, so an absent sub_dag_index and a present zero make two prologues
  // unequal, just as they give 91 and 99 bytes.
  friend bool operator==(const ConsensusCommitPrologueV1&, const ConsensusCommitPrologueV1&) = default;
};

// Has no fixed byte size, because epoch_randomness is a byte string of any length.
struct ChangeEpoch {
  uint64_t epoch = 0;
  uint64_t epoch_start_timestamp_ms = 0;
  ProtocolVersion protocol_version;
  uint64_t fees = 0;
  ByteString epoch_randomness;

  static constexpr auto describe() {
    using T = ChangeEpoch;
    return base::record("ChangeEpoch", base::field("epoch", &T::epoch),
                        base::field("epoch_start_timestamp_ms", &T::epoch_start_timestamp_ms),
                        base::field("protocol_version", &T::protocol_version), base::field("fees", &T::fees),
                        base::field("epoch_randomness", &T::epoch_randomness));
  }
  friend bool operator==(const ChangeEpoch&, const ChangeEpoch&) = default;
};

// Keys first, then addresses (UpdateValidatorMetadataArgs has them the
// other way round).
struct AddValidatorArgs {
  // All eight fields share one type, so two fields swapped in an aggregate initializer still
  // compile; designated initializers keep each value on its intended field.
  ByteString pubkey_bytes;
  ByteString network_pubkey_bytes;
  ByteString worker_pubkey_bytes;
  ByteString proof_of_possession;
  ByteString net_address;
  ByteString p2p_address;
  ByteString primary_address;
  ByteString proxy_address;

  static constexpr auto describe() {
    using T = AddValidatorArgs;
    return base::record("AddValidatorArgs", base::field("pubkey_bytes", &T::pubkey_bytes),
                        base::field("network_pubkey_bytes", &T::network_pubkey_bytes),
                        base::field("worker_pubkey_bytes", &T::worker_pubkey_bytes),
                        base::field("proof_of_possession", &T::proof_of_possession),
                        base::field("net_address", &T::net_address), base::field("p2p_address", &T::p2p_address),
                        base::field("primary_address", &T::primary_address),
                        base::field("proxy_address", &T::proxy_address));
  }
  friend bool operator==(const AddValidatorArgs&, const AddValidatorArgs&) = default;
};

struct RemoveValidatorArgs {
  // The same kind of byte string as AddValidatorArgs::pubkey_bytes; nothing here ties it to a
  // validator that was added.
  ByteString pubkey_bytes;

  static constexpr auto describe() {
    return base::record("RemoveValidatorArgs", base::field("pubkey_bytes", &RemoveValidatorArgs::pubkey_bytes));
  }
  friend bool operator==(const RemoveValidatorArgs&, const RemoveValidatorArgs&) = default;
};

// Values for the next epoch; an absent field sends none (one 00 byte).
struct UpdateValidatorMetadataArgs {
  // Each field is independent: a present empty value differs from an absent one, both under == and
  // in the bytes, where only absence is the lone 00 byte.
  std::optional<ByteString> next_epoch_network_address;
  std::optional<ByteString> next_epoch_p2p_address;
  std::optional<ByteString> next_epoch_primary_address;
  std::optional<ByteString> next_epoch_proxy_address;
  // The keys come as protocol, worker, network, then proof of possession, whereas AddValidatorArgs
  // has network before worker. A field-by-field copy between the two records must therefore go by
  // name, not by position.
  std::optional<ByteString> next_epoch_protocol_pubkey;
  std::optional<ByteString> next_epoch_worker_pubkey;
  std::optional<ByteString> next_epoch_network_pubkey;
  std::optional<ByteString> next_epoch_proof_of_possession;

  static constexpr auto describe() {
    using T = UpdateValidatorMetadataArgs;
    return base::record("UpdateValidatorMetadataArgs",
                        base::field("next_epoch_network_address", &T::next_epoch_network_address),
                        base::field("next_epoch_p2p_address", &T::next_epoch_p2p_address),
                        base::field("next_epoch_primary_address", &T::next_epoch_primary_address),
                        base::field("next_epoch_proxy_address", &T::next_epoch_proxy_address),
                        base::field("next_epoch_protocol_pubkey", &T::next_epoch_protocol_pubkey),
                        base::field("next_epoch_worker_pubkey", &T::next_epoch_worker_pubkey),
                        base::field("next_epoch_network_pubkey", &T::next_epoch_network_pubkey),
                        base::field("next_epoch_proof_of_possession", &T::next_epoch_proof_of_possession));
  }
  friend bool operator==(const UpdateValidatorMetadataArgs&, const UpdateValidatorMetadataArgs&) = default;
};

// architecture_version sits between the first two commitments.
struct CommitModelArgs {
  Manifest manifest;  // the encrypted weights
  ModelWeightsCommitment weights_commitment;
  // Moving this next to stake_amount, where the other integers are, would change the canonical
  // bytes of every CommitModelArgs.
  uint64_t architecture_version = 0;
  EmbeddingCommitment embedding_commitment;
  DecryptionKeyCommitment decryption_key_commitment;
  uint64_t stake_amount = 0;  // shannons
  uint64_t commission_rate = 0;

  // As in every record here, the names and order in this list must stay in step with the
  // declarations above.
  static constexpr auto describe() {
    using T = CommitModelArgs;
    return base::record("CommitModelArgs", base::field("manifest", &T::manifest),
                        base::field("weights_commitment", &T::weights_commitment),
                        base::field("architecture_version", &T::architecture_version),
                        base::field("embedding_commitment", &T::embedding_commitment),
                        base::field("decryption_key_commitment", &T::decryption_key_commitment),
                        base::field("stake_amount", &T::stake_amount),
                        base::field("commission_rate", &T::commission_rate));
  }
  friend bool operator==(const CommitModelArgs&, const CommitModelArgs&) = default;
};

struct RevealModelArgs {
  ObjectID model_id;
  // Where CommitModelArgs carries a DecryptionKeyCommitment and an EmbeddingCommitment, this
  // record carries a DecryptionKey and a KelmTensor embedding; nothing here compares the two.
  DecryptionKey decryption_key;
  KelmTensor embedding;

  static constexpr auto describe() {
    using T = RevealModelArgs;
    return base::record("RevealModelArgs", base::field("model_id", &T::model_id),
                        base::field("decryption_key", &T::decryption_key), base::field("embedding", &T::embedding));
  }
  friend bool operator==(const RevealModelArgs&, const RevealModelArgs&) = default;
};

// An update carries no architecture version, stake or commission rate.
struct CommitModelUpdateArgs {
  // Written first; CommitModelArgs has no model id, so the two commit records do not line up field
  // for field.
  ObjectID model_id;
  Manifest manifest;  // the new encrypted weights
  ModelWeightsCommitment weights_commitment;
  EmbeddingCommitment embedding_commitment;
  DecryptionKeyCommitment decryption_key_commitment;

  static constexpr auto describe() {
    using T = CommitModelUpdateArgs;
    return base::record("CommitModelUpdateArgs", base::field("model_id", &T::model_id),
                        base::field("manifest", &T::manifest),
                        base::field("weights_commitment", &T::weights_commitment),
                        base::field("embedding_commitment", &T::embedding_commitment),
                        base::field("decryption_key_commitment", &T::decryption_key_commitment));
  }
  friend bool operator==(const CommitModelUpdateArgs&, const CommitModelUpdateArgs&) = default;
};

// The same fields and bytes as RevealModelArgs; only the kind tells a
// revealed update from a revealed model.
struct RevealModelUpdateArgs {
  // Although the layout is identical, this is a distinct type, so neither reveal record converts
  // to the other; moving between them needs a copy field by field.
  ObjectID model_id;
  DecryptionKey decryption_key;
  KelmTensor embedding;

  static constexpr auto describe() {
    using T = RevealModelUpdateArgs;
    return base::record("RevealModelUpdateArgs", base::field("model_id", &T::model_id),
                        base::field("decryption_key", &T::decryption_key), base::field("embedding", &T::embedding));
  }
  friend bool operator==(const RevealModelUpdateArgs&, const RevealModelUpdateArgs&) = default;
};

struct SubmitDataArgs {
  // target_id and model_id are both ObjectIDs, so swapping them in an initializer compiles; in the
  // bytes target_id comes first, then the manifest, then model_id.
  ObjectID target_id;
  SubmissionManifest data_manifest;
  ObjectID model_id;  // the model the submission is scored with
  KelmTensor embedding;
  // The three tensors are written in the order embedding, distance_score, loss_score; their shapes
  // and values are not checked against one another here.
  KelmTensor distance_score;
  KelmTensor loss_score;
  // Last in the bytes, after the three tensors.
  ObjectRef bond_coin;

  static constexpr auto describe() {
    using T = SubmitDataArgs;
    return base::record("SubmitDataArgs", base::field("target_id", &T::target_id),
                        base::field("data_manifest", &T::data_manifest), base::field("model_id", &T::model_id),
                        base::field("embedding", &T::embedding), base::field("distance_score", &T::distance_score),
                        base::field("loss_score", &T::loss_score), base::field("bond_coin", &T::bond_coin));
  }
  friend bool operator==(const SubmitDataArgs&, const SubmitDataArgs&) = default;
};

// 32 canonical bytes: the target id.
struct ClaimRewardsArgs {
  // The 32 bytes are ObjectID's raw address bytes, since neither ObjectID nor this record adds any
  // framing of its own.
  ObjectID target_id;

  static constexpr auto describe() {
    return base::record("ClaimRewardsArgs", base::field("target_id", &ClaimRewardsArgs::target_id));
  }
  // Equal exactly when the target ids hold the same 32 bytes, through ObjectID's defaulted
  // comparison.
  friend bool operator==(const ClaimRewardsArgs&, const ClaimRewardsArgs&) = default;
};

}  // namespace kelm::types
