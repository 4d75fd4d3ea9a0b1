"""The network's state: versioned objects with their history, the system
state (validators, staking pools, models, targets, parameters) and the
records of executed transactions, checkpoints and epochs.

Objects are kept as canonical records (see `records.Object`); every
version an object ever had stays readable. The system state is plain Python
data, copied before a transaction runs so that a failed transaction leaves
nothing behind.
"""

import dataclasses
import struct

from . import bcs, crypto, records
from .bcs import Variant

SHANNONS = 10**9
SYSTEM_STATE_ID = bytes(31) + b"\x05"

PARAMETER_NAMES = [
    "epoch_duration_ms", "validator_reward_allocation_bps", "model_min_stake", "model_architecture_version",
    "model_reveal_slash_rate_bps", "model_tally_slash_rate_bps", "target_epoch_fee_collection", "base_fee",
    "write_object_fee", "value_fee_bps", "min_value_fee_bps", "max_value_fee_bps", "fee_adjustment_rate_bps",
    "target_models_per_target", "target_embedding_dim", "target_initial_distance_threshold",
    "target_reward_allocation_bps", "target_hits_per_epoch", "target_hits_ema_decay_bps",
    "target_difficulty_adjustment_rate_bps", "target_max_distance_threshold", "target_min_distance_threshold",
    "target_initial_targets_per_epoch", "target_submitter_reward_share_bps", "target_model_reward_share_bps",
    "target_claimer_incentive_bps", "submission_bond_per_byte", "challenger_bond_per_byte",
    "max_submission_data_size",
]


