"""How calls that gRPC's own server holds silent fare against its PING policy.

    KELM_BUILD_DIR=build pypy3 bench/ping_policy_probe.py [--hold 60] [--hold 360 ...]
    KELM_BUILD_DIR=build /usr/bin/python3 bench/ping_policy_probe.py

The server is tests/python/silent_grpc_node.py, gRPC's server (grpcio, C
core) at its defaults: a PING that comes sooner than 5 minutes after the
previous one, while it has sent no DATA or HEADERS since, is a strike, and
the third strike ends the connection with GOAWAY ENHANCE_YOUR_CALM
"too_many_pings". The client is kelm_sdk's KelmClient with the node
channel's own keep-alive, reaching the server through a relay in this
process that reads the frames both ways: the client's PINGs and the
server's GOAWAY, each with its time. For each --hold (seconds; 60 unless
given), a fresh server holds one get_balance silent that long. It prints
the outcome with its time, the PINGs and any GOAWAY, with the machine's
load, and exits with status 1 if a call failed.
"""
import argparse
import asyncio
import os
import pathlib
import socket
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from kelm_sdk import KelmClient  # noqa: E402
from server_child import Child  # noqa: E402

SILENT_GRPC_NODE = ROOT / "tests" / "python" / "silent_grpc_node.py"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PING, GOAWAY = 6, 7
ERROR_CODES = {0: "NO_ERROR", 2: "INTERNAL_ERROR", 11: "ENHANCE_YOUR_CALM"}


class Frames:
    """Reads the HTTP/2 frames of one direction of a connection as its bytes
    pass, noting the PINGs (not their ACKs) and GOAWAYs with their times."""

    def __init__(self, events, side, preface):
        self.events = events
        self.side = side
        self.buffer = bytearray()
        self.skip = len(PREFACE) if preface else 0

    def feed(self, data):
        self.buffer += data
        if self.skip:
            taken = min(self.skip, len(self.buffer))
            del self.buffer[:taken]
            self.skip -= taken
        while len(self.buffer) >= 9:
            end = 9 + int.from_bytes(self.buffer[:3], "big")
            if len(self.buffer) < end:
                return
            kind, flags, payload = self.buffer[3], self.buffer[4], bytes(self.buffer[9:end])
            if kind == PING and not flags & 1:
                self.events.append((time.monotonic(), self.side + " PING"))
            elif kind == GOAWAY:
                code = int.from_bytes(payload[4:8], "big")
                debug = payload[8:].decode(errors="replace")
                self.events.append((time.monotonic(), "%s GOAWAY %s %s" % (
                    self.side, ERROR_CODES.get(code, code), debug)))
            del self.buffer[:end]


class Relay:
    """A TCP relay on a free port of 127.0.0.1 to `port`, reading the frames
    that pass (Frames) into `events`."""

    def __init__(self, port):
        self.port = port
        self.events = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.port))
            for sock in (client, server):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.events.append((time.monotonic(), "connection"))
            threading.Thread(target=self.pump, args=(client, server, Frames(self.events, "client", True)),
                             daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, Frames(self.events, "server", False)),
                             daemon=True).start()

    @staticmethod
    def pump(source, sink, frames):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                frames.feed(data)
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


async def held_call(relay, seconds):
    """get_balance of an owner the node holds `seconds` silent: the outcome
    ("answered" or the failure's text), when the call started, how long it
    took, and the relay's events until then (not the client's farewell)."""
    client = await KelmClient(relay.url)
    number = int(seconds * 1000)
    start = time.monotonic()
    try:
        value = await client.get_balance("0x%064x" % number)
        result = "answered" if value == number else "answered %r, not %r" % (value, number)
    except RuntimeError as error:
        result = str(error).split(", details")[0]
    return result, start, time.monotonic() - start, list(relay.events)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--hold", type=float, action="append", help="seconds a call is held silent (60 unless given)")
    args = parser.parse_args()
    print(f"{sys.implementation.name}, build {BUILD}, load {os.getloadavg()[0]:.1f}", flush=True)
    failed = False
    for seconds in args.hold or [60.0]:
        with Child(SILENT_GRPC_NODE) as node:
            relay = Relay(node.port)
            try:
                result, start, took, events = asyncio.run(held_call(relay, seconds))
            finally:
                relay.close()
        failed = failed or result != "answered"
        pings = [at - start for at, what in events if what == "client PING"]
        goaways = ["%s at %.1f s" % (what.strip(), at - start) for at, what in events if "GOAWAY" in what]
        connections = sum(1 for _, what in events if what == "connection")
        server_pings = sum(1 for _, what in events if what == "server PING")
        print(f"held {seconds:g} s: {result} after {took:.1f} s; load {os.getloadavg()[0]:.1f}", flush=True)
        print("    the client's PINGs: %d%s" % (len(pings), ", at " + ", ".join("%.1f" % at for at in pings) + " s"
                                                   if pings else ""), flush=True)
        print(f"    {connections} connection(s), {server_pings} PING(s) from the server; "
              + ("; ".join(goaways) if goaways else "no GOAWAY"), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
