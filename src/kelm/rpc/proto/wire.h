// The protobuf wire runtime that the generated messages call: varints and
// keys, one codec per field type, and the encode and merge steps for each
// kind of field (explicit presence, implicit presence, repeated, map, oneof
// member).
//
// Decoding works on the whole input with nested limits: an embedded body
// ends where the input has `limit` bytes left. A length that runs past the
// whole input is "buffer underflow"; fields that overrun the embedded body
// but not the input are "delimited length exceeded". Every embedded message,
// map entry and skipped unknown field takes one level of the nesting budget
// and fails with "recursion limit reached" once the budget is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/box.h"
#include "kelm/rpc/proto/decode_error.h"

namespace kelm::rpc::proto::wire {

// The budget a response decode starts with.
inline constexpr int kRecursionLimit = 100;

using Bytes = std::vector<uint8_t>;

enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup" or
// "ThirtyTwoBit".
std::string_view wire_type_name(WireType type);

struct Key {
  uint32_t tag;
  WireType wire_type;
};

// ---------------------------------------------------------------------------
// Encoding primitives.

constexpr size_t varint_len(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) value >>= 7, ++n;
  return n;
}
void put_varint(Bytes& out, uint64_t value);

constexpr size_t key_len(uint32_t tag) { return varint_len(uint64_t{tag} << 3); }
inline void put_key(Bytes& out, uint32_t tag, WireType type) {
  put_varint(out, uint64_t{tag} << 3 | static_cast<uint8_t>(type));
}

// ---------------------------------------------------------------------------
// Decoding primitives.