def f32(value):
    """The 32-bit float nearest to value, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


# --- objects -----------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class StoredObject:
    """One version of one object, as its canonical record."""
    object_type: str
    version: int
    contents: bytes  # the 32-byte id, then the payload
    owner: Variant
    previous_transaction: bytes

    @property
    def id(self):
        return self.contents[:32]

    @property
    def payload(self):
        return self.contents[32:]

    def record(self):
        return {
            "data": {"object_type": Variant(self.object_type), "version": self.version, "contents": self.contents},
            "owner": self.owner,
            "previous_transaction": self.previous_transaction,
        }

    @property
    def digest(self):
        return crypto.object_digest(self.record())

    def ref(self):
        return (self.id, self.version, self.digest)

    def coin_balance(self):
        if self.object_type != "Coin" or len(self.payload) != 8:
            return None
        return bcs.from_bytes(records.CoinPayload, self.payload)

    def owner_address(self):
        return self.owner.value if self.owner.name == "AddressOwner" else None


def address_owner(address):
    return Variant("AddressOwner", address)


def shared_owner(initial_version):
    return Variant("Shared", {"initial_shared_version": initial_version})


class ObjectStore:
    """Every version of every object; a deleted object ends with None."""

    def __init__(self):
        self.history = {}  # id -> list of StoredObject or None (deleted)

    def current(self, object_id):
        versions = self.history.get(object_id)
        return versions[-1] if versions else None

    def at_version(self, object_id, version):
        for obj in self.history.get(object_id, []):
            if obj is not None and obj.version == version:
                return obj
        return None

    def put(self, obj):
        self.history.setdefault(obj.id, []).append(obj)

    def delete(self, object_id):
        self.history[object_id].append(None)

    def owned_by(self, address, object_type=None):
        """The current objects owned by an address, ordered by id."""
        found = []
        for object_id in sorted(self.history):
            obj = self.history[object_id][-1]
            if obj is not None and obj.owner_address() == address and object_type in (None, obj.object_type):
                found.append(obj)
        return found


# --- system state --------------------------------------------------------------

@dataclasses.dataclass
class StakingPool:
    id: bytes
    activation_epoch: int = None
    deactivation_epoch: int = None
    kelm_balance: int = 0
    rewards_pool: int = 0
    pool_token_balance: int = 0
    exchange_rates: dict = dataclasses.field(default_factory=dict)  # epoch -> (kelm, pool tokens)
    pending_stake: int = 0
    pending_total_kelm_withdraw: int = 0
    pending_pool_token_withdraw: int = 0

    def principal(self):
        return self.kelm_balance - self.rewards_pool

    def record_rate(self, epoch):
        self.exchange_rates[epoch] = (self.kelm_balance, self.pool_token_balance)

    def activate_pending(self, epoch):
        self.kelm_balance += self.pending_stake
        self.pool_token_balance += self.pending_stake
        self.pending_stake = 0
        self.record_rate(epoch)

    def withdraw(self, principal, activation_epoch, epoch):
        """Takes a stake out of the pool; returns principal plus its share of the rewards."""
        if activation_epoch > epoch:
            self.pending_stake -= min(principal, self.pending_stake)
            return principal
        base = self.principal()
        reward = principal * self.rewards_pool // base if base else 0
        taken = min(principal, base)
        self.kelm_balance -= taken + reward
        self.rewards_pool -= reward
        self.pool_token_balance -= min(taken, self.pool_token_balance)
        return taken + reward


@dataclasses.dataclass
class Validator:
    address: bytes
    protocol_pubkey: bytes
    network_pubkey: bytes
    worker_pubkey: bytes
    net_address: str
    p2p_address: str
    primary_address: str
    proxy_address: str
    proof_of_possession: bytes
    pool: StakingPool
    hostname: str = ""
    voting_power: int = 0
    commission_rate: int = 0
    next_epoch_commission_rate: int = 0
    # Announced for the next epoch, by wire field name (bytes or text).
    next_epoch: dict = dataclasses.field(default_factory=dict)

    def next_epoch_stake(self):
        return self.pool.kelm_balance + self.pool.pending_stake


@dataclasses.dataclass
class Model:
    owner: bytes
    architecture_version: int
    manifest: tuple  # (url, checksum, size)
    weights_commitment: bytes
    embedding_commitment: bytes
    decryption_key_commitment: bytes
    commit_epoch: int
    pool: StakingPool
    commission_rate: int
    next_epoch_commission_rate: int
    decryption_key: bytes = None
    embedding: list = None
    pending_update: dict = None  # manifest, the three commitments, commit_epoch


@dataclasses.dataclass
class Target:
    id: bytes
    embedding: list
    model_ids: list
    distance_threshold: float
    reward_pool: int
    generation_epoch: int
    status: str = "open"  # open, filled, claimed, expired; filled reads as claimable after its epoch
    fill_epoch: int = None
    submitter: bytes = None
    winning_model_id: bytes = None
    winning_model_owner: bytes = None
    bond_amount: int = 0
    data_manifest: tuple = None  # (url, checksum, size)

    def status_at(self, epoch):
        if self.status == "filled" and epoch > self.fill_epoch:
            return "claimable"
        return self.status


@dataclasses.dataclass
class SystemState:
    epoch: int
    protocol_version: int
    epoch_start_timestamp_ms: int
    parameters: dict
    validators: list
    emission_balance: int
    emission_per_epoch: int
    pending_validators: list = dataclasses.field(default_factory=list)
    pending_removals: list = dataclasses.field(default_factory=list)
    inactive_validators: dict = dataclasses.field(default_factory=dict)  # pool id -> Validator
    at_risk_validators: dict = dataclasses.field(default_factory=dict)
    validator_reports: dict = dataclasses.field(default_factory=dict)  # reportee -> set of reporters
    active_models: dict = dataclasses.field(default_factory=dict)  # model id -> Model
    pending_models: dict = dataclasses.field(default_factory=dict)
    inactive_models: dict = dataclasses.field(default_factory=dict)
    model_reports: dict = dataclasses.field(default_factory=dict)
    targets: dict = dataclasses.field(default_factory=dict)  # target id -> Target
    submission_reports: dict = dataclasses.field(default_factory=dict)  # target id -> set of reporters
    distance_threshold: float = 0.0
    targets_generated_this_epoch: int = 0
    hits_this_epoch: int = 0
    hits_ema: int = 0
    reward_per_target: int = 0
    safe_mode: bool = False

    def validator(self, address, include_pending=False):
        for v in self.validators + (self.pending_validators if include_pending else []):
            if v.address == address:
                return v
        return None

    def model(self, model_id):
        """(map name, Model) of a model in any of the three maps, or (None, None)."""
        for name in ("active_models", "pending_models", "inactive_models"):
            found = getattr(self, name).get(model_id)
            if found is not None:
                return name, found
        return None, None

    def pool(self, pool_id):
        for v in self.validators + self.pending_validators + list(self.inactive_validators.values()):
            if v.pool.id == pool_id:
                return v.pool
        for name in ("active_models", "pending_models", "inactive_models"):
            for m in getattr(self, name).values():
                if m.pool.id == pool_id:
                    return m.pool
        return None

    def total_stake(self):
        return sum(v.pool.kelm_balance for v in self.validators)

    def total_model_stake(self):
        return sum(m.pool.kelm_balance + m.pool.pending_stake
                   for name in ("active_models", "pending_models") for m in getattr(self, name).values())

    def recompute_voting_power(self):
        """Voting power proportional to stake, totalling exactly 10000 (largest remainder)."""
        total = self.total_stake()
        if not self.validators:
            return
        if total == 0:
            shares = [(10000 // len(self.validators), 0)] * len(self.validators)
        else:
            shares = [divmod(v.pool.kelm_balance * 10000, total) for v in self.validators]
        powers = [q for q, _ in shares]
        order = sorted(range(len(shares)), key=lambda i: (-shares[i][1], i))
        for i in order[:10000 - sum(powers)]:
            powers[i] += 1
        for v, power in zip(self.validators, powers):
            v.voting_power = power


@dataclasses.dataclass
class ExecutedRecord:
    """An executed transaction as the node reports it (a kelm.rpc.ExecutedTransaction)."""
    digest: bytes
    message: object  # kelm.rpc.ExecutedTransaction without checkpoint and timestamp
    checkpoint: int = None
    timestamp_ms: int = None
