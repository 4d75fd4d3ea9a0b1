// A neutral tree of rendered values, which records produce and the Python
// layer turns into objects (records become attribute objects, maps with text
// keys too, lists stay lists, tuples stay tuples).
//
// Generated rendering of a described type:
//   record                     Record{name, fields in declaration order}
//   tuple record               Tuple of its fields
//   newtype                    its one value
//   unit record                Null
//   enum, unit variant         Text(variant name)
//   enum, one-value variant    Map{variant name: value}
//   enum, tuple variant        Map{variant name: Tuple}
//   enum, record variant       Map{variant name: Record}
//   optional                   Null or the value
//   list, fixed array          List
//   pair, tuple                Tuple
//   map                        Map in key order (text keys stay text,
//                              integer keys stay integers)
// A type with a member `Render render() const` renders itself (identifiers
// render as their text forms).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/box.h"
#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"

namespace kelm::base {

struct Render;

struct RenderList {
  std::vector<Render> items;
  friend bool operator==(const RenderList&, const RenderList&) = default;
};

// A fixed group of values (a pair, an object reference, a tuple variant's
// values): kept apart from lists because Python sees it as a tuple.
struct RenderTuple {
  std::vector<Render> items;
  friend bool operator==(const RenderTuple&, const RenderTuple&) = default;
};

using RenderKey = std::variant<std::string, int64_t, uint64_t>;

struct RenderMap {
  std::vector<std::pair<RenderKey, Render>> entries;
  friend bool operator==(const RenderMap&, const RenderMap&) = default;
};

struct RenderRecord {
  std::string name;
  std::vector<std::pair<std::string, Render>> fields;
  friend bool operator==(const RenderRecord&, const RenderRecord&) = default;
};

struct RenderBytes {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RenderBytes&, const RenderBytes&) = default;
};

struct Render {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, RenderBytes,
               RenderList, RenderTuple, RenderMap, RenderRecord>
      value;

  static Render null() { return {}; }
  static Render text(std::string s) { return {{std::move(s)}}; }
  friend bool operator==(const Render&, const Render&) = default;
};

template <class T>
Render render(const T& value);

namespace detail {

template <class T>
concept HasOwnRender = requires(const T& v) {
  { v.render() } -> std::same_as<Render>;
};

template <class K>
RenderKey render_key(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else if constexpr (std::is_integral_v<K> && std::is_signed_v<K>) {
    return static_cast<int64_t>(key);
  } else if constexpr (std::is_integral_v<K>) {
    return static_cast<uint64_t>(key);
  } else {
    // Keys of other types are written as their rendered text form.
    auto r = render(key);
    if (auto* s = std::get_if<std::string>(&r.value)) return *s;
    return debug_text(key);
  }
}

template <class Desc, class T>
Render render_fields(const Desc& desc, const T& value) {
  if constexpr (Desc::field_count == 0) {
    return Render::null();
  } else if (desc.form == Form::kRecord) {
    RenderRecord rec{std::string(desc.name), {}};
    for_each_field(desc, [&](const auto& f) {
      rec.fields.emplace_back(std::string(f.name), render(value.*(f.member)));
    });
    return {std::move(rec)};
  } else if (Desc::field_count == 1) {
    Render out;
    for_each_field(desc, [&](const auto& f) { out = render(value.*(f.member)); });
    return out;
  } else {
    RenderTuple tuple;
    tuple.items.reserve(Desc::field_count);
    for_each_field(desc, [&](const auto& f) { tuple.items.push_back(render(value.*(f.member))); });
    return {std::move(tuple)};
  }
}

}  // namespace detail

template <class T>
Render render(const T& value) {
  using namespace detail;
  if constexpr (HasOwnRender<T>) {
    return value.render();
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto desc = T::describe();
    return std::visit(
        [](const auto& alt) -> Render {
          using Alt = std::decay_t<decltype(alt)>;
          constexpr auto alt_desc = Alt::describe();
          if constexpr (decltype(alt_desc)::field_count == 0) {
            return Render::text(std::string(alt_desc.name));
          } else {
            RenderMap map;
            map.entries.emplace_back(std::string(alt_desc.name), render_fields(alt_desc, alt));
            return {std::move(map)};
          }
        },
        value.*(desc.member));
  } else if constexpr (DescribedRecord<T>) {
    return render_fields(T::describe(), value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return {value};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return {static_cast<int64_t>(value)};
  } else if constexpr (std::is_integral_v<T>) {
    return {static_cast<uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {static_cast<double>(value)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {value};
  } else if constexpr (is_std_optional<T>::value) {
    return value ? render(*value) : Render::null();
  } else if constexpr (is_std_vector<T>::value || is_std_array<T>::value) {
    RenderList list;
    list.items.reserve(value.size());
    for (const auto& element : value) list.items.push_back(render(element));
    return {std::move(list)};
  } else if constexpr (is_std_map<T>::value) {
    RenderMap map;
    for (const auto& [k, v] : value) map.entries.emplace_back(render_key(k), render(v));
    return {std::move(map)};
  } else if constexpr (is_tuple_like<T>::value) {
    RenderTuple tuple;
    tuple.items.reserve(std::tuple_size_v<T>);
    std::apply([&](const auto&... elements) { (tuple.items.push_back(render(elements)), ...); }, value);
    return {std::move(tuple)};
  } else if constexpr (is_box<T>::value) {
    return render(*value);
  } else {
    static_assert(sizeof(T) == 0, "no rendering for this type");
  }
}

}  // namespace kelm::base
