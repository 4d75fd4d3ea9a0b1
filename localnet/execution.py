"""Executing user transactions against the ledger.

`Execution` runs one transaction in a sandbox: the system state is a copy,
and object writes are collected until the transaction is known to succeed.
The kinds are one table, `HANDLERS`, a function per kind. A kind fails by
raising `Failure` with the wire's execution error kind; the sandbox is then
dropped and only the gas is charged, as a node does.

Gas: base_fee, plus write_object_fee for every object written besides the
gas coin, plus value_fee_bps of the value moved (transfers, stakes, bonds).
A failed transaction pays base_fee alone, or what its gas coin holds.
"""

import copy
import ipaddress
import re
import urllib.parse

import nacl.bindings

from . import bcs, bls, crypto, ledger, multiaddr, records, wire
from .bcs import Variant
from .ledger import Model, StakingPool, StoredObject, Target, Validator, address_owner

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


def _invalid(reason):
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


# --- checks shared by the kinds ------------------------------------------------------

def _model(x, model_id, allowed=("active_models",)):
    where, model = x.state.model(model_id)
    if model is None:
        raise Failure("ModelNotFound", f"model 0x{model_id.hex()} not found")
    if where not in allowed:
        if where == "inactive_models":
            raise Failure("ModelNotActive", f"model 0x{model_id.hex()} is inactive")
        raise Failure("ModelNotActive", f"model 0x{model_id.hex()} is not active")
    return where, model


def _own_model(x, model_id, allowed=("active_models",)):
    where, model = _model(x, model_id, allowed)
    if model.owner != x.sender:
        raise Failure("NotModelOwner", f"the sender does not own model 0x{model_id.hex()}")
    return where, model


def _embedding_commitment(tensor):
    return crypto.blake2b256(bcs.to_bytes(records.KelmTensor, tensor))


def _check_embedding(x, tensor):
    dim = x.params["target_embedding_dim"]
    if len(tensor.shape) != 1 or len(tensor.values) != dim:
        raise Failure("EmbeddingDimensionMismatch", f"embedding has {len(tensor.values)} values, not {dim}")


def _check_reveal(x, commitments, key, tensor, commit_epoch):
    if x.epoch > commit_epoch + 1:
        raise Failure("ModelRevealEpochMismatch", f"committed in epoch {commit_epoch}, now epoch {x.epoch}")
    if crypto.blake2b256(key) != commitments["decryption_key_commitment"]:
        raise Failure("ModelDecryptionKeyCommitmentMismatch", "the decryption key does not match its commitment")
    if _embedding_commitment(tensor) != commitments["embedding_commitment"]:
        raise Failure("ModelEmbeddingCommitmentMismatch", "the embedding does not match its commitment")
    _check_embedding(x, tensor)


_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:")
_FORBIDDEN_HOST = set(" #%/:<>?@[\\]^|")


def _check_url(url):
    """Refuses a manifest URL that clients could not read back as an absolute URL."""
    fine = bool(_SCHEME.match(url)) and not any(c <= " " or c == "\x7f" for c in url)
    try:
        parts = urllib.parse.urlsplit(url)
        if fine and parts.scheme.lower() in ("http", "https", "ws", "wss", "ftp"):
            parts.port
            host = parts.hostname or ""
            if "[" in parts.netloc:
                ipaddress.IPv6Address(host)
            else:
                fine = bool(host) and not _FORBIDDEN_HOST & set(host)
    except ValueError:
        fine = False
    if not fine:
        raise _invalid(f"manifest url {url!r} is not an absolute URL")


def _target(x, target_id):
    target = x.state.targets.get(target_id)
    if target is None:
        raise Failure("TargetNotFound", f"target 0x{target_id.hex()} not found")
    return target


def _submitted_target(x, target_id):
    """A target that holds a submission, with its status now (filled, claimable or claimed)."""
    target = _target(x, target_id)
    status = target.status_at(x.epoch)
    if status in ("open", "expired"):
        raise Failure("TargetNotFilled", "the target has no submission")
    return target, status


def _stake(x, pool, ref, amount):
    stake = x.split(ref, amount)
    if stake == 0:
        raise _invalid("a stake must be more than zero")
    pool.pending_stake += stake
    x.create_stake(pool.id, x.epoch + 1, stake)
    x.value_moved += stake
    x.touch_system()


# --- validator metadata --------------------------------------------------------------

def _ed25519_key(value):
    return len(value) == 32 and nacl.bindings.crypto_core_ed25519_is_valid_point(value)


def _multiaddr(value):
    try:
        return multiaddr.is_valid(value.decode())
    except UnicodeDecodeError:
        return False


