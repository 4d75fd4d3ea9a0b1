/*
 * Implements the out-of-line parts of the wire runtime: writing varints, the Reader's bounded
 * reads of varints, keys, byte runs and body limits, the wire-type and budget checks, skipping
 * unknown fields, and the scalar codecs. Every read reports failure through std::expected, and the
 * cursor is left wherever reading stopped. The header's templates return as soon as one step
 * fails, so a decode is never resumed. The local fail helper builds each error from its
 * description text.
 */
#include "kelm/rpc/proto/wire.h"

#include <bit>
#include <cstring>

#include "kelm/base/utf8.h"

namespace kelm::rpc::proto::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only for a WireType value outside the six enumerators; read_key never produces one.
  return "?";
}

// Writes seven bits per byte, low group first, with the high bit set on every byte but the last.
// For example, 300 gives 0xAC (its low seven bits 0x2C plus 0x80), then 0x02 (300 >> 7).
void put_varint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

namespace {

std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

}  // namespace

std::expected<uint64_t, DecodeError> Reader::read_varint() {
  uint64_t value = 0;
  // Ten bytes are enough for 64 bits: nine bytes carry 63 bits and the tenth carries bit 63.
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) return fail("invalid varint");
    const uint8_t byte = *pos_++;
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if (byte < 0x80) {
      // At i == 9 the shift is 63, so a final byte above 1 would push bits past 64 and is refused.
      // A tenth byte with its high bit set leaves the loop and fails below.
      if (i == 9 && byte > 1) return fail("invalid varint");
      return value;
    }
  }
  return fail("invalid varint");
}

std::expected<Key, DecodeError> Reader::read_key() {
  auto key = read_varint();
  if (!key) return std::unexpected(std::move(key.error()));
  // The key's low three bits are the wire type and the rest is the tag. For example, 0x12 reads as
  // tag 2 with type 2, length-delimited.
  if (*key > 0xffffffffu) return fail("invalid key value: " + std::to_string(*key));
  const uint64_t type = *key & 7;
  if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
  // A value below 8 has tag 0 whatever its type bits. The type is checked first, so key 6 reports
  // "invalid wire type value: 6" rather than tag 0.
  if (*key < 8) return fail("invalid tag value: 0");
  return Key{static_cast<uint32_t>(*key >> 3), static_cast<WireType>(type)};
}

std::expected<std::span<const uint8_t>, DecodeError> Reader::read_bytes(uint64_t n) {
  // n is compared as a 64-bit value before it is narrowed to size_t, so an oversized length fails
  // instead of wrapping.
  if (n > remaining()) return fail("buffer underflow");
  std::span<const uint8_t> bytes(pos_, static_cast<size_t>(n));
  pos_ += n;
  return bytes;
}

std::expected<std::span<const uint8_t>, DecodeError> Reader::read_length_delimited() {
  auto n = read_varint();
  if (!n) return std::unexpected(std::move(n.error()));
  return read_bytes(*n);
}

std::expected<size_t, DecodeError> Reader::read_limit() {
  auto n = read_varint();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > remaining()) return fail("buffer underflow");
  // Limits are counted as bytes left in the whole input, so nested limits stay comparable. With 10
  // bytes left and a length of 3, the limit is 7, and the body ends when remaining() falls to 7.
  return remaining() - static_cast<size_t>(*n);
}

DecodeStatus Reader::check_limit(size_t limit) const {
  // A field that straddled the body's end leaves the cursor below the limit, and this fails it.
  if (remaining() != limit) return fail("delimited length exceeded");
  return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return fail("invalid wire type: " + std::string(wire_type_name(actual)) + " (expected " +
              std::string(wire_type_name(expected)) + ")");
}

DecodeStatus check_budget(int budget) {
  if (budget <= 0) return fail("recursion limit reached");
  return {};
}

