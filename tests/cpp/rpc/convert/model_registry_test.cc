// The model registry of the system state: a golden registry converted whole,
// one table of faulty registries with the text each must give (manifest
// failures as their structured texts), and the accepted edge cases.
#include "kelm/rpc/convert/model_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_tables.h"
#include "kelm/url/url.h"
#include "state_fixtures.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;
using kelm::testing::address_of_byte;
using kelm::testing::array_of;
using kelm::testing::bytes_of;
using kelm::testing::chain_manifest;
using kelm::testing::chain_model;
using kelm::testing::id_of_byte;
using kelm::testing::wire_manifest;
using kelm::testing::wire_model;

// Model 1 is revealed and has an update pending; model 2 is pending and
// model 3 inactive.
wire::ModelRegistry golden_registry() {
  // Model 1 carries the optional parts the other models lack: a decryption key, a two-float
  // embedding and a pending update whose manifest url has a query string.
  wire::Model revealed = wire_model(1);
  revealed.decryption_key = bytes_of(0x41);
  revealed.embedding = {0.5f, 1.5f};
  revealed.pending_update = wire::PendingModelUpdate{wire_manifest("http://h/u?q", 0x51, 7), bytes_of(0x52),
                                                     bytes_of(0x53), bytes_of(0x54), 6};
  wire::ModelRegistry registry;
  // Wire keys are hex texts. The short form "0x1" must come out as the id whose last byte is 1,
  // which is what id_of_byte(1) gives in the expected registry.
  registry.active_models = {{"0x1", revealed}};
  registry.pending_models = {{"0x2", wire_model(2)}};
  registry.staking_pool_mappings = {{"0x21", "0x1"}};
  registry.inactive_models = {{"0x3", wire_model(3)}};
  registry.total_model_stake = 999;
  // The reporters list "0x3" twice and out of order. The expected set holds just addresses 2 and
  // 3, so duplicates collapse and the wire order does not carry over.
  registry.model_report_records = {{"0x1", wire::ReporterSet{{"0x3", "0x2", "0x3"}}}};
  return registry;
}

chain::ModelRegistry expected_golden() {
  chain::ModelV1 revealed = chain_model(1);
  revealed.decryption_key = chain::DecryptionKey(array_of(0x41));
  // A flat list of two floats becomes a one-dimensional tensor of shape {2}.
  revealed.embedding = *protocol_config::KelmTensor::create({0.5f, 1.5f}, {2});
  revealed.pending_update = chain::PendingModelUpdate{
      chain_manifest("http://h/u?q", 0x51, 7), chain::ModelWeightsCommitment(array_of(0x52)),
      chain::EmbeddingCommitment(array_of(0x53)), chain::DecryptionKeyCommitment(array_of(0x54)), 6};
  chain::ModelRegistry registry;
  registry.active_models = {{id_of_byte(1), revealed}};
  registry.pending_models = {{id_of_byte(2), chain_model(2)}};
  registry.staking_pool_mappings = {{id_of_byte(0x21), id_of_byte(1)}};
  registry.inactive_models = {{id_of_byte(3), chain_model(3)}};
  registry.total_model_stake = 999;
  registry.model_report_records = {{id_of_byte(1), chain::ReporterSet{address_of_byte(2), address_of_byte(3)}}};
  return registry;
}

TEST(ModelRegistryConversion, GoldenRegistryConvertsWhole) {
  auto converted = model_registry_try_from_proto(golden_registry());
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, expected_golden());
  // The shape is read back from the converted model itself, so a wrong layout is reported here by
  // name.
  EXPECT_EQ(converted->active_models.at(id_of_byte(1)).embedding->shape(), (std::vector<uint64_t>{2}));
}

using FailureCase = kelm::testing::FailureCase<wire::ModelRegistry>;
using AcceptedCase = kelm::testing::AcceptedCase<wire::ModelRegistry, chain::ModelRegistry>;
// Reaches model 1 through operator[], which would insert an empty entry for a missing key. The
// helpers below also assume that the manifest, its version and the metadata version are present
// and V1. A row must therefore call them before it resets any of those parts.
wire::Model& model_of(wire::ModelRegistry& r) { return r.active_models["0x1"]; }
wire::ManifestV1& manifest_of(wire::ModelRegistry& r) {
  return std::get<wire::ManifestV1>(*model_of(r).manifest->version);
}
wire::MetadataV1& metadata_of(wire::ModelRegistry& r) {
  return std::get<wire::MetadataV1>(*manifest_of(r).metadata->version);
}
wire::PendingModelUpdate& update_of(wire::ModelRegistry& r) { return *model_of(r).pending_update; }

