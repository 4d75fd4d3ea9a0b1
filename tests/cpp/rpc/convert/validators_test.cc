// The validator set of the system state: a golden set converted whole, one
// table of faulty sets with the text each must give (which failure comes
// first included), and the accepted edge cases.
#include "kelm/rpc/convert/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_tables.h"
#include "state_fixtures.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;
using kelm::testing::address_of_byte;
using kelm::testing::bls_public_key;
using kelm::testing::bls_signature;
using kelm::testing::chain_validator;
using kelm::testing::ed25519_public_key;
using kelm::testing::id_of_byte;
using kelm::testing::wire_validator;

// Tests validator_set_try_from_proto, which turns a wire ValidatorSet into the chain ValidatorSet
// or returns an error text. golden_set builds a wire set and expected_golden the exact chain value
// it must become. Each failure row mutates a copy of the golden set and expects one error text;
// rows with two faults show which check runs first. Accepted rows mutate the set and then inspect
// the result. kBadKey is the text that key and signature parsing give for malformed bytes in these
// rows.
const std::string kBadKey = "Invalid value was given to the function";

// Validator 1 announces every next-epoch value; validator 2 is pending and
// validator 3 inactive, under pool id 6.
wire::ValidatorSet golden_set() {
  wire::ValidatorSet set;
  set.total_stake = 123456;
  // The first validator also carries every next-epoch key, address and proof, so each of their
  // conversions is covered.
  wire::Validator first = wire_validator(1);
  first.next_epoch_protocol_pubkey = bls_public_key(11);
  first.next_epoch_network_pubkey = ed25519_public_key();
  first.next_epoch_worker_pubkey = ed25519_public_key();
  first.next_epoch_net_address = "/ip6/::1/tcp/1";
  first.next_epoch_p2p_address = "/ip4/1.2.3.4/udp/2";
  first.next_epoch_primary_address = "/dns4/next/tcp/3";
  first.next_epoch_proxy_address = "/ip4/1.2.3.4/tcp/4/http";
  first.next_epoch_proof_of_possession = bls_signature(11);
  set.validators = {first};
  set.pending_validators = {wire_validator(2)};
  // Pending removals keep their order and duplicates; the expected set holds the same {3, 1, 3}.
  set.pending_removals = {3, 1, 3};
  // Short hex such as "0x1" is accepted both as an object id and as an address.
  set.staking_pool_mappings = {{"0x1", "0x1"}};
  // The inactive validator is keyed by pool id text "0x6", which becomes id_of_byte(6).
  set.inactive_validators = {{"0x6", wire_validator(3)}};
  set.at_risk_validators = {{"0x2", 5}};
  return set;
}

chain::ValidatorSet expected_golden() {
  chain::Validator first = chain_validator(1);
  chain::ValidatorMetadata& next = first.metadata;
  // One Ed25519 key serves as both the next network key and the next worker key, matching the wire
  // side.
  const auto ed = *chain::Ed25519VerifyingKey::from_bytes(ed25519_public_key());
  next.next_epoch_protocol_pubkey = *chain::Bls12381PublicKey::from_bytes(bls_public_key(11));
  next.next_epoch_network_pubkey = ed;
  next.next_epoch_worker_pubkey = ed;
  next.next_epoch_net_address = *chain::Multiaddr::from_str("/ip6/::1/tcp/1");
  next.next_epoch_p2p_address = *chain::Multiaddr::from_str("/ip4/1.2.3.4/udp/2");
  next.next_epoch_primary_address = *chain::Multiaddr::from_str("/dns4/next/tcp/3");
  next.next_epoch_proxy_address = *chain::Multiaddr::from_str("/ip4/1.2.3.4/tcp/4/http");
  next.next_epoch_proof_of_possession = *chain::Bls12381Signature::from_bytes(bls_signature(11));

  chain::ValidatorSet set;
  set.total_stake = 123456;
  set.validators = {first};
  set.pending_validators = {chain_validator(2)};
  set.pending_removals = {3, 1, 3};
  set.staking_pool_mappings = {{id_of_byte(1), address_of_byte(1)}};
  set.inactive_validators.emplace(id_of_byte(6), chain_validator(3));
  set.at_risk_validators = {{address_of_byte(2), 5}};
  return set;
}

