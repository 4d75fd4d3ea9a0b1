"""The 24 transaction methods against the local network, which decodes every
transaction with its own codec: what it received is compared with the
arguments. Also the order in which bad arguments are reported, amounts,
fetched inputs, a lock conflict and failed executions."""
import pytest

from kelm_sdk import KelmClient, Keypair
from localnet import bls
from localnet.testing import localnet_fixture
from node_support import (
    KELM, FileServer, account, account_address, connect, created_model_id, derived, ed25519_point, funded,
    last_transaction, run, tensor_bcs, tensor_json, transactions,
)
from oracles import b58decode
from oracles import blake2b256 as blake2b

EMBEDDING = [0.125 * i - 0.5 for i in range(8)]  # the network's embeddings have 8 values
MIN_STAKE = 1 * KELM  # the local network's minimum model stake


# A fresh network for this module alone, whatever other modules did to theirs.
net = localnet_fixture(scope="module")


def ref_id(ref):
    """The object id of an object reference as the node shows it."""
    return "0x" + ref[0]


def calls_during(net, method, *args):
    """Runs method(*args) and returns (its result or exception, the node's gRPC methods it called)."""
    net.control("calls", clear=1)
    try:
        outcome = run(method, *args)
    except Exception as e:  # noqa: BLE001 - the caller looks at it
        outcome = e
    return outcome, [c.rsplit("/", 1)[1] for c in net.control("calls")["calls"]]


def test_transfers(net):
    async def body():
        client = await connect(net)
        alice, coins = await funded(client)
        bob = Keypair.generate()

        assert await client.transfer_coin(alice, bob.address(), 0.5) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["sender"]) == ("TransferCoin", "success", alice.address())
        assert tx["fields"]["amount"] == 500_000_000 and tx["fields"]["recipient"] == bob.address()
        # The transferred coin is the sender's largest, so also the gas coin.
        assert tx["fields"]["coin"] == tx["gas_payment"][0]

        assert await client.pay_coins(alice, [bob.address(), "0x1"], [0.25, 1.5]) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("PayCoins", "success")
        assert tx["fields"]["amounts"] == [250_000_000, 1_500_000_000]
        assert tx["fields"]["recipients"] == [bob.address(), "0" * 63 + "1"]
        assert len(tx["fields"]["coins"]) == 1

        assert await client.transfer_objects(alice, bob.address(), coins[3:5]) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("TransferObjects", "success")
        assert [ref_id(r) for r in tx["fields"]["objects"]] == coins[3:5]
        assert tx["fields"]["recipient"] == bob.address()

    run(body())


def test_amounts(net):
    async def body():
        client = await connect(net)
        alice, _ = await funded(client)
        before = transactions(net)
        # A negative or NaN amount is refused at the call; nothing is sent.
        for call in (lambda: client.transfer_coin(alice, "0x2", -1.0),
                     lambda: client.transfer_coin(alice, "0x2", float("nan")),
                     lambda: client.add_stake(alice, "0x2", -0.5),
                     lambda: client.pay_coins(alice, ["0x2", "0x3"], [1.0, float("-inf")])):
            with pytest.raises(ValueError, match="must not be negative or NaN"):
                call()
        assert transactions(net) == before

        # Too large saturates at 2^64 - 1; the network refuses to split that much.
        with pytest.raises(RuntimeError, match="^Transaction failed: TransferCoin failed: "):
            await client.transfer_coin(alice, "0x2", 1e20)
        assert last_transaction(net)["fields"]["amount"] == 2**64 - 1

        # Mismatched and empty lists go to the network unchanged, which judges them.
        with pytest.raises(RuntimeError, match="^Transaction failed: PayCoins failed: "):
            await client.pay_coins(alice, ["0x2", "0x3"], [0.5, 0.5, 0.5])
        assert last_transaction(net)["fields"]["amounts"] == [500_000_000] * 3
        with pytest.raises(RuntimeError, match="^Transaction failed: PayCoins failed: "):
            await client.pay_coins(alice, (), [])
        assert last_transaction(net)["fields"]["recipients"] == []

    run(body())


