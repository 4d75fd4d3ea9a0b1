// The local network's own canonical decoder (localnet/records.py, written
// apart from this code) against signed transactions of all 27 kinds made
// here: it must read each one, name its kind, write the same bytes back,
// agree on the transaction digest and verify the signature.
#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/signed_transaction.h"
#include "kind_samples.h"
#include "support/python_oracle.h"

namespace kelm::types {
namespace {

KelmKeyPair test_key() {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0x40 + i);
  return KelmKeyPair(seed);
}

TEST(LocalnetCodec, ReadsSignedTransactionsOfEveryKind) {
  const auto key = test_key();
  std::vector<std::string> inputs, expected;
  for (const auto& kind : samples::one_of_each_kind()) {
    const TransactionData data(TransactionDataV1{kind, address_of(key.public_key()), {samples::kCoin}});
    const IntentMessage<TransactionData> message{Intent::transaction(), data};
    const auto signed_tx = SignedTransaction::from_data(data, std::vector<Signature>{Signature::new_secure(message, key)});
    inputs.push_back(base::to_hex(*bcs::to_bcs_bytes(signed_tx)));
    expected.push_back(std::string(kind.name()) + " same " + base::to_hex(data.digest().bytes()) + " verified");
  }
  const auto answers = testing::run_python(R"(
import sys
sys.path.insert(0, ")" KELM_SOURCE_DIR R"(")
from localnet import bcs, crypto, records
for line in sys.stdin:
    raw = bytes.fromhex(line.strip())
    try:
        signed = bcs.from_bytes(records.SignedTransaction, raw)["data"]
    except bcs.BcsError as e:
        print("undecodable:", e)
        continue
    data = signed["intent_message"]["value"]
    try:
        signer = crypto.verify_user_signature(signed["tx_signatures"][0], crypto.signing_digest(data))
        verdict = "verified" if signer == data.value["sender"] else "wrong signer"
    except ValueError as e:
        verdict = str(e)
    same = "same" if bcs.to_bytes(records.SignedTransaction, {"data": signed, "auth_signature": {}}) == raw else "differs"
    print(data.value["kind"].name, same, crypto.transaction_digest(data).hex(), verdict)
)",
                                           inputs);
  ASSERT_EQ(answers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answers[i], expected[i]) << "kind index " << i;
}

}  // namespace
}  // namespace kelm::types
