"""Executing transactions on the ledger: signatures, gas, the kinds, paging
and epochs, in process."""

import pytest

from localnet import bls, crypto, execution, masks, records, wire
from localnet.bcs import Variant
from localnet.grpc import CODES, GrpcError
from localnet.tests.helpers import KELM, Wallet, coins, failure_kind, fund, run, tensor

KIND = execution.ERROR_KINDS


def total(chain, address):
    return chain.balance(address)


def test_transfer_moves_exactly_the_amount_and_charges_gas(chain):
    alice, bob = Wallet.numbered(1), Wallet.numbered(2)
    fund(chain, alice, [100 * KELM, 50 * KELM])
    before = total(chain, alice.address)
    for same_coin in (True, False):
        big, small = coins(chain, alice.address)
        old_version = big.version
        amount = 7_500_000_001
        executed = run(chain, alice, "TransferCoin", gas=big if same_coin else small,
                       coin=big.ref(), amount=amount, recipient=bob.address)
        assert executed.effects.status.success
        fee = executed.effects.fee
        writes = 1 if same_coin else 2  # the new coin, and the transferred-from coin when it is not the gas coin
        assert (fee.base_fee, fee.operation_fee, fee.value_fee) == (1000, 300 * writes, amount * 5 // 10000)
        assert fee.total_fee == fee.base_fee + fee.operation_fee + fee.value_fee
        assert total(chain, alice.address) == before - amount - fee.total_fee
        before = total(chain, alice.address)
        changes = {c.address: int(c.amount) for c in executed.balance_changes}
        assert changes == {alice.address.hex(): -amount - fee.total_fee, bob.address.hex(): amount}
        assert executed.effects.lamport_version == old_version + 1
        assert chain.store.current(big.id).version == old_version + 1
        assert chain.store.at_version(big.id, old_version) == big  # history stays readable
    assert total(chain, bob.address) == 2 * 7_500_000_001


def test_signatures_and_digests_are_checked(chain):
    alice, mallory = Wallet.numbered(1), Wallet.numbered(3)
    fund(chain, alice, [10 * KELM])
    coin = coins(chain, alice.address)[0]
    data = alice.data("TransferCoin", [coin.ref()], coin=coin.ref(), amount=KELM, recipient=mallory.address)
    tx, sigs = alice.signed(data, chain.pb)
    foreign_tx, foreign_sigs = alice.signed(data, chain.pb, signer=mallory)
    tampered = chain.pb.Transaction()
    tampered.CopyFrom(tx)
    tampered.kind.transfer_coin.amount = 9 * KELM
    unknown = chain.pb.Transaction()
    unknown.CopyFrom(tx)
    unknown.digest = crypto.b58encode(bytes(32))
    cases = [
        (foreign_tx, foreign_sigs, "signatures[0]"),  # signed with another key
        (tx, [], "signatures"),
        (tx, sigs + sigs, "signatures"),
        (tampered, sigs, "transaction.digest"),  # the kind changed after signing
        (unknown, sigs, "transaction.digest"),
    ]
    for message, signatures, field in cases:
        with pytest.raises(GrpcError) as e:
            chain.execute(message, signatures)
        assert e.value.code == CODES["INVALID_ARGUMENT"]
        assert e.value.message.startswith(field + ":"), e.value.message
    assert total(chain, mallory.address) == 0
    assert chain.store.current(coin.id) == coin
    assert chain.execute(tx, sigs).effects.status.success


def test_paging_returns_every_object_exactly_once(chain, node, call):
    alice = Wallet.numbered(1)
    for _ in range(3):
        fund(chain, alice, [KELM + i for i in range(8)])
    expected = [o.id.hex() for o in chain.store.owned_by(alice.address)]
    assert len(expected) == 24
    pb = chain.pb
    for page_size in (1, 5, 24, 1000, None):
        seen, token, pages = [], None, 0
        while True:
            request = pb.ListOwnedObjectsRequest(owner=alice.address.hex(), object_type="Coin")
            if page_size is not None:
                request.page_size = page_size
            if token is not None:
                request.page_token = token
            reply = call(node.list_owned_objects(request))
            seen += [o.object_id for o in reply.objects]
            pages += 1
            if not reply.HasField("next_page_token"):
                break
            token = reply.next_page_token
        assert seen == expected, page_size
        assert pages == (-(-24 // page_size) if page_size else 1)
    first = call(node.list_owned_objects(pb.ListOwnedObjectsRequest(owner=alice.address.hex(), page_size=2)))
    other = pb.ListOwnedObjectsRequest(owner=Wallet.numbered(2).address.hex(), page_token=first.next_page_token)
    with pytest.raises(GrpcError, match="page_token"):
        call(node.list_owned_objects(other))


def test_failed_transactions_charge_only_gas(chain):
    alice, bob = Wallet.numbered(1), Wallet.numbered(2)
    fund(chain, alice, [20 * KELM, 10 * KELM, 600])
    big, middle, tiny = coins(chain, alice.address)
    stale = big.ref()
    run(chain, alice, "TransferCoin", gas=big, coin=big.ref(), amount=KELM, recipient=bob.address)
    now = lambda obj: chain.store.current(obj.id).ref()  # noqa: E731
    scenarios = [
        ("gas too small", tiny, lambda: dict(coin=now(middle), amount=KELM, recipient=bob.address), "InsufficientGas"),
        ("stale coin", middle, lambda: dict(coin=stale, amount=KELM, recipient=bob.address), "OtherError"),
        ("overdraft", middle, lambda: dict(coin=now(middle), amount=11 * KELM, recipient=bob.address),
         "InsufficientCoinBalance"),
    ]
    for name, gas, fields, kind in scenarios:
        fields = fields()
        gas = chain.store.current(gas.id)
        others = {o.id: o for o in chain.store.owned_by(alice.address) if o.id != gas.id}
        bob_before = total(chain, bob.address)
        executed = run(chain, alice, "TransferCoin", gas=gas, **fields)
        assert failure_kind(executed) == KIND[kind], name
        charged = min(1000, gas.coin_balance())
        assert executed.effects.fee.total_fee == 1000
        assert chain.store.current(gas.id).coin_balance() == gas.coin_balance() - charged, name
        assert {o.id: o for o in chain.store.owned_by(alice.address) if o.id != gas.id} == others, name
        assert total(chain, bob.address) == bob_before, name
        if kind == "OtherError":
            assert "ObjectVersionUnavailableForConsumption" in executed.effects.status.error.detail_text


def test_a_spent_gas_coin_is_reported_as_a_lock_conflict(chain):
    alice, bob = Wallet.numbered(1), Wallet.numbered(2)
    fund(chain, alice, [5 * KELM])
    coin = coins(chain, alice.address)[0]
    first = alice.data("TransferCoin", [coin.ref()], coin=coin.ref(), amount=KELM, recipient=bob.address)
    second = alice.data("TransferCoin", [coin.ref()], coin=coin.ref(), amount=2 * KELM, recipient=bob.address)
    chain.execute(*alice.signed(first, chain.pb))
    with pytest.raises(GrpcError) as e:
        chain.execute(*alice.signed(second, chain.pb))
    text = e.value.message
    assert e.value.code == CODES["ABORTED"]
    assert "already locked" in text and "ObjectLockConflict" in text
    # The id a client reads out of it: from "Object (0x" up to the next comma.
    start = text.index("Object (0x") + len("Object (")
    assert text[start:text.index(",", start)] == crypto.id_text(coin.id)
    assert total(chain, bob.address) == KELM


def _commit(chain, wallet, key=b"\x07" * 32, embedding=(0.5,) * 8, stake=2 * KELM, weights=b"weights"):
    fields = dict(
        manifest=records.manifest("http://127.0.0.1:1/w", crypto.blake2b256(weights), len(weights)),
        weights_commitment=crypto.blake2b256(weights), architecture_version=1,
        embedding_commitment=crypto.blake2b256(bcs_tensor(embedding)),
        decryption_key_commitment=crypto.blake2b256(key), stake_amount=stake, commission_rate=100)
    executed = run(chain, wallet, "CommitModel", **fields)
    assert executed.effects.status.success, executed.effects.status
    (model_id,) = [m for m, model in chain.state.pending_models.items() if model.owner == wallet.address]
    return model_id


def bcs_tensor(values):
    from localnet import bcs
    return bcs.to_bytes(records.KelmTensor, tensor(values))


def test_model_lifecycle(chain):
    alice, bob = Wallet.numbered(1), Wallet.numbered(2)
    fund(chain, alice, [50 * KELM])
    fund(chain, bob, [50 * KELM])
    key, embedding = b"\x07" * 32, [0.25 * i for i in range(8)]
    assert failure_kind(run(chain, alice, "CommitModel", **dict(
        manifest=records.manifest("http://h/w", bytes(32), 1), weights_commitment=bytes(32), architecture_version=1,
        embedding_commitment=bytes(32), decryption_key_commitment=bytes(32), stake_amount=KELM - 1,
        commission_rate=1))) == KIND["ModelMinStakeNotMet"]
    model_id = _commit(chain, alice, key=key, embedding=embedding)
    assert chain.state.pending_models[model_id].pool.kelm_balance == 2 * KELM
    assert [o.object_type for o in chain.store.owned_by(alice.address, "StakedKelm")] == ["StakedKelm"]

    reveal = dict(model_id=model_id, decryption_key=key, embedding=tensor(embedding))
    steps = [
        (bob, "RevealModel", reveal, "NotModelOwner"),
        (alice, "RevealModel", dict(reveal, decryption_key=b"\x08" * 32), "ModelDecryptionKeyCommitmentMismatch"),
        (alice, "RevealModel", dict(reveal, embedding=tensor([0.0] * 8)), "ModelEmbeddingCommitmentMismatch"),
        (alice, "RevealModel", reveal, None),
        (alice, "RevealModel", reveal, "ModelNotPending"),
        (alice, "ReportModel", dict(model_id=model_id), "CannotReportOneself"),
        (bob, "UndoReportModel", dict(model_id=model_id), "ReportRecordNotFound"),
        (bob, "ReportModel", dict(model_id=model_id), None),
        (bob, "SetModelCommissionRate", dict(model_id=model_id, new_rate=5), "NotModelOwner"),
        (alice, "SetModelCommissionRate", dict(model_id=model_id, new_rate=10001), "ModelCommissionRateTooHigh"),
        (alice, "SetModelCommissionRate", dict(model_id=model_id, new_rate=300), None),
        (alice, "RevealModelUpdate", reveal, "ModelNoPendingUpdate"),
    ]
    for wallet, kind, fields, failure in steps:
        executed = run(chain, wallet, kind, **fields)
        assert failure_kind(executed) == (KIND[failure] if failure else None), (kind, executed.effects.status)
    model = chain.state.active_models[model_id]
    assert (model.decryption_key, model.embedding) == (key, list(tensor(embedding).values))
    assert chain.state.model_reports == {model_id: {bob.address}}
    assert (model.commission_rate, model.next_epoch_commission_rate) == (100, 300)

    new_key, new_embedding, weights = b"\x09" * 32, [1.0] * 8, b"new weights"
    update = dict(model_id=model_id, manifest=records.manifest("http://h/v2", crypto.blake2b256(weights), 11),
                  weights_commitment=crypto.blake2b256(weights),
                  embedding_commitment=crypto.blake2b256(bcs_tensor(new_embedding)),
                  decryption_key_commitment=crypto.blake2b256(new_key))
    assert failure_kind(run(chain, alice, "CommitModelUpdate", **update)) is None
    assert failure_kind(run(chain, alice, "RevealModelUpdate", model_id=model_id, decryption_key=new_key,
                            embedding=tensor(new_embedding))) is None
    assert chain.state.active_models[model_id].manifest == ("http://h/v2", crypto.blake2b256(weights), 11)
    assert failure_kind(run(chain, bob, "AddStakeToModel", model_id=model_id,
                            coin_ref=coins(chain, bob.address)[0].ref(), amount=KELM)) is None
    assert chain.state.active_models[model_id].pool.pending_stake == KELM

    chain.advance_epoch()
    model = chain.state.active_models[model_id]
    assert (model.commission_rate, model.pool.kelm_balance) == (300, 3 * KELM)
    assert failure_kind(run(chain, alice, "DeactivateModel", model_id=model_id)) is None
    assert model_id in chain.state.inactive_models
    assert failure_kind(run(chain, alice, "DeactivateModel", model_id=model_id)) == KIND["ModelAlreadyInactive"]


def test_staking_with_a_validator_earns_rewards(chain):
    alice = Wallet.numbered(1)
    fund(chain, alice, [30 * KELM])
    validator = chain.state.validators[0]
    assert failure_kind(run(chain, alice, "AddStake", address=Wallet.numbered(9).address,
                            coin_ref=coins(chain, alice.address)[0].ref(), amount=KELM)) == KIND["ValidatorNotFound"]
    assert failure_kind(run(chain, alice, "AddStake", address=validator.address,
                            coin_ref=coins(chain, alice.address)[0].ref(), amount=10 * KELM)) is None
    (stake,) = chain.store.owned_by(alice.address, "StakedKelm")
    assert chain.state.validators[0].pool.pending_stake == 10 * KELM
    chain.advance_epoch()
    pool = chain.state.validators[0].pool
    assert pool.pending_stake == 0 and pool.rewards_pool > 0
    before = total(chain, alice.address)
    executed = run(chain, alice, "WithdrawStake", staked_kelm=stake.ref())
    assert executed.effects.status.success
    returned = total(chain, alice.address) - before + executed.effects.fee.total_fee
    assert 10 * KELM < returned < 11 * KELM  # the principal and its share of the epoch's rewards
    assert chain.store.current(stake.id) is None


def test_data_submission_and_reward_claim(chain):
    owner, submitter, auditor = Wallet.numbered(1), Wallet.numbered(2), Wallet.numbered(3)
    for w in (owner, submitter, auditor):
        fund(chain, w, [50 * KELM])
    key, embedding = b"\x01" * 32, [0.1] * 8
    model_id = _commit(chain, owner, key=key, embedding=embedding)
    assert failure_kind(run(chain, owner, "RevealModel", model_id=model_id, decryption_key=key,
                            embedding=tensor(embedding))) is None
    target_id = sorted(chain.state.targets)[0]
    data = b"submitted data"
    submission = dict(target_id=target_id, data_manifest=records.manifest(
        "http://127.0.0.1:1/d", crypto.blake2b256(data), len(data)), model_id=model_id,
        embedding=tensor([0.2] * 8), distance_score=records.Tensor.scalar(1.5), loss_score=tensor([0.3]),
        bond_coin=coins(chain, submitter.address)[0].ref())
    rejected = [
        (dict(distance_score=records.Tensor.scalar(2.5)), "DistanceExceedsThreshold"),
        (dict(embedding=tensor([0.2] * 3)), "EmbeddingDimensionMismatch"),
        (dict(target_id=b"\x44" * 32), "TargetNotFound"),
        (dict(data_manifest=records.manifest("no scheme", bytes(32), 1)), "InvalidArguments"),
    ]
    for change, kind in rejected:
        fresh = dict(submission, bond_coin=coins(chain, submitter.address)[0].ref(), **change)
        assert failure_kind(run(chain, submitter, "SubmitData", **fresh)) == KIND[kind], kind
    bond_coin = coins(chain, submitter.address)[0]
    executed = run(chain, submitter, "SubmitData", gas=bond_coin, **dict(submission, bond_coin=bond_coin.ref()))
    assert executed.effects.status.success, executed.effects.status
    target = chain.state.targets[target_id]
    assert (target.status, target.bond_amount, target.submitter) == ("filled", len(data) * 10, submitter.address)
    again = dict(submission, bond_coin=coins(chain, auditor.address)[0].ref())
    assert failure_kind(run(chain, auditor, "SubmitData", **again)) == KIND["TargetNotOpen"]
    assert failure_kind(run(chain, auditor, "ClaimRewards", target_id=target_id)) == KIND["AuditWindowOpen"]
    assert failure_kind(run(chain, submitter, "ReportSubmission", target_id=target_id)) == KIND["CannotReportOneself"]
    assert failure_kind(run(chain, auditor, "ReportSubmission", target_id=target_id)) is None
    assert failure_kind(run(chain, auditor, "UndoReportSubmission", target_id=target_id)) is None

    chain.advance_epoch()
    assert chain.state.targets[target_id].status_at(chain.state.epoch) == "claimable"
    assert failure_kind(run(chain, auditor, "ReportSubmission", target_id=target_id)) == KIND["AuditWindowClosed"]
    balances = {w: total(chain, w.address) for w in (owner, submitter, auditor)}
    executed = run(chain, auditor, "ClaimRewards", target_id=target_id)
    assert executed.effects.status.success
    reward, fee = target.reward_pool, executed.effects.fee.total_fee
    claimer = reward // 10
    assert total(chain, auditor.address) - balances[auditor] == claimer - fee
    assert total(chain, submitter.address) - balances[submitter] == (reward - claimer) // 2 + target.bond_amount
    assert total(chain, owner.address) - balances[owner] == (reward - claimer) * 4 // 10
    assert failure_kind(run(chain, auditor, "ClaimRewards", target_id=target_id)) == KIND["TargetAlreadyClaimed"]


def _new_validator_fields(n):
    import nacl.signing
    network = bytes(nacl.signing.SigningKey(bytes([n, 1]) * 16).verify_key)
    worker = bytes(nacl.signing.SigningKey(bytes([n, 2]) * 16).verify_key)
    return dict(pubkey_bytes=bls.g2_point(1000 + n), network_pubkey_bytes=network, worker_pubkey_bytes=worker,
                proof_of_possession=bls.g1_point(1000 + n), net_address=f"/ip4/10.0.0.{n}/tcp/80/http".encode(),
                p2p_address=f"/ip4/10.0.0.{n}/udp/81".encode(), primary_address=f"/ip4/10.0.0.{n}/udp/82".encode(),
                proxy_address=b"")


def test_validator_kinds_take_effect_at_the_epoch_change(chain):
    v0 = Wallet(chain.accounts["validator-0"].secret)
    v1 = Wallet(chain.accounts["validator-1"].secret)
    newcomer, outsider = Wallet.numbered(5), Wallet.numbered(6)
    fund(chain, newcomer, [10 * KELM])
    fund(chain, outsider, [10 * KELM])
    fields = _new_validator_fields(5)
    steps = [
        (outsider, "ReportValidator", dict(reportee=v1.address), "NotAValidator"),
        (v0, "ReportValidator", dict(reportee=v0.address), "CannotReportOneself"),
        (v0, "ReportValidator", dict(reportee=v1.address), None),
        (v0, "SetCommissionRate", dict(new_rate=700), None),
        (v1, "UpdateValidatorMetadata", {f: (b"/ip4/10.9.9.9/tcp/1" if f == "next_epoch_network_address" else None)
                                         for f in records.UPDATE_VALIDATOR_FIELDS}, None),
        (newcomer, "AddValidator", dict(fields, pubkey_bytes=b"\x01" * 96), "InvalidArguments"),
        (newcomer, "AddValidator", dict(fields, proof_of_possession=b""), "MissingProofOfPossession"),
        (newcomer, "AddValidator", dict(fields, net_address=b"/ip4/127.0.0.1/tcp/8000/http"),
         "DuplicateValidatorMetadata"),
        (newcomer, "AddValidator", fields, None),
        (newcomer, "AddValidator", fields, "DuplicateValidator"),
    ]
    for wallet, kind, args, failure in steps:
        executed = run(chain, wallet, kind, **args)
        assert failure_kind(executed) == (KIND[failure] if failure else None), (kind, executed.effects.status)
    assert chain.state.validator_reports == {v1.address: {v0.address}}
    assert chain.state.validators[0].commission_rate == 200
    chain.advance_epoch()
    state = chain.state
    assert state.validators[0].commission_rate == 700
    assert state.validators[1].net_address == "/ip4/10.9.9.9/tcp/1"
    assert [v.address for v in state.validators][-1] == newcomer.address
    assert sum(v.voting_power for v in state.validators) == 10000

    removal = dict(pubkey_bytes=state.validators[2].protocol_pubkey)
    assert failure_kind(run(chain, v1, "RemoveValidator", **removal)) == KIND["InvalidArguments"]
    leaving = Wallet(chain.accounts["validator-2"].secret)
    assert failure_kind(run(chain, leaving, "RemoveValidator", **removal)) is None
    assert failure_kind(run(chain, leaving, "RemoveValidator", **removal)) == KIND["ValidatorAlreadyRemoved"]
    chain.advance_epoch()
    assert leaving.address not in [v.address for v in chain.state.validators]
    assert len(chain.state.inactive_validators) == 1


def test_an_epoch_ends_with_a_checkpoint_naming_the_next_committee(chain):
    first = len(chain.checkpoints)
    open_before = {t for t, target in chain.state.targets.items() if target.status == "open"}
    assert chain.advance_epoch() == 1
    last = chain.checkpoints[-1]
    assert (last.epoch, last.sequence_number) == (0, first)
    committee = last.summary.end_of_epoch_data.next_epoch_validator_committee
    assert committee.epoch == 1
    assert sum(m.weight for m in committee.members) == 10000
    assert all(bls.G2.decompress(m.authority_key) for m in committee.members)
    assert bls.G1.decompress(last.signature.signature) is not None
    change = chain.transactions[last.transactions[-1]].message
    assert change.transaction.kind.WhichOneof("kind") == "change_epoch"
    closed = chain.epoch_message(0)
    assert (closed.first_checkpoint, closed.last_checkpoint) == (0, first)
    assert chain.epoch_message(2) is None
    new = {t for t, target in chain.state.targets.items() if target.generation_epoch == 1}
    assert len(new) == 3
    chain.advance_epoch()
    assert all(chain.state.targets[t].status == "expired" for t in open_before)
    assert all(chain.state.targets[t].status == "open" for t in new)


def test_simulation_changes_nothing(chain):
    alice, bob = Wallet.numbered(1), Wallet.numbered(2)
    fund(chain, alice, [5 * KELM])
    coin = coins(chain, alice.address)[0]
    data = alice.data("TransferCoin", [coin.ref()], coin=coin.ref(), amount=KELM, recipient=bob.address)
    tx = wire.transaction_to_wire(data, chain.pb)
    simulated = chain.execute(tx, [], simulate=True)
    assert simulated.effects.status.success and total(chain, bob.address) == 0
    assert chain.store.current(coin.id) == coin
    executed = chain.execute(*alice.signed(data, chain.pb))
    assert executed.effects == simulated.effects


def test_a_multisig_account_signs_with_its_members(chain):
    import nacl.signing
    keys = [nacl.signing.SigningKey(bytes([40 + i]) * 32) for i in range(3)]
    pk = {"pk_map": [(Variant("Ed25519", bytes(k.verify_key)), 1) for k in keys], "threshold": 2}
    account = crypto.multisig_address(pk)
    faucet = Wallet(chain.accounts["faucet"].secret)
    gas = coins(chain, faucet.address)[0]
    chain.execute(*faucet.signed(faucet.data("PayCoins", [gas.ref()], coins=[gas.ref()], amounts=[KELM],
                                             recipients=[account]), chain.pb))
    coin = coins(chain, account)[0]
    data = Variant("V1", {"kind": Variant("TransferCoin", {"coin": coin.ref(), "amount": 1, "recipient": bytes(32)}),
                          "sender": account, "gas_payment": [coin.ref()]})
    digest = crypto.signing_digest(data)

    def signature(signers, bitmap):
        pb = chain.pb
        return [pb.UserSignature(scheme=2, multisig=pb.MultisigAggregatedSignature(
            signatures=[pb.MultisigMemberSignature(scheme=0, signature=keys[i].sign(digest).signature)
                        for i in signers],
            bitmap=bitmap, committee=pb.MultisigCommittee(threshold=2, members=[
                pb.MultisigMember(public_key=pb.MultisigMemberPublicKey(scheme=0, public_key=bytes(k.verify_key)),
                                  weight=1) for k in keys])))]

    tx = wire.transaction_to_wire(data, chain.pb)
    for signers, bitmap in (([0], 0b001), ([0, 2], 0b011)):
        with pytest.raises(GrpcError, match="signatures"):
            chain.execute(tx, signature(signers, bitmap))
    assert chain.execute(tx, signature([0, 2], 0b101)).effects.status.success


def test_read_masks_leave_out_what_was_not_asked_for(chain, node):
    pb = chain.pb
    message = chain.checkpoint_message(chain.checkpoints[0])
    masks.apply(message, pb.FieldMask(paths=["transactions.digest", "sequence_number"]))
    assert [f.name for f, _ in message.ListFields()] == ["sequence_number", "transactions"]
    assert [f.name for f, _ in message.transactions[0].ListFields()] == ["digest"]
    epoch = chain.epoch_message()
    masks.apply(epoch, pb.FieldMask(paths=["epoch", "protocol_config.protocol_version"]))
    assert [f.name for f, _ in epoch.ListFields()] == ["epoch", "protocol_config"]
    assert [f.name for f, _ in epoch.protocol_config.ListFields()] == ["protocol_version"]
    for paths in (["nope"], ["epoch.nope"], [""], ["system_state.validators.nope"]):
        with pytest.raises(GrpcError) as e:
            masks.check(pb.Epoch.DESCRIPTOR, paths)
        assert e.value.code == CODES["INVALID_ARGUMENT"]
    masks.check(pb.Epoch.DESCRIPTOR, ["system_state.validators.validators.staking_pool.exchange_rates"])
