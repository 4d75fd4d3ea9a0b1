/*
 * Builds Keypair values from fresh randomness, a raw secret key, a mnemonic phrase or an encoded
 * text, and signs transactions with the held key pair. Generation and mnemonic import share one
 * path: the mnemonic gives a 64-byte seed, and derive_key_pair_from_path takes an Ed25519 key from
 * it along kDerivationPath. Bad input comes back as an Error::key value, not as an invariant
 * failure.
 */
#include "kelm/sdk/keypair.h"

#include <sodium.h>

#include "kelm/base/invariant.h"
#include "kelm/keys/bip39.h"
#include "kelm/keys/slip10.h"
#include "kelm/types/intent.h"

namespace kelm::sdk {

types::KelmKeyPair derive_key_pair_from_path(std::span<const uint8_t> seed) {
  const keys::Slip10Node node = keys::derive_ed25519(seed, kDerivationPath);
  return types::KelmKeyPair(node.secret_key.view());
}

// The 16 bytes of entropy are 128 bits, which BIP-39 turns into a twelve-word phrase.
Keypair Keypair::generate() {
  base::expect_invariant(sodium_init() >= 0, "libsodium failed to initialise");
  base::SecretBytes<16> entropy;
  randombytes_buf(entropy.data(), entropy.size());
  const keys::Mnemonic mnemonic = keys::Mnemonic::from_entropy(entropy.view());
  const base::SecretBytes<64> seed = mnemonic.seed();
  return Keypair(derive_key_pair_from_path(seed.view()));
}

std::expected<Keypair, Error> Keypair::from_secret_key(std::span<const uint8_t> secret) {
  // Any other length, including empty, fails before the fixed-size first<32> view is taken.
  if (secret.size() != 32) return std::unexpected(Error::key("Invalid secret key: Invalid value was given to the function"));
  return Keypair(types::KelmKeyPair(secret.first<32>()));
}

std::expected<Keypair, Error> Keypair::from_mnemonic(std::string_view phrase) {
  auto mnemonic = keys::Mnemonic::parse(phrase);
  if (!mnemonic) return std::unexpected(Error::key("Invalid mnemonic: " + mnemonic.error().debug()));
  const base::SecretBytes<64> seed = mnemonic->seed();
  return Keypair(derive_key_pair_from_path(seed.view()));
}

std::expected<Keypair, Error> Keypair::from_encoded(std::string_view text) {
  auto key_pair = types::KelmKeyPair::decode(text);
  if (!key_pair) return std::unexpected(Error::key("Failed to decode key: " + key_pair.error().message));
  return Keypair(std::move(*key_pair));
}

types::SignedTransaction Keypair::sign_transaction(types::TransactionData data) const {
  // The data is signed inside a transaction intent, and the result carries exactly one signature.
  types::IntentMessage<types::TransactionData> message{types::Intent::transaction(), std::move(data)};
  types::Signature signature = types::Signature::new_secure(message, key_pair_);
  return types::SignedTransaction::from_data(std::move(message.value), std::vector{std::move(signature)});
}

std::string Keypair::to_encoded() const {
  auto text = key_pair_.encode();
  base::expect_invariant(text.has_value(), "an Ed25519 key pair always has a text form");
  return std::move(*text);
}

}  // namespace kelm::sdk
