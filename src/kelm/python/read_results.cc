/*
 * Turns node replies and system state into the records and texts that the read methods render, and
 * checks the few user inputs those methods take. Each function reads only its arguments and shares
 * no state with the others, so they can be called in any order. epoch_info shapes a GetEpoch
 * reply, active_models and model_manifests walk the model registry, and epoch_start_after projects
 * epoch start times. epoch_wait_timeout, shortest_decimal and owned_object_type handle a wait
 * timeout, its text form and the object-type names for listing. Failures come back as Failure
 * values rather than as raised exceptions.
 */
#include "kelm/python/read_results.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "kelm/python/parsers.h"
#include "kelm/rpc/types/wire_types.h"

namespace kelm::python {

uint64_t timestamp_ms(const rpc::proto::google::protobuf::Timestamp& timestamp) {
  // Floor division keeps a (never sent) negative nanos from rounding up.
  const int64_t nanos = timestamp.nanos;
  // For nanos 1,500,000 this gives 1; for nanos -1 it gives -((1 + 999,999) / 1,000,000) = -1, the
  // floor rather than the 0 that truncation would give.
  const int64_t millis_of_nanos = nanos >= 0 ? nanos / 1'000'000 : -((-nanos + 999'999) / 1'000'000);
  // A negative millis part wraps when cast, and the unsigned addition wraps back: seconds 2 with
  // nanos -1 gives 2000 + (2^64 - 1), which is 1999 modulo 2^64.
  return static_cast<uint64_t>(timestamp.seconds) * 1000u + static_cast<uint64_t>(millis_of_nanos);
}

Result<EpochInfoObj> epoch_info(const rpc::proto::GetEpochResponse& reply) {
  if (!reply.epoch) return std::unexpected(Failure::runtime_error("get_epoch response missing epoch data"));
  const auto& epoch = *reply.epoch;
  EpochInfoObj info;
  info.epoch = epoch.epoch.value_or(0);
  info.first_checkpoint_id = epoch.first_checkpoint.value_or(0);
  info.epoch_start_timestamp_ms = epoch.start ? timestamp_ms(*epoch.start) : 0;
  // An end timestamp that arrives without a last_checkpoint is dropped, because the end record is
  // only built in this branch.
  if (epoch.last_checkpoint) {
    EndOfEpochInfoObj end;
    end.last_checkpoint_id = *epoch.last_checkpoint;
    if (epoch.end) end.epoch_end_timestamp_ms = timestamp_ms(*epoch.end);
    info.end_of_epoch_info = end;
  }
  return info;
}

std::vector<ActiveModelObj> active_models(const types::SystemStateV1& state) {
  std::vector<ActiveModelObj> models;
  for (const auto& [id, model] : state.model_registry.active_models) {
    // Models without an embedding produce no entry at all, so the result can be shorter than the
    // active registry.
    if (!model.embedding) continue;
    ActiveModelObj entry;
    entry.model_id = id;
    entry.owner = model.owner;
    // Each float is widened to a double, the element type of the record's embedding.
    for (float value : model.embedding->to_vec()) entry.embedding.push_back(value);
    // The pool balance is held in shannons and is converted here, so stake is in KELM.
    entry.stake = shannons_to_kelm(model.staking_pool.kelm_balance);
    entry.commission_rate = model.commission_rate;
    entry.next_epoch_commission_rate = model.next_epoch_commission_rate;
    entry.commit_epoch = model.commit_epoch;
    entry.has_pending_update = model.pending_update.has_value();
    models.push_back(std::move(entry));
  }
  return models;
}

Result<std::vector<ModelManifestObj>> model_manifests(const types::SystemStateV1& state,
                                                      const std::vector<std::string>& model_ids) {
  const auto& registry = state.model_registry;
  std::vector<ModelManifestObj> manifests;
  for (const std::string& text : model_ids) {
    auto id = types::ObjectID::from_str(text);
    if (!id) return std::unexpected(Failure::value_error(id.error().message()));
    const types::ModelV1* model = nullptr;
    // The active registry is searched first, so an id present in both registries yields the active
    // model's manifest.
    for (const auto* models : {&registry.active_models, &registry.inactive_models}) {
      if (auto found = models->find(*id); found != models->end()) {
        model = &found->second;
        break;
      }
    }
    // An id that parses but is in neither registry is skipped without an error, so the result can
    // be shorter than model_ids.
    if (model == nullptr) continue;
    const types::ManifestV1& manifest = model->manifest.v1();
    ModelManifestObj entry;
    entry.url = manifest.url;
    entry.checksum = manifest.metadata.v1().checksum;
    entry.size = manifest.metadata.v1().size;
    entry.decryption_key = model->decryption_key;
    manifests.push_back(std::move(entry));
  }
  return manifests;
}

uint64_t epoch_start_after(const types::SystemStateV1& state, uint64_t epochs_ahead) {
  // With a start of 1000, a duration of 500 and epochs_ahead 2, this gives 2000; it is called with
  // 1 or 2 for the next and the following epoch.
  return state.epoch_start_timestamp_ms + epochs_ahead * state.parameters.epoch_duration_ms;
}

Result<std::chrono::steady_clock::duration> epoch_wait_timeout(double seconds,
                                                               std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  using Seconds = std::chrono::duration<double>;
  // Room left on the clock, in seconds; a timeout must fit into it.
  const double room = std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::time_point::max() - now).count();
  // The `!(seconds >= 0)` form also rejects NaN, because every comparison with NaN is false. The
  // one-second margin below `room` keeps the converted duration added to `now` from overflowing
  // the clock, even after rounding.
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds >= room - 1) {
    return std::unexpected(Failure::value_error(fmt::format(
        "timeout must be a finite, non-negative number of seconds that fits the clock, not {}", seconds)));
  }
  // For example, 1.5 becomes a duration of 1.5 s in the steady clock's own tick type.
  return std::chrono::duration_cast<Duration>(Seconds(seconds));
}

std::string shortest_decimal(double value) {
  // Fixed notation without a precision is the shortest text that reads back
  // as the same value; the largest doubles need 309 digits before the point.
  std::array<char, 400> buffer;
  // The smallest subnormal, 5e-324, needs about 326 characters in fixed form, which still fits the
  // buffer, so `written.ptr` always marks the end of a complete text.
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), written.ptr);
}

