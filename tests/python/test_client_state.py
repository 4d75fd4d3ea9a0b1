"""The system-state, model and epoch methods of KelmClient against the
local network, with model registries merged into its replies."""
import base64
import time
import types

import pytest

from network import outcome_of, run, script
from oracles import b58encode


def model_id(n):
    return "0x" + format(n, "064x")


def b64(data):
    return base64.b64encode(data).decode()


def wire_model(n, revealed=True, stake=2_500_000_000, pending=False):
    """A kelm.rpc.Model in protobuf JSON; distinct values derive from n."""
    manifest = {"manifest_v1": {"url": f"http://weights.example/{n}",
                                "metadata": {"metadata_v1": {"checksum": b64(bytes([n]) * 32), "size": str(100 + n)}}}}
    model = {
        "owner": format(n, "064x"), "architecture_version": "1", "manifest": manifest,
        "weights_commitment": b64(bytes(32)), "embedding_commitment": b64(bytes(32)),
        "decryption_key_commitment": b64(bytes(32)), "commit_epoch": str(n),
        "staking_pool": {"id": model_id(1000 + n), "kelm_balance": str(stake), "rewards_pool": "0",
                         "pool_token_balance": "0", "pending_stake": "0", "pending_total_kelm_withdraw": "0",
                         "pending_pool_token_withdraw": "0"},
        "commission_rate": "100", "next_epoch_commission_rate": "150",
    }
    if revealed:
        model["decryption_key"] = b64(bytes([n + 1]) * 32)
        model["embedding"] = [0.5, -1.25, n]
    if pending:
        model["pending_update"] = {"manifest": manifest, "weights_commitment": b64(bytes(32)),
                                   "embedding_commitment": b64(bytes(32)),
                                   "decryption_key_commitment": b64(bytes(32)), "commit_epoch": "9"}
    return model


def script_registry(net, active=(), pending=(), inactive=(), count=1):
    """The next `count` system-state reads see these models (lists of (n, model))."""
    registry = {name: {model_id(n): model for n, model in models}
                for name, models in (("active_models", active), ("pending_models", pending),
                                     ("inactive_models", inactive))}
    script(net, "GetEpoch", {"epoch": {"system_state": {"model_registry": registry}}}, merge=True, count=count)


def test_system_state_and_parameters(localnet):
    async def body(client):
        return (await client.get_latest_system_state(), await client.get_embedding_dim(),
                await client.get_model_min_stake(), await client.get_next_epoch_timestamp(),
                await client.get_following_epoch_timestamp())
    state, dim, min_stake, next_start, following_start = run(localnet, body)
    assert isinstance(state, types.SimpleNamespace) and state.epoch == localnet.control("status")["epoch"]
    assert dim == state.parameters.target_embedding_dim == 8
    assert min_stake == 10**9 and isinstance(min_stake, int)
    duration = state.parameters.epoch_duration_ms
    assert next_start == state.epoch_start_timestamp_ms + duration
    assert following_start == state.epoch_start_timestamp_ms + 2 * duration


def test_epoch_timestamps_wrap(localnet):
    script(localnet, "GetEpoch", {"epoch": {"system_state": {"epoch_start_timestamp_ms": str(2**64 - 1)}}},
           merge=True, count=2)

    async def body(client):
        return await client.get_next_epoch_timestamp(), await client.get_following_epoch_timestamp()
    assert run(localnet, body) == (86_400_000 - 1, 2 * 86_400_000 - 1)


def test_active_models(localnet):
    script_registry(localnet, active=[(3, wire_model(3, pending=True)), (1, wire_model(1)),
                                      (2, wire_model(2, revealed=False))],
                    pending=[(4, wire_model(4))], inactive=[(5, wire_model(5))])
    models = run(localnet, lambda c: c.get_active_models())
    assert [m.model_id for m in models] == [model_id(1), model_id(3)]
    first = models[0]
    assert list(vars(first)) == [
        "model_id", "owner", "embedding", "stake", "commission_rate", "next_epoch_commission_rate", "commit_epoch",
        "has_pending_update"]
    assert vars(first) == {"model_id": model_id(1), "owner": format(1, "064x"), "embedding": [0.5, -1.25, 1.0],
                           "stake": 2.5, "commission_rate": 100, "next_epoch_commission_rate": 150,
                           "commit_epoch": 1, "has_pending_update": False}
    assert models[1].has_pending_update is True
    script_registry(localnet, active=[(2, wire_model(2, revealed=False))])
    assert run(localnet, lambda c: c.get_active_models()) == []


