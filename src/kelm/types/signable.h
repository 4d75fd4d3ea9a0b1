// The record-hashing rule of transaction data and objects: Blake2b-256 over
// the record's container name, "::", then the record's canonical bytes.
//
// The bytes are streamed straight into the hash state by the canonical
// writer (the same walk that to_bcs_bytes makes into a buffer), so a digest
// covers exactly the canonical bytes and never materialises them. Encoding
// can only fail at the writer's own limits, which no ledger record reaches;
// if it does, the process stops with "Message serialization should not fail".
#pragma once

#include <string_view>

#include "kelm/base/blake2b.h"
#include "kelm/base/invariant.h"
#include "kelm/base/record.h"
#include "kelm/bcs/bcs.h"

namespace kelm::types {

// "TransactionData::" for transaction data, "Object::" for an ObjectInner
// (whose container name is "Object").
template <base::Described T>
base::Hash32 signable_hash(const T& record) {
  base::Blake2b256 hasher;
  hasher.update(T::describe().name);
  hasher.update(std::string_view("::"));
  auto written = bcs::write_bcs(record, hasher);
  base::expect_invariant(written.has_value(), "Message serialization should not fail");
  return hasher.finish();
}

}  // namespace kelm::types
