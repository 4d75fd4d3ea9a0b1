// Objects: canonical bytes and their decode errors, the object digest
// against Python's hashlib, references, coin balances and the object set.
#include <gtest/gtest.h>

#include <set>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/object.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
std::string hex_of(const auto& value) { return base::to_hex(*bcs::to_bcs_bytes(value)); }
// repeat("11", 32) is the 64-character hex of 32 bytes of 0x11.
std::string repeat(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}
Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// Fixed id, owner and previous digest let the hex below be written by hand.
const ObjectID kId(filled(0x11));
const KelmAddress kOwner(filled(0xaa));
const TransactionDigest kPrevious(filled(0xdd));
const std::vector<uint8_t> kMillion = bytes_of("40420f0000000000");  // 1000000

// The defaults give a version 7 coin holding 1000000 and owned by kOwner. Tests vary only the
// payload or the owner.
Object coin(std::vector<uint8_t> payload = kMillion, Owner owner = {AddressOwner{kOwner}}) {
  return Object(ObjectData::new_with_id(kId, {ObjectType::Coin{}}, Version(7), payload), owner, kPrevious);
}

// The canonical bytes of coin() with another owner part.
std::string coin_hex(std::string_view owner_hex) {
  // 01 is the Coin index, then version 7 as eight little-endian bytes. Next comes 28, the length
  // 40 of the contents: the 32-byte id, then the 8-byte payload. The owner part follows, then 20
  // and the 32-byte previous digest.
  return "01" "0700000000000000" "28" + repeat("11", 32) + "40420f0000000000" + std::string(owner_hex) + "20" +
         repeat("dd", 32);
}

TEST(Object, CanonicalBytes) {
  struct Case {
    Owner owner;
    std::string owner_hex;
  };
  const Case cases[] = {
      {{AddressOwner{kOwner}}, "00" + repeat("aa", 32)},
      {{SharedOwner{Version(5)}}, "01" "0500000000000000"},
      {{ImmutableOwner{}}, "02"},
  };
  // Encode, decode and encode again must give the same record and hex for each owner variant. This
  // is 00 with an address, 01 with the shared version, or 02 alone.
  for (const auto& c : cases) {
    const Object object = coin(kMillion, c.owner);
    const std::string hex = coin_hex(c.owner_hex);
    EXPECT_EQ(hex_of(object), hex);
    auto back = bcs::from_bcs_bytes<Object>(bytes_of(hex));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, object);
    EXPECT_EQ(hex_of(*back), hex);
  }
}

TEST(Object, DecodeErrors) {
  struct Case {
    std::string hex, error;
  };
  // tail is an immutable owner plus a previous digest. id_only is contents holding only the
  // 32-byte id, which the last case shows is accepted.
  const std::string tail = "02" "20" + repeat("dd", 32);
  const std::string id_only = "20" + repeat("11", 32);
  const Case cases[] = {
      {"04" "0700000000000000" + id_only + tail, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"01" "0700000000000000" + id_only + "03" "20" + repeat("dd", 32),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"01" "0700000000000000" + id_only + "02" "1f" + repeat("dd", 31),
       "invalid length 31, expected an byte array of size 32"},
      {"01" "0700000000000000" + id_only + "02" "20" + repeat("dd", 31), "unexpected end of input"},
      {"01" "0700000000000000" + id_only + tail + "00", "remaining input"},
      // Contents too short to hold the object id are refused at decode, so
      // no accessor ever reads past them.
      {"01" "0700000000000000" "1f" + repeat("11", 31) + tail,
       "Object contents of 31 bytes are shorter than the 32-byte object id"},
      {"01" "0700000000000000" "00" + tail, "Object contents of 0 bytes are shorter than the 32-byte object id"},
      {"01" "0700000000000000" + id_only + tail, "ok"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<Object>(bytes_of(c.hex));
    // Success maps to ok, so accepted and refused input share one comparison.
    EXPECT_EQ(r ? "ok" : r.error().message, c.error) << c.hex;
  }
  // A genesis-style list of objects fails as a whole on one short object.
  auto list = bcs::from_bcs_bytes<std::vector<Object>>(
      bytes_of("02" "01" "0700000000000000" + id_only + tail + "01" "0700000000000000" "00" + tail));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "Object contents of 0 bytes are shorter than the 32-byte object id");
}

