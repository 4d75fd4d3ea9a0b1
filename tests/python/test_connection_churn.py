"""KelmClient against servers that make its connections come and go, or
that hold them in ways a client must not wait on for nothing: a gRPC
server that winds every connection down shortly after it came, one that
allows a single stream per connection, a scoring service whose connections
take a while to come up, one that opens wide flow-control windows, and a
node that opens them and reads slowly. All run as children of
/usr/bin/python3 on free ports of 127.0.0.1 (rotating_node.py,
wide_scoring.py and slow_node.py here, and the transport tests' scripted
HTTP/2 peer)."""
import asyncio
import collections
import json
import os
import pathlib
import select
import subprocess
import threading
import time

import _kelm_testing
import pytest
from localnet import bcs, records
from localnet.bcs import Variant
from localnet.testing import environment_without_preload

from kelm_sdk import KelmClient, Keypair

PYTHON = "/usr/bin/python3"
HERE = pathlib.Path(__file__).resolve().parent
ROTATING_NODE = HERE / "rotating_node.py"
WIDE_SCORING = HERE / "wide_scoring.py"
SLOW_NODE = HERE / "slow_node.py"
SCRIPTED_PEER = HERE.parent / "cpp" / "rpc" / "scripted_h2_peer.py"
DEADLOCK_GUARD = 60  # seconds; no call or construction here takes more than a fraction of one

# Owner k has k KELM on the rotating node.
OWNERS = ["0x%064x" % k for k in range(1, 9)]


class Child:
    """A server script run under /usr/bin/python3 that prints "port N" first.
    On leaving (also on failure) it gets `farewell` on its standard input,
    which then closes; it is killed if it has not exited 30 s later."""

    def __init__(self, script, *args, farewell=""):
        self.command = [PYTHON, str(script)] + [str(a) for a in args]
        self.farewell = farewell
        self.process = None
        self.port = None

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment_without_preload())
        try:
            self.port = self._port()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _port(self):
        deadline = time.monotonic() + DEADLOCK_GUARD
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise RuntimeError(f"{self.command[1]} printed no port in time")
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{self.command[1]} exited with status {self.process.wait()} before listening")
            line += chunk
        words = line.split()
        if len(words) != 2 or words[0] != b"port":
            raise RuntimeError(f"{self.command[1]} printed {line!r} first")
        return int(words[1])

    def stop(self):
        """Ends the child; returns what it printed after its port."""
        if self.process.returncode is not None:
            return ""
        try:
            out, _ = self.process.communicate(self.farewell.encode(), timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out.decode()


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


def pay_coins_data(size):
    """Transaction data of about `size` bytes: coins paid to size / 32
    recipients."""
    coin = (bytes(32), 1, bytes(32))
    recipients = [i.to_bytes(32, "big") for i in range(size // 32)]
    kind = Variant("PayCoins", {"coins": [coin], "amounts": None, "recipients": recipients})
    data = Variant("V1", {"kind": kind, "sender": bytes(32), "gas_payment": [coin]})
    return bcs.to_bytes(records.TransactionData, data)


def test_a_slow_upload_is_not_cut_by_the_keep_alive_nor_holds_up_other_clients():
    """A node that opens windows of 2^31-1 bytes and reads a large request
    at 512 KiB/s takes seconds to read an execute of 2 MiB and more. The
    node connections' keep-alive is scaled down to a PING after 0.2 s
    without life and a loss after 1 s more without (_kelm_testing's
    KelmClient): the socket taking the request all along is life, so the
    request arrives whole (the node answers with its length), and other
    clients' balances are answered meanwhile, round after round."""
    signed = Keypair.generate().sign(pay_coins_data(1 << 20))
    _kelm_testing.set_node_keep_alive(0.2, 1.0)
    try:
        with Child(SLOW_NODE, 512 * 1024) as node:
            async def body():
                uploader = await asyncio.wait_for(_kelm_testing.KelmClient(node.url), DEADLOCK_GUARD)
                others = [await asyncio.wait_for(_kelm_testing.KelmClient(node.url), DEADLOCK_GUARD) for _ in range(3)]
                upload = asyncio.ensure_future(uploader.execute_transaction(signed))
                rounds = 0
                while not upload.done():
                    balances = await asyncio.wait_for(
                        asyncio.gather(*(client.get_balance(OWNERS[2]) for client in others)), DEADLOCK_GUARD)
                    assert balances == [3.0] * len(others)
                    rounds += 1
                    await asyncio.sleep(0.05)
                with pytest.raises(RuntimeError) as raised:
                    await asyncio.wait_for(upload, DEADLOCK_GUARD)
                return rounds, str(raised.value)

            rounds, text = asyncio.run(body())
    finally:
        _kelm_testing.set_node_keep_alive(5.0, 20.0)
    assert text.startswith('status: FailedPrecondition, message: "received '), text
    assert int(text.split()[4]) > len(signed), text
    assert rounds > 1