Result<std::string_view> owned_object_type(std::string_view written) {
  using rpc::types::ObjectType;
  struct Alias {
    std::string_view lower_case;
    ObjectType type;
  };
  static constexpr Alias kAliases[] = {
      {"coin", ObjectType::kCoin},           {"staked_kelm", ObjectType::kStakedKelm},
      {"stakedkelm", ObjectType::kStakedKelm}, {"target", ObjectType::kTarget},
      {"system_state", ObjectType::kSystemState}, {"systemstate", ObjectType::kSystemState},
  };
  // Lower case as Unicode has it, as far as it can lead to an alias: ASCII
  // letters, and the Kelvin sign, whose lower case is 'k'.
  static constexpr std::string_view kKelvinSign = "\u212A";
  std::string lower;
  for (size_t i = 0; i < written.size(); ++i) {
    // The Kelvin sign is three bytes in UTF-8; `i` skips the two bytes after the first, and the
    // loop's increment skips the last.
    if (written.substr(i).starts_with(kKelvinSign)) {
      lower += 'k';
      i += kKelvinSign.size() - 1;
    } else {
      const char c = written[i];
      // Other bytes, including the rest of any multi-byte character, are copied unchanged, so they
      // can never match an alias.
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  for (const Alias& alias : kAliases) {
    // Both spellings of an alias map to one type, so "StakedKelm" and "staked_kelm" send the same
    // name.
    if (lower == alias.lower_case) return rpc::types::object_type_text(alias.type);
  }
  return std::unexpected(Failure::value_error(fmt::format(
      "Unknown object type '{}'. Valid types: coin, staked_kelm, target, system_state", written)));
}

}  // namespace kelm::python
