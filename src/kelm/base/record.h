// Record descriptions: each record or enum of the data model lists its name
// and its fields once, in declaration order, and every operation that needs
// the fields walks that one list: the canonical writer (into a buffer or a
// hash state), the canonical reader, the debug text and the render tree.
//
// A record declares a static constexpr `describe()`:
//
//   struct ObjectRefExample {
//     ObjectID id;
//     Version version;
//     static constexpr auto describe() {
//       return record("ObjectRefExample", field("id", &ObjectRefExample::id),
//                     field("version", &ObjectRefExample::version));
//     }
//   };
//
// Shapes:
//   record(name, fields...)        Name { a: 1, b: 2 }        a named container
//   tuple_record(name, fields...)  Name(1, 2)                 a named container
//   newtype(name, field)           Name(1)                    a named container around one value
//   unit_record(name)              Name                       a named container with no bytes
//   enumeration(name, &T::value)   the variant's own form     a named container; `value` is a
//                                                             std::variant of variant types
// Variant types (the alternatives of an enumeration's std::variant) use
// variant_record, variant_tuple and variant_unit: their fields sit at the
// enumeration's level and add no container of their own. A variant whose one
// field is itself a named type adds that type's level when it is entered.
//
// A type may replace the generated behaviour of one operation by a member of
// its own (see debug_text.h and render.h); the canonical form always comes
// from the description, except for the few primitive wrappers of bcs/.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <variant>

namespace kelm::base {

enum class Form { kRecord, kTuple, kNewtype, kUnit };

template <class Owner, class T>
struct FieldDesc {
  using owner_type = Owner;
  using value_type = T;
  std::string_view name;  // empty for positional fields
  T Owner::*member;
};

template <class Owner, class T>
constexpr FieldDesc<Owner, T> field(std::string_view name, T Owner::*member) {
  return {name, member};
}
template <class Owner, class T>
constexpr FieldDesc<Owner, T> field(T Owner::*member) {
  return {{}, member};
}

template <class... Fields>
struct RecordDesc {
  std::string_view name;
  Form form;
  bool is_variant;  // fields sit at the enclosing enumeration's level
  std::tuple<Fields...> fields;
  static constexpr size_t field_count = sizeof...(Fields);
};

template <class Owner, class Variant>
struct EnumDesc {
  std::string_view name;
  Variant Owner::*member;
  static constexpr size_t variant_count = std::variant_size_v<Variant>;
};

template <class... Fields>
constexpr auto record(std::string_view name, Fields... fields) {
  return RecordDesc<Fields...>{name, Form::kRecord, false, {fields...}};
}
template <class... Fields>
constexpr auto tuple_record(std::string_view name, Fields... fields) {
  return RecordDesc<Fields...>{name, Form::kTuple, false, {fields...}};
}
template <class Field>
constexpr auto newtype(std::string_view name, Field field) {
  return RecordDesc<Field>{name, Form::kNewtype, false, {field}};
}
constexpr auto unit_record(std::string_view name) {
  return RecordDesc<>{name, Form::kUnit, false, {}};
}
template <class... Fields>
constexpr auto variant_record(std::string_view name, Fields... fields) {
  return RecordDesc<Fields...>{name, Form::kRecord, true, {fields...}};
}
template <class... Fields>
constexpr auto variant_tuple(std::string_view name, Fields... fields) {
  return RecordDesc<Fields...>{name, Form::kTuple, true, {fields...}};
}
constexpr auto variant_unit(std::string_view name) {
  return RecordDesc<>{name, Form::kUnit, true, {}};
}
template <class Owner, class Variant>
constexpr auto enumeration(std::string_view name, Variant Owner::*member) {
  return EnumDesc<Owner, Variant>{name, member};
}

template <class T>
concept Described = requires { T::describe(); };

template <class D>
struct is_enum_desc : std::false_type {};
template <class O, class V>
struct is_enum_desc<EnumDesc<O, V>> : std::true_type {};

template <class T>
concept DescribedEnum = Described<T> && is_enum_desc<decltype(T::describe())>::value;
template <class T>
concept DescribedRecord = Described<T> && !DescribedEnum<T>;

// Calls fn(field) for each field description of a record, in order.
template <class Desc, class Fn>
constexpr void for_each_field(const Desc& desc, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, desc.fields);
}

// The name of a variant type (an alternative of an enumeration).
template <class Alt>
constexpr std::string_view variant_name() {
  return Alt::describe().name;
}

// Constructs alternative `index` of `v` in place by its default constructor,
// then calls fn on it. `index` must be below the variant's size.
template <class Variant, class Fn, size_t... I>
void emplace_variant_at_impl(Variant& v, size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(v.template emplace<I>()), true) : false) || ...);
}
template <class Variant, class Fn>
void emplace_variant_at(Variant& v, size_t index, Fn&& fn) {
  emplace_variant_at_impl(v, index, fn, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Fixed-size name usable as a template argument, for families of types that
// differ only by name (the named digests).
template <size_t N>
struct FixedName {
  char chars[N]{};
  constexpr FixedName(const char (&s)[N]) {  // NOLINT: implicit by design
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

}  // namespace kelm::base
