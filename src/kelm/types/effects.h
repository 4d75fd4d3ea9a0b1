// TransactionEffects: the outcome of one transaction as the node reports it:
// its status, fee, dependencies and every object it created, changed,
// deleted or only read.
//
// The node computes effects; this system only carries them (they have no
// canonical form here, and their digest is never computed). Lists keep the
// order the node sent. Rendered form: the record under the single version
// attribute V1, its fields in declaration order, digests as Base58.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/address.h"
#include "kelm/types/checkpoint.h"
#include "kelm/types/digest.h"
#include "kelm/types/execution_status.h"
#include "kelm/types/object.h"
#include "kelm/types/unit_variant.h"
#include "kelm/types/versioned.h"

namespace kelm::types {

// The object before the transaction.
struct ObjectIn {
  using NotExist = UnitVariant<"NotExist">;
  struct Exist {
    std::pair<Version, ObjectDigest> version_digest;
    Owner owner;
    static constexpr auto describe() {
      return base::variant_tuple("Exist", base::field(&Exist::version_digest), base::field(&Exist::owner));
    }
    friend bool operator==(const Exist&, const Exist&) = default;
  };

  std::variant<NotExist, Exist> value;
  static constexpr auto describe() { return base::enumeration("ObjectIn", &ObjectIn::value); }
  friend bool operator==(const ObjectIn&, const ObjectIn&) = default;
};

// The object after the transaction.
struct ObjectOut {
  using NotExist = UnitVariant<"NotExist">;
  struct ObjectWrite {
    ObjectDigest digest;
    Owner owner;
    static constexpr auto describe() {
      return base::variant_tuple("ObjectWrite", base::field(&ObjectWrite::digest), base::field(&ObjectWrite::owner));
    }
    friend bool operator==(const ObjectWrite&, const ObjectWrite&) = default;
  };

  std::variant<NotExist, ObjectWrite> value;
  static constexpr auto describe() { return base::enumeration("ObjectOut", &ObjectOut::value); }
  friend bool operator==(const ObjectOut&, const ObjectOut&) = default;
};

// Whether the transaction created or deleted the object's id.
struct IdOperation {
  std::variant<UnitVariant<"None">, UnitVariant<"Created">, UnitVariant<"Deleted">> value;
  static constexpr auto describe() { return base::enumeration("IdOperation", &IdOperation::value); }
  friend bool operator==(const IdOperation&, const IdOperation&) = default;
};

struct EffectsObjectChange {
  ObjectIn input_state;
  ObjectOut output_state;
  IdOperation id_operation;

  static constexpr auto describe() {
    return base::record("EffectsObjectChange", base::field("input_state", &EffectsObjectChange::input_state),
                        base::field("output_state", &EffectsObjectChange::output_state),
                        base::field("id_operation", &EffectsObjectChange::id_operation));
  }
  friend bool operator==(const EffectsObjectChange&, const EffectsObjectChange&) = default;
};

// How the transaction used a shared object it did not change.
struct UnchangedSharedKind {
  struct ReadOnlyRoot {
    Version version;
    ObjectDigest digest;
    static constexpr auto describe() {
      return base::variant_tuple("ReadOnlyRoot", base::field(&ReadOnlyRoot::version),
                                 base::field(&ReadOnlyRoot::digest));
    }
    friend bool operator==(const ReadOnlyRoot&, const ReadOnlyRoot&) = default;
  };
  template <base::FixedName Name>
  struct AtVersion {
    Version version;
    static constexpr auto describe() { return base::variant_tuple(Name.view(), base::field(&AtVersion::version)); }
    friend bool operator==(const AtVersion&, const AtVersion&) = default;
  };
  using MutateDeleted = AtVersion<"MutateDeleted">;
  using ReadDeleted = AtVersion<"ReadDeleted">;
  using Cancelled = AtVersion<"Cancelled">;

  std::variant<ReadOnlyRoot, MutateDeleted, ReadDeleted, Cancelled> value;
  static constexpr auto describe() { return base::enumeration("UnchangedSharedKind", &UnchangedSharedKind::value); }
  friend bool operator==(const UnchangedSharedKind&, const UnchangedSharedKind&) = default;
};

struct TransactionEffectsV1 {
  ExecutionStatus status;
  uint64_t executed_epoch = 0;
  TransactionFee transaction_fee;
  TransactionDigest transaction_digest;
  std::optional<uint32_t> gas_object_index;  // absent when the node reports none
  std::vector<TransactionDigest> dependencies;
  Version version;  // the version the execution assigned (lamport version)
  std::vector<std::pair<ObjectID, EffectsObjectChange>> changed_objects;
  std::vector<std::pair<ObjectID, UnchangedSharedKind>> unchanged_shared_objects;

  static constexpr auto describe() {
    using E = TransactionEffectsV1;
    return base::record(
        "TransactionEffectsV1", base::field("status", &E::status), base::field("executed_epoch", &E::executed_epoch),
        base::field("transaction_fee", &E::transaction_fee), base::field("transaction_digest", &E::transaction_digest),
        base::field("gas_object_index", &E::gas_object_index), base::field("dependencies", &E::dependencies),
        base::field("version", &E::version), base::field("changed_objects", &E::changed_objects),
        base::field("unchanged_shared_objects", &E::unchanged_shared_objects));
  }
  friend bool operator==(const TransactionEffectsV1&, const TransactionEffectsV1&) = default;
};

// A versioned record; V1 is its only version.
struct TransactionEffects {
  std::variant<VersionV1<TransactionEffectsV1>> value;

  TransactionEffects() = default;
  explicit TransactionEffects(TransactionEffectsV1 v1) : value(VersionV1<TransactionEffectsV1>{std::move(v1)}) {}
  const TransactionEffectsV1& v1() const { return std::get<0>(value).record; }
  const ExecutionStatus& status() const { return v1().status; }

  static constexpr auto describe() { return base::enumeration("TransactionEffects", &TransactionEffects::value); }
  friend bool operator==(const TransactionEffects&, const TransactionEffects&) = default;
};

}  // namespace kelm::types
