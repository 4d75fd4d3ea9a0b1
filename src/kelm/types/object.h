// Objects: the versioned records the ledger stores (coins, staked coins, the
// system state, targets), their type and ownership, and the reference that
// names one version of one object.
//
//   ObjectData   {object_type, version, contents}; the contents are the
//                32-byte object id followed by the type's payload (a coin's
//                payload is its balance, u64 little-endian)
//   ObjectInner  {data, owner, previous_transaction}; container "Object"
//   Object       a shared, immutable handle to one ObjectInner
//   ObjectRef    (ObjectID, Version, ObjectDigest): 73 canonical bytes
//   ObjectSet    objects keyed by (id, version)
//
// Every ObjectData holds at least the 32 id bytes: new_with_id writes them,
// and the canonical reader rejects shorter contents with "Object contents of
// {n} bytes are shorter than the 32-byte object id". So the id, the payload,
// the digest, the reference and the coin balance never fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/bcs/reader.h"
#include "kelm/types/address.h"
#include "kelm/types/digest.h"
#include "kelm/types/unit_variant.h"

namespace kelm::types {

// The kind of an object. Its name ("SystemState", "Coin", "StakedKelm",
// "Target") is both its display and its debug text; the canonical form is
// the variant index, one byte.
struct ObjectType {
  using SystemState = UnitVariant<"SystemState">;
  using Coin = UnitVariant<"Coin">;
  using StakedKelm = UnitVariant<"StakedKelm">;
  using Target = UnitVariant<"Target">;

  std::variant<SystemState, Coin, StakedKelm, Target> value;

  std::string_view name() const;
  bool is_coin() const { return std::holds_alternative<Coin>(value); }

  static constexpr auto describe() { return base::enumeration("ObjectType", &ObjectType::value); }
  friend bool operator==(const ObjectType&, const ObjectType&) = default;
};

// Who owns an object. Canonical forms: 00 + 32 address bytes; 01 + the
// initial shared version (8 bytes); 02.
struct AddressOwner {
  KelmAddress address;
  static constexpr auto describe() { return base::variant_tuple("AddressOwner", base::field(&AddressOwner::address)); }
  friend bool operator==(const AddressOwner&, const AddressOwner&) = default;
};
struct SharedOwner {
  Version initial_shared_version;
  static constexpr auto describe() {
    return base::variant_record("Shared", base::field("initial_shared_version", &SharedOwner::initial_shared_version));
  }
  friend bool operator==(const SharedOwner&, const SharedOwner&) = default;
};
using ImmutableOwner = UnitVariant<"Immutable">;
struct Owner {
  std::variant<AddressOwner, SharedOwner, ImmutableOwner> value;
  static constexpr auto describe() { return base::enumeration("Owner", &Owner::value); }
  friend bool operator==(const Owner&, const Owner&) = default;
};

class ObjectData {
 public:
  static constexpr size_t kIdLength = ObjectID::kLength;

  // A SystemState object with id 0x0, version 0 and no payload.
  ObjectData() : contents_(kIdLength, 0) {}

  // Contents = the 32 id bytes, then `payload`.
  static ObjectData new_with_id(const ObjectID& id, ObjectType object_type, Version version,
                                std::span<const uint8_t> payload);

  const ObjectType& object_type() const { return object_type_; }
  Version version() const { return version_; }
  // The first 32 bytes of the contents.
  ObjectID id() const;
  // The payload: the contents after the id.
  std::span<const uint8_t> contents() const { return std::span(contents_).subspan(kIdLength); }
  // The whole contents, id first, as stored and encoded.
  const std::vector<uint8_t>& contents_with_id() const { return contents_; }

  static constexpr auto describe() {
    return base::record("ObjectData", base::field("object_type", &ObjectData::object_type_),
                        base::field("version", &ObjectData::version_), base::field("contents", &ObjectData::contents_));
  }
  std::optional<std::string> check_after_read() const;
  // The contents render as bytes, not as a list of numbers.
  base::Render render() const;
  friend bool operator==(const ObjectData&, const ObjectData&) = default;

 private:
  ObjectType object_type_;
  Version version_;
  std::vector<uint8_t> contents_;
};

using ObjectRef = std::tuple<ObjectID, Version, ObjectDigest>;

struct ObjectInner {
  ObjectData data;
  Owner owner;
  TransactionDigest previous_transaction;

  ObjectID id() const { return data.id(); }
  Version version() const { return data.version(); }
  // Blake2b-256 over "Object::" and the canonical bytes.
  ObjectDigest digest() const;
  // (id, version, digest of the current bytes).
  ObjectRef compute_object_reference() const;
  // The balance of a Coin whose payload is exactly 8 bytes; absent for any
  // other type or payload length.
  std::optional<uint64_t> as_coin() const;

  static constexpr auto describe() {
    return base::record("Object", base::field("data", &ObjectInner::data), base::field("owner", &ObjectInner::owner),
                        base::field("previous_transaction", &ObjectInner::previous_transaction));
  }
  friend bool operator==(const ObjectInner&, const ObjectInner&) = default;
};

// A shared, immutable handle: copying an Object copies the handle, and the
// ObjectInner goes when its last handle does. Its canonical bytes, debug
// text and rendering are those of the ObjectInner; two objects are equal
// when their records are.
class Object {
 public:
  // A handle to a default ObjectInner; exists so that lists of objects can
  // be decoded.
  Object() : inner_(std::make_shared<const ObjectInner>()) {}
  Object(ObjectData data, Owner owner, TransactionDigest previous_transaction)
      : Object(ObjectInner{std::move(data), std::move(owner), previous_transaction}) {}
  explicit Object(ObjectInner inner) : inner_(std::make_shared<const ObjectInner>(std::move(inner))) {}

  const ObjectInner& operator*() const { return *inner_; }
  const ObjectInner* operator->() const { return inner_.get(); }

  template <class W>
  void write_bcs(W& writer) const {
    writer.write(*inner_);
  }
  void read_bcs(bcs::Reader& reader);
  void write_debug(base::DebugText& out) const { base::write_debug(out, *inner_); }
  base::Render render() const { return base::render(*inner_); }
  friend bool operator==(const Object& a, const Object& b) { return *a.inner_ == *b.inner_; }

 private:
  std::shared_ptr<const ObjectInner> inner_;
};

// Objects ordered by id bytes, then by version; one object per key.
class ObjectSet {
 public:
  using Key = std::pair<ObjectID, Version>;

  // Stores `object` under (its id, its version), replacing (and releasing)
  // an object already stored under that key.
  void insert(Object object);

  size_t size() const { return objects_.size(); }
  auto begin() const { return objects_.begin(); }
  auto end() const { return objects_.end(); }

 private:
  std::map<Key, Object> objects_;
};

}  // namespace kelm::types
