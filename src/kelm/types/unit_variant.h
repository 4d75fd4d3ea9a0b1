// UnitVariant<Name>: an alternative of an enumeration that carries no data,
// for the catalogues whose many data-less kinds differ only by name. Debug
// text and rendered form: the name.
//
//   using InsufficientGas = UnitVariant<"InsufficientGas">;
#pragma once

#include "kelm/base/record.h"

namespace kelm::types {

template <base::FixedName Name>
struct UnitVariant {
  static constexpr auto describe() { return base::variant_unit(Name.view()); }
  friend bool operator==(const UnitVariant&, const UnitVariant&) = default;
};

}  // namespace kelm::types