// Texts of the structured conversion errors. invalid() nests, so invalid("metadata",
// missing("checksum")) is a missing checksum reported inside the metadata field.
std::string missing(const std::string& field) {
  return "error converting from protobuf: field: " + field + " reason: FIELD_MISSING";
}
std::string invalid(const std::string& field, const std::string& description) {
  return "error converting from protobuf: field: " + field + " reason: FIELD_INVALID description: " + description;
}

// The URL parser's own wording is not ours to fix; its text is the cause.
std::string url_failure(const std::string& text) {
  // The expected text comes from the URL parser itself. The EXPECT_FALSE makes sure each sample
  // really fails to parse, because a success would leave the description empty.
  auto parsed = url::parse(text);
  EXPECT_FALSE(parsed.has_value()) << text;
  return invalid("url", parsed ? std::string() : parsed.error().description);
}

TEST(ModelRegistryConversion, FaultyRegistriesFailWithTheFirstFailureText) {
  // Each row changes the golden registry and names the one text it must give. Rows that break two
  // things fix the order of the checks: the text of whichever fault is checked first is the one
  // expected.
  const FailureCase cases[] = {
      // The registry: maps first, the total stake last.
      {"no total stake", [](auto& r) { r.total_model_stake.reset(); }, "Missing total_model_stake"},
      {"no total stake and a model without owner",
       [](auto& r) {
         // The owner text wins, so the maps are converted before total_model_stake is read.
         r.total_model_stake.reset();
         model_of(r).owner.reset();
       },
       "Missing owner"},
      {"active key not an id", [](auto& r) { r.active_models["1"] = wire_model(1); }, "Invalid ModelId/ObjectID"},
      {"pending key not an id", [](auto& r) { r.pending_models["0xq"] = wire_model(2); }, "Invalid ModelId/ObjectID"},
      {"pending model without pool", [](auto& r) { r.pending_models["0x2"].staking_pool.reset(); },
       "Missing staking_pool"},
      {"mapping key not an id",
       [](auto& r) {
         // Without the 0x prefix the key does not parse, while "0x21" in the golden registry does.
         r.staking_pool_mappings = {{"21", "0x1"}};
       },
       "Invalid ObjectID"},
      {"mapping value not an id",
       [](auto& r) {
         r.staking_pool_mappings = {{"0x21", "1"}};
       },
       "Invalid ModelId"},
      {"pending model fails before the mapping",
       [](auto& r) {
         // An owner of bare "0x" does not fail, so commit_epoch is the first fault. It is also
         // reported ahead of the bad mapping key, which shows that pending models are converted
         // before the mappings.
         r.pending_models["0x2"].owner = "0x";
         r.pending_models["0x2"].commit_epoch.reset();
         r.staking_pool_mappings = {{"21", "0x1"}};
       },
       "Missing commit_epoch"},
      {"inactive model without commission", [](auto& r) { r.inactive_models["0x3"].commission_rate.reset(); },
       "Missing commission_rate"},
      {"report key not an id", [](auto& r) { r.model_report_records["x1"] = {}; }, "Invalid ModelId/ObjectID"},
      {"reporter xyz", [](auto& r) { r.model_report_records["0x1"].reporters.push_back("xyz"); },
       "Invalid KelmAddress"},
      // A model, in field order.
      {"no owner", [](auto& r) { model_of(r).owner.reset(); }, "Missing owner"},
      {"owner not an address", [](auto& r) { model_of(r).owner = "0x" + std::string(65, '1'); }, "Invalid KelmAddress"},
      {"no manifest", [](auto& r) { model_of(r).manifest.reset(); }, "Missing manifest"},
      {"manifest without version", [](auto& r) { model_of(r).manifest->version.reset(); }, missing("manifest version")},
      {"manifest without url", [](auto& r) { manifest_of(r).url.reset(); }, missing("url")},
      {"manifest url that is a bare path", [](auto& r) { manifest_of(r).url = "/models/1"; }, url_failure("/models/1")},
      {"manifest url with a bad port", [](auto& r) { manifest_of(r).url = "http://h:99999/"; },
       url_failure("http://h:99999/")},
      {"manifest without metadata", [](auto& r) { manifest_of(r).metadata.reset(); }, missing("metadata")},
      {"metadata without version", [](auto& r) { manifest_of(r).metadata->version.reset(); },
       invalid("metadata", missing("metadata version"))},
      {"metadata without checksum", [](auto& r) { metadata_of(r).checksum.reset(); },
       invalid("metadata", missing("checksum"))},
      {"checksum of 31 bytes", [](auto& r) { metadata_of(r).checksum->pop_back(); },
       invalid("metadata", invalid("checksum", "Invalid value was given to the function"))},
      {"metadata without size", [](auto& r) { metadata_of(r).size.reset(); }, invalid("metadata", missing("size"))},
      {"bad url before missing metadata",
       [](auto& r) {
         // The url is checked before the metadata, so the url text wins.
         manifest_of(r).url = "no scheme";
         manifest_of(r).metadata.reset();
       },
       url_failure("no scheme")},
      {"no weights commitment", [](auto& r) { model_of(r).weights_commitment.reset(); }, "Missing weights_commitment"},
      {"weights commitment of 33 bytes and no embedding commitment",
       [](auto& r) {
         // Each commitment's length is checked as it is read: the 33-byte weights commitment fails
         // before the absent embedding commitment is reached.
         model_of(r).weights_commitment = bytes_of(1, 33);
         model_of(r).embedding_commitment.reset();
       },
       "weights_commitment must be 32 bytes"},
      {"no embedding commitment", [](auto& r) { model_of(r).embedding_commitment.reset(); },
       "Missing embedding_commitment"},
      {"empty embedding commitment", [](auto& r) { model_of(r).embedding_commitment->clear(); },
       "embedding_commitment must be 32 bytes"},
      {"no decryption key commitment", [](auto& r) { model_of(r).decryption_key_commitment.reset(); },
       "Missing decryption_key_commitment"},
      {"decryption key commitment of 31 bytes", [](auto& r) { model_of(r).decryption_key_commitment->pop_back(); },
       "decryption_key_commitment must be 32 bytes"},
      {"decryption key of 31 bytes and no pool",
       [](auto& r) {
         // The key's length is checked before the staking pool is read.
         model_of(r).decryption_key->pop_back();
         model_of(r).staking_pool.reset();
       },
       "decryption_key must be 32 bytes"},
      {"empty decryption key", [](auto& r) { model_of(r).decryption_key->clear(); }, "decryption_key must be 32 bytes"},
      {"no decryption key and no pool",
       [](auto& r) {
         // An absent decryption key is accepted, unlike a short or empty one, so the missing pool
         // is the first fault.
         model_of(r).decryption_key.reset();
         model_of(r).staking_pool.reset();
       },
       "Missing staking_pool"},
      {"pool with a bad id", [](auto& r) { model_of(r).staking_pool->id = "pool"; }, "Invalid ObjectID"},
      {"pool fails before the pending update",
       [](auto& r) {
         // The staking pool is converted before the pending update.
         model_of(r).staking_pool->rewards_pool.reset();
         update_of(r).manifest.reset();
       },
       "Missing rewards_pool"},
      {"no architecture version nor commission",
       [](auto& r) {
         // architecture_version is read before commission_rate.
         model_of(r).architecture_version.reset();
         model_of(r).commission_rate.reset();
       },
       "Missing architecture_version"},
      {"pending update fails before the last scalars",
       [](auto& r) {
         // The pending update is converted before architecture_version, one of the scalar fields
         // read after it.
         update_of(r).commit_epoch.reset();
         model_of(r).architecture_version.reset();
       },
       "Missing commit_epoch"},
      {"no commit epoch", [](auto& r) { model_of(r).commit_epoch.reset(); }, "Missing commit_epoch"},
      {"no next commission", [](auto& r) { model_of(r).next_epoch_commission_rate.reset(); },
       "Missing next_epoch_commission_rate"},
      // The pending update.
      {"update without manifest", [](auto& r) { update_of(r).manifest.reset(); }, "Missing manifest"},
      {"update with a bad manifest and no commit epoch",
       [](auto& r) {
         // Inside the update, the manifest's url is checked before the update's commit_epoch.
         std::get<wire::ManifestV1>(*update_of(r).manifest->version).url = "relative";
         update_of(r).commit_epoch.reset();
       },
       url_failure("relative")},
      {"update weights commitment of 31 bytes", [](auto& r) { update_of(r).weights_commitment->pop_back(); },
       "weights_commitment must be 32 bytes"},
      {"update without embedding commitment", [](auto& r) { update_of(r).embedding_commitment.reset(); },
       "Missing embedding_commitment"},
      {"update decryption key commitment of 33 bytes",
       [](auto& r) { update_of(r).decryption_key_commitment->push_back(0); },
       "decryption_key_commitment must be 32 bytes"},
      {"update without commit epoch", [](auto& r) { update_of(r).commit_epoch.reset(); }, "Missing commit_epoch"},
  };
  kelm::testing::expect_failures(golden_registry(), model_registry_try_from_proto, cases);
}

