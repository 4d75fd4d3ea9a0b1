// The SDK's signing identity: one Ed25519 key pair (flag 0x00) that never
// changes after creation. Copies are full, independent clones, and the
// secret lives only in buffers that wipe themselves.
//
// Key pairs made from a mnemonic (and random ones, which go through a fresh
// 12-word mnemonic) are derived with SLIP-10 at m/44'/784'/0'/0'/0' from
// the BIP-39 seed with the empty passphrase.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelm/base/secret.h"
#include "kelm/sdk/error.h"
#include "kelm/types/address.h"
#include "kelm/types/crypto.h"
#include "kelm/types/signed_transaction.h"
#include "kelm/types/transaction.h"

namespace kelm::sdk {

// m/44'/784'/0'/0'/0': purpose 44, coin type 784, every level hardened.
inline constexpr std::array<uint32_t, 5> kDerivationPath = {0x8000002C, 0x80000310, 0x80000000, 0x80000000,
                                                            0x80000000};

// The key pair at kDerivationPath below a BIP-39 seed. Any 32 derived bytes
// are a valid Ed25519 secret, so this cannot fail.
types::KelmKeyPair derive_key_pair_from_path(std::span<const uint8_t> seed);

class Keypair {
 public:
  // A random key: 128 bits from the operating system's generator become a
  // 12-word mnemonic, derived as above. The phrase is wiped, never returned.
  static Keypair generate();

  // Exactly 32 raw secret bytes, no flag byte; else Error::Key
  // "Invalid secret key: Invalid value was given to the function".
  static std::expected<Keypair, Error> from_secret_key(std::span<const uint8_t> secret);

  // A BIP-39 English phrase. Error::Key "Invalid mnemonic: {}" with the
  // parser's error ("InvalidWord", "InvalidWordLength(n)",
  // "InvalidChecksum").
  static std::expected<Keypair, Error> from_mnemonic(std::string_view phrase);

  // The Bech32 text "kelmprivkey1...". Error::Key "Failed to decode key: {}"
  // with the key-pair decoder's text.
  static std::expected<Keypair, Error> from_encoded(std::string_view text);

  // The Bech32 text of the flag byte and the secret.
  std::string to_encoded() const;
  // The 32 secret bytes, without the flag byte.
  base::SecretBytes<32> to_secret_key() const { return key_pair_.to_bytes_no_flag(); }
  // Blake2b-256 over 0x00 and the public key.
  types::KelmAddress address() const { return types::address_of(key_pair_.public_key()); }
  Keypair copy() const { return *this; }

  // The signed transaction of `data`: the transaction intent (00 00 01)
  // over the data, and one simple signature (Ed25519 over Blake2b-256 of
  // the intent message's canonical bytes). The sender is not compared with
  // this key's address; the node finds a mismatch.
  types::SignedTransaction sign_transaction(types::TransactionData data) const;
  const types::KelmKeyPair& key_pair() const { return key_pair_; }

 private:
  explicit Keypair(types::KelmKeyPair key_pair) : key_pair_(std::move(key_pair)) {}

  types::KelmKeyPair key_pair_;
};

}  // namespace kelm::sdk
