// Transaction data: layout, decode errors, and the digest, which is checked
// against Python's hashlib for a transaction of every kind.
#include <gtest/gtest.h>

#include "kelm/base/blake2b.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/transaction.h"
#include "kind_samples.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

using namespace samples;

// Turns hex written in the test into bytes, taking the decoder's result without a check.
std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
std::string hex_of(const auto& value) { return base::to_hex(*bcs::to_bcs_bytes(value)); }

// Wraps a kind in version 1 data with kAddress as sender; gas defaults to the single reference
// kCoin and may be passed empty.
TransactionData transaction(TransactionKind kind, std::vector<ObjectRef> gas = {kCoin}) {
  return TransactionData(TransactionDataV1{std::move(kind), kAddress, std::move(gas)});
}

// Blake2b-256 over "TransactionData::" and the buffered canonical bytes.
std::string buffered_digest_hex(const TransactionData& data) {
  // The prefix text is turned into bytes and joined with the BCS bytes in one buffer that is
  // hashed in a single call, giving a reference value that digest() is checked against.
  std::vector<uint8_t> input = bytes_of(text_hex("TransactionData::"));
  const auto bytes = *bcs::to_bcs_bytes(data);
  input.insert(input.end(), bytes.begin(), bytes.end());
  return base::to_hex(base::Blake2b256::digest(input));
}

// Sends each transaction's hex as one stdin line to a Python script that hashes it with hashlib's
// BLAKE2b at a 32-byte digest size; the hex lines come back in input order.
std::vector<std::string> python_digests(const std::vector<TransactionData>& transactions) {
  std::vector<std::string> hex_inputs;
  for (const auto& t : transactions) hex_inputs.push_back(hex_of(t));
  return testing::run_python(R"(
import hashlib, sys
for line in sys.stdin:
    print(hashlib.blake2b(b"TransactionData::" + bytes.fromhex(line.strip()), digest_size=32).hexdigest())
)",
                             hex_inputs);
}

// Tag 00 for version 1, then the kind (08 for SetCommissionRate plus u64 1), the 32-byte sender,
// and the gas list: a count of 00, 01 or 02 followed by each 73-byte reference in the order given.
TEST(TransactionData, Layout) {
  const std::string rate = "08" "0100000000000000";
  const std::pair<std::vector<ObjectRef>, std::string> cases[] = {
      {{}, "00" + rate + repeat("aa", 32) + "00"},
      {{kCoin}, "00" + rate + repeat("aa", 32) + "01" + kCoinHex},
      {{kOtherCoin, kCoin}, "00" + rate + repeat("aa", 32) + "02" + kOtherCoinHex + kCoinHex},
  };
  for (const auto& [gas, hex] : cases) {
    const auto data = transaction({kind::SetCommissionRate{1}}, gas);
    EXPECT_EQ(hex_of(data), hex);
    EXPECT_EQ(*bcs::from_bcs_bytes<TransactionData>(bytes_of(hex)), data);
    // gas() returns the list exactly as given, order included.
    EXPECT_EQ(data.gas(), gas);
  }
}

