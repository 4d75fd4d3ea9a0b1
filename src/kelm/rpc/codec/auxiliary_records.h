// The records of the admin and scoring services, carried as canonical
// (BCS) bytes: each is its fields in the order below, with no tags and no
// framing of its own. Strings are a ULEB128 length and UTF-8 bytes; u64 is 8
// bytes little-endian; f32 is 4 bytes little-endian; lists are a ULEB128
// count and the elements; an optional value is 00, or 01 and the value.
//
//   "/admin.Admin/AdvanceEpoch"   AdvanceEpochRequest -> AdvanceEpochResponse
//   "/scoring.Scoring/Score"      ScoreRequest        -> ScoreResponse
//   "/scoring.Scoring/Health"     HealthRequest       -> HealthResponse
//
// The two empty requests encode to zero bytes; each response needs at least
// one byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/record.h"

namespace kelm::rpc::codec {

struct AdvanceEpochRequest {
  static constexpr auto describe() { return base::record("AdvanceEpochRequest"); }
  friend bool operator==(const AdvanceEpochRequest&, const AdvanceEpochRequest&) = default;
};

struct AdvanceEpochResponse {
  uint64_t epoch = 0;  // the epoch number after the advance

  static constexpr auto describe() {
    return base::record("AdvanceEpochResponse", base::field("epoch", &AdvanceEpochResponse::epoch));
  }
  friend bool operator==(const AdvanceEpochResponse&, const AdvanceEpochResponse&) = default;
};

struct HealthRequest {
  static constexpr auto describe() { return base::record("HealthRequest"); }
  friend bool operator==(const HealthRequest&, const HealthRequest&) = default;
};

struct HealthResponse {
  bool healthy = false;

  static constexpr auto describe() {
    return base::record("HealthResponse", base::field("healthy", &HealthResponse::healthy));
  }
  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};

// One model to score: where its encrypted weights are and how to check and
// decrypt them.
struct ManifestInput {
  std::string url;
  std::string checksum;  // Base58 text
  uint64_t size = 0;     // bytes
  std::optional<std::string> decryption_key;

  static constexpr auto describe() {
    return base::record("ManifestInput", base::field("url", &ManifestInput::url),
                        base::field("checksum", &ManifestInput::checksum),
                        base::field("size", &ManifestInput::size),
                        base::field("decryption_key", &ManifestInput::decryption_key));
  }
  friend bool operator==(const ManifestInput&, const ManifestInput&) = default;
};

struct ScoreRequest {
  std::string data_url;
  std::string data_checksum;  // Base58 text
  uint64_t data_size = 0;     // bytes
  std::vector<ManifestInput> model_manifests;  // in the caller's order
  std::vector<float> target_embedding;
  uint64_t seed = 0;

  static constexpr auto describe() {
    return base::record("ScoreRequest", base::field("data_url", &ScoreRequest::data_url),
                        base::field("data_checksum", &ScoreRequest::data_checksum),
                        base::field("data_size", &ScoreRequest::data_size),
                        base::field("model_manifests", &ScoreRequest::model_manifests),
                        base::field("target_embedding", &ScoreRequest::target_embedding),
                        base::field("seed", &ScoreRequest::seed));
  }
  friend bool operator==(const ScoreRequest&, const ScoreRequest&) = default;
};

struct ScoreResponse {
  uint64_t winner = 0;
  std::vector<float> loss_score;
  std::vector<float> embedding;
  std::vector<float> distance;

  static constexpr auto describe() {
    return base::record("ScoreResponse", base::field("winner", &ScoreResponse::winner),
                        base::field("loss_score", &ScoreResponse::loss_score),
                        base::field("embedding", &ScoreResponse::embedding),
                        base::field("distance", &ScoreResponse::distance));
  }
  friend bool operator==(const ScoreResponse&, const ScoreResponse&) = default;
};

}  // namespace kelm::rpc::codec
