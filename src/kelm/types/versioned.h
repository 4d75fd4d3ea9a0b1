// VersionV1<Record>: the one alternative of a versioned record, that is an
// enumeration whose single variant "V1" (index 0) holds the record of that
// version. Debug text: V1(<record>).
//
//   struct Manifest {
//     std::variant<VersionV1<ManifestV1>> value;
//     static constexpr auto describe() { return base::enumeration("Manifest", &Manifest::value); }
//   };
#pragma once

#include "kelm/base/record.h"

namespace kelm::types {

template <class Record>
struct VersionV1 {
  Record record;

  static constexpr auto describe() { return base::variant_tuple("V1", base::field(&VersionV1::record)); }
  friend bool operator==(const VersionV1&, const VersionV1&) = default;
};

}  // namespace kelm::types
