"""The network at epoch 0: validators, parameters, pools, coins and targets.

Every key is derived from a seed text, so a given seed always gives the same
validators and accounts. The validators' and the faucet's account keys can
be read back through the node's control interface, so that tests can sign
as them.
"""

import dataclasses
import random

import nacl.signing

from . import bcs, bls, crypto, execution, records
from .ledger import (
    PARAMETER_NAMES, SHANNONS, SYSTEM_STATE_ID, StakingPool, SystemState, Target, Validator, address_owner, f32,
    shared_owner,
)

PARAMETERS = {
    "epoch_duration_ms": 86_400_000, "validator_reward_allocation_bps": 5000, "model_min_stake": 1 * SHANNONS,
    "model_architecture_version": 1, "model_reveal_slash_rate_bps": 1000, "model_tally_slash_rate_bps": 500,
    "target_epoch_fee_collection": 10 * SHANNONS, "base_fee": 1000, "write_object_fee": 300, "value_fee_bps": 5,
    "min_value_fee_bps": 1, "max_value_fee_bps": 50, "fee_adjustment_rate_bps": 100, "target_models_per_target": 3,
    "target_embedding_dim": 8, "target_initial_distance_threshold": 2.0, "target_reward_allocation_bps": 3000,
    "target_hits_per_epoch": 4, "target_hits_ema_decay_bps": 2000, "target_difficulty_adjustment_rate_bps": 500,
    "target_max_distance_threshold": 4.0, "target_min_distance_threshold": 0.5,
    "target_initial_targets_per_epoch": 3, "target_submitter_reward_share_bps": 5000,
    "target_model_reward_share_bps": 4000, "target_claimer_incentive_bps": 1000, "submission_bond_per_byte": 10,
    "challenger_bond_per_byte": 10, "max_submission_data_size": 1_048_576,
}
assert list(PARAMETERS) == PARAMETER_NAMES

VALIDATORS = 4
VALIDATOR_STAKE = 25_000_000 * SHANNONS
VALIDATOR_COIN = 1_000 * SHANNONS
FAUCET_COINS, FAUCET_COIN = 8, 1_000_000_000 * SHANNONS
EMISSION_BALANCE, EMISSION_PER_EPOCH = 1_000_000_000 * SHANNONS, 1_000_000 * SHANNONS
TARGETS, TARGET_REWARD = 4, 1_000 * SHANNONS
PROTOCOL_VERSION = 1


@dataclasses.dataclass
class Account:
    """A key this network made at genesis: its 32-byte secret and its address."""
    name: str
    secret: bytes

    @property
    def public_key(self):
        return bytes(nacl.signing.SigningKey(self.secret).verify_key)

    @property
    def address(self):
        return crypto.address_of_key(self.public_key)


def derive(seed, label):
    return crypto.blake2b256(seed.encode(), b"/", label.encode())


def random_embedding(rng, dim):
    return [f32(rng.uniform(-1.0, 1.0)) for _ in range(dim)]


def new_target(target_id, rng, state, model_ids):
    p = state.parameters
    return Target(id=target_id, embedding=random_embedding(rng, p["target_embedding_dim"]), model_ids=model_ids,
                  distance_threshold=state.distance_threshold, reward_pool=state.reward_per_target,
                  generation_epoch=state.epoch)


def _object(object_type, object_id, payload, owner):
    """A genesis object's record, before the genesis transaction names it."""
    return {"data": {"object_type": bcs.Variant(object_type), "version": 1, "contents": object_id + payload},
            "owner": owner, "previous_transaction": bytes(32)}


def build(seed, node_port, now_ms):
    """(system state, genesis objects as records, accounts by name)."""
    accounts = {}
    validators = []
    objects = []

    def coin(owner, amount, label):
        objects.append(_object("Coin", derive(seed, label), bcs.to_bytes(records.CoinPayload, amount),
                               address_owner(owner)))

    for i in range(VALIDATORS):
        account = accounts[f"validator-{i}"] = Account(f"validator-{i}", derive(seed, f"validator {i} account"))
        scalar = int.from_bytes(derive(seed, f"validator {i} protocol key"), "big") % bls.R or 1
        network = nacl.signing.SigningKey(derive(seed, f"validator {i} network key")).verify_key
        worker = nacl.signing.SigningKey(derive(seed, f"validator {i} worker key")).verify_key
        pool = StakingPool(derive(seed, f"validator {i} pool"), activation_epoch=0, kelm_balance=VALIDATOR_STAKE,
                           pool_token_balance=VALIDATOR_STAKE)
        pool.record_rate(0)
        validators.append(Validator(
            address=account.address, protocol_pubkey=bls.g2_point(scalar), network_pubkey=bytes(network),
            worker_pubkey=bytes(worker), net_address=f"/ip4/127.0.0.1/tcp/{8000 + i}/http",
            p2p_address=f"/ip4/127.0.0.1/udp/{8100 + i}", primary_address=f"/ip4/127.0.0.1/udp/{8200 + i}",
            proxy_address=f"/ip4/127.0.0.1/tcp/{node_port}/http", proof_of_possession=bls.g1_point(scalar),
            pool=pool, hostname=f"validator-{i}", commission_rate=200, next_epoch_commission_rate=200))
        coin(account.address, VALIDATOR_COIN, f"validator {i} coin")
        stake = bcs.to_bytes(records.StakedKelmPayload,
                             {"pool_id": pool.id, "stake_activation_epoch": 0, "principal": VALIDATOR_STAKE})
        objects.append(_object("StakedKelm", derive(seed, f"validator {i} stake"), stake,
                               address_owner(account.address)))

    faucet = accounts["faucet"] = Account("faucet", derive(seed, "faucet account"))
    for i in range(FAUCET_COINS):
        coin(faucet.address, FAUCET_COIN, f"faucet coin {i}")

    state = SystemState(epoch=0, protocol_version=PROTOCOL_VERSION, epoch_start_timestamp_ms=now_ms,
                        parameters=dict(PARAMETERS), validators=validators, emission_balance=EMISSION_BALANCE,
                        emission_per_epoch=EMISSION_PER_EPOCH,
                        distance_threshold=PARAMETERS["target_initial_distance_threshold"],
                        reward_per_target=TARGET_REWARD, targets_generated_this_epoch=TARGETS)
    state.recompute_voting_power()
    rng = random.Random(derive(seed, "targets"))
    for i in range(TARGETS):
        target = new_target(derive(seed, f"target {i}"), rng, state, [])
        state.targets[target.id] = target
        objects.append(_object("Target", target.id, execution.target_payload(target, 0), shared_owner(1)))
    objects.append(_object("SystemState", SYSTEM_STATE_ID, execution.system_payload(state), shared_owner(1)))
    return state, objects, accounts
