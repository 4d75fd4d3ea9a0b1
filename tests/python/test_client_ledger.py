"""The ledger queries of KelmClient against the local network: balances,
objects, versions, epochs, checkpoints and transactions."""
import asyncio

import pytest

from network import account, run, script
from oracles import b58encode

OBJECT_ATTRIBUTES = ("data", "owner", "previous_transaction", "id", "version", "digest")


def outcome(awaitable):
    """The result, or (exception type, text)."""
    async def main():
        try:
            return await awaitable
        except Exception as e:  # noqa: BLE001: the tests compare it
            return type(e), str(e)
    return main()


@pytest.fixture(scope="module")
def reader(localnet):
    """The genesis account this module only reads: one coin of 1000 KELM and one stake."""
    return account(localnet, "validator-3")[1]


@pytest.mark.parametrize("reply, expected", [
    ({"balance": "1500000000"}, 1.5),
    ({"balance": "0"}, 0.0),
    ({"balance": str(2**53 + 1)}, float(2**53) / 1e9),
    ({"balance": str(2**64 - 1)}, 18446744073.709553),
])
def test_balance_in_kelm(localnet, reply, expected):
    script(localnet, "GetBalance", reply)
    assert run(localnet, lambda c: c.get_balance("0x1")) == expected


def test_balances(localnet, reader):
    async def body(client):
        return [await outcome(client.get_balance(address)) for address in (reader, "0x" + reader.upper())]
    assert run(localnet, body) == [1000.0, 1000.0]
    script(localnet, "GetBalance", {})
    kind, text = run(localnet, lambda c: outcome(c.get_balance(reader)))
    assert kind is RuntimeError and text.startswith('status: NotFound, message: "balance not found in response"')


def test_address_texts_are_parsed_when_awaited(localnet):
    async def body(client):
        awaitable = client.get_balance("a" * 63)  # no exception yet
        with pytest.raises(TypeError) as e:
            client.get_balance(b"0x1")
        assert str(e.value).startswith("argument 'address': ")
        return await outcome(awaitable)
    assert run(localnet, body) == (ValueError, "Unable to parse AccountAddress (must be hex string of length 32)")


def test_objects(localnet, reader):
    async def body(client):
        coin, = await client.list_owned_objects(reader, "coin")
        again = await client.get_object("0x" + coin.id[2:].upper().lstrip("0"))
        versioned = await client.get_object_with_version(coin.id, coin.version)
        return coin, again, versioned
    coin, again, versioned = run(localnet, body)
    assert list(vars(coin)) == list(OBJECT_ATTRIBUTES)
    assert coin.id.startswith("0x") and len(coin.id) == 66 and coin.id == coin.id.lower()
    assert coin.version == coin.data.version and isinstance(coin.digest, str)
    assert vars(again) == vars(coin) == vars(versioned)


def test_object_failures(localnet, reader):
    missing = "0x" + "ab" * 32

    async def body(client):
        coin, = await client.list_owned_objects(reader, "coin")
        results = [await outcome(client.get_object("abc")), await outcome(client.get_object(missing)),
                   await outcome(client.get_object_with_version(coin.id, coin.version + 100))]
        with pytest.raises(OverflowError):
            client.get_object_with_version(coin.id, -1)
        with pytest.raises(TypeError):
            client.get_object_with_version(coin.id, "3")
        script(localnet, "GetObject", {"object": {"object_id": "not hex"}}, merge=True)
        results.append(await outcome(client.get_object(coin.id)))
        return results
    bad_id, not_found, no_version, unconvertible = run(localnet, body)
    assert bad_id == (ValueError, "ObjectID hex literal must start with 0x")
    assert not_found[0] is RuntimeError and not_found[1].startswith("status: NotFound, message: ")
    assert no_version[0] is RuntimeError and no_version[1].startswith("status: NotFound, message: ")
    assert unconvertible[0] is RuntimeError
    assert unconvertible[1].startswith('status: Unknown, message: "error converting from protobuf: ')


def test_versions(localnet):
    async def body(client):
        return await client.get_protocol_version(), await client.get_architecture_version()
    assert run(localnet, body) == (1, 1)


