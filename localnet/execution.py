"""Executing user transactions against the ledger.

`Execution` runs one transaction in a sandbox: the system state is a copy,
and object writes are collected until the transaction is known to succeed.
The kinds themselves are in `localnet.kinds`. A kind fails by raising
`Failure` with the wire's execution error kind; the sandbox is then dropped
and only the gas is charged, as a node does.

Gas: base_fee, plus write_object_fee for every object written besides the
gas coin, plus value_fee_bps of the value moved (transfers, stakes, bonds).
A failed transaction pays base_fee alone, or what its gas coin holds.
"""

import copy

from . import bcs, crypto, ledger, records
from .ledger import StoredObject, address_owner

# The wire's execution error kinds (kelm.rpc.ExecutionError.kind).
ERROR_KINDS = {
    "InsufficientGas": 1, "InvalidOwnership": 2, "ObjectNotFound": 3, "InvalidObjectType": 4,
    "InvalidTransactionType": 5, "InvalidArguments": 6, "DuplicateValidator": 7, "NotAValidator": 8,
    "ValidatorAlreadyRemoved": 9, "AdvancedToWrongEpoch": 10, "ModelNotFound": 11, "NotModelOwner": 12,
    "ModelNotActive": 13, "InsufficientCoinBalance": 14, "CoinBalanceOverflow": 15, "ValidatorNotFound": 16,
    "StakingPoolNotFound": 18, "CannotReportOneself": 19, "ReportRecordNotFound": 20, "InputObjectDeleted": 21,
    "OtherError": 24, "ModelNotPending": 25, "ModelAlreadyInactive": 26, "ModelRevealEpochMismatch": 27,
    "ModelEmbeddingCommitmentMismatch": 28, "ModelNoPendingUpdate": 29, "ModelArchitectureVersionMismatch": 30,
    "ModelCommissionRateTooHigh": 31, "ModelMinStakeNotMet": 32, "NoActiveModels": 33, "TargetNotFound": 34,
    "TargetNotOpen": 35, "TargetExpired": 36, "TargetNotFilled": 37, "AuditWindowOpen": 38,
    "TargetAlreadyClaimed": 39, "ModelNotInTarget": 40, "EmbeddingDimensionMismatch": 41,
    "DistanceExceedsThreshold": 42, "InsufficientBond": 43, "InsufficientEmissionBalance": 44,
    "AuditWindowClosed": 45, "DataExceedsMaxSize": 52, "DuplicateValidatorMetadata": 54,
    "MissingProofOfPossession": 55, "InvalidProofOfPossession": 56, "ModelDecryptionKeyCommitmentMismatch": 57,
}
MAX_RATE = 10000


class Failure(Exception):
    """A kind that cannot be applied: an execution error of the wire kind `kind`.

    `object_id` travels in the error's object id detail, `detail` in its text
    detail (a reason, a field name or an error text).
    """

    def __init__(self, kind, description, object_id=None, detail=None):
        super().__init__(description)
        self.kind = kind
        self.description = description
        self.object_id = object_id
        self.detail = detail


def invalid(reason):
    """An InvalidArguments failure whose reason travels as its text detail."""
    return Failure("InvalidArguments", reason, detail=reason)


def _object_ref_text(obj):
    return f"(0x{obj.id.hex()}, Version({obj.version}), o#{crypto.b58encode(obj.digest)})"


