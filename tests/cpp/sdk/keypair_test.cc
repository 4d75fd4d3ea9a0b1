// The SDK key pair: constructor failures with their texts, the text form,
// and signing transaction data into a signed transaction.
#include <gtest/gtest.h>
#include <sodium.h>

#include "kelm/base/bech32.h"
#include "kelm/base/blake2b.h"
#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/sdk/keypair.h"

namespace kelm::sdk {
namespace {

// 33 bytes: the given flag byte followed by 32 bytes of 0x42, used as the bech32 payload in the
// from_encoded cases.
std::vector<uint8_t> flagged_secret(uint8_t flag) {
  std::vector<uint8_t> bytes(33, 0x42);
  bytes[0] = flag;
  return bytes;
}

TEST(Keypair, ConstructorFailuresCarryTheirTexts) {
  // Eleven "abandon" words and a trailing space. The cases add a twelfth word that is either
  // outside the word list or leaves the checksum wrong.
  const std::string valid_phrase_but_last =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon ";
  struct Case {
    std::expected<Keypair, Error> result;
    const char* text;
  };
  // Each constructor runs while the table is initialised. Secrets must be exactly 32 bytes, so 31
  // and 33 both fail. An encoded key needs the "kelmprivkey" prefix. Flags 1 and 7 fail for
  // different reasons, and an empty payload fails on its length.
  const Case cases[] = {
      {Keypair::from_secret_key(std::vector<uint8_t>(31)), "Key error: Invalid secret key: Invalid value was given to the function"},
      {Keypair::from_secret_key(std::vector<uint8_t>(33)), "Key error: Invalid secret key: Invalid value was given to the function"},
      {Keypair::from_encoded(base::bech32_encode("otherprivkey", flagged_secret(0))),
       "Key error: Failed to decode key: Invalid value was given to the function"},
      {Keypair::from_encoded(base::bech32_encode("kelmprivkey", flagged_secret(1))),
       "Key error: Failed to decode key: Invalid flag byte"},
      {Keypair::from_encoded(base::bech32_encode("kelmprivkey", flagged_secret(7))),
       "Key error: Failed to decode key: Invalid bytes"},
      {Keypair::from_encoded(base::bech32_encode("kelmprivkey", {})), "Key error: Failed to decode key: Invalid length"},
      {Keypair::from_mnemonic(valid_phrase_but_last + "abandonx"), "Key error: Invalid mnemonic: InvalidWord"},
      {Keypair::from_mnemonic(valid_phrase_but_last + "abandon"), "Key error: Invalid mnemonic: InvalidChecksum"},
      {Keypair::from_mnemonic("abandon about"), "Key error: Invalid mnemonic: InvalidWordLength(2)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
}

TEST(Keypair, SecretAndTextFormsRoundTrip) {
  const auto generated = Keypair::generate();
  const auto from_text = Keypair::from_encoded(generated.to_encoded());
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(from_text->address(), generated.address());
  // Rebuilding from to_secret_key's bytes must give back the same encoded text as the generated
  // key.
  const auto secret = generated.to_secret_key();
  const auto from_secret = Keypair::from_secret_key(secret.view());
  ASSERT_TRUE(from_secret.has_value());
  EXPECT_EQ(from_secret->to_encoded(), generated.to_encoded());
  EXPECT_NE(Keypair::generate().address(), generated.address());
  // Any 32 bytes are an Ed25519 secret.
  EXPECT_TRUE(Keypair::from_secret_key(std::vector<uint8_t>(32, 0)).has_value());
}

TEST(Keypair, SignTransactionSignsTheIntentMessageOfTheData) {
  // V1, SetCommissionRate(250), a sender, one gas reference.
  const std::string tx_hex = "00" "08" "fa00000000000000" + std::string(64, 'a') + "01" + std::string(64, 'b') +
                             "0700000000000000" "20" + std::string(64, 'c');
  const auto tx_bytes = *base::from_hex(tx_hex);
  // Decoded so that sign_transaction gets typed TransactionData. tx_bytes keeps the exact bytes
  // the signed output must contain.
  const auto data = bcs::from_bcs_bytes<types::TransactionData>(tx_bytes);
  ASSERT_TRUE(data.has_value()) << data.error().message;

  const auto keypair = *Keypair::from_secret_key(std::vector<uint8_t>(32, 9));
  const auto signed_bytes = *bcs::to_bcs_bytes(keypair.sign_transaction(*data));
  // Signing the same data twice gives the same bytes, as Ed25519 signatures are deterministic.
  EXPECT_EQ(signed_bytes, *bcs::to_bcs_bytes(keypair.sign_transaction(*data)));  // deterministic

  // 01, the intent 00 00 01, the data, one signature of 97 bytes.
  ASSERT_EQ(signed_bytes.size(), 1 + 3 + tx_bytes.size() + 2 + 97);
  EXPECT_EQ(base::to_hex(std::span(signed_bytes).first(4)), "01000001");
  EXPECT_EQ(base::to_hex(std::span(signed_bytes).subspan(4, tx_bytes.size())), tx_hex);
  // The last 99 bytes. Indexes 0 and 1 are the two bytes counted above, the flag is at 2, the
  // 64-byte signature runs from 3 to 66, and the public key starts at 67.
  const auto signature = std::span(signed_bytes).last(97 + 2);
  EXPECT_EQ(signature[0], 1);
  EXPECT_EQ(signature[1], 97);
  EXPECT_EQ(signature[2], 0x00);  // Ed25519
  EXPECT_EQ(base::to_hex(signature.subspan(67)), base::to_hex(keypair.key_pair().public_key()));

  // The signature covers the Blake2b-256 digest of the intent and the data, skipping the leading
  // byte. libsodium returns 0 when it verifies.
  const auto digest = base::Blake2b256::digest(std::span(signed_bytes).subspan(1, 3 + tx_bytes.size()));
  EXPECT_EQ(crypto_sign_verify_detached(signature.subspan(3, 64).data(), digest.data(), digest.size(),
                                        keypair.key_pair().public_key().data()),
            0);
}

}  // namespace
}  // namespace kelm::sdk