EPOCH_ATTRIBUTES = ("epoch", "first_checkpoint_id", "epoch_start_timestamp_ms", "end_of_epoch_info")


@pytest.mark.parametrize("epoch, expected", [
    ({"epoch": "5", "first_checkpoint": "100", "start": "1970-01-01T00:16:40.250Z"}, (5, 100, 1000250, None)),
    ({"epoch": "5", "first_checkpoint": "100", "start": "1970-01-01T00:16:40.250999Z", "last_checkpoint": "199"},
     (5, 100, 1000250, (199, None))),
    ({"epoch": "6", "last_checkpoint": "0", "end": "2023-11-14T22:13:20.001Z"}, (6, 0, 0, (0, 1700000000001))),
    ({"end": "2023-11-14T22:13:20Z"}, (0, 0, 0, None)),
    ({}, (0, 0, 0, None)),
])
def test_epoch_record(localnet, epoch, expected):
    script(localnet, "GetEpoch", {"epoch": epoch})
    info = run(localnet, lambda c: c.get_epoch())
    assert list(vars(info)) == list(EPOCH_ATTRIBUTES)
    end = info.end_of_epoch_info
    if end is not None:
        assert list(vars(end)) == ["last_checkpoint_id", "epoch_end_timestamp_ms"]
        end = (end.last_checkpoint_id, end.epoch_end_timestamp_ms)
    assert (info.epoch, info.first_checkpoint_id, info.epoch_start_timestamp_ms, end) == expected


def test_epochs(localnet):
    current = localnet.control("status")["epoch"]

    async def body(client):
        script(localnet, "GetEpoch", {})
        missing = await outcome(client.get_epoch())
        with pytest.raises(OverflowError):
            client.get_epoch(-1)
        with pytest.raises(TypeError):
            client.get_epoch("0")
        return (await client.get_epoch(), await client.get_epoch(None), await client.get_epoch(0),
                await outcome(client.get_epoch(10**9)), missing)
    latest, latest_again, first, unknown, missing = run(localnet, body)
    assert latest.epoch == latest_again.epoch == current and first.epoch == 0
    assert first.epoch_start_timestamp_ms > 0
    assert unknown[0] is RuntimeError and unknown[1].startswith("status: NotFound")
    assert missing == (RuntimeError, "get_epoch response missing epoch data")


def test_checkpoints(localnet):
    async def body(client):
        with pytest.raises(OverflowError):
            client.get_checkpoint_summary(2**64)
        return (await client.get_latest_checkpoint(), await client.get_checkpoint_summary(0),
                await outcome(client.get_checkpoint_summary(10**9)))
    latest, first, unknown = run(localnet, body)
    assert list(vars(latest)) == list(vars(first)) == ["data", "auth_signature"]
    assert first.data.sequence_number == 0 and latest.data.sequence_number >= 0
    assert unknown[0] is RuntimeError and unknown[1].startswith("status: NotFound")


def test_transactions(localnet, reader):
    async def body(client):
        stake, = await client.list_owned_objects(reader, "staked_kelm")
        genesis = await client.get_transaction(stake.previous_transaction)
        return (genesis, await outcome(client.get_transaction(b58encode(b"\1" * 31))),
                await outcome(client.get_transaction("0OIl")),
                await outcome(client.get_transaction(b58encode(b"\7" * 32))))
    genesis, short, not_base58, unknown = run(localnet, body)
    assert list(vars(genesis)) == ["V1"]
    assert short == (ValueError, "Invalid digest length. Expected 32 bytes")
    assert not_base58[0] is ValueError
    assert unknown[0] is RuntimeError and unknown[1].startswith("status: NotFound")


def test_a_client_lives_on_while_its_calls_run(localnet, reader):
    async def main():
        from kelm_sdk import KelmClient
        client = await KelmClient(localnet.node_url)
        pending = [client.get_balance(reader) for _ in range(20)]
        del client
        return await asyncio.gather(*pending)
    assert asyncio.run(main()) == [1000.0] * 20
