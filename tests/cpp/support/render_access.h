// Small readers and builders of render trees for tests.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/render.h"

namespace kelm::testing {

// Field names of a rendered record, in order.
inline std::vector<std::string> field_names(const base::Render& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : std::get<base::RenderRecord>(r.value).fields) names.push_back(name);
  return names;
}

// The value of a rendered record's field; throws if there is none.
inline const base::Render& field(const base::Render& r, std::string_view name) {
  for (const auto& [n, value] : std::get<base::RenderRecord>(r.value).fields) {
    if (n == name) return value;
  }
  throw std::out_of_range(std::string(name));
}

inline base::Render text(std::string s) { return base::Render::text(std::move(s)); }
inline base::Render list(std::vector<base::Render> items) { return {base::RenderList{std::move(items)}}; }
inline base::Render tuple(std::vector<base::Render> items) { return {base::RenderTuple{std::move(items)}}; }

}  // namespace kelm::testing