class Execution:
    """One transaction's sandbox over the ledger."""

    def __init__(self, chain, data, digest):
        self.chain = chain
        self.state = copy.deepcopy(chain.state)
        self.params = self.state.parameters
        self.epoch = self.state.epoch
        v1 = data.value
        self.kind = v1["kind"]
        self.sender = v1["sender"]
        self.gas_refs = v1["gas_payment"]
        self.gas_id = self.gas_refs[0][0] if self.gas_refs else None
        self.fee_charged = (0, 0, 0, 0)
        self.digest = digest
        self.inputs = {}   # id -> StoredObject as it was before
        self.outputs = {}  # id -> (object_type, payload, owner), or None once deleted
        self.created = []
        self.value_moved = 0
        self._counter = 0

    # --- objects -----------------------------------------------------------------

    def _before(self, object_id):
        obj = self.chain.store.current(object_id)
        if obj is not None and object_id not in self.inputs:
            self.inputs[object_id] = obj
        return obj

    def current(self, object_id):
        """(object_type, payload, owner) as the transaction sees it now, or None."""
        if object_id in self.outputs:
            return self.outputs[object_id]
        obj = self.chain.store.current(object_id)
        return (obj.object_type, obj.payload, obj.owner) if obj else None

    def owned(self, ref, expected_type=None):
        """An object the sender names by reference; it must be theirs, at that version."""
        object_id, version, digest = ref
        obj = self.chain.store.current(object_id)
        if obj is None:
            raise Failure("ObjectNotFound", f"object 0x{object_id.hex()} does not exist", object_id=object_id)
        if obj.version != version or obj.digest != digest:
            # A stale or unknown version: the kind cannot use this object.
            text = (f"ObjectVersionUnavailableForConsumption {{ provided_obj_ref: (0x{object_id.hex()}, "
                    f"Version({version}), o#{crypto.b58encode(digest)}), current_version: Version({obj.version}) }}")
            raise Failure("OtherError", text, detail=text)
        if object_id in self.outputs and self.outputs[object_id] is None:
            raise Failure("InputObjectDeleted", f"object 0x{object_id.hex()} was used up by this transaction")
        self._before(object_id)
        object_type, payload, owner = self.current(object_id)
        if owner != address_owner(self.sender):
            raise Failure("InvalidOwnership", f"object 0x{object_id.hex()} is not owned by the sender",
                          object_id=object_id)
        if expected_type and object_type != expected_type:
            raise Failure("InvalidObjectType", f"object 0x{object_id.hex()} is not a {expected_type}",
                          object_id=object_id)
        return object_type, payload

    def coin(self, ref):
        _, payload = self.owned(ref, "Coin")
        return ref[0], bcs.from_bytes(records.CoinPayload, payload)

    def balance(self, object_id):
        current = self.current(object_id)
        if current is None or current[0] != "Coin":
            return None
        return bcs.from_bytes(records.CoinPayload, current[1])

    def write(self, object_id, object_type, payload, owner):
        self._before(object_id)
        self.outputs[object_id] = (object_type, payload, owner)

    def set_balance(self, object_id, amount):
        _, _, owner = self.current(object_id)
        self.write(object_id, "Coin", bcs.to_bytes(records.CoinPayload, amount), owner)

    def transfer(self, object_id, recipient):
        object_type, payload, _ = self.current(object_id)
        self.write(object_id, object_type, payload, address_owner(recipient))

    def delete(self, object_id):
        self._before(object_id)
        self.outputs[object_id] = None

    def new_id(self):
        self._counter += 1
        return crypto.blake2b256(self.digest, self._counter.to_bytes(8, "little"))

    def create(self, object_type, payload, owner, object_id=None):
        object_id = object_id or self.new_id()
        self.created.append(object_id)
        self.outputs[object_id] = (object_type, payload, owner)
        return object_id

    def create_coin(self, owner_address, amount):
        return self.create("Coin", bcs.to_bytes(records.CoinPayload, amount), address_owner(owner_address))

    def create_stake(self, pool_id, activation_epoch, principal):
        payload = bcs.to_bytes(records.StakedKelmPayload, {
            "pool_id": pool_id, "stake_activation_epoch": activation_epoch, "principal": principal})
        return self.create("StakedKelm", payload, address_owner(self.sender))

    def split(self, ref, amount):
        """Takes `amount` (all when None) out of a coin; returns what was taken."""
        coin_id, balance = self.coin(ref)
        if amount is None:
            self.delete(coin_id)
            return balance
        if amount > balance:
            raise Failure("InsufficientCoinBalance", f"coin 0x{coin_id.hex()} holds {balance}, not {amount}")
        self.set_balance(coin_id, balance - amount)
        return amount

    def touch_system(self):
        self.write(ledger.SYSTEM_STATE_ID, "SystemState", b"", self.chain.store.current(ledger.SYSTEM_STATE_ID).owner)

    def touch_target(self, target):
        obj = self.chain.store.current(target.id)
        self.write(target.id, "Target", b"", obj.owner)

    # --- gas -----------------------------------------------------------------------

    def merge_gas(self):
        """Folds extra gas coins into the first; returns the gas balance."""
        total = 0
        for object_id, _, _ in self.gas_refs:
            self._before(object_id)
            total += self.balance(object_id)
            if object_id != self.gas_id:
                self.delete(object_id)
        self.set_balance(self.gas_id, total)
        return total

    def fee(self):
        writes = len([i for i in self.outputs if i != self.gas_id])
        base = self.params["base_fee"]
        operation = self.params["write_object_fee"] * writes
        value = self.value_moved * self.params["value_fee_bps"] // 10000
        return (base, operation, value, base + operation + value)

    def charge(self, total):
        balance = self.balance(self.gas_id)
        if balance is None or balance < total:
            raise Failure("InsufficientGas", f"gas coin holds {balance or 0}, the transaction costs {total}")
        self.set_balance(self.gas_id, balance - total)


