#include "kelm/python/parsers.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kelm/base/base58.h"
#include "kelm/url/url.h"

namespace kelm::python {

Result<types::KelmAddress> parse_address(std::string_view text) {
  auto address = types::KelmAddress::from_str(text);
  if (!address) return std::unexpected(Failure::value_error(address.error().message()));
  return *address;
}

Result<types::Bytes32> parse_base58_32(std::string_view label, std::string_view text) {
  auto decoded = base::base58_decode_bounded(text, 32);
  if (!decoded && decoded.error() == base::Base58Failure::kInvalidCharacter) {
    return std::unexpected(
        Failure::value_error(fmt::format("Invalid base58 for {}: Invalid value was given to the function", label)));
  }
  if (!decoded || decoded->size() != 32) return std::unexpected(Failure::value_error(fmt::format("{} must be exactly 32 bytes", label)));
  types::Bytes32 bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

Result<protocol_config::KelmTensor> parse_embedding_vec(const std::vector<float>& values) {
  if (values.empty()) return std::unexpected(Failure::value_error("Embedding cannot be empty"));
  auto tensor = protocol_config::KelmTensor::create(values, {values.size()});
  if (!tensor) return std::unexpected(Failure::value_error(tensor.error().message));
  return std::move(*tensor);
}

Result<types::Manifest> build_manifest(std::string_view url, std::string_view checksum, uint64_t size) {
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(Failure::value_error("Invalid URL: " + parsed.error().description));
  auto checksum_bytes = parse_base58_32("weights-checksum", checksum);
  if (!checksum_bytes) return std::unexpected(std::move(checksum_bytes.error()));
  return types::Manifest(types::ManifestV1{
      .url = types::ManifestUrl(std::move(*parsed)),
      .metadata = types::Metadata(types::MetadataV1{.checksum = types::Checksum(*checksum_bytes), .size = size}),
  });
}

uint64_t kelm_to_shannons(double kelm) {
  // Each case is its own branch: converting a negative value, NaN or a
  // value of 2^64 or more to uint64_t is undefined behaviour.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const double shannons = kelm * 1e9;
  if (std::isnan(shannons) || shannons <= 0.0) return 0;
  if (shannons >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(shannons);  // truncates toward zero
}

double shannons_to_kelm(uint64_t shannons) { return static_cast<double>(shannons) / 1e9; }

float narrow_to_f32(double value) {
  // Converting a double outside the float range is undefined behaviour, so
  // those are rounded here: 2^128 - 2^103 lies halfway between the largest
  // float and 2^128, and from there on (ties to even) IEEE 754 gives an
  // infinity.
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr double kHalfwayToInfinity = 0x1.ffffffp127;
  const double magnitude = std::fabs(value);
  if (magnitude > kLargest) {
    const float rounded = magnitude >= kHalfwayToInfinity ? std::numeric_limits<float>::infinity()
                                                          : std::numeric_limits<float>::max();
    return std::signbit(value) ? -rounded : rounded;
  }
  return static_cast<float>(value);
}

}  // namespace kelm::python
