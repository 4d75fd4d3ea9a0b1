// The canonical reader: walks a value's description and fills it from
// bytes, checking every rule of the canonical form (ULEB128 minimality and
// range, sequence limit, container depth, option and boolean tags, UTF-8,
// map key order, variant indices, fixed byte-array lengths).
//
// Errors are sticky: after the first failure nothing more is read and
// error() holds it; callers discard the partial value.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/base/utf8.h"
#include "kelm/bcs/error.h"
#include "kelm/bcs/primitives.h"

namespace kelm::bcs {

class Reader;

template <class T>
concept HasOwnBcsRead = requires(T& v, Reader& r) { v.read_bcs(r); };

// A record that checks itself once all its fields are read declares
// `std::optional<std::string> check_after_read() const`; a text fails the
// read with that Custom message.
template <class T>
concept HasReadCheck = requires(const T& v) {
  { v.check_after_read() } -> std::same_as<std::optional<std::string>>;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input, size_t depth_budget = kMaxContainerDepth)
      : input_(input), depth_(depth_budget) {}

  bool ok() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  size_t remaining() const { return input_.size() - pos_; }
  size_t position() const { return pos_; }

  // Takes `size` bytes, or fails with EndOfInput and returns an empty span.
  std::span<const uint8_t> take(size_t size) {
    if (!ok()) return {};
    if (remaining() < size) {
      fail(Error::end_of_input());
      return {};
    }
    auto out = input_.subspan(pos_, size);
    pos_ += size;
    return out;
  }
  template <class Int>
  Int take_le() {
    auto bytes = take(sizeof(Int));
    if (bytes.empty()) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(Int); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return static_cast<Int>(v);
  }
  uint8_t take_byte() { return take_le<uint8_t>(); }

  // A ULEB128 number below 2^32 in its minimal form (variant indices).
  uint32_t take_uleb128() {
    uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      auto bytes = take(1);
      if (bytes.empty()) return 0;
      const uint8_t byte = bytes[0];
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        if (shift > 0 && byte == 0) {
          fail(Error::non_canonical_uleb128());
          return 0;
        }
        if (value > 0xffffffffu) {
          fail(Error::uleb128_overflow());
          return 0;
        }
        return static_cast<uint32_t>(value);
      }
    }
    fail(Error::uleb128_overflow());
    return 0;
  }
  // A length or element count: a ULEB128 number within the sequence limit.
  uint32_t take_length() {
    const uint32_t length = take_uleb128();
    if (ok() && length > kMaxSequenceLength) {
      fail(Error::sequence_too_long(length));
      return 0;
    }
    return length;
  }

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
  void read(T& value);

  // Reads a list of `count` elements already announced, reserving no more
  // than the preallocation cap ahead of the input.
  template <class T>
  void read_elements(std::vector<T>& out, uint32_t count) {
    out.clear();
    out.reserve(std::min<size_t>(count, std::max<size_t>(1, kMaxPreallocationBytes / sizeof(T))));
    for (uint32_t i = 0; i < count && ok(); ++i) read(out.emplace_back());
  }

 private:
  template <class Desc, class T>
  void read_fields(const Desc& desc, T& value) {
    base::for_each_field(desc, [&](const auto& f) { read(value.*(f.member)); });
  }

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  DepthBudget depth_;
  std::optional<Error> error_;
};

template <class T>
void Reader::read(T& value) {
  using namespace base::detail;
  if (!ok()) return;
  if constexpr (HasOwnBcsRead<T>) {
    value.read_bcs(*this);
  } else if constexpr (base::DescribedEnum<T>) {
    constexpr auto desc = T::describe();
    if (!enter(desc.name)) return;
    const uint32_t index = take_uleb128();
    if (!ok()) return;
    if (index >= desc.variant_count) return fail(Error::invalid_variant_index(index, desc.variant_count));
    auto& v = value.*(desc.member);
    base::emplace_variant_at(v, index, [&](auto& alt) { read_fields(std::decay_t<decltype(alt)>::describe(), alt); });
    leave();
  } else if constexpr (base::DescribedRecord<T>) {
    constexpr auto desc = T::describe();
    if (desc.is_variant) {
      read_fields(desc, value);
    } else {
      if (!enter(desc.name)) return;
      read_fields(desc, value);
      leave();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    const uint8_t byte = take_byte();
    if (ok() && byte > 1) return fail(Error::expected_boolean());
    value = byte == 1;
  } else if constexpr (std::is_integral_v<T>) {
    value = static_cast<T>(take_le<std::make_unsigned_t<T>>());
  } else if constexpr (std::is_same_v<T, float>) {
    const uint32_t bits = take_le<uint32_t>();
    std::memcpy(&value, &bits, sizeof bits);
  } else if constexpr (std::is_same_v<T, double>) {
    const uint64_t bits = take_le<uint64_t>();
    std::memcpy(&value, &bits, sizeof bits);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const uint32_t length = take_length();
    auto bytes = take(length);
    if (!ok()) return;
    if (!base::is_valid_utf8(bytes)) return fail(Error::malformed_utf8());
    value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if constexpr (is_std_optional<T>::value) {
    const uint8_t tag = take_byte();
    if (!ok()) return;
    if (tag > 1) return fail(Error::expected_option());
    if (tag == 0) {
      value.reset();
    } else {
      read(value.emplace());
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    const uint32_t length = take_length();
    auto bytes = take(length);
    if (ok()) value.assign(bytes.begin(), bytes.end());
  } else if constexpr (is_std_vector<T>::value) {
    const uint32_t count = take_length();
    if (ok()) read_elements(value, count);
  } else if constexpr (is_std_array<T>::value) {
    if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
      auto bytes = take(value.size());
      if (ok()) std::copy(bytes.begin(), bytes.end(), value.begin());
    } else {
      for (auto& element : value) read(element);
    }
  } else if constexpr (is_sized_byte_array<T>::value) {
    const uint32_t length = take_length();
    if (!ok()) return;
    if (length != value.bytes.size()) return fail(Error::invalid_byte_array_length(length, value.bytes.size()));
    auto bytes = take(length);
    if (ok()) std::copy(bytes.begin(), bytes.end(), value.bytes.begin());
  } else if constexpr (is_std_map<T>::value) {
    // Keys must come in strictly ascending order of their encoded bytes.
    const uint32_t count = take_length();
    value.clear();
    std::span<const uint8_t> previous_key;
    for (uint32_t i = 0; i < count && ok(); ++i) {
      const size_t key_start = pos_;
      typename T::key_type key{};
      read(key);
      if (!ok()) return;
      auto key_bytes = input_.subspan(key_start, pos_ - key_start);
      if (i > 0 && !std::lexicographical_compare(previous_key.begin(), previous_key.end(),
                                                 key_bytes.begin(), key_bytes.end())) {
        return fail(Error::non_canonical_map());
      }
      previous_key = key_bytes;
      typename T::mapped_type mapped{};
      read(mapped);
      if (ok()) value.insert_or_assign(std::move(key), std::move(mapped));
    }
  } else if constexpr (is_tuple_like<T>::value) {
    std::apply([&](auto&... elements) { (read(elements), ...); }, value);
  } else if constexpr (is_box<T>::value) {
    read(*value);
  } else {
    static_assert(sizeof(T) == 0, "no canonical form for this type");
  }
  if constexpr (HasReadCheck<T>) {
    if (ok()) {
      if (auto message = value.check_after_read()) fail(Error::custom(std::move(*message)));
    }
  }
}

}  // namespace kelm::bcs
