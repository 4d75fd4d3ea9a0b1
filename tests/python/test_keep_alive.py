"""The node connections' keep-alive, scaled down (_kelm_testing's
KelmClient): a connection whose peer sends nothing while calls are open is
given up within the interval and the timeout, whatever the program does
meanwhile, and later calls are answered on a new connection; a slow upload
to a server that answers PINGs once it reads them arrives whole; and calls
that gRPC's own server holds silent (silent_grpc_node.py, which polices
PINGs) are answered, its PING policy scaled down with the keep-alive, and
at its defaults with the node channel's own keep-alive.

The quiet peers are quiet_peers.py's: slow_node.py stopped, deaf or silent
after its first answer. The programs: one call waiting; calls given up
after 0.5 s and replaced, one after another; and bursts of calls given up
after 0.1 s, with idle gaps shorter than the interval."""
import asyncio
import collections
import pathlib
import time

import _kelm_testing
import pytest

from kelm_sdk import Keypair
from quiet_peers import BALANCE, OWNER, PEERS, SLOW_NODE, outcome, pay_coins_data, sockets_to
from server_child import Child

GUARD = 60  # seconds; a bound for calls that must end, far past any of them

INTERVAL, TIMEOUT = 0.2, 1.0  # the keep-alive of the cases that lose a connection
LOST = ('status: Unavailable, message: "connection to 127.0.0.1:{} lost: no answer to a keep-alive ping '
        'within 1 s", details: [], metadata: {{}}')
# The bound is INTERVAL + TIMEOUT after the last arrival; the rest is a
# loaded machine's margin. A client that takes its own writes or new calls
# for life never gives these connections up.
CUT_WITHIN = 6.0
PROGRAM_SECONDS = 12.0  # how long a program goes on waiting for the cut


async def one_call_waiting(client, cut):
    return [await outcome(client.get_balance(OWNER), GUARD)]


async def calls_given_up_and_replaced(client, cut):
    outcomes = []
    deadline = time.monotonic() + PROGRAM_SECONDS
    while not cut() and time.monotonic() < deadline:
        outcomes.append(await outcome(client.get_balance(OWNER), 0.5))
    return outcomes


async def bursts_with_idle_gaps(client, cut):
    outcomes = []
    deadline = time.monotonic() + PROGRAM_SECONDS
    while not cut() and time.monotonic() < deadline:
        outcomes += await asyncio.gather(*(outcome(client.get_balance(OWNER), 0.1) for _ in range(2)))
        await asyncio.sleep(INTERVAL * 0.75)
    return outcomes


PROGRAMS = {"one call waiting": one_call_waiting, "calls given up and replaced": calls_given_up_and_replaced,
            "bursts with idle gaps": bursts_with_idle_gaps}


SILENT_GRPC_NODE = pathlib.Path(__file__).resolve().parent / "silent_grpc_node.py"


@pytest.fixture
def scaled_keep_alive():
    def scale(interval, timeout, *budget_and_quiet_interval):
        _kelm_testing.set_node_keep_alive(interval, timeout, *budget_and_quiet_interval)
    yield scale
    _kelm_testing.set_node_keep_alive(5.0, 20.0, 3, 300.0)


@pytest.mark.parametrize("program", list(PROGRAMS))
@pytest.mark.parametrize("peer", list(PEERS))
def test_a_connection_whose_peer_sends_nothing_is_given_up_and_replaced(peer, program, scaled_keep_alive):
    scaled_keep_alive(INTERVAL, TIMEOUT)
    make_peer = PEERS[peer]
    args = [1 << 20] + ([make_peer.rcvbuf] if make_peer.rcvbuf else [])
    with Child(SLOW_NODE, *args) as node:
        quiet = make_peer(node)
        try:
            async def body():
                client = await asyncio.wait_for(_kelm_testing.KelmClient(node.url), GUARD)
                assert await asyncio.wait_for(client.get_balance(OWNER), GUARD) == BALANCE
                first = set(sockets_to(node.port))
                assert len(first) == 1, first
                await quiet.go_quiet(client)
                went_quiet = time.monotonic()
                cut_at = []

                def cut():
                    if not cut_at and not first & sockets_to(node.port).keys():
                        cut_at.append(time.monotonic() - went_quiet)
                    return bool(cut_at)

                async def watch():
                    while not cut():
                        await asyncio.sleep(0.02)

                watcher = asyncio.ensure_future(watch())
                outcomes = await PROGRAMS[program](client, cut)
                await asyncio.wait([watcher], timeout=CUT_WITHIN)
                watcher.cancel()
                if not cut_at:
                    return None, outcomes, None
                quiet.come_back()
                return cut_at[0], outcomes, await outcome(client.get_balance(OWNER), GUARD)

            cut_after, outcomes, after = asyncio.run(body())
        finally:
            quiet.come_back()
    lost = LOST.format(node.port)
    assert cut_after is not None, "never given up; the program's calls: %s" % collections.Counter(outcomes)
    assert cut_after <= CUT_WITHIN, (cut_after, outcomes)
    # The quiet connection answers nothing; a call placed just after it went
    # (before the program saw it go) goes out on a new one, which the deaf
    # and silent nodes serve.
    assert set(outcomes) <= {"given up", lost, "answered"}, outcomes
    if program == "one call waiting":
        assert outcomes == [lost]
    assert after == "answered"


