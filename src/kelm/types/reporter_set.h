// ReporterSet: the addresses that reported a validator or a model, each held
// once, in ascending order. Rendered as the list of their texts.
#pragma once

#include <initializer_list>
#include <set>

#include "kelm/base/render.h"
#include "kelm/types/address.h"

namespace kelm::types {

class ReporterSet {
 public:
  ReporterSet() = default;
  ReporterSet(std::initializer_list<KelmAddress> reporters) : reporters_(reporters) {}

  // Adds a reporter; one already present stays a single member.
  void insert(const KelmAddress& reporter) { reporters_.insert(reporter); }
  const std::set<KelmAddress>& reporters() const { return reporters_; }
  size_t size() const { return reporters_.size(); }

  base::Render render() const {
    base::RenderList list;
    for (const auto& reporter : reporters_) list.items.push_back(base::render(reporter));
    return {std::move(list)};
  }
  friend bool operator==(const ReporterSet&, const ReporterSet&) = default;

 private:
  std::set<KelmAddress> reporters_;
};

}  // namespace kelm::types