TEST(ModelRegistryConversion, AcceptedEdgeCases) {
  // An empty embedding list reads as no embedding, not as a zero-length tensor.
  const AcceptedCase cases[] = {
      {"empty embedding is none", [](auto& r) { model_of(r).embedding.clear(); },
       [](const auto& r) { EXPECT_FALSE(r.active_models.at(id_of_byte(1)).embedding.has_value()); }},
      {"keys 0x0B and 0xb hold one model, the later text's",
       [](auto& r) {
         // Both keys name the id whose last byte is 11. The model kept is wire_model(4), the one
         // under "0xb", which sorts after "0x0B" because '0' comes before 'b'.
         r.inactive_models = {{"0xb", wire_model(4)}, {"0x0B", wire_model(3)}};
       },
       [](const auto& r) {
         ASSERT_EQ(r.inactive_models.size(), 1u);
         EXPECT_EQ(r.inactive_models.at(id_of_byte(11)), chain_model(4));
       }},
      {"report keys with and without padding",
       [](auto& r) {
         // "0x01" and "0x1" also name one id, and their sets are not merged. Reporter 9 under
         // "0x01" is dropped, and the set under "0x1" comes out sorted as 7, 8.
         r.model_report_records = {{"0x01", wire::ReporterSet{{"0x9"}}}, {"0x1", wire::ReporterSet{{"0x8", "0x7"}}}};
       },
       [](const auto& r) {
         EXPECT_EQ(r.model_report_records,
                   (std::map<chain::ObjectID, chain::ReporterSet>{
                       {id_of_byte(1), chain::ReporterSet{address_of_byte(7), address_of_byte(8)}}}));
       }},
      {"a url is kept in its normalised form",
       [](auto& r) { manifest_of(r).url = "HTTPS://Example.COM:443/a/./b/../c"; },
       [](const auto& r) {
         // Scheme and host are lowercased, the default port 443 is dropped and the dot segments
         // are resolved, so /a/./b/../c becomes /a/c.
         EXPECT_EQ(r.active_models.at(id_of_byte(1)).manifest.v1().url.as_str(), "https://example.com/a/c");
       }},
      {"empty maps",
       [](auto& r) {
         // Every map may be empty; the result then differs from a default registry only in its
         // stake of 999.
         r.active_models.clear();
         r.pending_models.clear();
         r.staking_pool_mappings.clear();
         r.inactive_models.clear();
         r.model_report_records.clear();
       },
       [](const auto& r) {
         chain::ModelRegistry empty;
         empty.total_model_stake = 999;
         EXPECT_EQ(r, empty);
       }},
  };
  kelm::testing::expect_accepted(golden_registry(), model_registry_try_from_proto, cases);
}

TEST(ModelRegistryConversion, ManifestErrorsKeepTheirFields) {
  // A lone manifest with its metadata checksum removed, so that the error's structure can be
  // inspected rather than its text.
  wire::Manifest manifest = wire_manifest("https://example.com/w", 1, 2);
  std::get<wire::MetadataV1>(*std::get<wire::ManifestV1>(*manifest.version).metadata->version).checksum.reset();
  auto converted = manifest_try_from_proto(manifest);
  ASSERT_FALSE(converted.has_value());
  // The outer violation names the field that holds the fault, and the inner one, reached through
  // source(), names the field that failed.
  EXPECT_EQ(converted.error().field_violation().field, "metadata");
  EXPECT_EQ(converted.error().field_violation().reason, "FIELD_INVALID");
  const TryFromProtoError* cause = converted.error().source<TryFromProtoError>();
  // source() returns a pointer, checked here before it is read.
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->field_violation().field, "checksum");
  EXPECT_EQ(cause->field_violation().reason, "FIELD_MISSING");
}

}  // namespace
}  // namespace kelm::rpc::convert
