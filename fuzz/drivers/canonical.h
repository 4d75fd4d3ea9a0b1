// What the drivers of canonical (BCS) records check: a decoded value encodes
// back to exactly the input. The one exception is a manifest URL, which is
// held parsed and written in its normalised form: when the input spelled a
// URL otherwise, the re-encoding must instead be a fixed point that decodes
// to the same value.
#pragma once

#include <algorithm>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/engine/engine.h"
#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/manifest.h"

namespace kelm::fuzz {

namespace detail {

// The normalised texts of the manifest URLs inside `value`, found through
// the record descriptions.
template <class T>
void collect_urls(const T& value, std::vector<std::string>& out) {
  if constexpr (std::is_same_v<T, types::ManifestUrl>) {
    out.emplace_back(value.as_str());
  } else if constexpr (base::DescribedEnum<T>) {
    std::visit([&](const auto& alternative) { collect_urls(alternative, out); }, value.*(T::describe().member));
  } else if constexpr (base::DescribedRecord<T>) {
    base::for_each_field(T::describe(), [&](const auto& f) { collect_urls(value.*(f.member), out); });
  } else if constexpr (base::detail::is_std_vector<T>::value) {
    for (const auto& item : value) collect_urls(item, out);
  } else if constexpr (base::detail::is_std_optional<T>::value) {
    if (value) collect_urls(*value, out);
  } else if constexpr (base::detail::is_tuple_like<T>::value) {
    std::apply([&](const auto&... items) { (collect_urls(items, out), ...); }, value);
  } else if constexpr (base::detail::is_box<T>::value) {
    collect_urls(*value, out);
  }
}

inline std::optional<std::pair<uint64_t, size_t>> read_uleb128(std::span<const uint8_t> bytes, size_t at) {
  uint64_t value = 0;
  for (size_t shift = 0, i = at; i < bytes.size() && shift < 64; ++i, shift += 7) {
    value |= uint64_t{bytes[i] & 0x7fu} << shift;
    if ((bytes[i] & 0x80) == 0) return std::pair(value, i + 1 - at);
  }
  return std::nullopt;
}

// True when `input` and `encoded` differ only in the texts of the URLs:
// `encoded` holds urls[k] (length, then text) at some place where `input`
// holds a text of its own, and every other byte is the same. Each possible
// place of a URL is tried, in order.
inline bool differs_only_in_urls(std::span<const uint8_t> input, std::span<const uint8_t> encoded,
                                 const std::vector<std::string>& urls, size_t k = 0) {
  if (k == urls.size()) return std::equal(input.begin(), input.end(), encoded.begin(), encoded.end());
  auto written = bcs::to_bcs_bytes(urls[k]);
  if (!written) return false;
  for (auto at = encoded.begin();; ++at) {
    at = std::search(at, encoded.end(), written->begin(), written->end());
    if (at == encoded.end()) return false;
    const auto offset = static_cast<size_t>(at - encoded.begin());
    if (offset > input.size() || !std::equal(encoded.begin(), at, input.begin())) return false;
    auto length = read_uleb128(input, offset);
    if (!length || length->first > input.size() - offset - length->second) continue;
    const size_t input_end = offset + length->second + static_cast<size_t>(length->first);
    if (differs_only_in_urls(input.subspan(input_end), encoded.subspan(offset + written->size()), urls, k + 1)) {
      return true;
    }
  }
}

}  // namespace detail

// Decodes `input` as a T; a value that decodes must encode back to the
// input (see above). `urls_of` finds the manifest URLs of a decoded value.
template <class T, class UrlsOf>
std::optional<T> check_canonical(std::span<const uint8_t> input, UrlsOf urls_of) {
  auto decoded = bcs::from_bcs_bytes<T>(input);
  if (!decoded) return std::nullopt;
  auto encoded = bcs::to_bcs_bytes(*decoded);
  check(encoded.has_value(), "a decoded value encodes again");
  if (std::equal(encoded->begin(), encoded->end(), input.begin(), input.end())) return std::move(*decoded);

  std::vector<std::string> urls;
  urls_of(*decoded, urls);
  check(detail::differs_only_in_urls(input, *encoded, urls),
        "canonical round trip: the re-encoding differs from the input beyond URL normalisation");
  auto again = bcs::from_bcs_bytes<T>(*encoded);
  check(again.has_value() && *again == *decoded, "a re-encoded value decodes to itself");
  return std::move(*decoded);
}

template <class T>
std::optional<T> check_canonical(std::span<const uint8_t> input) {
  return check_canonical<T>(input, [](const T& value, std::vector<std::string>& out) {
    detail::collect_urls(value, out);
  });
}

template <class T>
Bytes canonical_bytes(const T& value) {
  auto bytes = bcs::to_bcs_bytes(value);
  check(bytes.has_value(), "a seed encodes");
  return std::move(*bytes);
}

}  // namespace kelm::fuzz
