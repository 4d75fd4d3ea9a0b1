// The model registry of a wire system state: kelm.rpc.ModelRegistry,
// kelm.rpc.Model and kelm.rpc.PendingModelUpdate into the data model, and
// the manifests they carry.
//
// Registry, model and pending update fail with plain texts (state_fields.h);
// a manifest fails with a TryFromProtoError, whose whole text becomes the
// model's or the update's failure text, e.g.
//   "error converting from protobuf: field: url reason: FIELD_MISSING".
// The first failure ends the conversion; nothing partial is returned.
//
// Order of checks:
//   registry  active_models, pending_models (keys "Invalid ModelId/ObjectID",
//             then the model), staking_pool_mappings (key "Invalid
//             ObjectID", value "Invalid ModelId"), inactive_models,
//             model_report_records (key "Invalid ModelId/ObjectID", reporters
//             "Invalid KelmAddress"); "Missing total_model_stake" last.
//   model     owner ("Missing owner", "Invalid KelmAddress"), manifest,
//             weights_commitment, embedding_commitment,
//             decryption_key_commitment (each "Missing {f}" or "{f} must be
//             32 bytes"), decryption_key (optional, 32 bytes), staking_pool
//             (required), pending_update (optional), the embedding (a tensor
//             of shape [n] unless the list is empty), then "Missing"
//             architecture_version, commit_epoch, commission_rate,
//             next_epoch_commission_rate.
//   update    manifest, the three commitments, "Missing commit_epoch".
//   manifest  missing "manifest version", missing "url" or invalid "url"
//             (absolute URL, the parser's text), missing "metadata" or
//             invalid "metadata" around the metadata's error.
//   metadata  missing "metadata version", missing "checksum" or invalid
//             "checksum" (not 32 bytes), missing "size".
#pragma once

#include <expected>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/convert/state_fields.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/rpc/proto/transaction_kind.pb.h"
#include "kelm/types/manifest.h"
#include "kelm/types/model_registry.h"

namespace kelm::rpc::convert {

StateResult<::kelm::types::ModelRegistry> model_registry_try_from_proto(
    const ::kelm::rpc::proto::ModelRegistry& registry);

StateResult<::kelm::types::ModelV1> model_try_from_proto(const ::kelm::rpc::proto::Model& model);

StateResult<::kelm::types::PendingModelUpdate> pending_model_update_try_from_proto(
    const ::kelm::rpc::proto::PendingModelUpdate& update);

std::expected<::kelm::types::Manifest, TryFromProtoError> manifest_try_from_proto(
    const ::kelm::rpc::proto::Manifest& manifest);

std::expected<::kelm::types::Metadata, TryFromProtoError> metadata_try_from_proto(
    const ::kelm::rpc::proto::Metadata& metadata);

}  // namespace kelm::rpc::convert