def test_a_slow_upload_is_not_cut_by_the_keep_alive_nor_holds_up_other_clients(scaled_keep_alive):
    """A node that opens windows of 2^31-1 bytes and reads a large request
    at 512 KiB/s takes seconds to read an execute of 2 MiB and more, and
    answers each PING once it has read what went before it (some 256 KiB in
    the sockets: half a second at this rate). With a PING due every 0.2 s
    without an arrival, and 2 s for its answer, the request arrives whole
    (the node answers with its length), and other clients' balances are
    answered meanwhile, round after round."""
    signed = Keypair.generate().sign(pay_coins_data(1 << 20))
    scaled_keep_alive(INTERVAL, 2.0)
    with Child(SLOW_NODE, 512 * 1024) as node:
        async def body():
            uploader = await asyncio.wait_for(_kelm_testing.KelmClient(node.url), GUARD)
            others = [await asyncio.wait_for(_kelm_testing.KelmClient(node.url), GUARD) for _ in range(3)]
            upload = asyncio.ensure_future(uploader.execute_transaction(signed))
            rounds = 0
            while not upload.done():
                balances = await asyncio.wait_for(
                    asyncio.gather(*(client.get_balance(OWNER) for client in others)), GUARD)
                assert balances == [BALANCE] * len(others)
                rounds += 1
                await asyncio.sleep(0.05)
            with pytest.raises(RuntimeError) as raised:
                await asyncio.wait_for(upload, GUARD)
            return rounds, str(raised.value)

        rounds, text = asyncio.run(body())
        report = node.stop().split()
    assert text.startswith('status: FailedPrecondition, message: "received '), text
    assert int(text.split()[4]) > len(signed), text
    assert rounds > 1
    assert report[:1] == ["pings"] and int(report[1]) >= 2, report


async def held_silent(client, seconds):
    """get_balance of an owner silent_grpc_node.py holds `seconds` silent:
    "answered", or the failure's text."""
    number = int(seconds * 1000)
    try:
        value = await asyncio.wait_for(client.get_balance("0x%064x" % number), seconds + GUARD)
    except RuntimeError as error:
        return str(error)
    assert value == number
    return "answered"


def held_calls(node, holds):
    async def body():
        client = await asyncio.wait_for(_kelm_testing.KelmClient(node.url), GUARD)
        return [await held_silent(client, seconds) for seconds in holds]
    return asyncio.run(body())


def test_calls_held_silent_by_grpcs_own_server_are_answered(scaled_keep_alive):
    """gRPC's server (grpcio), taking a PING without a strike only 1 s
    after the previous one while it sends nothing, at its default strikes
    (two: the third ends the connection with GOAWAY ENHANCE_YOUR_CALM
    "too_many_pings"), holds a call silent for 6 s, then another for 4 s.
    The client PINGs 0.2 s after the last arrival three times since the
    server last sent DATA or HEADERS, then 1.2 s after it: both calls are
    answered, on the one connection. A PING every 0.2 s would be the third
    strike at 0.8 s."""
    scaled_keep_alive(INTERVAL, 2.0, 3, 1.2)
    with Child(SILENT_GRPC_NODE, 1000) as node:
        outcomes = held_calls(node, [6, 4])
        report = node.stop().split()
    assert outcomes == ["answered", "answered"]
    assert report == ["peers", "1"]


def test_a_call_held_silent_by_grpcs_own_server_at_its_defaults_is_answered(scaled_keep_alive):
    """gRPC's server at its defaults (a PING within 5 min of the previous
    one is a strike) and the node channel's own keep-alive (a PING 5 s
    after the last arrival, three times, then 5 min after it): a call held
    silent for 25 s meets the PINGs at 5, 10 and 15 s (the free one, then
    two strikes) and is answered; a PING every 5 s would be the third
    strike at 20 s."""
    scaled_keep_alive(5.0, 20.0, 3, 300.0)
    with Child(SILENT_GRPC_NODE) as node:
        outcomes = held_calls(node, [25])
        report = node.stop().split()
    assert outcomes == ["answered"]
    assert report == ["peers", "1"]
