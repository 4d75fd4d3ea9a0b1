"""Nodes that stop answering, for the keep-alive's tests and probe: the
node is slow_node.py (a child of /usr/bin/python3), made quiet after its
first answer in one of three ways, each a class with `go_quiet(client)`
and `come_back()`:
  Stopped  the process stopped with SIGSTOP (its kernel still
           acknowledges what arrives), continued by come_back
  Deaf     the connections open at that moment never read again, behind a
           receive buffer that a request then fills, so its TCP
           acknowledges nothing more; later connections are served
  Silent   the connections open at that moment read and drop what
           arrives and answer nothing; later connections are served"""
import asyncio
import os
import pathlib
import signal
import time

from localnet import bcs, records
from localnet.bcs import Variant

from kelm_sdk import Keypair

SLOW_NODE = pathlib.Path(__file__).resolve().parent / "slow_node.py"
OWNER, BALANCE = "0x%064x" % 3, 3.0  # the slow node's balance of an owner is its number
HELD_WITHIN = 30  # seconds; a bound for the deaf node's window to shut, far past what it takes


async def outcome(call, seconds):
    """"answered", "given up", or the failure's text."""
    try:
        value = await asyncio.wait_for(call, seconds)
    except asyncio.TimeoutError:
        return "given up"
    except RuntimeError as error:
        return str(error)
    assert value == BALANCE
    return "answered"


def pay_coins_data(size):
    """Transaction data of about `size` bytes: coins paid to size / 32
    recipients."""
    coin = (bytes(32), 1, bytes(32))
    recipients = [i.to_bytes(32, "big") for i in range(size // 32)]
    kind = Variant("PayCoins", {"coins": [coin], "amounts": None, "recipients": recipients})
    data = Variant("V1", {"kind": kind, "sender": bytes(32), "gas_payment": [coin]})
    return bcs.to_bytes(records.TransactionData, data)


def sockets_to(port):
    """This process's TCP sockets connected to 127.0.0.1:port: their inodes,
    each with the bytes written to it that the peer has not acknowledged."""
    own = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            own.add(target[8:-1])
    found = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[2] == "0100007F:%04X" % port and fields[9] in own:
                found[fields[9]] = int(fields[4].split(":")[0], 16)
    return found


class Stopped:
    """The node process stopped with SIGSTOP, and continued afterwards."""
    rcvbuf = None

    def __init__(self, node):
        self.node = node

    async def go_quiet(self, client):
        os.kill(self.node.process.pid, signal.SIGSTOP)

    def come_back(self):
        os.kill(self.node.process.pid, signal.SIGCONT)


class Faded:
    """The node's connections open at that moment faded; later ones served."""

    def __init__(self, node, how):
        self.node = node
        self.how = how

    async def go_quiet(self, client):
        assert self.node.tell("fade " + self.how) == "faded 1"

    def come_back(self):
        pass


class Deaf(Faded):
    rcvbuf = 1  # the kernel's least

    def __init__(self, node):
        super().__init__(node, "deaf")
        self.unread = Keypair.generate().sign(pay_coins_data(8 << 10))

    async def go_quiet(self, client):
        await super().go_quiet(client)
        # A request the node never reads fills its receive buffer and shuts
        # its window: the client's socket then holds bytes that are never
        # acknowledged. One of 8 KiB does it as it goes out (the node's
        # buffer takes about 1 KiB), where a burst of small calls may not:
        # a client's node calls go out one at a time, so calls given up
        # together send only the few that took the lock in time. The
        # request is given up once the socket holds its bytes.
        quiet = set(sockets_to(self.node.port))
        upload = asyncio.ensure_future(client.execute_transaction(self.unread))
        deadline = time.monotonic() + HELD_WITHIN
        held = sockets_to(self.node.port)
        while held.keys() == quiet and not min(held.values()) and not upload.done() \
                and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
            held = sockets_to(self.node.port)
        if not upload.cancel():
            upload.exception()  # it ended first (its connection lost): that shows in `held`
        assert len(held) == 1 and min(held.values()) > 0, held


class Silent(Faded):
    rcvbuf = None

    def __init__(self, node):
        super().__init__(node, "silent")


PEERS = {"stopped": Stopped, "deaf": Deaf, "silent": Silent}
