// The text forms of keys, addresses, ids and digests that users and nodes
// send: Bech32 (and the key text on it), Base58, hex, account addresses,
// object ids, digests, and the node client's own address and digest
// parsers. The first byte of an input picks the parser; the rest is the
// text. Every format here is canonical up to letter case, so what parses
// prints back to the text it came from.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "fuzz/engine/engine.h"
#include "kelm/base/base58.h"
#include "kelm/base/bech32.h"
#include "kelm/base/hex.h"
#include "kelm/rpc/types/wire_types.h"
#include "kelm/types/address.h"
#include "kelm/types/crypto.h"
#include "kelm/types/digest.h"

using namespace kelm;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void bech32(std::string_view text) {
  auto decoded = base::bech32_decode(text);
  if (!decoded) return;
  fuzz::check(base::bech32_encode(decoded->hrp, decoded->bytes) == lower(text), "Bech32 round trip");
}

void base58(std::string_view text) {
  auto decoded = base::base58_decode(text);
  auto bounded = base::base58_decode_bounded(text, 32);
  if (!decoded) {
    fuzz::check(!bounded && bounded.error() == base::Base58Failure::kInvalidCharacter, "Base58 agreement on characters");
    return;
  }
  fuzz::check(base::base58_encode(*decoded) == text, "Base58 round trip");
  fuzz::check(bounded.has_value() == (decoded->size() <= 32), "Base58 bounded agrees on length");
  if (bounded) fuzz::check(*bounded == *decoded, "Base58 bounded agrees on bytes");
}

void hex(std::string_view text) {
  auto decoded = base::from_hex(text);
  if (decoded) fuzz::check(base::to_hex(*decoded) == lower(text), "hex round trip");
}

void account_address(std::string_view text) {
  auto address = types::KelmAddress::from_str(text);
  if (address) fuzz::check(types::KelmAddress::from_str(address->to_hex()) == address, "address round trip");
}

void object_id(std::string_view text) {
  auto id = types::ObjectID::from_str(text);
  if (id) fuzz::check(types::ObjectID::from_str(id->to_string()) == id, "object id round trip");
  (void)types::ObjectID::from_hex_literal(text);
}

void digest(std::string_view text) {
  auto parsed = types::TransactionDigest::from_str(text);
  if (parsed) fuzz::check(parsed->to_string() == text, "digest round trip");
}

void key_text(std::string_view text) {
  auto key = types::KelmKeyPair::decode(text);
  if (!key) return;
  auto encoded = key->encode();
  fuzz::check(encoded.has_value() && *encoded == lower(text), "key text round trip");
}

void wire_forms(std::string_view text) {
  (void)rpc::types::hex_address_bytes(text);
  auto bytes = rpc::types::base58_digest_bytes(text);
  if (bytes && !text.empty()) {
    // The value's bytes come first; the rest of the 32 are zero.
    auto decoded = base::base58_decode(text);
    fuzz::check(decoded && std::equal(decoded->begin(), decoded->end(), bytes->begin()), "wire digest bytes");
  }
}

using Parser = void (*)(std::string_view);
constexpr std::array<Parser, 8> kParsers = {bech32, base58, hex, account_address, object_id, digest, key_text, wire_forms};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kParsers[data[0] % kParsers.size()](std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  auto add = [&](size_t parser, std::string_view text) { target.seeds.push_back(selected(parser, bytes_of(text))); };
  std::array<uint8_t, 32> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  const types::KelmKeyPair key(bytes);
  add(0, *key.encode());
  add(0, base::bech32_encode("a", std::vector<uint8_t>{}));
  add(1, base::base58_encode(bytes));
  add(1, std::string(32, '1'));
  add(2, base::to_hex(bytes));
  add(3, types::KelmAddress(bytes).to_hex());
  add(3, "0x1");
  add(4, types::ObjectID(bytes).to_string());
  add(4, "0x0x" + std::string(62, 'a'));
  add(5, types::TransactionDigest(bytes).to_string());
  add(6, *key.encode());
  add(7, "0x" + base::to_hex(bytes));
  add(7, base::base58_encode(bytes));
  target.dictionary = {"0x", "0X", "1", "kelmprivkey1", "qpzry9x8gf2tvdw0s3jn54khce6mua7l", "zzzz", "ffff"};
  target.max_length = 512;
  return target;
}
