/*
 * Builds, reads and hashes ledger objects. ObjectData keeps the object id as the first 32 bytes of
 * its contents, so the id and the payload are slices of one vector. ObjectInner hashes its
 * canonical bytes for digests and references. Object decodes into a fresh ObjectInner and replaces
 * its handle only on success, and ObjectSet keys each object by its id and version.
 */
#include "kelm/types/object.h"

#include <algorithm>

#include "kelm/bcs/bcs.h"
#include "kelm/types/signable.h"

namespace kelm::types {

std::string_view ObjectType::name() const {
  // Returns the name of the alternative currently held, e.g. "Coin" for a coin.
  return std::visit([](const auto& alt) { return base::variant_name<std::decay_t<decltype(alt)>>(); }, value);
}

ObjectData ObjectData::new_with_id(const ObjectID& id, ObjectType object_type, Version version,
                                   std::span<const uint8_t> payload) {
  ObjectData data;
  data.object_type_ = object_type;
  data.version_ = version;
  // An 8-byte payload gives 40 bytes of contents, with the id in bytes 0 to 31.
  data.contents_.resize(kIdLength + payload.size());
  std::copy(id.bytes().begin(), id.bytes().end(), data.contents_.begin());
  std::copy(payload.begin(), payload.end(), data.contents_.begin() + kIdLength);
  return data;
}

ObjectID ObjectData::id() const {
  Bytes32 bytes;
  // Relies on every ObjectData holding at least the 32 id bytes.
  std::copy_n(contents_.begin(), kIdLength, bytes.begin());
  return ObjectID(bytes);
}

std::optional<std::string> ObjectData::check_after_read() const {
  // Absent means the contents read are acceptable; 20 bytes gives "Object contents of 20 bytes are
  // shorter than the 32-byte object id".
  if (contents_.size() >= kIdLength) return std::nullopt;
  return "Object contents of " + std::to_string(contents_.size()) + " bytes are shorter than the 32-byte object id";
}

base::Render ObjectData::render() const {
  return {base::RenderRecord{"ObjectData",
                             {{"object_type", base::render(object_type_)},
                              {"version", base::render(version_)},
                              {"contents", {base::RenderBytes{contents_}}}}}};
}

ObjectDigest ObjectInner::digest() const { return ObjectDigest(signable_hash(*this)); }

ObjectRef ObjectInner::compute_object_reference() const { return {id(), version(), digest()}; }

std::optional<uint64_t> ObjectInner::as_coin() const {
  if (!data.object_type().is_coin()) return std::nullopt;
  // A payload that does not decode as one u64 gives no balance.
  auto balance = bcs::from_bcs_bytes<uint64_t>(data.contents());
  if (!balance) return std::nullopt;
  return *balance;
}

void Object::read_bcs(bcs::Reader& reader) {
  ObjectInner inner;
  reader.read(inner);
  // The handle changes only after a successful read, so a failed read leaves the previous object,
  // and any handles sharing it, untouched.
  if (reader.ok()) inner_ = std::make_shared<const ObjectInner>(std::move(inner));
}

void ObjectSet::insert(Object object) {
  // The key is taken before the object is moved into the map.
  Key key{object->id(), object->version()};
  objects_.insert_or_assign(std::move(key), std::move(object));
}

}  // namespace kelm::types