def test_object_references_are_fetched_in_order(net):
    client = run(connect(net))
    alice, coins = run(funded(client))
    missing = "0x" + "ab" * 32
    outcome, calls = calls_during(net, client.transfer_objects, alice, alice.address(),
                                  [coins[0], missing, coins[1]])
    assert isinstance(outcome, RuntimeError)
    assert str(outcome).startswith(f'status: NotFound, message: "object {missing} not found"')
    # The first id is read, the second fails, the third is never read, and
    # nothing is executed.
    assert calls == ["GetObject", "GetObject"]

    with pytest.raises(RuntimeError, match="^Transaction failed: TransferObjects failed: "):
        run(client.transfer_objects, alice, alice.address(), [])
    assert last_transaction(net)["fields"]["objects"] == []


def test_staking(net):
    async def body():
        client = await connect(net)
        alice, _ = await funded(client)
        validator = account_address(net, "validator-1")

        assert await client.add_stake(alice, validator, 1.0) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("AddStake", "success")
        assert (tx["fields"]["address"], tx["fields"]["amount"]) == (validator, KELM)
        staked = [c["id"] for c in tx["created"] if c["type"] == "StakedKelm"]
        assert len(staked) == 1

        # Omitted or None: no amount; 0.0 is an amount. The network judges both.
        for kwargs, amount in (({}, None), ({"amount": None}, None), ({"amount": 0.0}, 0)):
            try:
                await client.add_stake(alice, validator, **kwargs)
            except RuntimeError as e:
                assert str(e).startswith("Transaction failed: AddStake failed: ")
            assert last_transaction(net)["fields"]["amount"] == amount

        assert await client.withdraw_stake(alice, staked[0]) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], ref_id(tx["fields"]["staked_kelm"])) == ("WithdrawStake", "success", staked[0])

    run(body())


def test_models_and_submissions(net):
    """A model's life and a submission's, each step checked against what the node decoded."""
    weights, key = KelmClient.encrypt_weights(b"first weights" * 100)
    new_weights, new_key = KelmClient.encrypt_weights(b"second weights" * 50)
    data = b"submitted data"
    new_embedding = [-v for v in EMBEDDING]

    async def body(server):
        client = await connect(net)
        alice, _ = await funded(client)
        bob, _ = await funded(client)

        # Without stake_amount the minimum stake is read (a second GetEpoch).
        net.control("calls", clear=1)
        assert await client.commit_model(alice, server.url("/w1"), weights, key, EMBEDDING, 150) is None
        assert [c for c in net.control("calls")["calls"] if c.endswith("/GetEpoch")] == ["/kelm.rpc.LedgerService/GetEpoch"] * 2
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("CommitModel", "success")
        digest = blake2b(weights).hex()
        assert tx["fields"] == {
            "manifest": {"V1": {"url": server.url("/w1"), "metadata": {"V1": {"checksum": digest, "size": len(weights)}}}},
            "weights_commitment": digest,
            "architecture_version": 1,
            "embedding_commitment": blake2b(tensor_bcs(EMBEDDING)).hex(),
            "decryption_key_commitment": blake2b(b58decode(key)).hex(),
            "stake_amount": MIN_STAKE,
            "commission_rate": 150,
        }
        model_id = created_model_id(tx)

        # A given stake is used as it is, 0.0 too, and the system state is not read.
        net.control("calls", clear=1)
        with pytest.raises(RuntimeError, match="^Transaction failed: CommitModel failed: "):
            await client.commit_model(alice, server.url("/w1"), weights, key, EMBEDDING, 150, stake_amount=0.0)
        assert [c for c in net.control("calls")["calls"] if c.endswith("/GetEpoch")] == ["/kelm.rpc.LedgerService/GetEpoch"]
        assert last_transaction(net)["fields"]["stake_amount"] == 0

        # The network checks the reveal against the commitments it holds.
        assert await client.reveal_model(alice, model_id, key, EMBEDDING) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("RevealModel", "success")
        assert tx["fields"] == {"model_id": model_id[2:], "decryption_key": b58decode(key).hex(),
                                "embedding": tensor_json(EMBEDDING)}

        assert await client.commit_model_update(alice, model_id, server.url("/w2"), new_weights, new_key,
                                                new_embedding) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("CommitModelUpdate", "success")
        assert tx["fields"]["model_id"] == model_id[2:]
        assert tx["fields"]["manifest"]["V1"]["url"] == server.url("/w2")
        assert tx["fields"]["embedding_commitment"] == blake2b(tensor_bcs(new_embedding)).hex()
        assert tx["fields"]["decryption_key_commitment"] == blake2b(b58decode(new_key)).hex()
        assert await client.reveal_model_update(alice, model_id, new_key, new_embedding) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("RevealModelUpdate", "success")
        assert tx["fields"] == {"model_id": model_id[2:], "decryption_key": b58decode(new_key).hex(),
                                "embedding": tensor_json(new_embedding)}
        assert await client.fetch_model(model_id) == new_weights

        assert await client.set_model_commission_rate(alice, model_id, 300) is None
        assert last_transaction(net)["fields"] == {"model_id": model_id[2:], "new_rate": 300}
        assert await client.add_stake_to_model(bob, model_id, 2.0) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]["amount"]) == ("AddStakeToModel", "success", 2 * KELM)
        assert await client.report_model(bob, model_id) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("ReportModel", "success", {"model_id": model_id[2:]})
        assert await client.undo_report_model(bob, model_id) is None
        assert last_transaction(net)["fields"] == {"model_id": model_id[2:]}

        # A submission: its manifest is computed from the data, which itself is not sent.
        target = (await client.get_targets())[0]
        assert await client.submit_data(bob, target.id, data, server.url("/data"), model_id, EMBEDDING, 0.5,
                                        [0.1, 0.2]) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("SubmitData", "success")
        fields = tx["fields"]
        assert fields["target_id"] == target.id[2:] and fields["model_id"] == model_id[2:]
        assert fields["data_manifest"] == {"V1": {"url": server.url("/data"), "metadata": {
            "V1": {"checksum": blake2b(data).hex(), "size": len(data)}}}}
        assert (fields["embedding"], fields["distance_score"], fields["loss_score"]) == (
            tensor_json(EMBEDDING), tensor_json([0.5]), tensor_json([0.1, 0.2]))
        assert await client.fetch_submission_data(target.id) == data
        assert [t.id for t in await client.get_targets(status="filled")] == [target.id]

        assert await client.report_submission(alice, target.id) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("ReportSubmission", "success", {"target_id": target.id[2:]})
        assert await client.undo_report_submission(alice, target.id) is None
        assert last_transaction(net)["fields"] == {"target_id": target.id[2:]}

        await client.advance_epoch()
        assert target.id in [t.id for t in await client.get_targets(claimable=True)]
        assert await client.claim_rewards(alice, target.id) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("ClaimRewards", "success", {"target_id": target.id[2:]})
        assert [t.status for t in await client.get_targets(status="claimed")] == ["claimed"]

        assert await client.deactivate_model(alice, model_id) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("DeactivateModel", "success", {"model_id": model_id[2:]})

    with FileServer({"/w1": weights, "/w2": new_weights, "/data": data}) as server:
        run(body(server))