TEST(Object, IdAndPayload) {
  // contents_with_id holds the id followed by the payload, so with an empty payload it is exactly
  // 32 bytes. contents() is empty, and id() reads the id back.
  const auto data = ObjectData::new_with_id(kId, {ObjectType::Target{}}, Version(1), {});
  EXPECT_EQ(data.contents_with_id().size(), 32u);
  EXPECT_TRUE(data.contents().empty());
  EXPECT_EQ(data.id(), kId);
  const Object object = coin();
  EXPECT_EQ(object->id(), kId);
  // Object is a handle whose -> reaches the shared record. contents() is the payload after the id.
  EXPECT_EQ(std::vector<uint8_t>(object->data.contents().begin(), object->data.contents().end()), kMillion);
}

TEST(Object, CoinBalance) {
  struct Case {
    ObjectType type;
    std::string payload_hex;
    std::optional<uint64_t> balance;
  };
  // as_coin reads a balance only for a Coin with exactly eight payload bytes, little-endian. So
  // 40420f0000000000 is 1000000 and all ff is UINT64_MAX. Any other size or type gives nullopt.
  const Case cases[] = {
      {{ObjectType::Coin{}}, "40420f0000000000", 1000000},
      {{ObjectType::Coin{}}, "ffffffffffffffff", UINT64_MAX},
      {{ObjectType::Coin{}}, "40420f000000000000", std::nullopt},  // a ninth byte
      {{ObjectType::Coin{}}, "40420f00000000", std::nullopt},      // seven bytes
      {{ObjectType::Coin{}}, "", std::nullopt},
      {{ObjectType::StakedKelm{}}, "40420f0000000000", std::nullopt},
      {{ObjectType::SystemState{}}, "40420f0000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    const Object object(ObjectData::new_with_id(kId, c.type, Version(1), bytes_of(c.payload_hex)),
                        {ImmutableOwner{}}, kPrevious);
    EXPECT_EQ(object->as_coin(), c.balance) << c.type.name() << " " << c.payload_hex;
  }
}

TEST(Object, DigestMatchesPythonBlake2b) {
  // The object and variants that differ in one part each: contents, owner,
  // previous transaction, type, version.
  auto changed_contents = bytes_of("40420f0000000001");
  // Each entry after the first changes one part: contents, owner address, owner kind, previous
  // digest, type or version.
  const Object objects[] = {
      coin(),
      coin(changed_contents),
      coin(kMillion, {AddressOwner{KelmAddress(filled(0xab))}}),
      coin(kMillion, {SharedOwner{Version(1)}}),
      Object(coin()->data, {AddressOwner{kOwner}}, TransactionDigest(filled(0xde))),
      Object(ObjectData::new_with_id(kId, {ObjectType::StakedKelm{}}, Version(7), kMillion), {AddressOwner{kOwner}},
             kPrevious),
      Object(ObjectData::new_with_id(kId, {ObjectType::Coin{}}, Version(8), kMillion), {AddressOwner{kOwner}},
             kPrevious),
  };
  std::vector<std::string> hex_inputs, digests;
  for (const auto& object : objects) {
    hex_inputs.push_back(hex_of(object));
    digests.push_back(base::to_hex(object->digest().bytes()));
  }
  // Python computes BLAKE2b with a 32-byte digest over the prefix Object:: and then the canonical
  // bytes. Matching it ties digest() to exactly that input.
  auto expected = testing::run_python(R"(
import hashlib, sys
for line in sys.stdin:
    print(hashlib.blake2b(b"Object::" + bytes.fromhex(line.strip()), digest_size=32).hexdigest())
)",
                                      hex_inputs);
  EXPECT_EQ(digests, expected);
  // All seven digests must differ, so every changed part reaches the hash.
  std::set<std::string> distinct(digests.begin(), digests.end());
  EXPECT_EQ(distinct.size(), digests.size());
}

TEST(Object, Reference) {
  const Object object = coin();
  // A reference is the id, the version and the digest of the whole object.
  const ObjectRef ref = object->compute_object_reference();
  EXPECT_EQ(ref, (ObjectRef{kId, Version(7), object->digest()}));
  const std::string ref_hex = hex_of(ref);
  EXPECT_EQ(ref_hex, repeat("11", 32) + "0700000000000000" "20" + base::to_hex(object->digest().bytes()));
  // 73 bytes: 32 for the id, 8 for the version, length byte 0x20 and 32 for the digest. Hex
  // doubles that to 146 characters.
  EXPECT_EQ(ref_hex.size(), 2u * 73);
  EXPECT_EQ(base::debug_text(ref),
            "(0x" + repeat("11", 32) + ", Version(7), o#" + object->digest().to_string() + ")");
}

