/*
 * Converts the validator part of a wire system state into the data model, failing on the first
 * absent or undecodable field. validator_set_try_from_proto drives the conversion: it converts
 * both validator lists through validator_try_from_proto, the keyed maps through convert_keyed_map
 * with a converter for keys and one for values, and then the total stake. Each validator needs
 * staking_pool_try_from_proto, which calls pool_token_exchange_rate_try_from_proto for every
 * epoch's rate. Every step returns early with the failure it got, so no partial result leaves any
 * function.
 */
#include "kelm/rpc/convert/validators.h"

#include <tuple>
#include <utility>
#include <vector>

#include "kelm/types/authority_keys.h"
#include "kelm/types/multiaddr.h"

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace wire = ::kelm::rpc::proto;

// The decoders of the validator's wire fields.
constexpr auto kBlsPublicKey = &chain::Bls12381PublicKey::from_bytes;
constexpr auto kBlsSignature = &chain::Bls12381Signature::from_bytes;
// Network and worker keys share this decoder; the three address fields and their next-epoch forms
// share kMultiaddr, which parses text rather than bytes.
constexpr auto kEd25519Key = &chain::Ed25519VerifyingKey::from_bytes;
constexpr auto kMultiaddr = &chain::Multiaddr::from_str;

// Converts in list order and returns on the first validator that fails, so the error names only
// that validator; an empty list yields an empty vector.
StateResult<std::vector<chain::Validator>> convert_validators(const std::vector<wire::Validator>& validators) {
  std::vector<chain::Validator> out;
  for (const wire::Validator& validator : validators) {
    auto converted = validator_try_from_proto(validator);
    if (!converted) return failure_of(converted);
    out.push_back(std::move(*converted));
  }
  return out;
}

// The same "Invalid ObjectID" label serves staking pool ids, the keys of staking_pool_mappings and
// the keys of inactive_validators, so these failures read alike.
StateResult<chain::ObjectID> parse_pool_id(const std::string& text) {
  return parse_state_object_id(text, "Invalid ObjectID");
}

}  // namespace

// Steps run in a fixed order and each returns at once on failure, so which error a caller sees
// depends on this order; total_stake is checked last, after every list and map has converted.
StateResult<chain::ValidatorSet> validator_set_try_from_proto(const wire::ValidatorSet& set) {
  chain::ValidatorSet out;
  auto validators = convert_validators(set.validators);
  if (!validators) return failure_of(validators);
  out.validators = std::move(*validators);

  auto pending = convert_validators(set.pending_validators);
  if (!pending) return failure_of(pending);
  out.pending_validators = std::move(*pending);

  // Removal entries are copied as they stand; nothing here checks them.
  out.pending_removals.assign(set.pending_removals.begin(), set.pending_removals.end());

  // Keys parse as object ids and values as addresses; one bad key or value ends the whole set.
  auto mappings = convert_keyed_map(set.staking_pool_mappings, parse_pool_id, parse_state_address);
  if (!mappings) return failure_of(mappings);
  out.staking_pool_mappings = std::move(*mappings);

  // Keys are pool ids and each value is a whole validator, so any missing or bad field in an
  // inactive validator fails the set.
  auto inactive = convert_keyed_map(set.inactive_validators, parse_pool_id, validator_try_from_proto);
  if (!inactive) return failure_of(inactive);
  out.inactive_validators = std::move(*inactive);

  auto at_risk = convert_keyed_map(set.at_risk_validators, parse_state_address,
                                   [](uint64_t epochs) -> StateResult<uint64_t> { return epochs; });
  if (!at_risk) return failure_of(at_risk);
  out.at_risk_validators = std::move(*at_risk);

  auto total_stake = required_scalar(set.total_stake, "total_stake");
  if (!total_stake) return failure_of(total_stake);
  out.total_stake = *total_stake;
  return out;
}