def test_model_manifests(localnet):
    script_registry(localnet, active=[(1, wire_model(1))], pending=[(4, wire_model(4))],
                    inactive=[(5, wire_model(5)), (6, wire_model(6, revealed=False))])
    found = run(localnet, lambda c: c.get_model_manifests(["0x1", model_id(5), "0x1", "0x4", "0x6", "0x99"]))
    assert [m.url for m in found] == ["http://weights.example/1", "http://weights.example/5",
                                      "http://weights.example/1", "http://weights.example/6"]
    assert list(vars(found[0])) == ["url", "checksum", "size", "decryption_key"]
    assert vars(found[0]) == {"url": "http://weights.example/1", "checksum": b58encode(b"\1" * 32), "size": 101,
                              "decryption_key": b58encode(b"\2" * 32)}
    assert found[3].decryption_key is None


class WithIds:
    def __init__(self, ids):
        self.model_ids = ids


@pytest.mark.parametrize("argument", [("0x1",), {"model_ids": ["0x1"]}, WithIds(["0x1"]), WithIds(("0x1",))])
def test_model_manifests_argument_forms(localnet, argument):
    script_registry(localnet, active=[(1, wire_model(1))])
    assert [m.size for m in run(localnet, lambda c: c.get_model_manifests(argument))] == [101]


@pytest.mark.parametrize("argument, error, text", [
    ("0x1", ValueError, "Expected a list of model ID strings or an object with .model_ids"),
    (7, ValueError, "Expected a list of model ID strings or an object with .model_ids"),
    ({"ids": []}, ValueError, "Expected a list of model ID strings or an object with .model_ids"),
    (WithIds("0x1"), TypeError, "Can't extract `str` to `Vec`"),
    ({"model_ids": "0x1"}, TypeError, "Can't extract `str` to `Vec`"),
    (WithIds([1]), TypeError, None),
])
def test_model_manifests_argument_errors_at_the_call(localnet, argument, error, text):
    async def body(client):
        with pytest.raises(error) as e:
            client.get_model_manifests(argument)
        return str(e.value)
    got = run(localnet, body)
    assert text is None or got == text


def test_model_manifests_parse_ids_after_the_read(localnet):
    before = localnet.control("status")
    result = run(localnet, outcome_of(lambda c: c.get_model_manifests(["0x1", "abc"])))
    assert result == (ValueError, "ObjectID hex literal must start with 0x")
    assert run(localnet, lambda c: c.get_model_manifests([model_id(77)])) == []
    assert before["epoch"] == localnet.control("status")["epoch"]


def test_a_state_that_does_not_convert(localnet):
    script_registry(localnet, active=[(1, {"owner": "zz"})])
    kind, text = run(localnet, outcome_of(lambda c: c.get_active_models()))
    assert kind is RuntimeError
    assert "system_state could not be converted to domain type: " in text


def test_wait_for_next_epoch_returns_the_new_epoch(localnet):
    def at(epoch, count):
        script(localnet, "GetEpoch", {"epoch": {"system_state": {"epoch": str(epoch)}}}, merge=True, count=count)
    at(7, 2)  # the starting read and the first pass
    at(6, 1)  # an older epoch does not count
    at(9, 1)
    epoch, seconds = run(localnet, timed(lambda c: c.wait_for_next_epoch(30)))
    assert epoch == 9
    assert 2.5 < seconds < 10  # three passes of one second


def timed(body):
    """A body for `run` that gives body(client)'s result and the seconds
    it took, the client's construction left out (a busy machine may take
    long to connect)."""
    async def timed_body(client):
        started = time.monotonic()
        result = await body(client)
        return result, time.monotonic() - started
    return timed_body


@pytest.mark.parametrize("timeout, error, text", [
    (0, RuntimeError, "Epoch did not advance within 0s"),
    (0.0, RuntimeError, "Epoch did not advance within 0s"),
    (-1, ValueError, None),
    (float("nan"), ValueError, None),
    (float("inf"), ValueError, None),
    (1e300, ValueError, None),
])
def test_wait_for_next_epoch_timeouts(localnet, timeout, error, text):
    (kind, got), seconds = run(localnet, timed(outcome_of(lambda c: c.wait_for_next_epoch(timeout))))
    assert kind is error and (text is None or got == text)
    assert seconds < 0.9  # no sleep: a pass would take one second


def test_wait_for_next_epoch_gives_up_with_its_timeout_text(localnet):
    kind, text = run(localnet, outcome_of(lambda c: c.wait_for_next_epoch(timeout=0.5)))
    assert (kind, text) == (RuntimeError, "Epoch did not advance within 0.5s")


def test_wait_for_next_epoch_argument(localnet):
    async def body(client):
        with pytest.raises(TypeError) as e:
            client.wait_for_next_epoch("soon")
        return str(e.value)
    assert run(localnet, body).startswith("argument 'timeout': ")
