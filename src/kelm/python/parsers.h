// The parsers that several methods share, and the two amount rules. Plain
// C++: every failure is a ValueError value with its text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kelm/protocol_config/tensor.h"
#include "kelm/python/failure.h"
#include "kelm/types/address.h"
#include "kelm/types/manifest.h"

namespace kelm::python {

// The data model's address parser; its failure text is "Unable to parse
// AccountAddress (must be hex string of length 32)".
Result<types::KelmAddress> parse_address(std::string_view text);

// Base58 (Bitcoin alphabet) of exactly 32 bytes. Failures:
// "Invalid base58 for {label}: Invalid value was given to the function" and
// "{label} must be exactly 32 bytes" (the empty text too).
Result<types::Bytes32> parse_base58_32(std::string_view label, std::string_view text);

// A one-dimensional tensor of shape [n]; the empty list fails with
// "Embedding cannot be empty".
Result<protocol_config::KelmTensor> parse_embedding_vec(const std::vector<float>& values);

// Manifest V1 of the weights at `url`, an absolute URL by the WHATWG URL
// Standard (kept as its normalised text; else "Invalid URL: {}" with the
// parser's text), with Metadata V1 of the Base58 checksum (label
// "weights-checksum") and the size.
Result<types::Manifest> build_manifest(std::string_view url, std::string_view checksum, uint64_t size);

// KELM to shannons: times 1e9, truncated toward zero; a negative product
// and NaN give 0, and 2^64 or more gives 2^64 - 1.
uint64_t kelm_to_shannons(double kelm);
// Shannons to KELM: the nearest double, divided by 1e9.
double shannons_to_kelm(uint64_t shannons);

// A float (an embedding value, a score) narrowed to 32 bits, rounded to
// nearest: a finite value beyond the float range becomes the largest float
// or an infinity, as IEEE 754 rounds it; NaN stays NaN.
float narrow_to_f32(double value);

}  // namespace kelm::python