# Wire name of a validator field -> (check of the announced bytes, how the validator holds it).
_METADATA = {
    "protocol_pubkey": (lambda v: bls.G2.decompress(v) is not None, bytes),
    "network_pubkey": (_ed25519_key, bytes),
    "worker_pubkey": (_ed25519_key, bytes),
    "net_address": (_multiaddr, bytes.decode),
    "p2p_address": (_multiaddr, bytes.decode),
    "primary_address": (_multiaddr, bytes.decode),
    "proxy_address": (_multiaddr, bytes.decode),
}
_UNIQUE = ["protocol_pubkey", "network_pubkey", "worker_pubkey", "net_address", "p2p_address", "primary_address"]


def _metadata_value(field, value):
    check, convert = _METADATA[field]
    if not check(value):
        raise _invalid(f"{field} is not valid")
    return convert(value)


def _proof_of_possession(value):
    if not value:
        raise Failure("MissingProofOfPossession", "no proof of possession")
    if bls.G1.decompress(value) is None:
        raise Failure("InvalidProofOfPossession", "not a BLS12-381 signature", detail="not a BLS12-381 signature")
    return value


def _check_unique(x, field, value, me):
    for other in x.state.validators + x.state.pending_validators:
        if other is not me and (getattr(other, field) == value or other.next_epoch.get("next_epoch_" + field) == value):
            raise Failure("DuplicateValidatorMetadata", f"{field} is already in use", detail=field)


def _validator(x, include_pending=False):
    v = x.state.validator(x.sender, include_pending)
    if v is None:
        raise Failure("NotAValidator", "the sender is not a validator")
    return v


# --- the kinds ---------------------------------------------------------------------------

def transfer_coin(x, a):
    if a["amount"] is None:
        coin_id, moved = x.coin(a["coin"])
        x.transfer(coin_id, a["recipient"])
    else:
        moved = x.split(a["coin"], a["amount"])
        x.create_coin(a["recipient"], moved)
    x.value_moved += moved


def pay_coins(x, a):
    if not a["coins"] or not a["recipients"]:
        raise _invalid("pay needs at least one coin and one recipient")
    ids = [ref[0] for ref in a["coins"]]
    if len(set(ids)) != len(ids):
        raise _invalid("a coin is listed twice")
    total = sum(x.coin(ref)[1] for ref in a["coins"])
    amounts = a["amounts"]
    if amounts is None:
        if len(a["recipients"]) != 1:
            raise _invalid("amounts are needed for more than one recipient")
        amounts = [total]
    if len(amounts) != len(a["recipients"]):
        raise _invalid(f"{len(amounts)} amounts for {len(a['recipients'])} recipients")
    needed = sum(amounts)
    if needed > total:
        raise Failure("InsufficientCoinBalance", f"the coins hold {total}, the payments need {needed}")
    keep = x.gas_id if x.gas_id in ids else ids[0]
    for object_id in ids:
        if object_id != keep:
            x.delete(object_id)
    x.set_balance(keep, total - needed)
    for recipient, amount in zip(a["recipients"], amounts):
        x.create_coin(recipient, amount)
    x.value_moved += needed


def transfer_objects(x, a):
    if not a["objects"]:
        raise _invalid("no objects to transfer")
    for ref in a["objects"]:
        x.owned(ref)
        x.transfer(ref[0], a["recipient"])


def add_stake(x, a):
    v = x.state.validator(a["address"], include_pending=True)
    if v is None:
        raise Failure("ValidatorNotFound", f"no validator {a['address'].hex()}")
    _stake(x, v.pool, a["coin_ref"], a["amount"])


def withdraw_stake(x, a):
    _, payload = x.owned(a["staked_kelm"], "StakedKelm")
    stake = bcs.from_bytes(records.StakedKelmPayload, payload)
    pool = x.state.pool(stake["pool_id"])
    if pool is None:
        raise Failure("StakingPoolNotFound", f"staking pool 0x{stake['pool_id'].hex()} not found")
    amount = pool.withdraw(stake["principal"], stake["stake_activation_epoch"], x.epoch)
    x.delete(a["staked_kelm"][0])
    x.create_coin(x.sender, amount)
    x.touch_system()


