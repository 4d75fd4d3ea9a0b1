"""list_targets and get_targets against the local network: the request they
build (status filter, default read mask, page size, no page token) and the
records made from the node's targets. The states a target goes through
after a submission are covered with the transaction methods."""
import types

import pytest

from localnet.testing import localnet_fixture
from node_support import connect, run

ATTRIBUTES = ["id", "status", "embedding", "model_ids", "distance_threshold", "reward_pool", "generation_epoch",
              "bond_amount", "submitter", "winning_model_id"]


# A fresh network for this module alone, whatever other modules did to theirs.
net = localnet_fixture(scope="module")


@pytest.fixture(scope="module")
def client(net):
    return run(connect(net))


def test_open_targets(client):
    targets = run(client.get_targets)
    assert len(targets) == 4  # the local network's genesis targets
    for target in targets:
        assert isinstance(target, types.SimpleNamespace) and list(vars(target)) == list(ATTRIBUTES)
        assert target.status == "open" and target.id.startswith("0x") and len(target.id) == 66
        assert len(target.embedding) == 8 and all(isinstance(v, float) for v in target.embedding)
        assert (target.submitter, target.winning_model_id, target.bond_amount) == (None, None, 0)
        assert isinstance(target.reward_pool, int) and target.reward_pool > 0
    # "open" is the default; claimable wins over any status.
    assert run(client.get_targets, status="open") == targets
    assert run(client.get_targets, status="open", claimable=True) == []
    for status in ("filled", "claimable", "claimed", "expired"):
        assert run(client.get_targets, status=status) == []

    page = run(client.list_targets)
    assert list(vars(page)) == ["targets", "next_page_token"]
    assert (page.targets, page.next_page_token) == (targets, None)


def test_paging_and_masks(client):
    every = run(client.get_targets)
    first = run(client.list_targets, limit=1)
    assert first.targets == every[:1] and isinstance(first.next_page_token, str)
    assert run(client.get_targets, limit=3) == every[:3]
    # Each call asks for the first page: no token is ever sent back.
    assert run(client.list_targets, limit=1) == first
    assert run(client.get_targets, epoch=0) == every
    assert run(client.get_targets, epoch=5) == []

    # A given mask is sent, trimmed: only the id comes back, the rest takes defaults.
    masked = run(client.list_targets, read_mask=" id , status ")
    assert [(t.id, t.status) for t in masked.targets] == [(t.id, t.status) for t in every]
    assert all(t.embedding == [] and t.reward_pool == 0 for t in masked.targets)


def test_failures(client):
    with pytest.raises(RuntimeError, match="^status: InvalidArgument, message: "):
        run(client.get_targets, status="nonsense")
    with pytest.raises(RuntimeError, match="^status: InvalidArgument, message: "):
        run(client.list_targets, read_mask="id,,status")


@pytest.mark.parametrize("kwargs, error", [
    ({"limit": 2**32}, OverflowError),
    ({"limit": -1}, OverflowError),
    ({"epoch": -1}, OverflowError),
    ({"epoch": 2**64}, OverflowError),
    ({"claimable": 1}, TypeError),
    ({"claimable": None}, TypeError),
    ({"status": 1}, TypeError),
    ({"read_mask": ["id"]}, TypeError),
])
def test_bad_arguments_raise_at_the_call(client, kwargs, error):
    method = client.list_targets if "read_mask" in kwargs else client.get_targets
    with pytest.raises(error):
        method(**kwargs)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'read_mask'"):
        client.get_targets(read_mask="id")