StateResult<chain::Validator> validator_try_from_proto(const wire::Validator& v) {
  // Presence is tested before parsing, so an absent address gives "Missing kelm_address" rather
  // than a parse failure.
  if (!v.kelm_address) return missing_field("kelm_address");
  auto kelm_address = parse_state_address(*v.kelm_address);
  if (!kelm_address) return failure_of(kelm_address);

  auto protocol_pubkey = decode_required(v.protocol_pubkey, "protocol_pubkey", kBlsPublicKey);
  if (!protocol_pubkey) return failure_of(protocol_pubkey);
  auto network_pubkey = decode_required(v.network_pubkey, "network_pubkey", kEd25519Key);
  if (!network_pubkey) return failure_of(network_pubkey);
  auto worker_pubkey = decode_required(v.worker_pubkey, "worker_pubkey", kEd25519Key);
  if (!worker_pubkey) return failure_of(worker_pubkey);
  auto net_address = decode_required(v.net_address, "net_address", kMultiaddr);
  if (!net_address) return failure_of(net_address);
  auto p2p_address = decode_required(v.p2p_address, "p2p_address", kMultiaddr);
  if (!p2p_address) return failure_of(p2p_address);
  auto primary_address = decode_required(v.primary_address, "primary_address", kMultiaddr);
  if (!primary_address) return failure_of(primary_address);

  // An absent next-epoch field stays absent in the result; only a present value that fails to
  // decode is an error.
  auto next_protocol_pubkey =
      decode_optional(v.next_epoch_protocol_pubkey, "next_epoch_protocol_pubkey", kBlsPublicKey);
  if (!next_protocol_pubkey) return failure_of(next_protocol_pubkey);
  auto next_network_pubkey = decode_optional(v.next_epoch_network_pubkey, "next_epoch_network_pubkey", kEd25519Key);
  if (!next_network_pubkey) return failure_of(next_network_pubkey);
  auto next_worker_pubkey = decode_optional(v.next_epoch_worker_pubkey, "next_epoch_worker_pubkey", kEd25519Key);
  if (!next_worker_pubkey) return failure_of(next_worker_pubkey);
  auto next_net_address = decode_optional(v.next_epoch_net_address, "next_epoch_net_address", kMultiaddr);
  if (!next_net_address) return failure_of(next_net_address);
  auto next_p2p_address = decode_optional(v.next_epoch_p2p_address, "next_epoch_p2p_address", kMultiaddr);
  if (!next_p2p_address) return failure_of(next_p2p_address);
  auto next_primary_address = decode_optional(v.next_epoch_primary_address, "next_epoch_primary_address", kMultiaddr);
  if (!next_primary_address) return failure_of(next_primary_address);

  // A validator that announced no proxy has the empty address.
  auto proxy_address = decode_optional(v.proxy_address, "proxy_address", kMultiaddr);
  if (!proxy_address) return failure_of(proxy_address);
  auto next_proxy_address = decode_optional(v.next_epoch_proxy_address, "next_epoch_proxy_address", kMultiaddr);
  if (!next_proxy_address) return failure_of(next_proxy_address);

  // The proof of possession is required, yet it is checked after all the optional fields, which
  // fixes its place in the error order.
  auto proof_of_possession = decode_required(v.proof_of_possession, "proof_of_possession", kBlsSignature);
  if (!proof_of_possession) return failure_of(proof_of_possession);
  auto next_proof_of_possession =
      decode_optional(v.next_epoch_proof_of_possession, "next_epoch_proof_of_possession", kBlsSignature);
  if (!next_proof_of_possession) return failure_of(next_proof_of_possession);

  // The pool is converted in full here, so an error inside it (missing id, bad rate, missing
  // amount) surfaces as this validator's failure.
  if (!v.staking_pool) return missing_field("staking_pool");
  auto staking_pool = staking_pool_try_from_proto(*v.staking_pool);
  if (!staking_pool) return failure_of(staking_pool);

  // The four scalars are checked last; a validator missing several of them reports voting_power
  // first.
  auto voting_power = required_scalar(v.voting_power, "voting_power");
  if (!voting_power) return failure_of(voting_power);
  auto commission_rate = required_scalar(v.commission_rate, "commission_rate");
  if (!commission_rate) return failure_of(commission_rate);
  auto next_epoch_stake = required_scalar(v.next_epoch_stake, "next_epoch_stake");
  if (!next_epoch_stake) return failure_of(next_epoch_stake);
  auto next_commission_rate = required_scalar(v.next_epoch_commission_rate, "next_epoch_commission_rate");
  if (!next_commission_rate) return failure_of(next_commission_rate);

  // proxy_address falls back to the empty multiaddr while next_epoch_proxy_address stays optional.
  // The values after the metadata are positional and must follow chain::Validator's member order;
  // if members of the same type were reordered, the compiler would not catch the mismatch.
  return chain::Validator{
      chain::ValidatorMetadata{
          .kelm_address = *kelm_address,
          .protocol_pubkey = *protocol_pubkey,
          .network_pubkey = *network_pubkey,
          .worker_pubkey = *worker_pubkey,
          .net_address = std::move(*net_address),
          .p2p_address = std::move(*p2p_address),
          .primary_address = std::move(*primary_address),
          .proxy_address = std::move(*proxy_address).value_or(chain::Multiaddr::empty()),
          .proof_of_possession = *proof_of_possession,
          .next_epoch_protocol_pubkey = *next_protocol_pubkey,
          .next_epoch_network_pubkey = *next_network_pubkey,
          .next_epoch_net_address = std::move(*next_net_address),
          .next_epoch_p2p_address = std::move(*next_p2p_address),
          .next_epoch_primary_address = std::move(*next_primary_address),
          .next_epoch_worker_pubkey = *next_worker_pubkey,
          .next_epoch_proof_of_possession = *next_proof_of_possession,
          .next_epoch_proxy_address = std::move(*next_proxy_address),
      },
      *voting_power,
      std::move(*staking_pool),
      *commission_rate,
      *next_epoch_stake,
      *next_commission_rate,
  };
}

