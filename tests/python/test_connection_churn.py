"""KelmClient against servers that make its connections come and go, or
that hold them in ways a client must not wait on for nothing: a gRPC
server that winds every connection down shortly after it came, one that
allows a single stream per connection, a scoring service whose connections
take a while to come up, and one that opens wide flow-control windows.
All run as children of /usr/bin/python3 on free ports of 127.0.0.1
(rotating_node.py and wide_scoring.py here, and the transport tests'
scripted HTTP/2 peer)."""
import asyncio
import collections
import json
import pathlib
import threading
import time

import _kelm_testing
import pytest

from kelm_sdk import KelmClient
from server_child import Child

HERE = pathlib.Path(__file__).resolve().parent
ROTATING_NODE = HERE / "rotating_node.py"
WIDE_SCORING = HERE / "wide_scoring.py"
SCRIPTED_PEER = HERE.parent / "cpp" / "rpc" / "scripted_h2_peer.py"
DEADLOCK_GUARD = 60  # seconds; no call or construction here takes more than a fraction of one

# Owner k has k KELM on the rotating node.
OWNERS = ["0x%064x" % k for k in range(1, 9)]


def balances_in_threads(url, threads, seconds, clients_each=1):
    """`threads` threads, each with its own event loop and `clients_each`
    KelmClients of `url`, ask the balances of all OWNERS at once on each
    client, round after round, for about `seconds` (one round at least).
    Returns the answers each thread counted and the failures: (exception
    type, text) or a wrong balance."""
    deadline = time.monotonic() + seconds
    answered = [0] * threads
    failures = [[] for _ in range(threads)]

    async def client_rounds(index):
        client = await asyncio.wait_for(KelmClient(url), DEADLOCK_GUARD)
        while True:
            outcomes = await asyncio.wait_for(
                asyncio.gather(*(client.get_balance(owner) for owner in OWNERS), return_exceptions=True),
                DEADLOCK_GUARD)
            for expected, outcome in enumerate(outcomes, 1):
                if isinstance(outcome, BaseException):
                    failures[index].append((type(outcome).__name__, str(outcome)))
                elif outcome != expected:
                    failures[index].append(("wrong balance", f"{outcome} for owner {expected}"))
                else:
                    answered[index] += 1
            if time.monotonic() >= deadline:
                return

    async def rounds(index):
        await asyncio.gather(*(client_rounds(index) for _ in range(clients_each)))

    def thread_body(index):
        try:
            asyncio.run(rounds(index))
        except BaseException as e:  # noqa: BLE001: reported by the test
            failures[index].append((type(e).__name__, str(e)))

    workers = [threading.Thread(target=thread_body, args=(i,), daemon=True) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(seconds + 3 * DEADLOCK_GUARD)
    assert not any(worker.is_alive() for worker in workers), "a thread's calls never ended"
    return answered, [failure for thread in failures for failure in thread]


def test_every_call_answers_while_the_server_rotates_its_connections():
    """grpcio winds each connection down 300 ms after it came (GOAWAY
    NO_ERROR): the calls it did not take, and those made after it, go to
    another connection instead of failing."""
    threads = 4
    with Child(ROTATING_NODE, 300) as node:
        answered, failures = balances_in_threads(node.url, threads, seconds=3)
        report = node.stop().split()
    common = collections.Counter(failures).most_common(3)
    assert not failures, f"{len(failures)} calls failed, {sum(answered)} answered; most common: {common}"
    assert all(count >= len(OWNERS) for count in answered), answered
    # The connections were rotated: 3 s of calls over connections that each
    # live about 0.3 s take some ten of them in turn, where connections that
    # stay would be at most one per client.
    assert report[0] == "peers" and int(report[1]) > threads, report


@pytest.mark.parametrize("clients", [2, 6])
def test_clients_made_at_once_all_wait_for_a_late_scoring_connection(clients):
    """Clients made together with the same scoring URL wait for the same
    first connection to it, whose SETTINGS come 0.5 s after it was accepted:
    every construction ends once they came, and every client then works."""
    peer_settings = json.dumps({"settings_delay": 0.5})
    # The peer exits once its connections are gone; it closes them itself.
    with Child(ROTATING_NODE, 0) as node, \
            Child(SCRIPTED_PEER, peer_settings, farewell="close all\nquit\n") as scoring:
        async def make_and_use():
            constructions = [KelmClient(node.url, scoring_url=scoring.url) for _ in range(clients)]
            _, pending = await asyncio.wait(constructions, timeout=DEADLOCK_GUARD)
            for construction in pending:
                construction.cancel()
            assert not pending, f"{len(pending)} of {clients} constructions never ended"
            return [await asyncio.wait_for(construction.result().get_balance(OWNERS[2]), DEADLOCK_GUARD)
                    for construction in constructions]

        balances = asyncio.run(make_and_use())
    assert balances == [3.0] * clients


def test_connections_follow_the_clients_against_a_server_of_one_stream():
    """grpcio allowing one stream per connection (grpc.max_concurrent_streams
    1), and 52 clients in 4 threads each making one node call after another:
    every call answers, and the clients reuse their connections, so the
    connections the server served stay within the clients, not one a call."""
    threads, clients_each = 4, 13
    with Child(ROTATING_NODE, 0, 1) as node:
        answered, failures = balances_in_threads(node.url, threads, seconds=3, clients_each=clients_each)
        report = node.stop().split()
    common = collections.Counter(failures).most_common(3)
    assert not failures, f"{len(failures)} calls failed, {sum(answered)} answered; most common: {common}"
    assert report[0] == "peers" and int(report[1]) <= threads * clients_each, (report, sum(answered))


def test_a_score_request_of_several_mib_goes_out_against_wide_windows():
    """A scoring service that opens flow-control windows of 2^31-1 bytes at
    once sends nothing while a request arrives: a target embedding of a
    million floats (about 3.8 MiB, past what a connection holds back for its
    socket) still goes out whole, and the call answers."""
    target = [(i % 1000) / 1000.0 for i in range(1000000)]
    with Child(ROTATING_NODE, 0) as node, Child(WIDE_SCORING) as scoring:
        async def call():
            client = await asyncio.wait_for(KelmClient(node.url, scoring_url=scoring.url), DEADLOCK_GUARD)
            return await asyncio.wait_for(client.score("http://d/", [], target, data=b"x"), DEADLOCK_GUARD)

        result = asyncio.run(call())
    assert len(result.embedding) == len(target)
    assert result.distance == [] and result.loss_score == []
