// The result records that KelmClient's read methods build themselves, and
// the small rules those methods apply to what the node returned. Plain C++:
// each record is described once and rendered by the general rules (records
// become attribute objects); failures are Failure values with their texts.
//
//   get_epoch                  EpochInfoObj from the wire reply
//   get_active_models          ActiveModelObj per revealed active model
//   get_model_manifests        ModelManifestObj per id found
//   get_next_epoch_timestamp,  the epoch start plus one or two durations
//   get_following_...
//   wait_for_next_epoch        the timeout's checks and its text form
//   list_owned_objects         the object-type names users may write
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/python/failure.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"
#include "kelm/types/manifest.h"
#include "kelm/types/system_state.h"

namespace kelm::python {

struct EndOfEpochInfoObj {
  uint64_t last_checkpoint_id = 0;
  std::optional<uint64_t> epoch_end_timestamp_ms;

  static constexpr auto describe() {
    using E = EndOfEpochInfoObj;
    return base::record("EndOfEpochInfoObj", base::field("last_checkpoint_id", &E::last_checkpoint_id),
                        base::field("epoch_end_timestamp_ms", &E::epoch_end_timestamp_ms));
  }
  friend bool operator==(const EndOfEpochInfoObj&, const EndOfEpochInfoObj&) = default;
};

// Absent wire fields read as 0; end_of_epoch_info is there exactly when the
// epoch's last_checkpoint is.
struct EpochInfoObj {
  uint64_t epoch = 0;
  uint64_t first_checkpoint_id = 0;
  uint64_t epoch_start_timestamp_ms = 0;
  std::optional<EndOfEpochInfoObj> end_of_epoch_info;

  static constexpr auto describe() {
    using E = EpochInfoObj;
    return base::record("EpochInfoObj", base::field("epoch", &E::epoch),
                        base::field("first_checkpoint_id", &E::first_checkpoint_id),
                        base::field("epoch_start_timestamp_ms", &E::epoch_start_timestamp_ms),
                        base::field("end_of_epoch_info", &E::end_of_epoch_info));
  }
  friend bool operator==(const EpochInfoObj&, const EpochInfoObj&) = default;
};

// The epoch of a GetEpoch reply; without one, RuntimeError "get_epoch
// response missing epoch data".
Result<EpochInfoObj> epoch_info(const rpc::proto::GetEpochResponse& reply);

// A Timestamp as milliseconds: seconds * 1000 + nanos / 1e6 rounded down,
// wrapping modulo 2^64 (the node sends valid Timestamps; nothing here
// traps on others).
uint64_t timestamp_ms(const rpc::proto::google::protobuf::Timestamp& timestamp);

struct ActiveModelObj {
  types::ObjectID model_id;
  types::KelmAddress owner;
  std::vector<double> embedding;
  double stake = 0;  // KELM, not shannons
  uint64_t commission_rate = 0;
  uint64_t next_epoch_commission_rate = 0;
  uint64_t commit_epoch = 0;
  bool has_pending_update = false;

  static constexpr auto describe() {
    using M = ActiveModelObj;
    return base::record("ActiveModelObj", base::field("model_id", &M::model_id), base::field("owner", &M::owner),
                        base::field("embedding", &M::embedding), base::field("stake", &M::stake),
                        base::field("commission_rate", &M::commission_rate),
                        base::field("next_epoch_commission_rate", &M::next_epoch_commission_rate),
                        base::field("commit_epoch", &M::commit_epoch),
                        base::field("has_pending_update", &M::has_pending_update));
  }
  friend bool operator==(const ActiveModelObj&, const ActiveModelObj&) = default;
};

// The active models that carry an embedding, in ascending id order; pending
// and inactive models are not looked at.
std::vector<ActiveModelObj> active_models(const types::SystemStateV1& state);

struct ModelManifestObj {
  types::ManifestUrl url;
  types::Checksum checksum;
  uint64_t size = 0;
  std::optional<types::DecryptionKey> decryption_key;  // once revealed

  static constexpr auto describe() {
    using M = ModelManifestObj;
    return base::record("ModelManifestObj", base::field("url", &M::url), base::field("checksum", &M::checksum),
                        base::field("size", &M::size), base::field("decryption_key", &M::decryption_key));
  }
  friend bool operator==(const ModelManifestObj&, const ModelManifestObj&) = default;
};

// One entry per id text in order, found among the active models, else the
// inactive ones; ids found in neither are skipped, and an id given twice
// gives two entries. The first text that is not an object id fails the
// whole call with ValueError and the parser's text.
Result<std::vector<ModelManifestObj>> model_manifests(const types::SystemStateV1& state,
                                                      const std::vector<std::string>& model_ids);

// epoch_start_timestamp_ms + epochs_ahead * epoch_duration_ms, wrapping
// modulo 2^64.
uint64_t epoch_start_after(const types::SystemStateV1& state, uint64_t epochs_ahead);

// wait_for_next_epoch's timeout, in seconds: finite, not negative, and
// small enough to be added to `now`; else ValueError.
Result<std::chrono::steady_clock::duration> epoch_wait_timeout(double seconds,
                                                               std::chrono::steady_clock::time_point now);
// The shortest decimal text that reads back as the same double, never with
// an exponent: "120" for 120.0, "0.5", "0.0000001".
std::string shortest_decimal(double value);

// The object-type name sent for the text a user wrote (any letter case:
// coin, staked_kelm or stakedkelm, target, system_state or systemstate);
// else ValueError "Unknown object type '{}'. Valid types: coin,
// staked_kelm, target, system_state" quoting the text as written.
Result<std::string_view> owned_object_type(std::string_view written);

}  // namespace kelm::python
