// TransactionData: what a sender signs and the network executes. A versioned
// record with the single version V1 {kind, sender, gas_payment}; there is no
// gas budget, gas price or expiration.
//
// Canonical bytes: 00 (V1), the kind, the 32 sender bytes, the count of gas
// objects and 73 bytes per gas reference. Decoding accepts only version 0.
//
// The digest is Blake2b-256 over "TransactionData::" and the canonical
// bytes, streamed into the hash state (signable.h). The gas order is part of
// the bytes, so reordering the gas list changes the digest. Nothing checks
// the gas list: an empty one, or a gas coin that is also an argument of the
// kind, is taken as it is.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"
#include "kelm/types/object.h"
#include "kelm/types/transaction_kind.h"
#include "kelm/types/versioned.h"

namespace kelm::types {

struct TransactionDataV1 {
  TransactionKind kind;
  KelmAddress sender;
  std::vector<ObjectRef> gas_payment;  // in the order given

  static constexpr auto describe() {
    return base::record("TransactionDataV1", base::field("kind", &TransactionDataV1::kind),
                        base::field("sender", &TransactionDataV1::sender),
                        base::field("gas_payment", &TransactionDataV1::gas_payment));
  }
  friend bool operator==(const TransactionDataV1&, const TransactionDataV1&) = default;
};

struct TransactionData {
  std::variant<VersionV1<TransactionDataV1>> value;

  TransactionData() = default;
  explicit TransactionData(TransactionDataV1 v1) : value(VersionV1<TransactionDataV1>{std::move(v1)}) {}

  const TransactionDataV1& v1() const { return std::get<0>(value).record; }
  // A copy of the gas references, in order.
  std::vector<ObjectRef> gas() const { return v1().gas_payment; }
  TransactionDigest digest() const;

  static constexpr auto describe() { return base::enumeration("TransactionData", &TransactionData::value); }
  friend bool operator==(const TransactionData&, const TransactionData&) = default;
};

}  // namespace kelm::types