def commit_model(x, a):
    if a["architecture_version"] != x.params["model_architecture_version"]:
        raise Failure("ModelArchitectureVersionMismatch",
                      f"architecture {a['architecture_version']}, the network runs {x.params['model_architecture_version']}")
    if a["commission_rate"] > MAX_RATE:
        raise Failure("ModelCommissionRateTooHigh", f"commission rate {a['commission_rate']} above {MAX_RATE}")
    _check_url(records.manifest_parts(a["manifest"])[0])
    stake = a["stake_amount"]
    if stake < x.params["model_min_stake"]:
        raise Failure("ModelMinStakeNotMet", f"stake {stake} below the minimum {x.params['model_min_stake']}")
    # The stake comes out of the gas coin, the one coin the transaction carries.
    balance = x.balance(x.gas_id)
    if balance < stake:
        raise Failure("InsufficientCoinBalance", f"the gas coin holds {balance}, the stake is {stake}")
    x.set_balance(x.gas_id, balance - stake)
    model_id, pool_id = x.new_id(), x.new_id()
    pool = StakingPool(pool_id, activation_epoch=x.epoch, kelm_balance=stake, pool_token_balance=stake)
    pool.record_rate(x.epoch)
    x.state.pending_models[model_id] = Model(
        owner=x.sender, architecture_version=a["architecture_version"],
        manifest=records.manifest_parts(a["manifest"]), weights_commitment=a["weights_commitment"],
        embedding_commitment=a["embedding_commitment"], decryption_key_commitment=a["decryption_key_commitment"],
        commit_epoch=x.epoch, pool=pool, commission_rate=a["commission_rate"],
        next_epoch_commission_rate=a["commission_rate"])
    x.create_stake(pool_id, x.epoch, stake)
    x.value_moved += stake
    x.touch_system()


def reveal_model(x, a):
    where, model = x.state.model(a["model_id"])
    if model is None:
        raise Failure("ModelNotFound", f"model 0x{a['model_id'].hex()} not found")
    if where != "pending_models":
        raise Failure("ModelNotPending", f"model 0x{a['model_id'].hex()} is not waiting for its reveal")
    if model.owner != x.sender:
        raise Failure("NotModelOwner", "the sender does not own the model")
    commitments = {"decryption_key_commitment": model.decryption_key_commitment,
                   "embedding_commitment": model.embedding_commitment}
    _check_reveal(x, commitments, a["decryption_key"], a["embedding"], model.commit_epoch)
    model.decryption_key = a["decryption_key"]
    model.embedding = list(a["embedding"].values)
    del x.state.pending_models[a["model_id"]]
    x.state.active_models[a["model_id"]] = model
    x.touch_system()


def commit_model_update(x, a):
    _, model = _own_model(x, a["model_id"])
    _check_url(records.manifest_parts(a["manifest"])[0])
    model.pending_update = {
        "manifest": records.manifest_parts(a["manifest"]), "weights_commitment": a["weights_commitment"],
        "embedding_commitment": a["embedding_commitment"],
        "decryption_key_commitment": a["decryption_key_commitment"], "commit_epoch": x.epoch}
    x.touch_system()


def reveal_model_update(x, a):
    _, model = _own_model(x, a["model_id"])
    update = model.pending_update
    if update is None:
        raise Failure("ModelNoPendingUpdate", "the model has no committed update")
    _check_reveal(x, update, a["decryption_key"], a["embedding"], update["commit_epoch"])
    model.manifest = update["manifest"]
    model.weights_commitment = update["weights_commitment"]
    model.embedding_commitment = update["embedding_commitment"]
    model.decryption_key_commitment = update["decryption_key_commitment"]
    model.decryption_key = a["decryption_key"]
    model.embedding = list(a["embedding"].values)
    model.pending_update = None
    x.touch_system()


def add_stake_to_model(x, a):
    _, model = _model(x, a["model_id"], ("active_models", "pending_models"))
    _stake(x, model.pool, a["coin_ref"], a["amount"])


def set_model_commission_rate(x, a):
    _, model = _own_model(x, a["model_id"], ("active_models", "pending_models"))
    if a["new_rate"] > MAX_RATE:
        raise Failure("ModelCommissionRateTooHigh", f"commission rate {a['new_rate']} above {MAX_RATE}")
    model.next_epoch_commission_rate = a["new_rate"]
    x.touch_system()


def deactivate_model(x, a):
    where, model = x.state.model(a["model_id"])
    if model is None:
        raise Failure("ModelNotFound", f"model 0x{a['model_id'].hex()} not found")
    if model.owner != x.sender:
        raise Failure("NotModelOwner", "the sender does not own the model")
    if where == "inactive_models":
        raise Failure("ModelAlreadyInactive", "the model is already inactive")
    del getattr(x.state, where)[a["model_id"]]
    model.pool.deactivation_epoch = x.epoch
    x.state.inactive_models[a["model_id"]] = model
    x.touch_system()


