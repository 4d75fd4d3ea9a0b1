// Replies of the local network (localnet/, a separate Python program) must
// convert: its epoch reply with a revealed model and a joining validator,
// and its end-of-epoch checkpoint with the next committee, go through the
// same decoders and conversions as a node's replies.
#include <gtest/gtest.h>

#include "kelm/base/hex.h"
#include "kelm/rpc/convert/checkpoints.h"
#include "kelm/rpc/convert/system_state.h"
#include "kelm/rpc/proto/ledger_service.pb.h"
#include "support/python_oracle.h"

namespace kelm::rpc::convert {
namespace {

// Prints, one per line in hex: the epoch reply of epoch 1, the closing
// checkpoint of epoch 0, and the genesis checkpoint.
const char* kProgram = R"(
import sys
sys.path.insert(0, ")" KELM_SOURCE_DIR R"(")
from localnet import bcs, bls, chain, crypto, records
from localnet.tests.helpers import KELM, Wallet, coins, fund, run, tensor
import nacl.signing
c = chain.Chain()
pb = c.pb
owner, newcomer = Wallet.numbered(1), Wallet.numbered(2)
fund(c, owner, [50 * KELM])
fund(c, newcomer, [50 * KELM])
key, embedding = b"\x07" * 32, tensor([0.5, -0.25] * 4)
run(c, owner, "CommitModel", manifest=records.manifest("http://127.0.0.1:1/w", bytes(32), 10),
    weights_commitment=bytes(32), architecture_version=1,
    embedding_commitment=crypto.blake2b256(bcs.to_bytes(records.KelmTensor, embedding)),
    decryption_key_commitment=crypto.blake2b256(key), stake_amount=2 * KELM, commission_rate=10)
(model_id,) = c.state.pending_models
run(c, owner, "RevealModel", model_id=model_id, decryption_key=key, embedding=embedding)
keys = [bytes(nacl.signing.SigningKey(bytes([9, i]) * 16).verify_key) for i in range(2)]
run(c, newcomer, "AddValidator", pubkey_bytes=bls.g2_point(77), network_pubkey_bytes=keys[0],
    worker_pubkey_bytes=keys[1], proof_of_possession=bls.g1_point(77), net_address=b"/dns/new.example/tcp/80/http",
    p2p_address=b"/ip4/10.1.1.1/udp/1", primary_address=b"/ip4/10.1.1.1/udp/2", proxy_address=b"")
v0 = Wallet(c.accounts["validator-0"].secret)
run(c, v0, "ReportValidator", reportee=c.state.validators[1].address)
c.advance_epoch()
print(pb.GetEpochResponse(epoch=c.epoch_message()).SerializeToString().hex())
print(c.checkpoint_message(c.checkpoints[-1]).SerializeToString().hex())
print(c.checkpoint_message(c.checkpoints[0]).SerializeToString().hex())
)";

// Turns one printed hex line into a message of type M. The line must be valid hex, because the
// parsed bytes are dereferenced directly. A decode failure is recorded as a test failure and a
// default M is returned, so the checks after it fail on their own values instead of the test
// stopping here.
template <class M>
M decoded(const std::string& hex) {
  const auto bytes = *base::from_hex(hex);
  auto message = M::decode(bytes);
  // gtest evaluates the streamed text only when the expectation fails, so error() is read only
  // after a failed decode.
  EXPECT_TRUE(message) << message.error().message();
  return message ? *message : M{};
}

TEST(LocalnetReplies, EpochAndCheckpointsConvert) {
  // The program must print exactly three lines; stopping here keeps the fixed indexes below in
  // range.
  const auto lines = testing::run_python(kProgram, {});
  ASSERT_EQ(lines.size(), 3u);

  const auto epoch = decoded<proto::GetEpochResponse>(lines[0]);
  // Both optional layers must be present before the double dereference on the next line.
  ASSERT_TRUE(epoch.epoch && epoch.epoch->system_state);
  const auto state = system_state_try_from_proto(**epoch.epoch->system_state);
  ASSERT_TRUE(state) << state.error();
  const auto& v1 = state->v1();
  EXPECT_EQ(v1.epoch, 1u);
  EXPECT_EQ(v1.validators.validators.size(), 5u);
  // One record, from the single ReportValidator call the program makes.
  EXPECT_EQ(v1.validator_report_records.size(), 1u);
  ASSERT_EQ(v1.model_registry.active_models.size(), 1u);
  const auto& model = v1.model_registry.active_models.begin()->second;
  ASSERT_TRUE(model.embedding.has_value());
  // The Python tensor [0.5, -0.25] repeated four times must arrive as eight floats, in that order.
  EXPECT_EQ(model.embedding->to_vec(), (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f, 0.5f, -0.25f, 0.5f, -0.25f}));

  const auto closing = certified_checkpoint_summary_try_from_proto(decoded<proto::Checkpoint>(lines[1]));
  ASSERT_TRUE(closing) << closing.error().message();
  EXPECT_EQ(closing->data.epoch, 0u);
  ASSERT_TRUE(closing->data.end_of_epoch_data.has_value());
  // Only a closing checkpoint carries end-of-epoch data, and here its committee is the one for
  // epoch 1.
  const auto& committee = closing->data.end_of_epoch_data->nextEpochValidatorCommittee;
  EXPECT_EQ(committee.voting_rights().size(), 5u);
  // The weights are summed in 64 bits, and the five together must make 10000.
  uint64_t total = 0;
  for (const auto& [name, weight] : committee.voting_rights()) total += weight;
  EXPECT_EQ(total, 10000u);

  const auto genesis = certified_checkpoint_summary_try_from_proto(decoded<proto::Checkpoint>(lines[2]));
  ASSERT_TRUE(genesis) << genesis.error().message();
  EXPECT_EQ(genesis->data.sequence_number, 0u);
  // Genesis is sequence 0 and has no checkpoint before it, so its previous digest stays empty.
  EXPECT_FALSE(genesis->data.previous_digest.has_value());
}

}  // namespace
}  // namespace kelm::rpc::convert