// The id is required and parsed first, before any rate or amount.
StateResult<chain::StakingPool> staking_pool_try_from_proto(const wire::StakingPool& pool) {
  chain::StakingPool out;
  if (!pool.id) return missing_field("id");
  auto id = parse_pool_id(*pool.id);
  if (!id) return failure_of(id);
  out.id = *id;

  // A failing rate ends the conversion, and the rates already placed in out are dropped with it.
  for (const auto& [epoch, wire_rate] : pool.exchange_rates) {  // ascending epochs
    auto rate = pool_token_exchange_rate_try_from_proto(wire_rate);
    if (!rate) return failure_of(rate);
    out.exchange_rates.emplace(epoch, *rate);
  }

  // Both epochs are copied without any check.
  out.activation_epoch = pool.activation_epoch;
  out.deactivation_epoch = pool.deactivation_epoch;

  using W = wire::StakingPool;
  using P = chain::StakingPool;
  // Each entry pairs a field name for the "Missing" text with the wire and chain members;
  // copy_required_scalars walks them in tuple order, so this order is the order of checks.
  static constexpr auto kAmounts = std::tuple{
      scalar_field("kelm_balance", &W::kelm_balance, &P::kelm_balance),
      scalar_field("rewards_pool", &W::rewards_pool, &P::rewards_pool),
      scalar_field("pool_token_balance", &W::pool_token_balance, &P::pool_token_balance),
      scalar_field("pending_stake", &W::pending_stake, &P::pending_stake),
      scalar_field("pending_total_kelm_withdraw", &W::pending_total_kelm_withdraw, &P::pending_total_kelm_withdraw),
      scalar_field("pending_pool_token_withdraw", &W::pending_pool_token_withdraw, &P::pending_pool_token_withdraw),
  };
  // On success out already holds every amount, so it is returned as is.
  if (auto copied = copy_required_scalars(pool, out, kAmounts); !copied) return std::unexpected(copied.error());
  return out;
}

StateResult<chain::PoolTokenExchangeRate> pool_token_exchange_rate_try_from_proto(
    const wire::PoolTokenExchangeRate& rate) {
  using W = wire::PoolTokenExchangeRate;
  using R = chain::PoolTokenExchangeRate;
  // Both amounts are required; scalar_record builds the rate from these two entries in this order,
  // so a rate missing both reports kelm_amount.
  static constexpr auto kAmounts = std::tuple{
      scalar_field("kelm_amount", &W::kelm_amount, &R::kelm_amount),
      scalar_field("pool_token_amount", &W::pool_token_amount, &R::pool_token_amount),
  };
  return scalar_record<R>(rate, kAmounts);
}

}  // namespace kelm::rpc::convert