// A cursor over the whole input of one decode.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input)
      : pos_(input.data()), end_(input.data() + input.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  // At most ten bytes, the tenth 0 or 1; otherwise, or at the end of the
  // input, "invalid varint".
  std::expected<uint64_t, DecodeError> read_varint();

  // A key: fails on a value above 2^32 - 1, wire type 6 or 7, or tag 0.
  std::expected<Key, DecodeError> read_key();

  // `n` bytes, or "buffer underflow" when fewer remain.
  std::expected<std::span<const uint8_t>, DecodeError> read_bytes(uint64_t n);

  // A varint length and the bytes it announces.
  std::expected<std::span<const uint8_t>, DecodeError> read_length_delimited();

  // Reads the length of an embedded body and returns the remaining() value
  // at which the body ends.
  std::expected<size_t, DecodeError> read_limit();

  // "delimited length exceeded" unless the reader stands exactly at `limit`.
  DecodeStatus check_limit(size_t limit) const;

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

// "invalid wire type: {} (expected {})" unless `actual` is `expected`.
DecodeStatus check_wire_type(WireType expected, WireType actual);

// "recursion limit reached" once the budget is used up.
DecodeStatus check_budget(int budget);

// Skips the value of an unknown field whose key was just read; a group is
// skipped up to its matching end tag, each level inside taking one more
// level of the budget.
DecodeStatus skip_field(Reader& reader, Key key, int budget);

// ---------------------------------------------------------------------------
// Field codecs. Each names the C++ value type, the wire type, whether a
// repeated field of it is packed, and how one value is measured, written
// (after the key) and read (after the key, wire type already checked). A
// read of a number or a text replaces the value; a read of a message merges
// into it.

template <class T, WireType kType, bool kPacked>
struct CodecTraits {
  using Value = T;
  static constexpr WireType kWireType = kType;
  static constexpr bool kPackable = kPacked;
};

struct Uint64 : CodecTraits<uint64_t, WireType::kVarint, true> {
  static size_t len(uint64_t v) { return varint_len(v); }
  static void put(Bytes& out, uint64_t v) { put_varint(out, v); }
  static DecodeStatus read(Reader& r, uint64_t& v, int budget);
  static bool is_default(uint64_t v) { return v == 0; }
};

// Keeps the low 32 bits of the varint.
struct Uint32 : CodecTraits<uint32_t, WireType::kVarint, true> {
  static size_t len(uint32_t v) { return varint_len(v); }
  static void put(Bytes& out, uint32_t v) { put_varint(out, v); }
  static DecodeStatus read(Reader& r, uint32_t& v, int budget);
  static bool is_default(uint32_t v) { return v == 0; }
};

// Written sign-extended to 64 bits, so a negative value takes ten bytes;
// read as the low 32 bits of the varint.
struct Int32 : CodecTraits<int32_t, WireType::kVarint, true> {
  static size_t len(int32_t v) { return varint_len(static_cast<uint64_t>(int64_t{v})); }
  static void put(Bytes& out, int32_t v) { put_varint(out, static_cast<uint64_t>(int64_t{v})); }
  static DecodeStatus read(Reader& r, int32_t& v, int budget);
  static bool is_default(int32_t v) { return v == 0; }
};

struct Int64 : CodecTraits<int64_t, WireType::kVarint, true> {
  static size_t len(int64_t v) { return varint_len(static_cast<uint64_t>(v)); }
  static void put(Bytes& out, int64_t v) { put_varint(out, static_cast<uint64_t>(v)); }
  static DecodeStatus read(Reader& r, int64_t& v, int budget);
  static bool is_default(int64_t v) { return v == 0; }
};

// Any non-zero varint reads as true.
struct Bool : CodecTraits<bool, WireType::kVarint, true> {
  static size_t len(bool) { return 1; }
  static void put(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
  static DecodeStatus read(Reader& r, bool& v, int budget);
  static bool is_default(bool v) { return !v; }
};

// IEEE-754 single precision, four bytes little-endian.
struct Float : CodecTraits<float, WireType::kThirtyTwoBit, true> {
  static size_t len(float) { return 4; }
  static void put(Bytes& out, float v);
  static DecodeStatus read(Reader& r, float& v, int budget);
  static bool is_default(float v);
};

// UTF-8 text; anything else fails with "invalid string value: data is not
// UTF-8 encoded".
struct String : CodecTraits<std::string, WireType::kLengthDelimited, false> {
  static size_t len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static void put(Bytes& out, const std::string& v);
  static DecodeStatus read(Reader& r, std::string& v, int budget);
  static bool is_default(const std::string& v) { return v.empty(); }
};

struct ByteString : CodecTraits<Bytes, WireType::kLengthDelimited, false> {
  static size_t len(const Bytes& v) { return varint_len(v.size()) + v.size(); }
  static void put(Bytes& out, const Bytes& v);
  static DecodeStatus read(Reader& r, Bytes& v, int budget);
  static bool is_default(const Bytes& v) { return v.empty(); }
};

// An embedded message: its length, then its body. Reading it takes one
// level of the budget and merges into the existing value.
template <class M>
struct Message : CodecTraits<M, WireType::kLengthDelimited, false> {
  static size_t len(const M& v) {
    const size_t n = v.encoded_len();
    return varint_len(n) + n;
  }
  static void put(Bytes& out, const M& v) {
    put_varint(out, v.encoded_len());
    v.encode(out);
  }
  static DecodeStatus read(Reader& r, M& v, int budget) {
    if (auto st = check_budget(budget); !st) return st;
    auto limit = r.read_limit();
    if (!limit) return std::unexpected(std::move(limit.error()));
    if (auto st = v.merge_fields(r, *limit, budget - 1); !st) return st;
    return r.check_limit(*limit);
  }
};

// An embedded message held through an owned indirection.
template <class M>
struct BoxedMessage : CodecTraits<base::Box<M>, WireType::kLengthDelimited, false> {
  static size_t len(const base::Box<M>& v) { return Message<M>::len(*v); }
  static void put(Bytes& out, const base::Box<M>& v) { Message<M>::put(out, *v); }
  static DecodeStatus read(Reader& r, base::Box<M>& v, int budget) {
    return Message<M>::read(r, *v, budget);
  }
};

// ---------------------------------------------------------------------------
// Encoding one field. Every `*_len` is the exact byte count that the matching
// `encode_*` appends, key included.

template <class C>
size_t field_len(uint32_t tag, const typename C::Value& v) {
  return key_len(tag) + C::len(v);
}
template <class C>
void encode_field(Bytes& out, uint32_t tag, const typename C::Value& v) {
  put_key(out, tag, C::kWireType);
  C::put(out, v);
}

// Explicit presence: written whenever present, even when zero or empty.
template <class C>
size_t optional_len(uint32_t tag, const std::optional<typename C::Value>& v) {
  return v ? field_len<C>(tag, *v) : 0;
}
template <class C>
void encode_optional(Bytes& out, uint32_t tag, const std::optional<typename C::Value>& v) {
  if (v) encode_field<C>(out, tag, *v);
}

// Implicit presence: written only when not zero or empty.
template <class C>
size_t implicit_len(uint32_t tag, const typename C::Value& v) {
  return C::is_default(v) ? 0 : field_len<C>(tag, v);
}
template <class C>
void encode_implicit(Bytes& out, uint32_t tag, const typename C::Value& v) {
  if (!C::is_default(v)) encode_field<C>(out, tag, v);
}

// Numbers are packed into one length-delimited run; texts and messages are
// one field per element. An empty list writes nothing.
template <class C>
size_t packed_payload_len(const std::vector<typename C::Value>& v) {
  size_t n = 0;
  for (const auto& e : v) n += C::len(e);
  return n;
}
template <class C>
size_t repeated_len(uint32_t tag, const std::vector<typename C::Value>& v) {
  if (v.empty()) return 0;
  if constexpr (C::kPackable) {
    const size_t payload = packed_payload_len<C>(v);
    return key_len(tag) + varint_len(payload) + payload;
  } else {
    size_t n = 0;
    for (const auto& e : v) n += field_len<C>(tag, e);
    return n;
  }
}
template <class C>
void encode_repeated(Bytes& out, uint32_t tag, const std::vector<typename C::Value>& v) {
  if (v.empty()) return;
  if constexpr (C::kPackable) {
    put_key(out, tag, WireType::kLengthDelimited);
    put_varint(out, packed_payload_len<C>(v));
    for (const auto& e : v) C::put(out, e);
  } else {
    for (const auto& e : v) encode_field<C>(out, tag, e);
  }
}

// A map is one entry message per pair, in key order, each with the key at
// tag 1 and the value at tag 2, both always written.
template <class K, class V>
size_t map_entry_len(const typename K::Value& key, const typename V::Value& value) {
  return field_len<K>(1, key) + field_len<V>(2, value);
}
template <class K, class V>
size_t map_len(uint32_t tag, const std::map<typename K::Value, typename V::Value>& m) {
  size_t n = 0;
  for (const auto& [key, value] : m) {
    const size_t entry = map_entry_len<K, V>(key, value);
    n += key_len(tag) + varint_len(entry) + entry;
  }
  return n;
}
template <class K, class V>
void encode_map(Bytes& out, uint32_t tag, const std::map<typename K::Value, typename V::Value>& m) {
  for (const auto& [key, value] : m) {
    put_key(out, tag, WireType::kLengthDelimited);
    put_varint(out, map_entry_len<K, V>(key, value));
    encode_field<K>(out, 1, key);
    encode_field<V>(out, 2, value);
  }
}

// Member I of a oneof, written when the oneof holds it.
template <class C, size_t I, class Variant>
size_t oneof_member_len(uint32_t tag, const std::optional<Variant>& oneof) {
  return oneof && oneof->index() == I ? field_len<C>(tag, std::get<I>(*oneof)) : 0;
}
template <class C, size_t I, class Variant>
void encode_oneof_member(Bytes& out, uint32_t tag, const std::optional<Variant>& oneof) {
  if (oneof && oneof->index() == I) encode_field<C>(out, tag, std::get<I>(*oneof));
}

// ---------------------------------------------------------------------------
// Merging one field whose key was just read.

template <class C>
DecodeStatus merge_implicit(Reader& r, WireType type, typename C::Value& v, int budget) {
  if (auto st = check_wire_type(C::kWireType, type); !st) return st;
  return C::read(r, v, budget);
}

template <class C>
DecodeStatus merge_optional(Reader& r, WireType type, std::optional<typename C::Value>& v,
                            int budget) {
  if (auto st = check_wire_type(C::kWireType, type); !st) return st;
  if (!v) v.emplace();
  return C::read(r, *v, budget);
}

// Numbers accept a packed run and single values alike; each value read is
// appended.
template <class C>
DecodeStatus merge_repeated(Reader& r, WireType type, std::vector<typename C::Value>& v,
                            int budget) {
  if constexpr (C::kPackable) {
    if (type == WireType::kLengthDelimited) {
      auto limit = r.read_limit();
      if (!limit) return std::unexpected(std::move(limit.error()));
      while (r.remaining() > *limit) {
        typename C::Value element{};
        if (auto st = C::read(r, element, budget); !st) return st;
        v.push_back(element);
      }
      return r.check_limit(*limit);
    }
  }
  if (auto st = check_wire_type(C::kWireType, type); !st) return st;
  typename C::Value element{};
  if (auto st = C::read(r, element, budget); !st) return st;
  v.push_back(std::move(element));
  return {};
}

// An entry starts from a default key and value; it replaces an earlier
// entry with an equal key.
template <class K, class V>
DecodeStatus merge_map(Reader& r, WireType type,
                       std::map<typename K::Value, typename V::Value>& m, int budget) {
  if (auto st = check_wire_type(WireType::kLengthDelimited, type); !st) return st;
  if (auto st = check_budget(budget); !st) return st;
  auto limit = r.read_limit();
  if (!limit) return std::unexpected(std::move(limit.error()));
  typename K::Value key{};
  typename V::Value value{};
  while (r.remaining() > *limit) {
    auto entry_key = r.read_key();
    if (!entry_key) return std::unexpected(std::move(entry_key.error()));
    DecodeStatus st;
    switch (entry_key->tag) {
      case 1:
        st = merge_implicit<K>(r, entry_key->wire_type, key, budget - 1);
        break;
      case 2:
        st = merge_implicit<V>(r, entry_key->wire_type, value, budget - 1);
        break;
      default:
        st = skip_field(r, *entry_key, budget - 1);
        break;
    }
    if (!st) return st;
  }
  if (auto st = r.check_limit(*limit); !st) return st;
  m.insert_or_assign(std::move(key), std::move(value));
  return {};
}

// Member I of a oneof: merged into the member the oneof already holds, or
// decoded fresh and then replacing whatever it held. On failure the oneof
// keeps its earlier member.
template <class C, size_t I, class Variant>
DecodeStatus merge_oneof_member(Reader& r, WireType type, std::optional<Variant>& oneof,
                                int budget) {
  if (auto st = check_wire_type(C::kWireType, type); !st) return st;
  if (oneof && oneof->index() == I) return C::read(r, std::get<I>(*oneof), budget);
  typename C::Value fresh{};
  if (auto st = C::read(r, fresh, budget); !st) return st;
  oneof.emplace(std::in_place_index<I>, std::move(fresh));
  return {};
}

// ---------------------------------------------------------------------------
// Whole bodies.

// Merges `body` into `message`, reading its fields with `budget`.
template <class M>
DecodeStatus merge_body(M& message, std::span<const uint8_t> body, int budget) {
  Reader reader(body);
  return message.merge_fields(reader, 0, budget);
}

// Decodes `body` into a default message with the budget of a response.
template <class M>
std::expected<M, DecodeError> decode_body(std::span<const uint8_t> body) {
  M message;
  if (auto st = merge_body(message, body, kRecursionLimit); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return message;
}

// The encoded body of `message` in a buffer of exactly its length.
template <class M>
Bytes encode_to_bytes(const M& message) {
  Bytes out;
  out.reserve(message.encoded_len());
  message.encode(out);
  return out;
}

}  // namespace kelm::rpc::proto::wire
