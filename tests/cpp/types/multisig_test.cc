// User signatures: the byte-form table, the multisig checks in order, and
// the kept byte form.
#include <gtest/gtest.h>

#include <thread>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/multisig.h"

namespace kelm::types {
namespace {

// from_bytes failures below report one of these two texts.
const char* kInvalidValue = "Invalid value was given to the function";
const char* kInvalidSignature = "Invalid signature was given to the function";

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }

// std::get throws std::bad_variant_access unless a default PublicKey holds the Ed25519
// alternative. Every key byte is set to fill.
PublicKey key(uint8_t fill) {
  PublicKey k;
  std::get<Ed25519PublicKey>(k.value).bytes.fill(fill);
  return k;
}

CompressedSignature member_signature(uint8_t fill) {
  CompressedSignature s;
  std::get<Ed25519CompressedSignature>(s.value).bytes.fill(fill);
  return s;
}

// One signature, bitmap 1, one member of weight 1, threshold 1.
MultiSig minimal() {
  // Every ChecksInOrder case starts from this value and changes one thing.
  MultiSig m;
  m.sigs = {member_signature(0xaa)};
  m.bitmap = 1;
  m.multisig_pk.pk_map = {{key(0x11), 1}};
  m.multisig_pk.threshold = 1;
  return m;
}

TEST(GenericSignature, FromBytesTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;  // empty: accepted
  };
  // 97 bytes led by flag 0x00 is the accepted form. with_size keeps the flag and the fill and only
  // cuts or pads, so 96 and 98 test the length alone.
  std::vector<uint8_t> simple(97, 0x5c);
  simple[0] = 0x00;
  auto with_size = [&](size_t n) {
    auto b = simple;
    b.resize(n, 0x5c);
    return b;
  };
  const Case cases[] = {
      {simple, ""},
      {with_size(96), kInvalidSignature},
      {with_size(98), kInvalidSignature},
      {{0x01}, kInvalidValue},
      {{0x02}, kInvalidValue},
      {{0x03, 0x00}, kInvalidValue},
      {{}, "Expected input of length at least 0"},
  };
  for (const auto& c : cases) {
    auto r = GenericSignature::from_bytes(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->is_multisig());
      // as_ref returns the accepted bytes unchanged.
      EXPECT_TRUE(std::ranges::equal(r->as_ref(), c.bytes));
    } else {
      ASSERT_FALSE(r.has_value()) << base::to_hex(c.bytes);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(MultiSig, ByteFormOfTheMinimalMultisig) {
  const GenericSignature sig = minimal();
  // Byte by byte: 02 flag, 01 one signature, 00 its variant, 64 bytes of 0xaa, bitmap 1 as 0100,
  // 01 one member, 00 key variant, 32 bytes of 0x11, weight 01, threshold 1 as 0100.
  // 1+1+1+64+2+1+1+32+1+2 = 106.
  const std::string expected = "020100" + std::string(128, 'a') + "0100" + "0100" + std::string(64, '1') + "01" + "0100";
  EXPECT_EQ(base::to_hex(sig.as_ref()), expected);
  EXPECT_EQ(sig.as_ref().size(), 106u);

  auto back = GenericSignature::from_bytes(bytes_of(expected));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->is_multisig());
  EXPECT_EQ(base::to_hex(back->as_ref()), expected);

  // Any trailing byte fails the whole signature.
  EXPECT_EQ(GenericSignature::from_bytes(bytes_of(expected + "00")).error().message, kInvalidValue);
  // Variant index 1 for the member signature or the member key.
  for (size_t offset : {size_t{2}, size_t{1 + 2 + 64 + 2 + 1}}) {
    auto bad = bytes_of(expected);
    bad[offset] = 0x01;
    EXPECT_EQ(GenericSignature::from_bytes(bad).error().message, kInvalidValue) << offset;
  }
  // A member signature cut to 63 bytes.
  EXPECT_EQ(bcs::from_bcs_bytes<CompressedSignature>(bytes_of("00" + std::string(126, 'a'))).error().message,
            "unexpected end of input");
  // The flag plus the next 50 bytes, 51 in all, ends inside the 64 signature bytes. This reports
  // the signature text, not the value text.
  EXPECT_EQ(MultiSig::from_bytes(bytes_of("02" + expected.substr(2, 100))).error().message, kInvalidSignature);
}

TEST(MultiSig, ChecksInOrder) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer.
    void (*change)(MultiSig&);
    bool passes;
  };
  const Case cases[] = {
      {"minimal", [](MultiSig&) {}, true},
      {"bitmap 1023", [](MultiSig& m) { m.bitmap = 1023; }, true},
      {"bitmap 1024", [](MultiSig& m) { m.bitmap = 1024; }, false},
      {"three bits, one signature", [](MultiSig& m) { m.bitmap = 7; }, true},
      {"no signatures", [](MultiSig& m) { m.sigs.clear(); }, false},
      {"more signatures than members", [](MultiSig& m) { m.sigs.push_back(member_signature(1)); }, false},
      {"threshold 0", [](MultiSig& m) { m.multisig_pk.threshold = 0; }, false},
      {"weight 0", [](MultiSig& m) { m.multisig_pk.pk_map[0].second = 0; }, false},
      {"ten members",
       [](MultiSig& m) {
         for (uint8_t i = 1; i < 10; ++i) m.multisig_pk.pk_map.push_back({key(static_cast<uint8_t>(0x20 + i)), 1});
       },
       true},
      {"eleven members",
       [](MultiSig& m) {
         for (uint8_t i = 1; i < 11; ++i) m.multisig_pk.pk_map.push_back({key(static_cast<uint8_t>(0x20 + i)), 1});
       },
       false},
      {"weights 1+1, threshold 2",
       [](MultiSig& m) {
         m.multisig_pk.pk_map.push_back({key(0x22), 1});
         m.multisig_pk.threshold = 2;
       },
       true},
      {"weights 1+1, threshold 3",
       [](MultiSig& m) {
         m.multisig_pk.pk_map.push_back({key(0x22), 1});
         m.multisig_pk.threshold = 3;
       },
       false},
      {"duplicate key",
       [](MultiSig& m) { m.multisig_pk.pk_map.push_back({key(0x11), 5}); },
       false},
  };
  for (const auto& c : cases) {
    MultiSig m = minimal();
    c.change(m);
    // 1023 passing and 1024 failing bounds the bitmap at ten bits, the same count at which ten
    // members pass and eleven fail.
    EXPECT_EQ(m.init_and_validate().has_value(), c.passes) << c.name;
    // The same through the byte form.
    auto encoded = *bcs::to_bcs_bytes(m);
    // Prepending 0x02 gives the multisig byte form, so each case runs again through
    // GenericSignature::from_bytes. Every failure there reports the invalid value text.
    encoded.insert(encoded.begin(), 0x02);
    auto parsed = GenericSignature::from_bytes(encoded);
    EXPECT_EQ(parsed.has_value(), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_EQ(parsed.error().message, kInvalidValue);
    }
  }
}

