/*
 * Converts the wire model registry, its models, pending updates and manifests into chain values,
 * stopping at the first failure. Registry maps go through convert_keyed_map, each with a key
 * parser and a value converter. Models and updates share the three-commitment reader. A manifest's
 * TryFromProtoError becomes the plain failure text of the model or update that holds it. A model's
 * remaining scalars are copied last, through a table pairing wire and chain member pointers.
 */
#include "kelm/rpc/convert/model_registry.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelm/protocol_config/tensor.h"
#include "kelm/rpc/convert/validators.h"
#include "kelm/url/url.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;

// A 32-byte commitment: "Missing {field}" or "{field} must be 32 bytes".
template <class Commitment>
StateResult<Commitment> commitment_from_bytes(const std::optional<std::vector<uint8_t>>& bytes,
                                              std::string_view field) {
  // Absence is checked before the length, so a missing commitment never reports as a wrong size.
  if (!bytes) return missing_field(field);
  auto commitment = Commitment::from_bytes(*bytes);
  if (!commitment) return std::unexpected(std::string(field) + " must be 32 bytes");
  return *commitment;
}

// A manifest as a model's failure: the structured error's whole text.
StateResult<chain::Manifest> model_manifest(const std::optional<wire::Manifest>& manifest) {
  if (!manifest) return missing_field("manifest");
  auto converted = manifest_try_from_proto(*manifest);
  // The structured error's full message becomes the plain text, so the failing field and reason
  // stay readable inside a model's failure.
  if (!converted) return std::unexpected(converted.error().message());
  return std::move(*converted);
}

struct Commitments {
  chain::ModelWeightsCommitment weights;
  chain::EmbeddingCommitment embedding;
  chain::DecryptionKeyCommitment decryption_key;
};

// The three commitments of a model or an update, in this order.
template <class Wire>
StateResult<Commitments> commitments_of(const Wire& wire) {
  // The order is weights, then embedding, then decryption key. With two bad commitments, only the
  // first of them in this order is reported.
  auto weights = commitment_from_bytes<chain::ModelWeightsCommitment>(wire.weights_commitment, "weights_commitment");
  if (!weights) return failure_of(weights);
  auto embedding = commitment_from_bytes<chain::EmbeddingCommitment>(wire.embedding_commitment, "embedding_commitment");
  if (!embedding) return failure_of(embedding);
  auto decryption_key = commitment_from_bytes<chain::DecryptionKeyCommitment>(wire.decryption_key_commitment,
                                                                              "decryption_key_commitment");
  if (!decryption_key) return failure_of(decryption_key);
  return Commitments{*weights, *embedding, *decryption_key};
}

// Active, pending and inactive models and report records all use this parser, so a bad key in any
// of the four maps reports the same text.
StateResult<chain::ObjectID> parse_model_key(const std::string& text) {
  return parse_state_object_id(text, "Invalid ModelId/ObjectID");
}

}  // namespace

StateResult<chain::ModelRegistry> model_registry_try_from_proto(const wire::ModelRegistry& registry) {
  chain::ModelRegistry out;
  // The maps convert in this fixed order. A bad active model is reported even when a later map,
  // such as staking_pool_mappings, would also fail.
  auto active = convert_keyed_map(registry.active_models, parse_model_key, model_try_from_proto);
  if (!active) return failure_of(active);
  out.active_models = std::move(*active);

  auto pending = convert_keyed_map(registry.pending_models, parse_model_key, model_try_from_proto);
  if (!pending) return failure_of(pending);
  out.pending_models = std::move(*pending);

  // Both sides of a pool mapping are object ids. In a failure they are told apart only by the
  // text: the key says ObjectID, the value says ModelId.
  auto mappings = convert_keyed_map(
      registry.staking_pool_mappings,
      [](const std::string& text) { return parse_state_object_id(text, "Invalid ObjectID"); },
      [](const std::string& text) { return parse_state_object_id(text, "Invalid ModelId"); });
  if (!mappings) return failure_of(mappings);
  out.staking_pool_mappings = std::move(*mappings);

  auto inactive = convert_keyed_map(registry.inactive_models, parse_model_key, model_try_from_proto);
  if (!inactive) return failure_of(inactive);
  out.inactive_models = std::move(*inactive);

  auto reports = convert_keyed_map(registry.model_report_records, parse_model_key, reporter_set_from_proto);
  if (!reports) return failure_of(reports);
  out.model_report_records = std::move(*reports);

  // total_model_stake is checked after every map, so a registry that lacks it but holds a bad
  // model reports the model.
  auto total = required_scalar(registry.total_model_stake, "total_model_stake");
  if (!total) return failure_of(total);
  out.total_model_stake = *total;
  return out;
}