def report_model(x, a):
    _, model = _model(x, a["model_id"])
    if model.owner == x.sender:
        raise Failure("CannotReportOneself", "an owner cannot report their own model")
    x.state.model_reports.setdefault(a["model_id"], set()).add(x.sender)
    x.touch_system()


def _undo_report(x, reports, key):
    if x.sender not in reports.get(key, ()):
        raise Failure("ReportRecordNotFound", "the sender has no report to withdraw")
    reports[key].discard(x.sender)
    if not reports[key]:
        del reports[key]
    x.touch_system()


def undo_report_model(x, a):
    _undo_report(x, x.state.model_reports, a["model_id"])


def submit_data(x, a):
    target = _target(x, a["target_id"])
    if target.status == "expired":
        raise Failure("TargetExpired", "the target has expired")
    if target.status != "open":
        raise Failure("TargetNotOpen", f"the target is {target.status_at(x.epoch)}")
    _, model = _model(x, a["model_id"])
    if target.model_ids and a["model_id"] not in target.model_ids:
        raise Failure("ModelNotInTarget", "the model is not one of the target's models")
    _check_embedding(x, a["embedding"])
    score = a["distance_score"]
    if score.shape != (1,):
        raise _invalid("distance_score must be a single value")
    if score.values[0] > target.distance_threshold:
        raise Failure("DistanceExceedsThreshold", f"distance {score.values[0]} above {target.distance_threshold}")
    url, checksum, size = records.manifest_parts(a["data_manifest"])
    _check_url(url)
    if size > x.params["max_submission_data_size"]:
        raise Failure("DataExceedsMaxSize", f"{size} bytes, at most {x.params['max_submission_data_size']}")
    bond = size * x.params["submission_bond_per_byte"]
    coin_id, balance = x.coin(a["bond_coin"])
    if balance < bond:
        raise Failure("InsufficientBond", f"bond {bond} needed, the coin holds {balance}")
    x.set_balance(coin_id, balance - bond)
    target.status, target.fill_epoch, target.bond_amount = "filled", x.epoch, bond
    target.submitter, target.winning_model_id, target.winning_model_owner = x.sender, a["model_id"], model.owner
    target.data_manifest = (url, checksum, size)
    x.state.hits_this_epoch += 1
    x.value_moved += bond
    x.touch_target(target)
    x.touch_system()


def claim_rewards(x, a):
    target, status = _submitted_target(x, a["target_id"])
    if status == "claimed":
        raise Failure("TargetAlreadyClaimed", "the target's rewards were claimed")
    if status == "filled":
        raise Failure("AuditWindowOpen", f"the audit window of epoch {target.fill_epoch} is still open")
    p = x.params
    reward = target.reward_pool
    claimer = reward * p["target_claimer_incentive_bps"] // 10000
    rest = reward - claimer
    submitter = rest * p["target_submitter_reward_share_bps"] // 10000 + target.bond_amount
    owner = rest * p["target_model_reward_share_bps"] // 10000
    if x.state.submission_reports.pop(target.id, None):
        submitter = 0  # a reported submission forfeits its reward and its bond
    x.state.emission_balance += reward + target.bond_amount - claimer - submitter - owner
    for address, amount in ((x.sender, claimer), (target.submitter, submitter), (target.winning_model_owner, owner)):
        if amount:
            x.create_coin(address, amount)
    target.status = "claimed"
    x.touch_target(target)
    x.touch_system()


def report_submission(x, a):
    target, status = _submitted_target(x, a["target_id"])
    if status != "filled":
        raise Failure("AuditWindowClosed", "the audit window has closed")
    if target.submitter == x.sender:
        raise Failure("CannotReportOneself", "a submitter cannot report their own submission")
    x.state.submission_reports.setdefault(target.id, set()).add(x.sender)
    x.touch_system()


def undo_report_submission(x, a):
    target = _target(x, a["target_id"])
    if target.status_at(x.epoch) != "filled" and x.sender in x.state.submission_reports.get(target.id, ()):
        raise Failure("AuditWindowClosed", "the audit window has closed")
    _undo_report(x, x.state.submission_reports, target.id)


def add_validator(x, a):
    if x.state.validator(x.sender, include_pending=True):
        raise Failure("DuplicateValidator", "the sender is already a validator")
    fields = {"protocol_pubkey": a["pubkey_bytes"], "network_pubkey": a["network_pubkey_bytes"],
              "worker_pubkey": a["worker_pubkey_bytes"], "net_address": a["net_address"],
              "p2p_address": a["p2p_address"], "primary_address": a["primary_address"],
              "proxy_address": a["proxy_address"]}
    values = {field: _metadata_value(field, raw) for field, raw in fields.items()}
    pop = _proof_of_possession(a["proof_of_possession"])
    for field in _UNIQUE:
        _check_unique(x, field, values[field], None)
    pool = StakingPool(x.new_id())
    x.state.pending_validators.append(Validator(address=x.sender, proof_of_possession=pop, pool=pool,
                                                hostname=f"validator-{x.sender.hex()[:8]}", **values))
    x.touch_system()