TEST(MultiSig, ByteFormIsBuiltOnceAcrossThreads) {
  const GenericSignature sig = minimal();
  std::vector<const uint8_t*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads call as_ref on one signature at once. Equal data pointers show the byte form is
  // built once and shared.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = sig.as_ref().data(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // A copy carries its own equal bytes.
  const GenericSignature copy = sig;
  EXPECT_TRUE(std::ranges::equal(copy.as_ref(), sig.as_ref()));
}

TEST(GenericSignature, CanonicalFormIsALengthPrefixedByteString) {
  // BCS writes a signature as a byte string, so the length 97 comes first as the single byte 0x61,
  // for 98 bytes in all.
  std::array<uint8_t, 97> raw{};
  raw.fill(0x42);
  raw[0] = 0x00;
  const GenericSignature sig = Signature(raw);
  auto bytes = *bcs::to_bcs_bytes(sig);
  ASSERT_EQ(bytes.size(), 98u);
  EXPECT_EQ(bytes[0], 0x61);
  EXPECT_EQ(*bcs::from_bcs_bytes<GenericSignature>(bytes), sig);
  // An empty byte string fails like the table's empty input. 0101 holds the lone flag 0x01, which
  // is an invalid value.
  EXPECT_EQ(bcs::from_bcs_bytes<GenericSignature>(bytes_of("00")).error().message,
            "Expected input of length at least 0");
  EXPECT_EQ(bcs::from_bcs_bytes<GenericSignature>(bytes_of("0101")).error().message, kInvalidValue);
}

}  // namespace
}  // namespace kelm::types
