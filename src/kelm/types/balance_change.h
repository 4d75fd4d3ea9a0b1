// BalanceChange: how much one account's balance moved in one transaction,
// as the node reports it beside the effects. The amount is a signed 128-bit
// number of shannons (negative when the account paid).
//
// Only carried: it has no canonical form, digest or rendering here.
#pragma once

#include "kelm/base/record.h"
#include "kelm/types/address.h"

namespace kelm::types {

struct BalanceChange {
  KelmAddress address;
  __int128 amount = 0;

  static constexpr auto describe() {
    return base::record("BalanceChange", base::field("address", &BalanceChange::address),
                        base::field("amount", &BalanceChange::amount));
  }
  friend bool operator==(const BalanceChange&, const BalanceChange&) = default;
};

}  // namespace kelm::types