// The budget is checked for every skipped field, scalar or not, so unknown fields count against
// the nesting limit too.
DecodeStatus skip_field(Reader& reader, Key key, int budget) {
  if (auto st = check_budget(budget); !st) return st;
  switch (key.wire_type) {
    case WireType::kVarint: {
      auto v = reader.read_varint();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case WireType::kSixtyFourBit:
      if (auto b = reader.read_bytes(8); !b) return std::unexpected(std::move(b.error()));
      return {};
    case WireType::kThirtyTwoBit:
      if (auto b = reader.read_bytes(4); !b) return std::unexpected(std::move(b.error()));
      return {};
    case WireType::kLengthDelimited:
      if (auto b = reader.read_length_delimited(); !b) {
        return std::unexpected(std::move(b.error()));
      }
      return {};
    case WireType::kStartGroup:
      // Reads keys until an end-group key arrives; each field inside is skipped with one less
      // level of budget, so deep group nesting runs out of budget. An end-group key with a
      // different tag fails.
      while (true) {
        auto inner = reader.read_key();
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->wire_type == WireType::kEndGroup) {
          if (inner->tag != key.tag) return fail("unexpected end group tag");
          return {};
        }
        if (auto st = skip_field(reader, *inner, budget - 1); !st) return st;
      }
    case WireType::kEndGroup:
      // An end-group key with no open group is an error.
      return fail("unexpected end group tag");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Codecs.

DecodeStatus Uint64::read(Reader& r, uint64_t& v, int) {
  auto x = r.read_varint();
  if (!x) return std::unexpected(std::move(x.error()));
  v = *x;
  return {};
}

DecodeStatus Uint32::read(Reader& r, uint32_t& v, int) {
  auto x = r.read_varint();
  if (!x) return std::unexpected(std::move(x.error()));
  // Keeps the low 32 bits: a varint of 2^32 + 5 reads as 5.
  v = static_cast<uint32_t>(*x);
  return {};
}

DecodeStatus Int32::read(Reader& r, int32_t& v, int) {
  auto x = r.read_varint();
  if (!x) return std::unexpected(std::move(x.error()));
  // Narrowing through uint32_t keeps the low 32 bits, so the ten-byte encoding of -1 reads back as
  // -1.
  v = static_cast<int32_t>(static_cast<uint32_t>(*x));
  return {};
}

DecodeStatus Int64::read(Reader& r, int64_t& v, int) {
  auto x = r.read_varint();
  if (!x) return std::unexpected(std::move(x.error()));
  v = static_cast<int64_t>(*x);
  return {};
}

DecodeStatus Bool::read(Reader& r, bool& v, int) {
  auto x = r.read_varint();
  if (!x) return std::unexpected(std::move(x.error()));
  v = *x != 0;
  return {};
}

void Float::put(Bytes& out, float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  // Shifts give little-endian order whatever the host's byte order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

DecodeStatus Float::read(Reader& r, float& v, int) {
  auto b = r.read_bytes(4);
  if (!b) return std::unexpected(std::move(b.error()));
  const auto& p = *b;
  const uint32_t bits = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                        uint32_t{p[3]} << 24;
  v = std::bit_cast<float>(bits);
  return {};
}

// Only +0.0 counts as the default: -0.0 has a bit set and is written.
bool Float::is_default(float v) { return std::bit_cast<uint32_t>(v) == 0; }

void String::put(Bytes& out, const std::string& v) {
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

DecodeStatus String::read(Reader& r, std::string& v, int) {
  auto b = r.read_length_delimited();
  if (!b) return std::unexpected(std::move(b.error()));
  // The text is checked before it is assigned, so on failure v keeps its earlier value.
  if (!base::is_valid_utf8(*b)) return fail("invalid string value: data is not UTF-8 encoded");
  v.assign(b->begin(), b->end());
  return {};
}

void ByteString::put(Bytes& out, const Bytes& v) {
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

DecodeStatus ByteString::read(Reader& r, Bytes& v, int) {
  auto b = r.read_length_delimited();
  if (!b) return std::unexpected(std::move(b.error()));
  // Bytes are copied with no content check, unlike String.
  v.assign(b->begin(), b->end());
  return {};
}

}  // namespace kelm::rpc::proto::wire