def test_submission_without_coins(net):
    client = run(connect(net))
    poor = Keypair.generate()
    with pytest.raises(RuntimeError, match="^No bond coin found for address " + poor.address() + "$"):
        run(client.submit_data, poor, "0x1", b"d", "http://127.0.0.1/d", "0x2", [1.0], 0.5, [])
    with pytest.raises(RuntimeError, match="^No coin found for " + poor.address() + "$"):
        run(client.transfer_coin, poor, "0x1", 1.0)


def test_validators(net):
    validator, other = account(net, "validator-0"), account_address(net, "validator-2")

    async def body():
        client = await connect(net)
        assert await client.set_validator_commission_rate(validator, 500) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("SetCommissionRate", "success", {"new_rate": 500})

        assert await client.report_validator(validator, other) is None
        assert last_transaction(net)["fields"] == {"reportee": other}
        assert await client.undo_report_validator(validator, "0x" + other) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"], tx["fields"]) == ("UndoReportValidator", "success", {"reportee": other})

        # Signer alone: all eight fields absent.
        assert await client.update_validator_metadata(validator) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("UpdateValidatorMetadata", "success")
        assert set(tx["fields"].values()) == {None} and len(tx["fields"]) == 8
        # Bytes, a bytearray and a list of ints are all byte strings.
        await client.update_validator_metadata(
            validator, next_epoch_network_address=b"/ip4/127.0.0.1/tcp/9990/http",
            next_epoch_p2p_address=list(b"/ip4/127.0.0.1/udp/9991"),
            next_epoch_worker_pubkey=bytearray(ed25519_point(1001)))
        tx = last_transaction(net)
        assert tx["status"] == "success"
        assert tx["fields"]["next_epoch_network_address"] == b"/ip4/127.0.0.1/tcp/9990/http".hex()
        assert tx["fields"]["next_epoch_p2p_address"] == b"/ip4/127.0.0.1/udp/9991".hex()
        assert tx["fields"]["next_epoch_worker_pubkey"] == ed25519_point(1001).hex()
        assert tx["fields"]["next_epoch_primary_address"] is None

        newcomer, _ = await funded(client)
        # The label is the kind's name, not the method's.
        with pytest.raises(RuntimeError, match="^Transaction failed: SetCommissionRate failed: "):
            await client.set_validator_commission_rate(newcomer, 10)
        keys = [bls.g2_point(4242), ed25519_point(1002), ed25519_point(1003), bls.g1_point(4242)]
        addresses = [b"/ip4/127.0.0.1/tcp/9200/http", b"/ip4/127.0.0.1/udp/9201", b"/ip4/127.0.0.1/udp/9202",
                     b"/ip4/127.0.0.1/tcp/9203/http"]
        assert await client.add_validator(newcomer, *keys, *addresses) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("AddValidator", "success")
        names = ["pubkey_bytes", "network_pubkey_bytes", "worker_pubkey_bytes", "proof_of_possession", "net_address",
                 "p2p_address", "primary_address", "proxy_address"]
        assert tx["fields"] == {name: value.hex() for name, value in zip(names, keys + addresses)}

        leaving = account(net, "validator-3")
        scalar = int.from_bytes(derived("validator 3 protocol key"), "big") % bls.R or 1
        assert await client.remove_validator(leaving, bls.g2_point(scalar)) is None
        tx = last_transaction(net)
        assert (tx["kind"], tx["status"]) == ("RemoveValidator", "success")
        assert tx["fields"] == {"pubkey_bytes": bls.g2_point(scalar).hex()}

    run(body())