TEST(Object, HandlesShareOneRecord) {
  const Object a = coin();
  const Object b = a;
  // Copies share one record. Equality compares records by value, so separately built coins are
  // equal yet stored apart.
  EXPECT_EQ(&*a, &*b);
  EXPECT_EQ(a, coin());  // equal records, distinct handles
  EXPECT_NE(&*a, &*coin());
}

TEST(ObjectSet, KeyedByIdThenVersion) {
  auto object = [](uint8_t id_byte, uint64_t version, uint8_t payload) {
    const std::vector<uint8_t> contents{payload};
    return Object(ObjectData::new_with_id(ObjectID(filled(id_byte)), {ObjectType::Coin{}}, Version(version), contents),
                  {ImmutableOwner{}}, kPrevious);
  };
  ObjectSet set;
  set.insert(object(0x02, 1, 0xa0));
  set.insert(object(0x01, 9, 0xa1));
  set.insert(object(0x01, 3, 0xa2));
  // The same id and version as 0xa1 is the same key, so insert replaces it and three entries
  // remain.
  set.insert(object(0x01, 9, 0xa3));  // replaces 0xa1
  std::vector<std::tuple<uint8_t, uint64_t, uint8_t>> seen;
  for (const auto& [key, stored] : set) {
    EXPECT_EQ(key.first, stored->id());
    seen.emplace_back(key.first.bytes()[0], key.second.value(), stored->data.contents()[0]);
  }
  // Iteration runs by id and then by version, whatever the insert order.
  EXPECT_EQ(seen, (std::vector<std::tuple<uint8_t, uint64_t, uint8_t>>{{1, 3, 0xa2}, {1, 9, 0xa3}, {2, 1, 0xa0}}));
}

TEST(ObjectType, NamesAndIndices) {
  const std::pair<std::string, std::string> cases[] = {
      {"00", "SystemState"}, {"01", "Coin"}, {"02", "StakedKelm"}, {"03", "Target"}};
  for (const auto& [hex, name] : cases) {
    // Each one-byte index from 00 to 03 decodes to a type whose name is also its debug text and
    // its render.
    auto type = bcs::from_bcs_bytes<ObjectType>(bytes_of(hex));
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type->name(), name);
    EXPECT_EQ(base::debug_text(*type), name);
    EXPECT_EQ(base::render(*type), base::Render::text(name));
  }
}

TEST(Object, DebugTextAndRender) {
  const auto data = ObjectData::new_with_id(ObjectID(filled(0)), {ObjectType::Coin{}}, Version(7), {});
  const Object object(data, {SharedOwner{Version(5)}}, kPrevious);
  // contents shows 32 bytes because debug text prints the id-prefixed contents, and the payload
  // here is empty.
  EXPECT_EQ(base::debug_text(object),
            "Object { data: ObjectData { object_type: Coin, version: Version(7), contents: " +
                base::debug_text(std::vector<uint8_t>(32, 0)) +
                " }, owner: Shared { initial_shared_version: Version(5) }, previous_transaction: TransactionDigest(" +
                kPrevious.to_string() + ") }");
  EXPECT_EQ(base::debug_text(Owner{AddressOwner{kOwner}}), "AddressOwner(" + repeat("aa", 32) + ")");
  EXPECT_EQ(base::debug_text(Owner{ImmutableOwner{}}), "Immutable");

  // Render puts the shared owner in a map keyed by its variant name, with the version as a plain
  // number. Debug text instead wraps it as Version(5).
  const base::Render shared{base::RenderMap{
      {{std::string("Shared"), {base::RenderRecord{"Shared", {{"initial_shared_version", {uint64_t{5}}}}}}}}}};
  const base::Render expected{base::RenderRecord{
      "Object",
      {{"data", {base::RenderRecord{"ObjectData",
                                    {{"object_type", base::Render::text("Coin")},
                                     {"version", {uint64_t{7}}},
                                     {"contents", {base::RenderBytes{std::vector<uint8_t>(32, 0)}}}}}}},
       {"owner", shared},
       {"previous_transaction", base::Render::text(kPrevious.to_string())}}}};
  EXPECT_EQ(base::render(object), expected);
}

}  // namespace
}  // namespace kelm::types
