"""The transaction kinds: one function per kind, in one table, `HANDLERS`.

Each takes the sandbox (`execution.Execution`) and the kind's fields, and
either changes the sandbox or raises `execution.Failure` with the wire's
execution error kind. `run` runs a checked transaction: its gas, its kind,
and on a failure the gas alone.
"""

import ipaddress
import re
import urllib.parse

import nacl.bindings

from . import bcs, bls, crypto, multiaddr, records
from .execution import MAX_RATE, Execution, Failure, invalid
from .ledger import Model, StakingPool, Validator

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
        raise invalid(f"manifest url {url!r} is not an absolute URL")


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
        raise invalid("a stake must be more than zero")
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
        raise invalid(f"{field} is not valid")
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
        raise invalid("pay needs at least one coin and one recipient")
    ids = [ref[0] for ref in a["coins"]]
    if len(set(ids)) != len(ids):
        raise invalid("a coin is listed twice")
    total = sum(x.coin(ref)[1] for ref in a["coins"])
    amounts = a["amounts"]
    if amounts is None:
        if len(a["recipients"]) != 1:
            raise invalid("amounts are needed for more than one recipient")
        amounts = [total]
    if len(amounts) != len(a["recipients"]):
        raise invalid(f"{len(amounts)} amounts for {len(a['recipients'])} recipients")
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
        raise invalid("no objects to transfer")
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
        raise invalid("distance_score must be a single value")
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
        raise invalid("pubkey_bytes is not the sender's protocol key")
    index = x.state.validators.index(v)
    if index in x.state.pending_removals:
        raise Failure("ValidatorAlreadyRemoved", "the validator is already leaving")
    if len(x.state.validators) - len(x.state.pending_removals) <= 1:
        raise invalid("the last validator cannot leave")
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
        raise invalid(f"commission rate {a['new_rate']} above {MAX_RATE}")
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
    the sandbox (`execution.outcome`, `execution.commit`) or, for a
    simulation, only reports it.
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
