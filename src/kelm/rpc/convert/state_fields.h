// Pieces shared by the system-state conversions (system state, validator
// set, model registry). That family fails with plain texts, not with
// TryFromProtoError:
//   "Missing {field}"            a required wire field is absent
//   "Invalid {field}: {cause}"   a key, signature or multiaddr that does not
//                                decode, with the decoder's text
//   "Invalid KelmAddress", "Invalid ObjectID", ...
//                                an address or id text that does not parse
// An empty wire text or byte string is present and goes to its decoder.
//
// Wire maps keyed by texts are walked in ascending key-text order (the order
// of std::map<std::string, ...>); each key is parsed, then its value
// converted, and the first failure ends the walk. Entries whose key texts
// parse to the same key (with and without "0x", or in other letter case)
// collapse to the one whose key text sorts later.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelm/protocol_config/tensor.h"
#include "kelm/rpc/proto/system_state.pb.h"
#include "kelm/types/address.h"
#include "kelm/types/reporter_set.h"

namespace kelm::rpc::convert {

template <class T>
using StateResult = std::expected<T, std::string>;

inline std::unexpected<std::string> missing_field(std::string_view field) {
  return std::unexpected("Missing " + std::string(field));
}

// Hands a failed result's text on.
template <class T>
std::unexpected<std::string> failure_of(StateResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// A required scalar: its value, or "Missing {field}".
template <class T>
StateResult<T> required_scalar(const std::optional<T>& value, std::string_view field) {
  if (!value) return missing_field(field);
  return *value;
}

// A required scalar of a wire message and where it goes in a record: a
// wire integer is copied, a wire float becomes a scalar tensor.
template <class Wire, class Record, class From, class To>
struct ScalarField {
  std::string_view name;
  std::optional<From> Wire::*from;
  To Record::*to;
};
template <class Wire, class Record, class From, class To>
constexpr ScalarField<Wire, Record, From, To> scalar_field(std::string_view name, std::optional<From> Wire::*from,
                                                           To Record::*to) {
  return {name, from, to};
}

// Copies `fields` (a tuple of ScalarField) from `wire` into `out` in order;
// the first absent one fails with "Missing {name}" and stops the copy.
template <class Wire, class Record, class... Fields>
std::expected<void, std::string> copy_required_scalars(const Wire& wire, Record& out,
                                                       const std::tuple<Fields...>& fields) {
  std::expected<void, std::string> result;
  auto copy = [&](const auto& field) {
    const auto& value = wire.*(field.from);
    if (!value) {
      result = missing_field(field.name);
      return false;
    }
    using To = std::remove_reference_t<decltype(out.*(field.to))>;
    if constexpr (std::is_same_v<To, ::kelm::protocol_config::KelmTensor>) {
      out.*(field.to) = ::kelm::protocol_config::KelmTensor::scalar(*value);
    } else {
      out.*(field.to) = *value;
    }
    return true;
  };
  std::apply([&](const auto&... field) { (copy(field) && ...); }, fields);
  return result;
}

// A record made of required scalars only.
template <class Record, class Wire, class Fields>
StateResult<Record> scalar_record(const Wire& wire, const Fields& fields) {
  Record out;
  if (auto copied = copy_required_scalars(wire, out, fields); !copied) return std::unexpected(copied.error());
  return out;
}

// A required field decoded by `decode` (returning std::expected with a
// `message` error): "Missing {field}", or "Invalid {field}: {message}".
template <class Wire, class Decode>
auto decode_required(const std::optional<Wire>& value, std::string_view field, Decode decode)
    -> StateResult<typename decltype(decode(*value))::value_type> {
  if (!value) return missing_field(field);
  auto decoded = decode(*value);
  if (!decoded) return std::unexpected("Invalid " + std::string(field) + ": " + decoded.error().message);
  return std::move(*decoded);
}

// An optional field decoded when present, with the same failure text.
template <class Wire, class Decode>
auto decode_optional(const std::optional<Wire>& value, std::string_view field, Decode decode)
    -> StateResult<std::optional<typename decltype(decode(*value))::value_type>> {
  using Decoded = typename decltype(decode(*value))::value_type;
  if (!value) return std::optional<Decoded>();
  auto decoded = decode(*value);
  if (!decoded) return std::unexpected("Invalid " + std::string(field) + ": " + decoded.error().message);
  return std::optional<Decoded>(std::move(*decoded));
}

// An address text by the KelmAddress rule, else "Invalid KelmAddress".
StateResult<::kelm::types::KelmAddress> parse_state_address(const std::string& text);

// An object id text by the ObjectID rule, else `failure` unchanged.
StateResult<::kelm::types::ObjectID> parse_state_object_id(const std::string& text, std::string_view failure);

// Every reporter text parsed as an address, in list order; duplicates
// collapse. A text that does not parse is "Invalid KelmAddress".
StateResult<::kelm::types::ReporterSet> reporter_set_from_proto(const ::kelm::rpc::proto::ReporterSet& set);

// Converts a wire map keyed by texts, in ascending key-text order: the key
// by `parse_key`, then the value by `convert` (both returning StateResult).
// A later key text that parses to an earlier key replaces its entry.
template <class WireValue, class ParseKey, class Convert>
auto convert_keyed_map(const std::map<std::string, WireValue>& wire, ParseKey parse_key, Convert convert)
    -> StateResult<std::map<typename decltype(parse_key(std::string()))::value_type,
                            typename decltype(convert(std::declval<const WireValue&>()))::value_type>> {
  std::map<typename decltype(parse_key(std::string()))::value_type,
           typename decltype(convert(std::declval<const WireValue&>()))::value_type>
      out;
  for (const auto& [key_text, wire_value] : wire) {
    auto key = parse_key(key_text);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = convert(wire_value);
    if (!value) return std::unexpected(std::move(value.error()));
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace kelm::rpc::convert
