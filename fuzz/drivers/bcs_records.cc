// Canonical decoding of the ledger records that arrive as bytes: transaction
// data (what Keypair.sign and simulation read from the caller), signed
// transactions with simple and multisig signatures (what execution takes)
// and objects (as the node sends them). The first byte of an input picks
// the record; the rest is its canonical bytes. One program for the three,
// since they share most of their decoding code.
#include <array>

#include "fuzz/drivers/canonical.h"
#include "kelm/types/object.h"
#include "kelm/types/signed_transaction.h"
#include "types/kind_samples.h"

using namespace kelm;
namespace samples = types::samples;

namespace {

void transaction_data(std::span<const uint8_t> input) {
  // The digest is computed on every value that decodes, so hashing runs over arbitrary decoded
  // data too.
  if (auto decoded = fuzz::check_canonical<types::TransactionData>(input)) (void)decoded->digest();
}

void signed_transaction(std::span<const uint8_t> input) {
  // Manifest URLs are looked for only in the transaction data, reached through the intent
  // message's value inside the signed envelope.
  auto urls_of = [](const types::SignedTransaction& signed_tx, std::vector<std::string>& out) {
    fuzz::detail::collect_urls(signed_tx.data.transaction().intent_message.value, out);
  };
  (void)fuzz::check_canonical<types::SignedTransaction>(input, urls_of);
}

void object(std::span<const uint8_t> input) {
  if (auto decoded = fuzz::check_canonical<types::Object>(input)) (void)(*decoded)->digest();
}

using Decoder = void (*)(std::span<const uint8_t>);
// The order matters: seed() passes index 0, 1 or 2 to reach these three decoders.
constexpr std::array<Decoder, 3> kDecoders = {transaction_data, signed_transaction, object};

template <class T>
fuzz::Bytes seed(size_t decoder, const T& value) {
  // Prefixes the record's canonical bytes with the decoder's index, so the seed is routed to that
  // entry of kDecoders.
  return fuzz::selected(decoder, fuzz::canonical_bytes(value));
}

void add_transaction_seeds(fuzz::Target& target) {
  const auto kinds = samples::one_of_each_kind();
  for (const auto& kind : kinds) {
    // `gas` takes only 0 and 2, so each kind is seeded once with no payment and once with two
    // copies of the coin.
    for (size_t gas = 0; gas < 3; gas += 2) {
      std::vector<types::ObjectRef> payment(gas, samples::kCoin);
      target.seeds.push_back(
          seed(0, types::TransactionData(types::TransactionDataV1{kind, samples::kAddress, std::move(payment)})));
    }
  }
  // A fixed secret keeps the signed seeds the same from run to run.
  std::array<uint8_t, 32> secret{};
  secret[0] = 9;
  const types::KelmKeyPair key(secret);
  // Every fourth kind is signed. Its count of signatures is i % 3 + 1, so i = 0, 4 and 8 give 1, 2
  // and 3 signatures.
  for (size_t i = 0; i < kinds.size(); i += 4) {
    types::TransactionData data(types::TransactionDataV1{kinds[i], samples::kAddress, {samples::kCoin}});
    const types::IntentMessage<types::TransactionData> message{types::Intent::transaction(), data};
    std::vector<types::Signature> signatures;
    for (size_t n = 0; n < i % 3 + 1; ++n) signatures.push_back(types::Signature::new_secure(message, key));
    target.seeds.push_back(seed(1, types::SignedTransaction::from_data(std::move(data), signatures)));
  }
  // A multisig of two members, one of whom signed.
  types::MultiSig multisig;
  multisig.sigs.resize(1);
  std::get<types::Ed25519CompressedSignature>(multisig.sigs[0].value).bytes.fill(0xaa);
  // Bitmap 1 sets only the lowest bit, matching the single signature in `sigs`.
  multisig.bitmap = 1;
  types::PublicKey member;
  std::get<types::Ed25519PublicKey>(member.value).bytes.fill(0x11);
  // The same public key is listed twice, with the values 1 and 2.
  multisig.multisig_pk.pk_map = {{member, 1}, {member, 2}};
  multisig.multisig_pk.threshold = 1;
  // The transaction is built with no signatures, then the multisig is appended directly to its
  // list. This needs at least ten sample kinds, since kinds[9] is used.
  auto with_multisig = types::SignedTransaction::from_data(
      types::TransactionData(types::TransactionDataV1{kinds[9], samples::kAddress, {}}), std::vector<types::Signature>{});
  with_multisig.data.transactions.element.tx_signatures.emplace_back(std::move(multisig));
  target.seeds.push_back(seed(1, with_multisig));
}

void add_object_seeds(fuzz::Target& target) {
  target.seeds.push_back(seed(2, samples::genesis_object()));
  const std::vector<types::Owner> owners = {
      {types::AddressOwner{samples::kAddress}}, {types::SharedOwner{types::Version(7)}}, {types::ImmutableOwner{}}};
  const std::vector<types::ObjectType> object_types = {
      {types::ObjectType::SystemState{}}, {types::ObjectType::Coin{}}, {types::ObjectType::StakedKelm{}},
      {types::ObjectType::Target{}}};
  // Owners cycle by i % 3, so the fourth object type reuses the address owner. Versions run from 1
  // to 4.
  for (size_t i = 0; i < object_types.size(); ++i) {
    std::vector<uint8_t> contents = {5, 0, 0, 0, 0, 0, 0, 0};  // a coin's balance after the id
    // Resizing by i * 9 gives contents of 0, 9, 18 and 27 bytes. The eight balance bytes survive
    // from the second entry on, padded with zeros.
    contents.resize(i * 9);
    target.seeds.push_back(seed(2, types::Object(types::ObjectData::new_with_id(samples::kModel, object_types[i],
                                                                                 types::Version(i + 1), contents),
                                                  owners[i % owners.size()],
                                                  types::TransactionDigest(samples::filled(0x66)))));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::run_selected(kDecoders, data, size);
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  add_transaction_seeds(target);
  add_object_seeds(target);
  // The dictionary holds URL pieces (schemes, an encoded dot, a parent segment) and 32-byte runs
  // of zero and of 0xff bytes.
  target.dictionary = {"http://", "https://", "%2e", "../", std::string(32, '\0'), std::string(32, '\xff')};
  return target;
}
