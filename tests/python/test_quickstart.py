"""examples/quickstart.py run as a user runs it, by this interpreter, against
local networks of its own on free ports: the whole tour succeeds and leaves
its work on the ledger, and a failure at any step ends it with status 1,
naming the step, after the lines of the steps before it."""
import asyncio
import os
import pathlib
import subprocess
import sys

import kelm_sdk
import pytest
from localnet.testing import LocalNet
from network import closed_port_url
from sanitizer_reports import assert_no_sanitizer_report

QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
STEPS = 15


def quickstart(*args, net=None):
    """Runs the quickstart with `args`, against `net` if given; returns the finished process."""
    if net is not None:
        args = ("--rpc-url", net.node_url, "--faucet-url", net.faucet_url, "--admin-url", net.admin_url) + args
    env = dict(os.environ)
    # The module this interpreter imported, so that the example uses the same build.
    env["PYTHONPATH"] = str(pathlib.Path(kelm_sdk.__file__).parent)
    # The timeout only keeps a hung run from hanging the suite.
    run = subprocess.run([sys.executable, str(QUICKSTART)] + list(args), env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    assert_no_sanitizer_report(run.stderr)
    return run


def numbered_lines(stdout):
    lines = stdout.splitlines()
    assert [line[:7] for line in lines] == [f"[{n:2}/{STEPS}]" for n in range(1, len(lines) + 1)]
    return lines


def test_the_tour_succeeds_and_leaves_its_work_on_the_ledger():
    with LocalNet() as net:
        run = quickstart(net=net)
        assert run.returncode == 0, run.stderr
        lines = numbered_lines(run.stdout)
        assert len(lines) == STEPS
        assert "sent 1.5 KELM to Bob" in lines[4]
        assert lines[-1].endswith("advanced the epoch: 0 -> 1")

        # What the tour did, read back by a client of its own.
        async def ledger():
            client = await kelm_sdk.KelmClient(net.node_url)
            return (await client.get_active_models(), await client.get_targets(claimable=True),
                    await client.get_latest_system_state())
        models, claimable, state = asyncio.run(ledger())
        alice = lines[1].rsplit(" ", 1)[1]
        assert [int(m.owner, 16) for m in models] == [int(alice, 16)]
        assert len(claimable) == 1 and claimable[0].submitter is not None
        assert int(claimable[0].submitter, 16) == int(alice, 16)
        assert int(claimable[0].winning_model_id, 16) == int(models[0].model_id, 16)
        assert state.epoch == 1 and net.control("status")["epoch"] == 1


@pytest.fixture(scope="module")
def faulty_net():
    with LocalNet() as net:
        yield net


@pytest.mark.parametrize("fault, failed_step", [
    # A node that refuses every execution: the faucet pays (it executes
    # inside the network), the first transaction of the user's fails.
    ({"method": "ExecuteTransaction", "code": "UNAVAILABLE", "message": "node is down"},
     "step 5 (transfer to a second key) failed: RuntimeError: "),
    # The last step fails, after every other one printed its line.
    ({"method": "AdvanceEpoch", "code": "INTERNAL", "message": "cannot close the epoch"},
     "step 15 (advance the epoch) failed: RuntimeError: "),
])
def test_a_failing_step_ends_the_tour_with_status_1(faulty_net, fault, failed_step):
    faulty_net.control("fail", count=-1, **fault)
    try:
        run = quickstart(net=faulty_net)
    finally:
        faulty_net.control("reset")
    assert run.returncode == 1
    assert failed_step in run.stderr and fault["message"] in run.stderr
    step = int(failed_step.split()[1])
    assert len(numbered_lines(run.stdout)) == step - 1


def test_unreachable_services_fail_the_first_step():
    closed = closed_port_url()
    run = quickstart("--rpc-url", closed, "--faucet-url", closed, "--admin-url", closed)
    assert run.returncode == 1
    assert "quickstart: step 1 (connect) failed: RuntimeError: " in run.stderr
    assert run.stdout == ""
