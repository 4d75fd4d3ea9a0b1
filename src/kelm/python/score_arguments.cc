/*
 * Reads the Python arguments of a scoring call into an rpc ScoreRequest. score_request takes seven
 * bound slots in a fixed order (data_url, models, target_embedding, data, data_checksum,
 * data_size, seed) and converts them in that order, stopping at the first failure.
 * choose_data_checksum then settles the data's checksum and size, and extract_manifest reads each
 * model object into a manifest input. Every failure is returned as a Failure value naming what was
 * wrong.
 */
#include "kelm/python/score_arguments.h"

#include <fmt/format.h>

#include "kelm/python/conversions.h"
#include "kelm/sdk/weight_crypto.h"

namespace kelm::python {
namespace {

// A field that must exist: ValueError "missing '{name}'" otherwise.
Result<PyRef> get_field(PyObject* object, const char* name) {
  auto field = find_field(object, name);
  // An error from the lookup itself passes through unchanged; only a field that is absent becomes
  // "missing".
  if (field && !*field) return std::unexpected(Failure::value_error(fmt::format("missing '{}'", name)));
  return field;
}

Result<PyRef> borrowed(PyObject* object) { return PyRef::borrow(object); }

// Converts one argument, naming it in a TypeError.
template <class T>
Result<T> argument(const char* name, Result<T> converted) {
  // The converter's failure is rewrapped so that its text names the argument; a successful value
  // is returned unchanged.
  if (!converted) return std::unexpected(argument_failure(name, std::move(converted.error())));
  return converted;
}

}  // namespace

Result<DataChecksum> choose_data_checksum(std::optional<std::span<const uint8_t>> data,
                                          std::optional<std::string> data_checksum, std::optional<uint64_t> data_size) {
  if (data) {
    // When data is given, an explicit checksum or size takes precedence. Otherwise both come from
    // the bytes: 10 bytes with neither value give commitment_base58 of the bytes and a size of 10.
    return DataChecksum{data_checksum ? std::move(*data_checksum) : sdk::commitment_base58(*data),
                        data_size ? *data_size : data->size()};
  }
  // Without data, checksum and size must both be given; either one alone falls through to the
  // ValueError.
  if (data_checksum && data_size) return DataChecksum{std::move(*data_checksum), *data_size};
  return std::unexpected(Failure::value_error("Either data or both data_checksum and data_size are required"));
}

Result<rpc::codec::ManifestInput> extract_manifest(PyObject* manifest) {
  rpc::codec::ManifestInput out;
  auto url = get_field(manifest, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto url_text = to_owned_str(url->get());
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  out.url = std::move(*url_text);

  auto key = find_field(manifest, "decryption_key");
  if (!key) return std::unexpected(std::move(key.error()));
  // Only a str is taken as the key; a missing field, None or any other type leaves decryption_key
  // unset without an error.
  if (*key && PyUnicode_Check(key->get())) {
    auto text = to_owned_str(key->get());
    if (!text) return std::unexpected(std::move(text.error()));
    out.decryption_key = std::move(*text);
  }

  auto weights = find_field(manifest, "encrypted_weights");
  if (!weights) return std::unexpected(std::move(weights.error()));
  if (*weights) {
    auto bytes = to_byte_sequence(weights->get());
    if (bytes) {
      // When the weights are bytes, checksum and size are computed from them, and the manifest's
      // own checksum and size fields are never read.
      out.checksum = sdk::commitment_base58(bytes->view());
      out.size = bytes->view().size();
      return out;
    }
    // Not a byte string: checksum and size serve instead. An exception
    // raised while reading it is not swallowed.
    if (bytes.error().kind == ExceptionKind::kPending) return std::unexpected(std::move(bytes.error()));
    // Any interpreter exception left by the failed conversion is cleared, so the fallback reads
    // below start with none pending.
    PyErr_Clear();
  }
  auto checksum = get_field(manifest, "checksum");
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  auto checksum_text = to_owned_str(checksum->get());
  if (!checksum_text) return std::unexpected(std::move(checksum_text.error()));
  out.checksum = std::move(*checksum_text);
  auto size = get_field(manifest, "size");
  if (!size) return std::unexpected(std::move(size.error()));
  // The size must convert to an unsigned 64-bit integer; a negative or oversized int fails the
  // manifest here.
  auto size_value = to_u64(size->get());
  if (!size_value) return std::unexpected(std::move(size_value.error()));
  out.size = *size_value;
  return out;
}

Result<rpc::codec::ScoreRequest> score_request(std::span<PyObject* const, 7> bound) {
  auto data_url = str_argument("data_url", bound[0]);
  if (!data_url) return std::unexpected(std::move(data_url.error()));
  auto models = argument("models", to_list<PyRef>(bound[1], borrowed));
  if (!models) return std::unexpected(std::move(models.error()));
  auto target_embedding = argument("target_embedding", to_list<float>(bound[2], to_f32));
  if (!target_embedding) return std::unexpected(std::move(target_embedding.error()));
  auto data = optional_argument<std::span<const uint8_t>>("data", bound[3], to_bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  auto data_checksum = optional_argument<std::string>("data_checksum", bound[4], to_owned_str);
  if (!data_checksum) return std::unexpected(std::move(data_checksum.error()));
  auto data_size = optional_argument<uint64_t>("data_size", bound[5], to_u64);
  if (!data_size) return std::unexpected(std::move(data_size.error()));
  // Default 0; None is not absent here.
  auto seed = bound[6] == nullptr ? Result<uint64_t>(0) : argument("seed", to_u64(bound[6]));
  if (!seed) return std::unexpected(std::move(seed.error()));

  // Checksum selection happens only after all seven arguments have converted, so a type error in
  // any argument is reported before the choice between data and checksum is checked.
  auto chosen = choose_data_checksum(*data, std::move(*data_checksum), *data_size);
  if (!chosen) return std::unexpected(std::move(chosen.error()));

  rpc::codec::ScoreRequest request;
  request.data_url = std::move(*data_url);
  request.data_checksum = std::move(chosen->checksum);
  request.data_size = chosen->size;
  request.model_manifests.reserve(models->size());
  // Manifests keep the order of the models list, and the first model that fails to read fails the
  // whole request.
  for (const PyRef& model : *models) {
    auto manifest = extract_manifest(model.get());
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    request.model_manifests.push_back(std::move(*manifest));
  }
  request.target_embedding = std::move(*target_embedding);
  request.seed = *seed;
  return request;
}

}  // namespace kelm::python
