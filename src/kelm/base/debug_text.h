// Single-line debug text of records, enumerations and values.
//
// The rules, applied recursively:
//   unit record or variant     Name
//   tuple record or variant    Name(a, b)
//   record or record variant   Name { x: a, y: b }
//   number, boolean            decimal; true / false
//   text                       "..." with \" \\ \n \r \t \0 escaped, other
//                              non-printable characters as \u{hex}
//   optional value             None / Some(v)
//   list, fixed array          [a, b]
//   ordered map                {k: v, k2: v2}
//   pair, tuple                (a, b)
// A type with a member `void write_debug(DebugText&) const` prints itself
// (identifiers and digests do: see types/).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/box.h"
#include "kelm/base/record.h"

namespace kelm::base {

// True for code points the debug text writes as \u{...}: controls, format
// characters, unassigned and private-use code points, separators, spaces
// other than U+0020, and combining marks.
bool is_nonprintable(char32_t cp);

// Shortest round-trip text of a float: "1.0", "0.1", "-0.0",
// "NaN", "inf", "1e-7", "1e16".
std::string float_debug_text(double value, bool single_precision);

class DebugText {
 public:
  void raw(std::string_view text) { out_ += text; }
  void raw(char c) { out_ += c; }
  // The text between double quotes with the escapes above. Invalid UTF-8
  // bytes (which no decoded value holds) print as \u{fffd}.
  void quoted(std::string_view text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class T>
void write_debug(DebugText& out, const T& value);

namespace detail {

template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_std_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_std_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};

template <class T>
concept HasOwnDebug = requires(const T& v, DebugText& out) { v.write_debug(out); };

template <class Desc, class T>
void write_record_debug(DebugText& out, const Desc& desc, const T& value) {
  out.raw(desc.name);
  if constexpr (Desc::field_count > 0) {
    const bool named = desc.form == Form::kRecord;
    out.raw(named ? " { " : "(");
    bool first = true;
    for_each_field(desc, [&](const auto& f) {
      if (!first) out.raw(", ");
      first = false;
      if (named) {
        out.raw(f.name);
        out.raw(": ");
      }
      write_debug(out, value.*(f.member));
    });
    out.raw(named ? " }" : ")");
  }
}

template <class Range>
void write_sequence_debug(DebugText& out, const Range& range, char open, char close) {
  out.raw(open);
  bool first = true;
  for (const auto& element : range) {
    if (!first) out.raw(", ");
    first = false;
    write_debug(out, element);
  }
  out.raw(close);
}

}  // namespace detail

template <class T>
void write_debug(DebugText& out, const T& value) {
  using namespace detail;
  if constexpr (HasOwnDebug<T>) {
    value.write_debug(out);
  } else if constexpr (DescribedEnum<T>) {
    constexpr auto desc = T::describe();
    std::visit([&](const auto& alt) { write_debug(out, alt); }, value.*(desc.member));
  } else if constexpr (DescribedRecord<T>) {
    write_record_debug(out, T::describe(), value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.raw(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out.raw(std::to_string(value));
  } else if constexpr (std::is_same_v<T, float>) {
    out.raw(float_debug_text(value, true));
  } else if constexpr (std::is_same_v<T, double>) {
    out.raw(float_debug_text(value, false));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.quoted(value);
  } else if constexpr (is_std_optional<T>::value) {
    if (!value) {
      out.raw("None");
    } else {
      out.raw("Some(");
      write_debug(out, *value);
      out.raw(')');
    }
  } else if constexpr (is_std_vector<T>::value || is_std_array<T>::value) {
    write_sequence_debug(out, value, '[', ']');
  } else if constexpr (is_std_map<T>::value) {
    out.raw('{');
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.raw(", ");
      first = false;
      write_debug(out, k);
      out.raw(": ");
      write_debug(out, v);
    }
    out.raw('}');
  } else if constexpr (is_tuple_like<T>::value) {
    out.raw('(');
    std::apply(
        [&](const auto&... elements) {
          bool first = true;
          ((out.raw(first ? "" : ", "), first = false, write_debug(out, elements)), ...);
        },
        value);
    out.raw(')');
  } else if constexpr (is_box<T>::value) {
    write_debug(out, *value);
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this type");
  }
}

template <class T>
std::string debug_text(const T& value) {
  DebugText out;
  write_debug(out, value);
  return out.take();
}

}  // namespace kelm::base