TEST(ValidatorSetConversion, GoldenSetConvertsWhole) {
  auto converted = validator_set_try_from_proto(golden_set());
  // The error text is streamed, so a failing conversion shows why.
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, expected_golden());
}

using FailureCase = kelm::testing::FailureCase<wire::ValidatorSet>;
using AcceptedCase = kelm::testing::AcceptedCase<wire::ValidatorSet, chain::ValidatorSet>;
// Both helpers index the first validator, and pool_of dereferences its staking pool, so they
// assume the golden set's shape.
wire::Validator& first_of(wire::ValidatorSet& s) { return s.validators[0]; }
wire::StakingPool& pool_of(wire::ValidatorSet& s) { return *s.validators[0].staking_pool; }

TEST(ValidatorSetConversion, FaultySetsFailWithTheFirstFailureText) {
  const FailureCase cases[] = {
      // The set: lists and maps before the total stake.
      {"no total stake", [](auto& s) { s.total_stake.reset(); }, "Missing total_stake"},
      {"no total stake and a validator without address",
       [](auto& s) {
         // The error names the address, not the total stake, so validators are checked before
         // total_stake.
         s.total_stake.reset();
         first_of(s).kelm_address.reset();
       },
       "Missing kelm_address"},
      {"bad pending validator", [](auto& s) { s.pending_validators[0].voting_power.reset(); }, "Missing voting_power"},
      {"mapping key not an id",
       [](auto& s) {
         // "1" has no "0x" prefix and is rejected as an ObjectID.
         s.staking_pool_mappings = {{"1", "0x1"}};
       },
       "Invalid ObjectID"},
      {"mapping value not an address",
       [](auto& s) {
         // "g" is not a hex digit, so the address fails to parse.
         s.staking_pool_mappings = {{"0x1", "0xg"}};
       },
       "Invalid KelmAddress"},
      {"mapping before at-risk",
       [](auto& s) {
         s.staking_pool_mappings = {{"0x", "xyz"}};
         s.at_risk_validators = {{"xyz", 1}};
       },
       "Invalid KelmAddress"},
      {"inactive key not an id",
       [](auto& s) {
         // An upper-case "0X" prefix is rejected as an ObjectID.
         s.inactive_validators = {{"0X6", wire_validator(3)}};
       },
       "Invalid ObjectID"},
      {"inactive validator without pool", [](auto& s) { s.inactive_validators["0x6"].staking_pool.reset(); },
       "Missing staking_pool"},
      {"the first failing key text decides",
       [](auto& s) {
         // The map iterates in key-text order, "0x6" before "0x7", so the missing protocol key of
         // 0x6 is reported, not the missing address of 0x7.
         s.inactive_validators["0x7"] = wire_validator(4);
         s.inactive_validators["0x7"].kelm_address.reset();
         s.inactive_validators["0x6"].protocol_pubkey.reset();
       },
       "Missing protocol_pubkey"},
      {"at-risk key not an address",
       [](auto& s) {
         // That is 65 hex digits, one more than a 32-byte address can hold.
         s.at_risk_validators = {{"0x12345678901234567890123456789012345678901234567890123456789012345", 1}};
       },
       "Invalid KelmAddress"},
      // A validator, in field order.
      {"no address", [](auto& s) { first_of(s).kelm_address.reset(); }, "Missing kelm_address"},
      {"unparsable address and no protocol key",
       [](auto& s) {
         // The unparsable address is reported, not the missing protocol key, because validator
         // fields are checked in field order.
         first_of(s).kelm_address = "xyz";
         first_of(s).protocol_pubkey.reset();
       },
       "Invalid KelmAddress"},
      {"empty address text", [](auto& s) { first_of(s).kelm_address = ""; }, "Invalid KelmAddress"},
      {"no protocol key", [](auto& s) { first_of(s).protocol_pubkey.reset(); }, "Missing protocol_pubkey"},
      {"protocol key of 95 bytes", [](auto& s) { first_of(s).protocol_pubkey->pop_back(); },
       "Invalid protocol_pubkey: " + kBadKey},
      {"empty protocol key", [](auto& s) { first_of(s).protocol_pubkey->clear(); },
       "Invalid protocol_pubkey: " + kBadKey},
      {"no network key", [](auto& s) { first_of(s).network_pubkey.reset(); }, "Missing network_pubkey"},
      {"empty network key", [](auto& s) { first_of(s).network_pubkey->clear(); }, "Invalid network_pubkey: " + kBadKey},
      {"no worker key", [](auto& s) { first_of(s).worker_pubkey.reset(); }, "Missing worker_pubkey"},
      {"worker key of 33 bytes", [](auto& s) { first_of(s).worker_pubkey->push_back(1); },
       "Invalid worker_pubkey: " + kBadKey},
      {"no net address", [](auto& s) { first_of(s).net_address.reset(); }, "Missing net_address"},
      {"net address without slash", [](auto& s) { first_of(s).net_address = "ip4/1.2.3.4"; },
       "Invalid net_address: invalid multiaddr"},
      {"no p2p address", [](auto& s) { first_of(s).p2p_address.reset(); }, "Missing p2p_address"},
      {"p2p address of an unknown protocol", [](auto& s) { first_of(s).p2p_address = "/carrier/pigeon"; },
       "Invalid p2p_address: unknown protocol string: carrier"},
      {"no primary address", [](auto& s) { first_of(s).primary_address.reset(); }, "Missing primary_address"},
      {"primary address with a bad port", [](auto& s) { first_of(s).primary_address = "/tcp/65536"; },
       "Invalid primary_address: invalid value for tcp: 65536"},
      {"bad next protocol key", [](auto& s) { first_of(s).next_epoch_protocol_pubkey = bls_signature(1); },
       "Invalid next_epoch_protocol_pubkey: " + kBadKey},
      {"bad next network key", [](auto& s) { first_of(s).next_epoch_network_pubkey->pop_back(); },
       "Invalid next_epoch_network_pubkey: " + kBadKey},
      {"bad next worker key", [](auto& s) { first_of(s).next_epoch_worker_pubkey->clear(); },
       "Invalid next_epoch_worker_pubkey: " + kBadKey},
      {"bad next net address", [](auto& s) { first_of(s).next_epoch_net_address = "x"; },
       "Invalid next_epoch_net_address: invalid multiaddr"},
      {"bad next p2p address", [](auto& s) { first_of(s).next_epoch_p2p_address = "/udp"; },
       "Invalid next_epoch_p2p_address: invalid protocol string"},
      {"bad next primary address", [](auto& s) { first_of(s).next_epoch_primary_address = "/ip4/1.2.3"; },
       "Invalid next_epoch_primary_address: invalid value for ip4: 1.2.3"},
      {"proxy address without slash", [](auto& s) { first_of(s).proxy_address = "localhost:9000"; },
       "Invalid proxy_address: invalid multiaddr"},
      {"bad next proxy address and no proof of possession",
       [](auto& s) {
         first_of(s).next_epoch_proxy_address = "x";
         first_of(s).proof_of_possession.reset();
       },
       "Invalid next_epoch_proxy_address: invalid multiaddr"},
      {"no proof of possession", [](auto& s) { first_of(s).proof_of_possession.reset(); },
       "Missing proof_of_possession"},
      {"proof of possession of 47 bytes", [](auto& s) { first_of(s).proof_of_possession->pop_back(); },
       "Invalid proof_of_possession: " + kBadKey},
      {"bad next proof of possession", [](auto& s) { first_of(s).next_epoch_proof_of_possession = bls_public_key(1); },
       "Invalid next_epoch_proof_of_possession: " + kBadKey},
      {"no staking pool and no voting power",
       [](auto& s) {
         // The pool is checked before voting power, so its absence is reported first.
         first_of(s).staking_pool.reset();
         first_of(s).voting_power.reset();
       },
       "Missing staking_pool"},
      {"no voting power", [](auto& s) { first_of(s).voting_power.reset(); }, "Missing voting_power"},
      {"no commission rate", [](auto& s) { first_of(s).commission_rate.reset(); }, "Missing commission_rate"},
      {"no next stake", [](auto& s) { first_of(s).next_epoch_stake.reset(); }, "Missing next_epoch_stake"},
      {"no next commission rate", [](auto& s) { first_of(s).next_epoch_commission_rate.reset(); },
       "Missing next_epoch_commission_rate"},
      // Its staking pool.
      {"pool without id", [](auto& s) { pool_of(s).id.reset(); }, "Missing id"},
      {"pool id without prefix, too short", [](auto& s) { pool_of(s).id = "5"; }, "Invalid ObjectID"},
      {"rate without pool tokens, pool without balance",
       [](auto& s) {
         // The exchange rates are checked before the pool's balance.
         pool_of(s).exchange_rates[2].pool_token_amount.reset();
         pool_of(s).kelm_balance.reset();
       },
       "Missing pool_token_amount"},
      {"rates in ascending epochs",
       [](auto& s) {
         // The rate at index 1 is reported before the one at index 2, even though index 2 also has
         // a missing field.
         pool_of(s).exchange_rates[2].kelm_amount.reset();
         pool_of(s).exchange_rates[1].pool_token_amount.reset();
       },
       "Missing pool_token_amount"},
      {"rate without KELM", [](auto& s) { pool_of(s).exchange_rates[1].kelm_amount.reset(); }, "Missing kelm_amount"},
      {"pool without balance", [](auto& s) { pool_of(s).kelm_balance.reset(); }, "Missing kelm_balance"},
      {"pool without rewards nor later amounts",
       [](auto& s) {
         // Rewards pool comes before the pending token withdrawal, so only its absence is named.
         pool_of(s).rewards_pool.reset();
         pool_of(s).pending_pool_token_withdraw.reset();
       },
       "Missing rewards_pool"},
      {"pool without token balance", [](auto& s) { pool_of(s).pool_token_balance.reset(); },
       "Missing pool_token_balance"},
      {"pool without pending stake", [](auto& s) { pool_of(s).pending_stake.reset(); }, "Missing pending_stake"},
      {"pool without pending withdrawal", [](auto& s) { pool_of(s).pending_total_kelm_withdraw.reset(); },
       "Missing pending_total_kelm_withdraw"},
      {"pool without pending token withdrawal", [](auto& s) { pool_of(s).pending_pool_token_withdraw.reset(); },
       "Missing pending_pool_token_withdraw"},
  };
  // Each row is applied to a fresh golden set and must produce exactly its text.
  kelm::testing::expect_failures(golden_set(), validator_set_try_from_proto, cases);
}