def remove_validator(x, a):
    v = _validator(x)
    if a["pubkey_bytes"] != v.protocol_pubkey:
        raise _invalid("pubkey_bytes is not the sender's protocol key")
    index = x.state.validators.index(v)
    if index in x.state.pending_removals:
        raise Failure("ValidatorAlreadyRemoved", "the validator is already leaving")
    if len(x.state.validators) - len(x.state.pending_removals) <= 1:
        raise _invalid("the last validator cannot leave")
    x.state.pending_removals.append(index)
    x.touch_system()


# UpdateValidatorMetadata field -> the validator field it announces.
_NEXT_EPOCH = {
    "next_epoch_network_address": "net_address", "next_epoch_p2p_address": "p2p_address",
    "next_epoch_primary_address": "primary_address", "next_epoch_proxy_address": "proxy_address",
    "next_epoch_protocol_pubkey": "protocol_pubkey", "next_epoch_worker_pubkey": "worker_pubkey",
    "next_epoch_network_pubkey": "network_pubkey", "next_epoch_proof_of_possession": "proof_of_possession",
}


def update_validator_metadata(x, a):
    v = _validator(x, include_pending=True)
    for arg, field in _NEXT_EPOCH.items():
        raw = a[arg]
        if raw is None:
            continue
        value = _proof_of_possession(raw) if field == "proof_of_possession" else _metadata_value(field, raw)
        if field in _UNIQUE:
            _check_unique(x, field, value, v)
        v.next_epoch["next_epoch_" + field] = value
    x.touch_system()


def set_commission_rate(x, a):
    v = _validator(x, include_pending=True)
    if a["new_rate"] > MAX_RATE:
        raise _invalid(f"commission rate {a['new_rate']} above {MAX_RATE}")
    v.next_epoch_commission_rate = a["new_rate"]
    x.touch_system()


def report_validator(x, a):
    _validator(x)
    if x.state.validator(a["reportee"]) is None:
        raise Failure("ValidatorNotFound", f"no validator {a['reportee'].hex()}")
    if a["reportee"] == x.sender:
        raise Failure("CannotReportOneself", "a validator cannot report itself")
    x.state.validator_reports.setdefault(a["reportee"], set()).add(x.sender)
    x.touch_system()


def undo_report_validator(x, a):
    _undo_report(x, x.state.validator_reports, a["reportee"])


HANDLERS = {
    "AddValidator": add_validator, "RemoveValidator": remove_validator, "ReportValidator": report_validator,
    "UndoReportValidator": undo_report_validator, "UpdateValidatorMetadata": update_validator_metadata,
    "SetCommissionRate": set_commission_rate, "TransferCoin": transfer_coin, "PayCoins": pay_coins,
    "TransferObjects": transfer_objects, "AddStake": add_stake, "WithdrawStake": withdraw_stake,
    "CommitModel": commit_model, "RevealModel": reveal_model, "CommitModelUpdate": commit_model_update,
    "RevealModelUpdate": reveal_model_update, "AddStakeToModel": add_stake_to_model,
    "SetModelCommissionRate": set_model_commission_rate, "DeactivateModel": deactivate_model,
    "ReportModel": report_model, "UndoReportModel": undo_report_model, "SubmitData": submit_data,
    "ClaimRewards": claim_rewards, "ReportSubmission": report_submission,
    "UndoReportSubmission": undo_report_submission,
}


def run(chain, data, digest):
    """Runs a transaction whose signature and gas payment were checked.

    Returns (the finished sandbox, its failure or None). The caller commits
    the sandbox (see `commit`) or, for a simulation, only reports it.
    """
    x = Execution(chain, data, digest)
    failure = None
    try:
        x.merge_gas()
        HANDLERS[x.kind.name](x, x.kind.value)
        x.fee_charged = x.fee()
        x.charge(x.fee_charged[3])
    except Failure as f:
        failure = f
        x = Execution(chain, data, digest)
        balance = x.merge_gas()
        base = x.params["base_fee"]
        x.fee_charged = (base, 0, 0, base)
        x.set_balance(x.gas_id, balance - min(base, balance))
    return x, failure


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