def test_lock_conflict_is_retried(net):
    client = run(connect(net))
    alice, _ = run(funded(client))
    net.control("lock-conflicts", count=1)
    outcome, calls = calls_during(net, client.transfer_coin, alice, "0x5", 0.25)
    assert outcome is None
    assert calls.count("ExecuteTransaction") == 2
    assert last_transaction(net)["status"] == "success"


def test_node_failures_reach_python(net):
    client = run(connect(net))
    alice, _ = run(funded(client))
    net.control("fail", method="ExecuteTransaction", code="UNAVAILABLE", message="try later", count=1)
    with pytest.raises(RuntimeError, match="^gRPC error: .*try later"):
        run(client.transfer_coin, alice, "0x5", 0.25)
    net.control("fail", method="GetEpoch", code="INTERNAL", message="broken", count=1)
    with pytest.raises(RuntimeError, match='^status: Internal, message: "broken"'):
        run(client.commit_model, alice, "http://127.0.0.1/w", b"w", KEY, [1.0], 1)
    net.control("reset")


# --- arguments, on the caller's thread --------------------------------------------------------

@pytest.fixture(scope="module")
def offline():
    """A client of a node that is never reached: arguments fail before any call."""
    return run(KelmClient, "http://127.0.0.1:1")


SIGNER = Keypair.generate()
KEY = KelmClient.encrypt_weights(b"", key=bytes(range(32)))[1]  # Base58 of 32 bytes
SHORT_KEY = "1" * 31  # 31 zero bytes
ADDRESS_ERROR = r"^Unable to parse AccountAddress \(must be hex string of length 32\)$"
ID_ERROR = "^ObjectID hex literal must start with 0x$"


