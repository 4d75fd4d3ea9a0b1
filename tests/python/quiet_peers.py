"""Nodes that stop answering, for the keep-alive's tests and probe: the
node is slow_node.py (a child of /usr/bin/python3), made quiet after its
first answer in one of three ways, each a class with `go_quiet(client)`
and `come_back()`:
  Stopped  the process stopped with SIGSTOP (its kernel still
           acknowledges what arrives), continued by come_back
  Deaf     the connections open at that moment never read again, behind a
           receive buffer that calls then fill, so its TCP acknowledges
           nothing more; later connections are served
  Silent   the connections open at that moment read and drop what
           arrives and answer nothing; later connections are served"""
import asyncio
import os
import pathlib
import signal

SLOW_NODE = pathlib.Path(__file__).resolve().parent / "slow_node.py"
OWNER, BALANCE = "0x%064x" % 3, 3.0  # the slow node's balance of an owner is its number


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

    async def go_quiet(self, client):
        await super().go_quiet(client)
        # Calls the node never reads shut its window: the client's socket
        # holds bytes that are never acknowledged.
        await asyncio.gather(*(outcome(client.get_balance(OWNER), 0.2) for _ in range(100)))
        held = sockets_to(self.node.port)
        assert len(held) == 1 and min(held.values()) > 0, held


class Silent(Faded):
    rcvbuf = None

    def __init__(self, node):
        super().__init__(node, "silent")


PEERS = {"stopped": Stopped, "deaf": Deaf, "silent": Silent}