StateResult<chain::ModelV1> model_try_from_proto(const wire::Model& model) {
  chain::ModelV1 out;
  // Presence is checked here, before the address parse, so absence reads "Missing owner" and a
  // malformed value reads the parser's text.
  if (!model.owner) return missing_field("owner");
  auto owner = parse_state_address(*model.owner);
  if (!owner) return failure_of(owner);
  out.owner = *owner;

  auto manifest = model_manifest(model.manifest);
  if (!manifest) return failure_of(manifest);
  out.manifest = std::move(*manifest);

  auto commitments = commitments_of(model);
  if (!commitments) return failure_of(commitments);
  out.weights_commitment = commitments->weights;
  out.embedding_commitment = commitments->embedding;
  out.decryption_key_commitment = commitments->decryption_key;

  // decryption_key is optional. When absent, the chain field keeps its default; when present, it
  // must be exactly 32 bytes or the model fails.
  if (model.decryption_key) {
    auto key = chain::DecryptionKey::from_bytes(*model.decryption_key);
    if (!key) return std::unexpected(std::string("decryption_key must be 32 bytes"));
    out.decryption_key = *key;
  }

  if (!model.staking_pool) return missing_field("staking_pool");
  auto pool = staking_pool_try_from_proto(*model.staking_pool);
  if (!pool) return failure_of(pool);
  out.staking_pool = std::move(*pool);

  // A present pending update must convert fully, or the whole model fails with the update's text.
  // When absent, the chain field keeps its default.
  if (model.pending_update) {
    auto update = pending_model_update_try_from_proto(*model.pending_update);
    if (!update) return failure_of(update);
    out.pending_update = std::move(*update);
  }

  // The wire cannot tell an empty embedding from none: both are none.
  if (!model.embedding.empty()) {
    // The shape is [n] with n the element count, so 768 values become a one-dimensional tensor of
    // shape [768]. The tensor's own failure message is passed through unchanged as the model's
    // failure.
    auto embedding = protocol_config::KelmTensor::create(model.embedding, {model.embedding.size()});
    if (!embedding) return std::unexpected(std::move(embedding.error().message));
    out.embedding = std::move(*embedding);
  }

  using W = wire::Model;
  using M = chain::ModelV1;
  // Each entry pairs a failure name with a wire optional and the chain member it fills. The
  // header's order puts a missing architecture_version ahead of a missing commit_epoch.
  static constexpr auto kScalars = std::tuple{
      scalar_field("architecture_version", &W::architecture_version, &M::architecture_version),
      scalar_field("commit_epoch", &W::commit_epoch, &M::commit_epoch),
      scalar_field("commission_rate", &W::commission_rate, &M::commission_rate),
      scalar_field("next_epoch_commission_rate", &W::next_epoch_commission_rate, &M::next_epoch_commission_rate),
  };
  if (auto copied = copy_required_scalars(model, out, kScalars); !copied) return std::unexpected(copied.error());
  return out;
}

StateResult<chain::PendingModelUpdate> pending_model_update_try_from_proto(const wire::PendingModelUpdate& update) {
  chain::PendingModelUpdate out;
  auto manifest = model_manifest(update.manifest);
  if (!manifest) return failure_of(manifest);
  out.manifest = std::move(*manifest);

  auto commitments = commitments_of(update);
  if (!commitments) return failure_of(commitments);
  out.weights_commitment = commitments->weights;
  out.embedding_commitment = commitments->embedding;
  out.decryption_key_commitment = commitments->decryption_key;

  // commit_epoch is read only after the manifest and all three commitments are valid, so its
  // absence is reported last.
  auto commit_epoch = required_scalar(update.commit_epoch, "commit_epoch");
  if (!commit_epoch) return failure_of(commit_epoch);
  out.commit_epoch = *commit_epoch;
  return out;
}

std::expected<chain::Manifest, TryFromProtoError> manifest_try_from_proto(const wire::Manifest& manifest) {
  if (!manifest.version) return std::unexpected(TryFromProtoError::missing("manifest version"));
  const wire::ManifestV1& v1 = std::get<wire::ManifestV1>(*manifest.version);

  if (!v1.url) return std::unexpected(TryFromProtoError::missing("url"));
  auto url = url::parse(*v1.url);
  // The parser's description becomes the reason of invalid "url", and the parsed URL is moved into
  // ManifestUrl.
  if (!url) return std::unexpected(TryFromProtoError::invalid("url", std::move(url.error().description)));

  if (!v1.metadata) return std::unexpected(TryFromProtoError::missing("metadata"));
  auto metadata = metadata_try_from_proto(*v1.metadata);
  // The metadata's own TryFromProtoError is nested under invalid "metadata", so the reported text
  // carries both the outer field and the inner one.
  if (!metadata) return std::unexpected(TryFromProtoError::invalid("metadata", std::move(metadata.error())));

  return chain::Manifest(chain::ManifestV1{chain::ManifestUrl(std::move(*url)), std::move(*metadata)});
}

std::expected<chain::Metadata, TryFromProtoError> metadata_try_from_proto(const wire::Metadata& metadata) {
  if (!metadata.version) return std::unexpected(TryFromProtoError::missing("metadata version"));
  const wire::MetadataV1& v1 = std::get<wire::MetadataV1>(*metadata.version);

  if (!v1.checksum) return std::unexpected(TryFromProtoError::missing("checksum"));
  auto checksum = chain::Checksum::from_bytes(*v1.checksum);
  if (!checksum) return std::unexpected(TryFromProtoError::invalid("checksum", std::move(checksum.error())));

  // Size is checked only after the checksum parses. Its value is taken as it stands, zero
  // included.
  if (!v1.size) return std::unexpected(TryFromProtoError::missing("size"));
  return chain::Metadata(chain::MetadataV1{*checksum, *v1.size});
}

}  // namespace kelm::rpc::convert