@pytest.mark.parametrize("method, args, error, text", [
    # Extraction (types) comes first, in signature order, then parsing.
    ("transfer_coin", ("x", "bad", -1.0), TypeError, "^argument 'signer': 'str' object is not an instance of 'Keypair'$"),
    ("transfer_coin", (SIGNER, "bad", "1.0"), TypeError, "^argument 'amount': "),
    ("transfer_coin", (SIGNER, "bad", -1.0), ValueError, ADDRESS_ERROR),
    ("transfer_coin", (SIGNER, "0x1", -1.0), ValueError, "^amount must not be negative or NaN, got -1.0$"),
    ("transfer_objects", (SIGNER, "0x1", "0x2"), TypeError, "^argument 'object_ids': Can't extract `str` to `Vec`$"),
    ("transfer_objects", (SIGNER, "0x1", ["0x2", 3]), TypeError, "^argument 'object_ids': "),
    ("transfer_objects", (SIGNER, "0x1", ["0x2", "x", "y"]), ValueError, ID_ERROR),
    ("pay_coins", (SIGNER, ["0x1", "?"], [-1.0]), ValueError, ADDRESS_ERROR),
    ("pay_coins", (SIGNER, ["0x1"], "1"), TypeError, "^argument 'amounts': Can't extract `str` to `Vec`$"),
    # commit_model: URL, embedding, key, stake, whatever their places.
    ("commit_model", (SIGNER, "weights.bin", b"w", "0", [], 1), ValueError, "^Invalid URL: "),
    ("commit_model", (SIGNER, "http://w/", b"w", "0", [], 1), ValueError, "^Embedding cannot be empty$"),
    ("commit_model", (SIGNER, "http://w/", b"w", "0", [1.0], 1), ValueError,
     "^Invalid base58 for decryption-key: Invalid value was given to the function$"),
    ("commit_model", (SIGNER, "http://w/", b"w", KEY, [1.0], 1, -2.0), ValueError, "^stake_amount must not be negative"),
    ("commit_model", (SIGNER, "weights.bin", bytearray(b"w"), "0", [], 1), TypeError, "^argument 'encrypted_weights': "),
    ("commit_model", (SIGNER, "weights.bin", b"w", "0", [], -1), OverflowError, ""),
    ("commit_model_update", (SIGNER, "x", "weights.bin", b"w", "0", []), ValueError, ID_ERROR),
    ("reveal_model", (SIGNER, "0x1", SHORT_KEY, []), ValueError, "^decryption-key must be exactly 32 bytes$"),
    ("reveal_model_update", (SIGNER, "0x1", KEY, []), ValueError, "^Embedding cannot be empty$"),
    ("reveal_model", (SIGNER, "0x1", KEY, "1.0"), TypeError, "^argument 'embedding': Can't extract `str` to `Vec`$"),
    # submit_data: both ids, then the URL, then the embedding.
    ("submit_data", (SIGNER, "0x1", b"d", "nope", "bad", [], 0.5, []), ValueError, ID_ERROR),
    ("submit_data", (SIGNER, "0x1", b"d", "nope", "0x2", [], 0.5, []), ValueError, "^Invalid URL: "),
    ("submit_data", (SIGNER, "0x1", b"d", "http://d/", "0x2", [], 0.5, []), ValueError, "^Embedding cannot be empty$"),
    ("submit_data", (SIGNER, "0x1", bytearray(b"d"), "nope", "bad", [], 0.5, []), TypeError, "^argument 'data': "),
    ("submit_data", (SIGNER, "0x1", b"d", "nope", "bad", [], "0.5", []), TypeError, "^argument 'distance_score': "),
    ("set_validator_commission_rate", (SIGNER, -1), OverflowError, ""),
    ("set_validator_commission_rate", (SIGNER, 1.5), TypeError, "^argument 'new_rate': "),
    ("set_model_commission_rate", (SIGNER, "0x1", 2**64), OverflowError, ""),
    ("add_validator", (SIGNER, "k", b"", b"", b"", b"", b"", b"", b""), TypeError,
     "^argument 'pubkey_bytes': Can't extract `str` to `Vec`$"),
    ("remove_validator", (SIGNER, [1, 256]), OverflowError, ""),
    ("report_validator", (SIGNER, ""), ValueError, ADDRESS_ERROR),
    ("withdraw_stake", (SIGNER, None), TypeError, "^argument 'staked_kelm_id': "),
])
def test_bad_arguments_raise_at_the_call(offline, method, args, error, text):
    # No event loop runs here: the argument errors come before the awaitable.
    with pytest.raises(error, match=text):
        getattr(offline, method)(*args)


def test_binding(offline):
    with pytest.raises(TypeError, match=r"^KelmClient.update_validator_metadata\(\) got an unexpected keyword argument 'x'$"):
        offline.update_validator_metadata(SIGNER, x=b"")
    with pytest.raises(TypeError, match=r"^KelmClient.transfer_coin\(\) missing 1 required positional argument: 'amount'$"):
        offline.transfer_coin(SIGNER, "0x1")
    assert KelmClient.set_validator_commission_rate.__text_signature__ == "($self, signer, new_rate)"
    assert KelmClient.commit_model.__doc__.startswith("Commit a model: computes manifest, commitments, signs, and executes.")
    # Good arguments without a running loop: asyncio's own error, after parsing.
    with pytest.raises(RuntimeError, match="no running event loop"):
        offline.transfer_coin(SIGNER, "0x1", 1.0)