TEST(ValidatorSetConversion, AcceptedEdgeCases) {
  const AcceptedCase cases[] = {
      {"no proxy address", [](auto& s) { s.validators[0].proxy_address.reset(); },
       [](const auto& s) { EXPECT_TRUE(s.validators[0].metadata.proxy_address.is_empty()); }},
      {"empty proxy address text", [](auto& s) { s.validators[0].proxy_address = ""; },
       [](const auto& s) { EXPECT_TRUE(s.validators[0].metadata.proxy_address.is_empty()); }},
      {"empty next-epoch address text is the empty address",
       [](auto& s) { s.validators[0].next_epoch_net_address = ""; },
       [](const auto& s) { EXPECT_EQ(s.validators[0].metadata.next_epoch_net_address, chain::Multiaddr::empty()); }},
      {"no next-epoch value", [](auto& s) { s.validators[0] = wire_validator(1); },
       [](const auto& s) { EXPECT_EQ(s.validators[0], chain_validator(1)); }},
      {"uncompressed keys and proof",
       [](auto& s) {
         // Validator 1 is reset to its plain form, without next-epoch values, before the key and
         // proof are swapped.
         s.validators[0] = wire_validator(1);
         s.validators[0].protocol_pubkey = bls_public_key(1, /*compressed=*/false);
         // Uncompressed key and proof encodings must give the same chain validator as the
         // compressed ones.
         s.validators[0].proof_of_possession = bls_signature(1, /*compressed=*/false);
       },
       [](const auto& s) { EXPECT_EQ(s.validators[0], chain_validator(1)); }},
      {"pool id 0x5 without activation epoch",
       [](auto& s) {
         // "0x5" is short hex for id 5. A missing activation epoch stays absent instead of turning
         // into an error or a zero.
         s.validators[0].staking_pool->id = "0x5";
         s.validators[0].staking_pool->activation_epoch.reset();
         s.validators[0].staking_pool->deactivation_epoch = 9;
         s.validators[0].staking_pool->exchange_rates.clear();
       },
       [](const auto& s) {
         const chain::StakingPool& pool = s.validators[0].staking_pool;
         EXPECT_EQ(pool.id, id_of_byte(5));
         EXPECT_FALSE(pool.activation_epoch.has_value());
         EXPECT_EQ(pool.deactivation_epoch, 9u);
         EXPECT_TRUE(pool.exchange_rates.empty());
       }},
      {"no validators at all",
       [](auto& s) {
         // With every list and map cleared, the result is an empty set that keeps only the total
         // stake.
         s.validators.clear();
         s.pending_validators.clear();
         s.pending_removals.clear();
         s.staking_pool_mappings.clear();
         s.inactive_validators.clear();
         s.at_risk_validators.clear();
       },
       [](const auto& s) {
         chain::ValidatorSet empty;
         empty.total_stake = 123456;
         EXPECT_EQ(s, empty);
       }},
      // "0x0A" sorts before "0xa": the later text's value stays.
      {"at-risk keys 0x0A and 0xa",
       [](auto& s) {
         // Both keys parse to address 10, so the map ends with the single value 2 from "0xa".
         s.at_risk_validators = {{"0xa", 2}, {"0x0A", 1}};
       },
       [](const auto& s) {
         EXPECT_EQ(s.at_risk_validators, (std::map<chain::KelmAddress, uint64_t>{{address_of_byte(10), 2}}));
       }},
      {"mapping keys with and without padding",
       [](auto& s) {
         // "0x05" and "0x5" both mean id 5; "0x5" sorts later, so its value, address 2, is kept. A
         // 64-digit key without the prefix is read as id 7.
         s.staking_pool_mappings = {{"0x05", "0x1"},
                                    {"0x5", "0x2"},
                                    {"0000000000000000000000000000000000000000000000000000000000000007", "0x3"}};
       },
       [](const auto& s) {
         EXPECT_EQ(s.staking_pool_mappings,
                   (std::map<chain::ObjectID, chain::KelmAddress>{{id_of_byte(5), address_of_byte(2)},
                                                                  {id_of_byte(7), address_of_byte(3)}}));
       }},
      {"inactive keys 0x0B and 0xb",
       [](auto& s) {
         // "0x0B" sorts before "0xb", so validator 4 replaces validator 3 under id 11.
         s.inactive_validators = {{"0x0B", wire_validator(3)}, {"0xb", wire_validator(4)}};
       },
       [](const auto& s) {
         ASSERT_EQ(s.inactive_validators.size(), 1u);
         EXPECT_EQ(s.inactive_validators.at(id_of_byte(11)), chain_validator(4));
       }},
  };
  // Each row starts from a fresh golden set, must convert, and then runs its checks on the result.
  kelm::testing::expect_accepted(golden_set(), validator_set_try_from_proto, cases);
}

}  // namespace
}  // namespace kelm::rpc::convert
