// The canonical writer: walks a value (described record, enumeration or
// primitive) and feeds its bytes to a sink. The same walk feeds a growable
// buffer or a running Blake2b state, so digests cover exactly the bytes
// to_bcs_bytes returns.
//
// Errors are sticky: after the first failure nothing more is written and
// error() holds it.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/blake2b.h"
#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/bcs/error.h"
#include "kelm/bcs/primitives.h"

namespace kelm::bcs {

struct BufferSink {
  std::vector<uint8_t>* out;
  void put(const uint8_t* data, size_t size) { out->insert(out->end(), data, data + size); }
  void flush() {}
};

// Feeds a running Blake2b state. Records are written a few bytes at a time,
// so small writes are gathered in a short buffer first; flush() hands over
// the rest.
struct HashSink {
  explicit HashSink(base::Blake2b256* h) : hasher(h) {}
  void put(const uint8_t* data, size_t size) {
    if (used + size > pending.size()) {
      flush();
      if (size >= pending.size()) return hasher->update({data, size});
    }
    std::memcpy(pending.data() + used, data, size);
    used += size;
  }
  void flush() {
    if (used > 0) hasher->update({pending.data(), used});
    used = 0;
  }

  base::Blake2b256* hasher;
  std::array<uint8_t, 256> pending{};
  size_t used = 0;
};

template <class Sink>
class Writer;

// A type with its own byte form declares `template <class W> void
// write_bcs(W&) const` and `template <class R> void read_bcs(R&)`.
template <class T, class W>
concept HasOwnBcsWrite = requires(const T& v, W& w) { v.write_bcs(w); };

template <class Sink>
class Writer {
 public:
  explicit Writer(Sink sink, size_t depth_budget = kMaxContainerDepth)
      : sink_(sink), depth_(depth_budget) {}

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  // Hands buffered bytes to the sink; call once the value is written.
  void flush() { sink_.flush(); }

  void put_bytes(const uint8_t* data, size_t size) {
    if (ok() && size > 0) sink_.put(data, size);
  }
  template <class Int>
  void put_le(Int value) {
    uint8_t buf[sizeof(Int)];
    for (size_t i = 0; i < sizeof(Int); ++i) buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    put_bytes(buf, sizeof buf);
  }
  void put_uleb128(uint32_t value) {
    uint8_t buf[5];
    size_t n = 0;
    while (value >= 0x80) {
      buf[n++] = static_cast<uint8_t>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(value);
    put_bytes(buf, n);
  }
  // A length or element count, checked against the sequence limit first.
  bool put_length(uint64_t length) {
    if (length > kMaxSequenceLength) {
      fail(Error::sequence_too_long(length));
      return false;
    }
    put_uleb128(static_cast<uint32_t>(length));
    return ok();
  }

  // Enters a named container; false (and the error set) when no depth is left.
  bool enter(std::string_view name) {
    if (!ok()) return false;
    if (!depth_.try_enter()) {
      fail(Error::depth_limit_exceeded(name));
      return false;
    }
    return true;
  }
  void leave() { depth_.leave(); }

  template <class T>
  void write(const T& value);

 private:
  template <class Desc, class T>
  void write_fields(const Desc& desc, const T& value) {
    base::for_each_field(desc, [&](const auto& f) { write(value.*(f.member)); });
  }

  Sink sink_;
  DepthBudget depth_;
  std::optional<Error> error_;
};

template <class Sink>
template <class T>
void Writer<Sink>::write(const T& value) {
  using namespace base::detail;
  if (!ok()) return;
  if constexpr (HasOwnBcsWrite<T, Writer>) {
    value.write_bcs(*this);
  } else if constexpr (base::DescribedEnum<T>) {
    constexpr auto desc = T::describe();
    if (!enter(desc.name)) return;
    const auto& v = value.*(desc.member);
    put_uleb128(static_cast<uint32_t>(v.index()));
    std::visit([&](const auto& alt) { write_fields(std::decay_t<decltype(alt)>::describe(), alt); }, v);
    leave();
  } else if constexpr (base::DescribedRecord<T>) {
    constexpr auto desc = T::describe();
    if (desc.is_variant) {
      write_fields(desc, value);
    } else {
      if (!enter(desc.name)) return;
      write_fields(desc, value);
      leave();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    put_le<uint8_t>(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    put_le<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le(bits);
  } else if constexpr (std::is_same_v<T, double>) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le(bits);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (put_length(value.size())) put_bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  } else if constexpr (is_std_optional<T>::value) {
    put_le<uint8_t>(value ? 1 : 0);
    if (value) write(*value);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (put_length(value.size())) put_bytes(value.data(), value.size());
  } else if constexpr (is_std_vector<T>::value) {
    if (!put_length(value.size())) return;
    for (const auto& element : value) {
      write(element);
      if (!ok()) return;
    }
  } else if constexpr (is_std_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      put_bytes(value.data(), value.size());
    } else {
      for (const auto& element : value) write(element);
    }
  } else if constexpr (is_sized_byte_array<T>::value) {
    if (put_length(value.bytes.size())) put_bytes(value.bytes.data(), value.bytes.size());
  } else if constexpr (is_std_map<T>::value) {
    // Entries go out in ascending order of the keys' encoded bytes, which
    // need not be the map's own order.
    if (!put_length(value.size())) return;
    std::vector<std::pair<std::vector<uint8_t>, const typename T::mapped_type*>> entries;
    entries.reserve(value.size());
    for (const auto& [k, v] : value) {
      std::vector<uint8_t> key_bytes;
      Writer<BufferSink> key_writer(BufferSink{&key_bytes}, depth_.left());
      key_writer.write(k);
      if (!key_writer.ok()) return fail(*key_writer.error());
      entries.emplace_back(std::move(key_bytes), &v);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key_bytes, v] : entries) {
      put_bytes(key_bytes.data(), key_bytes.size());
      write(*v);
    }
  } else if constexpr (is_tuple_like<T>::value) {
    std::apply([&](const auto&... elements) { (write(elements), ...); }, value);
  } else if constexpr (is_box<T>::value) {
    write(*value);
  } else {
    static_assert(sizeof(T) == 0, "no canonical form for this type");
  }
}

}  // namespace kelm::bcs
