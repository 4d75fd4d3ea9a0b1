"""How soon a program's calls are answered again once its node stops answering.

    KELM_BUILD_DIR=build pypy3 bench/keep_alive_probe.py [--peer stopped|deaf|silent] [--program poll|given-up]
                                                         [--seconds 60]
    KELM_BUILD_DIR=build /usr/bin/python3 bench/keep_alive_probe.py

The node is tests/python/slow_node.py, made quiet after its first answer
(tests/python/quiet_peers.py): stopped with SIGSTOP, deaf (its connection
never read again, its TCP window shut) or silent (what arrives read and
dropped, nothing answered); a new connection is served (the stopped node
is continued once the client gives its connection up). The node channel
has its own keep-alive: a PING after 5 s without an arrival, the
connection lost 20 s after it. The programs, one call after another for
--seconds: "poll" gives each get_balance 2 s (asyncio.wait_for), as a
poller with a timeout does; "given-up" gives each 0.5 s. It prints, per
peer and program, when the client gave the quiet connection up and when a
call was answered again (seconds after the node went quiet, or "never"),
and the calls' outcomes, with the machine's load.
"""
import argparse
import asyncio
import collections
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kelm_sdk import KelmClient  # noqa: E402
from quiet_peers import OWNER, PEERS, SLOW_NODE, outcome, sockets_to  # noqa: E402
from server_child import Child  # noqa: E402

PROGRAMS = {"poll": 2.0, "given-up": 0.5}  # seconds each call is given


async def probe(node, peer, give, seconds):
    client = await KelmClient(node.url)
    assert await outcome(client.get_balance(OWNER), 60) == "answered"
    first = set(sockets_to(node.port))
    await peer.go_quiet(client)
    quiet_at = time.monotonic()
    cut = answered = None
    outcomes = collections.Counter()
    while time.monotonic() - quiet_at < seconds and answered is None:
        if cut is None and not first & sockets_to(node.port).keys():
            cut = time.monotonic() - quiet_at
            peer.come_back()
        result = await outcome(client.get_balance(OWNER), give)
        outcomes["answered" if result == "answered" else result.split(", details")[0]] += 1
        if result == "answered":
            answered = time.monotonic() - quiet_at
    if cut is None and not first & sockets_to(node.port).keys():
        cut = time.monotonic() - quiet_at
    return cut, answered, outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--peer", choices=list(PEERS), action="append", help="all when not given")
    parser.add_argument("--program", choices=list(PROGRAMS), action="append", help="all when not given")
    parser.add_argument("--seconds", type=float, default=60, help="how long each program runs at most")
    args = parser.parse_args()
    print(f"{sys.implementation.name}, build {BUILD}, load {os.getloadavg()[0]:.1f}", flush=True)
    for name in args.peer or list(PEERS):
        for program in args.program or list(PROGRAMS):
            make_peer = PEERS[name]
            node_args = [1 << 20] + ([make_peer.rcvbuf] if make_peer.rcvbuf else [])
            with Child(SLOW_NODE, *node_args) as node:
                peer = make_peer(node)
                try:
                    cut, answered, outcomes = asyncio.run(probe(node, peer, PROGRAMS[program], args.seconds))
                finally:
                    peer.come_back()

            def when(seconds):
                return "never" if seconds is None else f"{seconds:.1f} s"

            print(f"{name}, {program} ({PROGRAMS[program]} s a call): connection given up {when(cut)}, "
                  f"answered again {when(answered)}; load {os.getloadavg()[0]:.1f}", flush=True)
            for text, count in outcomes.most_common():
                print(f"    {count:5d}  {text[:150]}", flush=True)


if __name__ == "__main__":
    main()
