// RoaringBitmap: a set of unsigned 32-bit integers held in roaring form, and
// its portable serialization (the form without run containers).
//
// The set is split by the high 16 bits of its values into containers, in
// ascending key order. A container of at most 4096 values is an array of
// their low 16 bits in ascending order; a larger one is a bitset of 65536
// bits (8 KiB). That choice is kept at every insertion, so equal sets hold
// equal containers and serialize to equal bytes.
//
// Serialized form, all integers little-endian:
//   u32 cookie 12346, u32 container count n,
//   n times: u16 key, u16 cardinality - 1,
//   n times: u32 byte offset of the container from the start,
//   the containers in order: an array as its u16 values, a bitset as 1024 u64 words.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "kelm/base/error.h"
#include "kelm/base/render.h"

namespace kelm::types {

class RoaringBitmap {
 public:
  static constexpr uint32_t kSerialCookieNoRunContainer = 12346;
  static constexpr size_t kMaxArrayCardinality = 4096;

  RoaringBitmap() = default;
  static RoaringBitmap from_values(std::span<const uint32_t> values);

  void insert(uint32_t value);
  bool contains(uint32_t value) const;
  uint64_t cardinality() const;
  // Every value in ascending order.
  std::vector<uint32_t> values() const;

  std::vector<uint8_t> serialize() const;
  // Reads the serialized form, checking every part against the input: the
  // cookie, that the headers and containers fit in it, keys in ascending
  // order, each container in the form its cardinality calls for with that
  // many values, the offsets, and that no byte is left over. A run-container
  // serialization is refused. The error text names the first fault.
  static std::expected<RoaringBitmap, base::Error> deserialize(std::span<const uint8_t> bytes);

  // Rendered as its serialized bytes.
  base::Render render() const { return {base::RenderBytes{serialize()}}; }

  friend bool operator==(const RoaringBitmap&, const RoaringBitmap&) = default;

 private:
  using ArrayContainer = std::vector<uint16_t>;   // ascending, at most 4096 values
  using BitsetContainer = std::vector<uint64_t>;  // 1024 words, more than 4096 bits set
  struct Container {
    uint16_t key = 0;
    uint32_t cardinality = 0;
    std::variant<ArrayContainer, BitsetContainer> values;
    friend bool operator==(const Container&, const Container&) = default;
  };

  std::vector<Container> containers_;  // ascending keys
};

}  // namespace kelm::types
