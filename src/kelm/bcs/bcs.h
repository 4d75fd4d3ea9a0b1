// Whole-value entry points of the canonical encoding (BCS).
//
//   to_bcs_bytes(v)        the canonical bytes of v, or a BcsError
//   write_bcs(v, hasher)   the same bytes fed straight into a Blake2b state
//   from_bcs_bytes<T>(b)   decodes one whole T; leftover bytes give
//                          "remaining input"; on failure nothing survives
// All start with a container-depth budget of 500.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "kelm/bcs/reader.h"
#include "kelm/bcs/writer.h"

namespace kelm::bcs {

template <class T>
std::expected<std::vector<uint8_t>, Error> to_bcs_bytes(const T& value) {
  std::vector<uint8_t> out;
  Writer<BufferSink> writer(BufferSink{&out});
  writer.write(value);
  if (!writer.ok()) return std::unexpected(*writer.error());
  return out;
}

template <class T>
std::expected<void, Error> write_bcs(const T& value, base::Blake2b256& hasher) {
  Writer<HashSink> writer(HashSink{&hasher});
  writer.write(value);
  writer.flush();
  if (!writer.ok()) return std::unexpected(*writer.error());
  return {};
}

template <class T>
std::expected<T, Error> from_bcs_bytes(std::span<const uint8_t> bytes) {
  T value{};
  Reader reader(bytes);
  reader.read(value);
  if (!reader.ok()) return std::unexpected(*reader.error());
  if (reader.remaining() != 0) return std::unexpected(Error::remaining_input());
  return value;
}

}  // namespace kelm::bcs