// body is version 1 data without its tag. Dropping its last two hex digits removes the gas count,
// "00" "1b" puts kind index 27 where the kind begins, and the last case gives the gas digest a
// 33-byte prefix (0x21).
TEST(TransactionData, DecodeErrors) {
  const std::string body = "08" "0100000000000000" + repeat("aa", 32) + "00";
  struct Case {
    std::string hex, error;
  };
  const Case cases[] = {
      {"00" + body, "ok"},
      {"01" + body, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"8000" + body, "ULEB128 encoding was not minimal in size"},
      {"00" + body + "00", "remaining input"},
      {"00" "1b" + body, "invalid value: integer `27`, expected variant index 0 <= i < 27"},
      {"00" + body.substr(0, body.size() - 2), "unexpected end of input"},
      {"00" "08" "0100000000000000" + repeat("aa", 32) + "01" + repeat("01", 32) + "0300000000000000" "21" +
           repeat("0d", 33),
       "invalid length 33, expected an byte array of size 32"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<TransactionData>(bytes_of(c.hex));
    EXPECT_EQ(r ? "ok" : r.error().message, c.error) << c.hex;
  }
}

// For every kind plus one transaction with no gas, three routes must agree: digest(), the buffered
// hash and Python's hashlib.
TEST(TransactionData, DigestOfEveryKind) {
  std::vector<TransactionData> transactions;
  for (auto& kind : one_of_each_kind()) transactions.push_back(transaction(std::move(kind)));
  transactions.push_back(transaction({kind::SetCommissionRate{1}}, {}));  // no gas at all

  std::vector<std::string> streamed;
  for (const auto& t : transactions) {
    streamed.push_back(base::to_hex(t.digest().bytes()));
    // Names the kind on a mismatch.
    EXPECT_EQ(streamed.back(), buffered_digest_hex(t)) << t.v1().kind.name();
  }
  EXPECT_EQ(streamed, python_digests(transactions));
}

// Swapping the two gas references changes the bytes and so the digest; Python confirms both
// values.
TEST(TransactionData, GasOrderChangesTheDigest) {
  const auto a = transaction({kind::WithdrawStake{kCoin}}, {kCoin, kOtherCoin});
  const auto b = transaction({kind::WithdrawStake{kCoin}}, {kOtherCoin, kCoin});
  EXPECT_NE(a.digest(), b.digest());
  EXPECT_EQ((std::vector<std::string>{base::to_hex(a.digest().bytes()), base::to_hex(b.digest().bytes())}),
            python_digests({a, b}));
}

TEST(TransactionData, DigestCoversTheNormalizedUrl) {
  // Transaction bytes whose manifest URL is not in normalized form: they
  // decode, but the record re-encodes (and so hashes) the normalized text.
  const auto typed = transaction({kind::CommitModel{{manifest("HTTP://A"), {}, 1, {}, {}, 2, 3}}});
  const auto normalized = transaction({kind::CommitModel{{manifest("http://a/"), {}, 1, {}, {}, 2, 3}}});
  EXPECT_EQ(typed.digest(), normalized.digest());

  std::string hex = hex_of(normalized);
  // The prefixes 09 and 08 are the byte lengths of the two texts, so the swap keeps the buffer
  // well formed.
  const std::string url_normalized = "09" + text_hex("http://a/");
  const std::string url_typed = "08" + text_hex("HTTP://A");
  // Puts the typed URL and its own prefix into the normalized encoding, giving bytes that no
  // record encodes to.
  hex.replace(hex.find(url_normalized), url_normalized.size(), url_typed);
  auto decoded = bcs::from_bcs_bytes<TransactionData>(bytes_of(hex));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, normalized);
  EXPECT_EQ(decoded->digest(), normalized.digest());
  // Neither the bytes nor the digest are those of the input.
  EXPECT_NE(hex_of(*decoded), hex);
  const auto input_digest = base::Blake2b256::digest(bytes_of(text_hex("TransactionData::") + hex));
  // The digest is taken over the re-encoded record, not over the input bytes.
  EXPECT_NE(decoded->digest().bytes(), input_digest);
}

TEST(TransactionData, DebugText) {
  const std::string coin = "(0x" + repeat("01", 32) + ", Version(3), o#" + std::get<2>(kCoin).to_string() + ")";
  // Data prints as V1 wrapping the version struct, with gas_payment as a bracketed list of coin
  // references.
  EXPECT_EQ(base::debug_text(transaction({kind::SetCommissionRate{1}})),
            "V1(TransactionDataV1 { kind: SetCommissionRate { new_rate: 1 }, sender: " + repeat("aa", 32) +
                ", gas_payment: [" + coin + "] })");
}

}  // namespace
}  // namespace kelm::types
