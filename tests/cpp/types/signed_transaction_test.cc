// Signed transactions: signing an intent message, the envelope's bytes, and
// decoding them back with the size-one list and signature rules.
#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/types/signed_transaction.h"
#include "kind_samples.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }

// Seed bytes 1 to 32 fix the key pair, so the signatures and bytes repeat on every run.
KelmKeyPair test_key() {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return KelmKeyPair(seed);
}

// Uses the sixth sample kind. The address and the single object ref are all built from 32 bytes of
// 0x33.
TransactionData sample_data() {
  std::array<uint8_t, 32> b;
  b.fill(0x33);
  TransactionDataV1 v1{samples::one_of_each_kind().at(5), KelmAddress(b), {ObjectRef{ObjectID(b), Version(9), ObjectDigest(b)}}};
  return TransactionData(std::move(v1));
}

// Wraps the data in a transaction intent message and signs that message, giving an envelope with
// exactly one signature.
SignedTransaction sign(const TransactionData& data, const KelmKeyPair& key) {
  const IntentMessage<TransactionData> message{Intent::transaction(), data};
  return SignedTransaction::from_data(data, std::vector<Signature>{Signature::new_secure(message, key)});
}

TEST(SignedTransaction, BytesSignatureAndRoundTrip) {
  const auto key = test_key();
  const auto data = sample_data();
  const auto data_bytes = *bcs::to_bcs_bytes(data);
  const auto signed_tx = sign(data, key);
  const auto bytes = *bcs::to_bcs_bytes(signed_tx);

  // The 103 extra bytes are: a list count of 1, three intent bytes, a signature count of 1, a
  // length byte 0x61, and 97 signature bytes. Those 97 bytes are flag 00, 64 signature bytes and
  // the 32-byte public key.
  ASSERT_EQ(bytes.size(), data_bytes.size() + 103);
  const std::string hex = base::to_hex(bytes);
  EXPECT_TRUE(hex.starts_with("01000001" + base::to_hex(data_bytes) + "016100"));
  EXPECT_TRUE(hex.ends_with(base::to_hex(key.public_key())));

  auto back = bcs::from_bcs_bytes<SignedTransaction>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, signed_tx);
  EXPECT_EQ(back->data.transaction().intent_message.value, data);

  // The signature is Ed25519 over Blake2b-256 of 00 00 01 + the data bytes,
  // which is not the transaction digest; check with nacl.
  auto verdict = testing::run_python(R"(
import hashlib, sys
import nacl.signing
data, sig, pk = sys.stdin.read().split()
digest = hashlib.blake2b(bytes.fromhex("000001" + data), digest_size=32).digest()
nacl.signing.VerifyKey(bytes.fromhex(pk)).verify(digest, bytes.fromhex(sig))
print("verified", digest.hex())
)",
                                     {base::to_hex(data_bytes), hex.substr(hex.size() - 192, 128),
                                      base::to_hex(key.public_key())});
  // The script raises before printing if verification fails, so a single "verified" line means
  // nacl accepted the signature. The 64 signature bytes are taken 192 hex characters from the end,
  // just before the key.
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_TRUE(verdict[0].starts_with("verified "));
  // The hash that was signed must differ from the transaction digest.
  EXPECT_NE(verdict[0].substr(9), base::to_hex(data.digest().bytes()));
}

TEST(SignedTransaction, DecodeRules) {
  const auto data_hex = base::to_hex(*bcs::to_bcs_bytes(sample_data()));
  // A 97-byte signature entry: length 0x61, flag 00, then 96 bytes of 0xaa.
  const std::string simple = "61" + std::string("00") + std::string(192, 'a');
  const std::string element = "000001" + data_hex + "01" + simple;
  struct Case {
    std::string name, hex, result;
  };
  // Each case changes one thing. The outer list must hold exactly one element and nothing may
  // follow it. The third intent byte must be 0 or 1. A 96-byte signature, an empty signature and
  // flag 01 are all rejected.
  const Case cases[] = {
      {"one signature", "01" + element, "ok"},
      {"no signatures", "01000001" + data_hex + "00", "ok"},
      {"intent 03 00 00 is kept", "01030000" + data_hex + "00", "ok"},
      {"count 0", "00", "Expected a vec of size 1"},
      {"count 2, both valid", "02" + element + element, "Expected a vec of size 1"},
      {"count 2, second cut", "02" + element + element.substr(0, 20), "unexpected end of input"},
      {"trailing byte", "01" + element + "00", "remaining input"},
      {"app id 2", "01000002" + data_hex + "00", "invalid value: 2, expected 0 or 1"},
      {"96-byte signature", "01000001" + data_hex + "0160" + "00" + std::string(190, 'a'),
       "Invalid signature was given to the function"},
      {"empty signature", "01000001" + data_hex + "0100", "Expected input of length at least 0"},
      {"BLS flag", "01000001" + data_hex + "010101", "Invalid value was given to the function"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<SignedTransaction>(bytes_of(c.hex));
    // Accepted inputs map to "ok" and rejected ones to their error text, so one comparison covers
    // both outcomes.
    EXPECT_EQ(r ? "ok" : r.error().message, c.result) << c.name;
    if (r) {
      // An accepted input must encode back to the same hex, so an unusual but accepted intent
      // survives a round trip.
      EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(*r)), c.hex) << c.name;
    }
  }
  auto kept = *bcs::from_bcs_bytes<SignedTransaction>(bytes_of("01030000" + data_hex + "00"));
  // Decoding keeps the intent 3, 0, 0 exactly as it was read.
  EXPECT_EQ(kept.data.transaction().intent_message.intent, (Intent{3, 0, 0}));
}

// The multisig adds up to 3 + 64 + 2 + 2 + 32 + 1 + 2 = 106 bytes, hence the length 0x6a. It must
// be recognised as a multisig and encode back byte for byte.
TEST(SignedTransaction, CarriesAMultisigUnchanged) {
  const auto data_hex = base::to_hex(*bcs::to_bcs_bytes(sample_data()));
  const std::string multisig =
      "020100" + std::string(128, 'a') + "0100" + "0100" + std::string(64, '1') + "01" + "0100";  // 106 bytes
  const std::string hex = "01000001" + data_hex + "01" + "6a" + multisig;
  auto r = bcs::from_bcs_bytes<SignedTransaction>(bytes_of(hex));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->data.transaction().tx_signatures.at(0).is_multisig());
  EXPECT_EQ(base::to_hex(*bcs::to_bcs_bytes(*r)), hex);
}

}  // namespace
}  // namespace kelm::types
