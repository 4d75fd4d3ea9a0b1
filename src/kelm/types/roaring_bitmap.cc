/*
 * Implements the roaring set of 32-bit values and its portable serialization. insert and contains
 * find a container by binary search over the key-sorted vector, using the high 16 bits as the key
 * and the low 16 bits within the container. insert turns an array into a bitset once it passes
 * 4096 values, so a container's form always follows from its cardinality. serialize writes the two
 * header tables and then the containers. deserialize rebuilds the containers, checking every
 * offset, order and length against the input.
 */
#include "kelm/types/roaring_bitmap.h"

#include <algorithm>
#include <bit>
#include <string>

namespace kelm::types {
namespace {

// Each writer appends little-endian bytes, lowest first; 0x1234 appends 0x34 then 0x12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads width bytes little-endian starting at at; callers check the bounds first.
uint64_t get_le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

// 65536 bits in 64-bit words: 1024 words, 8192 bytes.
constexpr size_t kBitsetWords = 1024;
constexpr size_t kBitsetBytes = kBitsetWords * 8;

}  // namespace

RoaringBitmap RoaringBitmap::from_values(std::span<const uint32_t> values) {
  RoaringBitmap out;
  for (uint32_t v : values) out.insert(v);
  return out;
}

void RoaringBitmap::insert(uint32_t value) {
  // 0x00051234 splits into key 5 and low 0x1234 (4660).
  const auto key = static_cast<uint16_t>(value >> 16);
  const auto low = static_cast<uint16_t>(value);
  auto it = std::lower_bound(containers_.begin(), containers_.end(), key,
                             [](const Container& c, uint16_t k) { return c.key < k; });
  // A missing key gets an empty array container inserted at its sorted place, keeping the keys
  // ascending.
  if (it == containers_.end() || it->key != key) it = containers_.insert(it, Container{key, 0, ArrayContainer{}});
  if (auto* bits = std::get_if<BitsetContainer>(&it->values)) {
    // Low 4660 lands in word 72 (4660 >> 6) at bit 52 (4660 & 63).
    uint64_t& word = (*bits)[low >> 6];
    const uint64_t mask = uint64_t{1} << (low & 63);
    // The cardinality grows only when the bit was clear, so a repeated value is counted once.
    if ((word & mask) == 0) {
      word |= mask;
      ++it->cardinality;
    }
    return;
  }
  auto& array = std::get<ArrayContainer>(it->values);
  auto pos = std::lower_bound(array.begin(), array.end(), low);
  // A duplicate leaves both the array and the cardinality unchanged.
  if (pos != array.end() && *pos == low) return;
  array.insert(pos, low);
  ++it->cardinality;
  // The 4097th value converts the array into a bitset; values are only added, so a bitset stays a
  // bitset.
  if (array.size() > kMaxArrayCardinality) {
    BitsetContainer bits(kBitsetWords, 0);
    for (uint16_t v : array) bits[v >> 6] |= uint64_t{1} << (v & 63);
    it->values = std::move(bits);
  }
}

bool RoaringBitmap::contains(uint32_t value) const {
  const auto key = static_cast<uint16_t>(value >> 16);
  const auto low = static_cast<uint16_t>(value);
  auto it = std::lower_bound(containers_.begin(), containers_.end(), key,
                             [](const Container& c, uint16_t k) { return c.key < k; });
  if (it == containers_.end() || it->key != key) return false;
  // Shifts the word right by the bit index and tests the lowest bit.
  if (const auto* bits = std::get_if<BitsetContainer>(&it->values)) return ((*bits)[low >> 6] >> (low & 63) & 1) != 0;
  const auto& array = std::get<ArrayContainer>(it->values);
  return std::binary_search(array.begin(), array.end(), low);
}

uint64_t RoaringBitmap::cardinality() const {
  uint64_t total = 0;
  for (const auto& c : containers_) total += c.cardinality;
  return total;
}

std::vector<uint32_t> RoaringBitmap::values() const {
  std::vector<uint32_t> out;
  out.reserve(cardinality());
  for (const auto& c : containers_) {
    const uint32_t high = uint32_t{c.key} << 16;
    if (const auto* bits = std::get_if<BitsetContainer>(&c.values)) {
      for (uint32_t w = 0; w < bits->size(); ++w) {
        // word &= word - 1 clears the lowest set bit, so each pass emits one value, in ascending
        // order; countr_zero gives that bit's index in the word.
        for (uint64_t word = (*bits)[w]; word != 0; word &= word - 1) {
          out.push_back(high | (w * 64 + static_cast<uint32_t>(std::countr_zero(word))));
        }
      }
    } else {
      for (uint16_t v : std::get<ArrayContainer>(c.values)) out.push_back(high | v);
    }
  }
  return out;
}

std::vector<uint8_t> RoaringBitmap::serialize() const {
  std::vector<uint8_t> out;
  const auto count = static_cast<uint32_t>(containers_.size());
  put_u32(out, kSerialCookieNoRunContainer);
  put_u32(out, count);
  for (const auto& c : containers_) {
    put_u16(out, c.key);
    // The header stores cardinality minus one so that a full container of 65536 fits in 16 bits;
    // every stored container holds at least one value.
    put_u16(out, static_cast<uint16_t>(c.cardinality - 1));
  }
  // Data starts after the 8-byte header plus 8 bytes per container (key, cardinality, offset);
  // with two containers the first starts at 24, and an array of 3 values puts the next at 30.
  uint32_t offset = 8 + 8 * count;
  for (const auto& c : containers_) {
    put_u32(out, offset);
    offset += std::holds_alternative<BitsetContainer>(c.values) ? kBitsetBytes : 2 * c.cardinality;
  }
  for (const auto& c : containers_) {
    if (const auto* bits = std::get_if<BitsetContainer>(&c.values)) {
      for (uint64_t word : *bits) put_u64(out, word);
    } else {
      for (uint16_t v : std::get<ArrayContainer>(c.values)) put_u16(out, v);
    }
  }
  return out;
}

std::expected<RoaringBitmap, base::Error> RoaringBitmap::deserialize(std::span<const uint8_t> bytes) {
  auto fail = [](std::string text) {
    return std::unexpected(base::Error{"invalid roaring bitmap: " + std::move(text)});
  };
  if (bytes.size() < 8) return fail("shorter than its header");
  const auto cookie = static_cast<uint32_t>(get_le(bytes, 0, 4));
  if (cookie != kSerialCookieNoRunContainer) return fail("unknown cookie " + std::to_string(cookie));
  const uint64_t count = get_le(bytes, 4, 4);
  // Keys are 16 bits, so more than 65536 containers cannot be valid.
  if (count > 65536) return fail("more than 65536 containers");
  // Both headers must be present before anything is allocated for them.
  if (bytes.size() - 8 < 8 * count) return fail("headers longer than the input");

  RoaringBitmap out;
  out.containers_.reserve(count);
  // The expected start of the next container; each offset in the header must equal it.
  size_t position = 8 + 8 * count;
  for (size_t i = 0; i < count; ++i) {
    const auto key = static_cast<uint16_t>(get_le(bytes, 8 + 4 * i, 2));
    // Adding one undoes the header's minus one.
    const uint32_t cardinality = static_cast<uint32_t>(get_le(bytes, 10 + 4 * i, 2)) + 1;
    const uint64_t offset = get_le(bytes, 8 + 4 * count + 4 * i, 4);
    // Strictly ascending keys also exclude duplicates.
    if (i > 0 && key <= out.containers_.back().key) return fail("container keys out of order");
    if (offset != position) return fail("container offset " + std::to_string(offset) + " does not match its position");
    Container container{key, cardinality, ArrayContainer{}};
    // The form is chosen by cardinality the same way insert chooses it, so an input holding a
    // small set as a bitset, or a large one as an array, is refused.
    if (cardinality <= kMaxArrayCardinality) {
      // The bound is compared by subtracting from the size, which position never exceeds, so the
      // check cannot overflow.
      if (bytes.size() - position < 2 * size_t{cardinality}) return fail("container longer than the input");
      ArrayContainer array(cardinality);
      for (size_t j = 0; j < cardinality; ++j) {
        array[j] = static_cast<uint16_t>(get_le(bytes, position + 2 * j, 2));
        // Strictly ascending values exclude duplicates, so the stored cardinality is the true
        // count.
        if (j > 0 && array[j] <= array[j - 1]) return fail("array container values out of order");
      }
      container.values = std::move(array);
      position += 2 * size_t{cardinality};
    } else {
      if (bytes.size() - position < kBitsetBytes) return fail("container longer than the input");
      BitsetContainer bits(kBitsetWords, 0);
      uint32_t set = 0;
      for (size_t w = 0; w < bits.size(); ++w) {
        bits[w] = get_le(bytes, position + 8 * w, 8);
        set += static_cast<uint32_t>(std::popcount(bits[w]));
      }
      // The popcount over all 1024 words must equal the header's count.
      if (set != cardinality) return fail("bitset container cardinality does not match its header");
      container.values = std::move(bits);
      position += kBitsetBytes;
    }
    out.containers_.push_back(std::move(container));
  }
  // Leftover bytes after the last container fail the read.
  if (position != bytes.size()) return fail("trailing bytes");
  return out;
}

}  // namespace kelm::types
