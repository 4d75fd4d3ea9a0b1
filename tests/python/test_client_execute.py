"""execute_transaction, simulate_transaction and list_owned_objects against
the local network. Transaction data is written with the local network's
own canonical codec, so the module's decoding is checked against it."""
import pytest

from kelm_sdk import Keypair
from localnet import bcs, records
from localnet.bcs import Variant
from network import account, outcome_of, run, script
from oracles import b58decode

KELM = 10**9


def ref(obj):
    """The canonical form of an object's reference, from its rendering."""
    return bytes.fromhex(obj.id[2:]), obj.version, b58decode(obj.digest)


def transfer_data(sender, coin, amount, recipient):
    kind = Variant("TransferCoin", {"coin": ref(coin), "amount": amount, "recipient": bytes.fromhex(recipient)})
    data = Variant("V1", {"kind": kind, "sender": bytes.fromhex(sender), "gas_payment": [ref(coin)]})
    return bcs.to_bytes(records.TransactionData, data)


def test_simulate_then_execute_a_signed_transfer(localnet):
    secret, sender = account(localnet, "validator-2")
    recipient = "5" * 64

    async def body(client):
        coin = max(await client.list_owned_objects(sender, "coin"), key=lambda c: int.from_bytes(c.data.contents[32:], "little"))
        data = transfer_data(sender, coin, KELM, recipient)
        simulated = await client.simulate_transaction(data)
        before = await client.get_balance(recipient)
        executed = await client.execute_transaction(Keypair.from_secret_key(secret).sign(data))
        return simulated, executed, before, await client.get_balance(recipient)
    simulated, executed, before, after = run(localnet, body)
    assert list(vars(simulated)) == list(vars(executed)) == ["V1"]
    assert simulated.V1.status == executed.V1.status == "Success"
    assert simulated.V1.transaction_digest == executed.V1.transaction_digest
    assert after == before + 1.0


def test_a_failed_execution_still_returns_its_effects(localnet):
    secret, sender = account(localnet, "validator-1")

    async def body(client):
        coin = (await client.list_owned_objects(sender, "coin"))[0]
        data = transfer_data(sender, coin, 10**18, "6" * 64)  # more than the coin holds
        return await client.execute_transaction(Keypair.from_secret_key(secret).sign(data))
    effects = run(localnet, body)
    assert list(vars(effects.V1.status)) == ["Failure"]


def test_byte_argument_forms(localnet):
    _, sender = account(localnet, "validator-1")

    async def body(client):
        coin = (await client.list_owned_objects(sender, "coin"))[0]
        data = transfer_data(sender, coin, 1, "6" * 64)
        digests = [(await client.simulate_transaction(form)).V1.transaction_digest
                   for form in (data, bytearray(data), list(data), tuple(data))]
        with pytest.raises(TypeError) as e:
            client.simulate_transaction("00")
        with pytest.raises(OverflowError):
            client.execute_transaction([256])
        return digests, str(e.value)
    digests, text = run(localnet, body)
    assert len(set(digests)) == 1
    assert text == "argument 'tx_data_bytes': Can't extract `str` to `Vec`"


def test_bytes_that_do_not_decode(localnet):
    secret, sender = account(localnet, "validator-1")

    async def body(client):
        coin = (await client.list_owned_objects(sender, "coin"))[0]
        data = transfer_data(sender, coin, 1, "6" * 64)
        signed = Keypair.from_secret_key(secret).sign(data)
        return [await outcome_of(lambda c: c.execute_transaction(signed + b"\0"))(client),
                await outcome_of(lambda c: c.execute_transaction(data))(client),
                await outcome_of(lambda c: c.simulate_transaction(signed))(client),
                await outcome_of(lambda c: c.simulate_transaction(data + b"\0"))(client),
                await outcome_of(lambda c: c.simulate_transaction(b""))(client)]
    for kind, _ in run(localnet, body):
        assert kind is ValueError


def test_node_failures_of_execute_and_simulate(localnet):
    _, sender = account(localnet, "validator-1")
    localnet.control("fail", method="SimulateTransaction", code="UNAVAILABLE", message="busy")

    async def body(client):
        coin = (await client.list_owned_objects(sender, "coin"))[0]
        return await outcome_of(lambda c: c.simulate_transaction(transfer_data(sender, coin, 1, "6" * 64)))(client)
    kind, text = run(localnet, body)
    assert kind is RuntimeError and text.startswith('status: Unavailable, message: "busy"')


def test_listing_by_type_and_limit(localnet):
    _, faucet = account(localnet, "faucet")
    _, validator = account(localnet, "validator-3")

    async def body(client):
        return {
            "all": await client.list_owned_objects(validator),
            "coins": await client.list_owned_objects(validator, "COIN"),
            "stakes": await client.list_owned_objects(owner=validator, object_type="Staked_Kelm"),
            "targets": await client.list_owned_objects(validator, "target"),
            "two": await client.list_owned_objects(faucet, "coin", 2),
            "faucet": await client.list_owned_objects(faucet, limit=None),
            "nobody": await client.list_owned_objects("9" * 64),
        }
    listed = run(localnet, body)
    assert sorted(o.data.object_type for o in listed["all"]) == ["Coin", "StakedKelm"]
    assert [o.data.object_type for o in listed["coins"]] == ["Coin"]
    assert [o.data.object_type for o in listed["stakes"]] == ["StakedKelm"]
    assert listed["targets"] == [] and listed["nobody"] == []
    assert len(listed["two"]) == 2 and len(listed["faucet"]) >= 3
    assert [o.id for o in listed["two"]] == [o.id for o in listed["faucet"][:2]]
    assert list(vars(listed["coins"][0])) == ["data", "owner", "previous_transaction", "id", "version", "digest"]


def test_listing_failures(localnet):
    _, validator = account(localnet, "validator-3")

    async def body(client):
        with pytest.raises(OverflowError):
            client.list_owned_objects(validator, None, -1)
        with pytest.raises(OverflowError):
            client.list_owned_objects(validator, None, 2**32)
        with pytest.raises(TypeError):
            client.list_owned_objects(validator, 1)
        unknown = await outcome_of(lambda c: c.list_owned_objects(validator, "staked-kelm"))(client)
        rejected = await outcome_of(lambda c: c.list_owned_objects("not an address"))(client)
        localnet.control("fail", method="ListOwnedObjects", code="INTERNAL", message="page lost")
        failed = await outcome_of(lambda c: c.list_owned_objects(validator))(client)
        return unknown, rejected, failed
    unknown, rejected, failed = run(localnet, body)
    assert unknown == (ValueError, "Unknown object type 'staked-kelm'. Valid types: coin, staked_kelm, target, system_state")
    assert rejected[0] is RuntimeError and rejected[1].startswith("status: InvalidArgument")
    assert failed[0] is RuntimeError and failed[1].startswith('status: Internal, message: "page lost"')


def test_a_listing_with_an_object_that_does_not_convert(localnet):
    _, validator = account(localnet, "validator-3")
    script(localnet, "ListOwnedObjects", {"objects": [{"object_id": "zz"}]})
    kind, text = run(localnet, outcome_of(lambda c: c.list_owned_objects(validator)))
    assert kind is RuntimeError and text.startswith("status: Unknown")