def check_gas(chain, data):
    """The gas payment's own checks, made before anything runs; returns an error text or None.

    A gas coin at an older version than the current one was spent by another
    transaction: that is reported as a lock conflict naming the coin.
    """
    v1 = data.value
    if not v1["gas_payment"]:
        return "INVALID_ARGUMENT", "gas_payment: no gas coin"
    seen = set()
    for i, (object_id, version, digest) in enumerate(v1["gas_payment"]):
        obj = chain.store.current(object_id)
        if object_id in seen:
            return "INVALID_ARGUMENT", f"gas_payment[{i}]: coin 0x{object_id.hex()} listed twice"
        seen.add(object_id)
        if obj is None:
            return "INVALID_ARGUMENT", f"gas_payment[{i}]: object 0x{object_id.hex()} not found"
        if obj.object_type != "Coin":
            return "INVALID_ARGUMENT", f"gas_payment[{i}]: object 0x{object_id.hex()} is not a coin"
        if obj.owner_address() != v1["sender"]:
            return "INVALID_ARGUMENT", f"gas_payment[{i}]: coin 0x{object_id.hex()} is not owned by the sender"
        if version < obj.version:
            return "ABORTED", lock_conflict_text(chain, obj, version)
        if version > obj.version or digest != obj.digest:
            return "INVALID_ARGUMENT", f"gas_payment[{i}]: coin 0x{object_id.hex()} has no version {version} with that digest"
    return None


def lock_conflict_text(chain, obj, version=None):
    """The error text of a coin that another transaction holds."""
    held = chain.store.at_version(obj.id, version) if version is not None else obj
    held = held or obj
    pending = crypto.b58encode(obj.previous_transaction)
    return (f"Object {_object_ref_text(held)} already locked by a different transaction: "
            f"ObjectLockConflict {{ obj_ref: {_object_ref_text(held)}, pending_transaction: TransactionDigest({pending}) }}")


def outcome(x):
    """The changes of a finished sandbox: (id, the object before or None, after or None) each, and the version.

    Every written object takes the transaction's version: one more than the
    highest version among its inputs.
    """
    version = max([obj.version for obj in x.inputs.values()] + [0]) + 1
    changes = []
    for object_id, output in x.outputs.items():
        after = None
        if output is not None:
            object_type, payload, owner = output
            if owner.name == "Shared" and owner.value["initial_shared_version"] is None:
                owner = ledger.shared_owner(version)  # shared from its creation on
            if object_type == "Target":
                payload = target_payload(x.state.targets[object_id], x.state.epoch)
            elif object_type == "SystemState":
                payload = system_payload(x.state)
            after = StoredObject(object_type, version, object_id + payload, owner, x.digest)
        changes.append((object_id, x.inputs.get(object_id), after))
    return changes, version


def commit(chain, x, changes):
    """Writes a sandbox's changes and system state into the ledger."""
    for object_id, before, after in changes:
        if after is not None:
            chain.store.put(after)
        elif before is not None:
            chain.store.delete(object_id)
    chain.state = x.state


def target_payload(target, epoch):
    return bcs.to_bytes(records.TargetPayload, {
        "status": target.status_at(epoch), "generation_epoch": target.generation_epoch,
        "reward_pool": target.reward_pool, "bond_amount": target.bond_amount,
        "distance_threshold": target.distance_threshold, "embedding": target.embedding,
        "model_ids": target.model_ids, "fill_epoch": target.fill_epoch, "submitter": target.submitter,
        "winning_model_id": target.winning_model_id})


def system_payload(state):
    return bcs.to_bytes(records.SystemStatePayload, {"epoch": state.epoch, "protocol_version": state.protocol_version})
