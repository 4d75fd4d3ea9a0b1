"""A node that reads large requests slowly: an HTTP/2 gRPC server on a free
port of 127.0.0.1 that opens flow-control windows of 2^31-1 bytes at once
(as servers tuned for throughput do, so a client may send a request of many
MiB without waiting for any frame from it) and, while a request of more
than 64 KiB is arriving on a connection, reads that connection's socket at
RATE bytes a second at most (other connections, and the others' requests,
at full speed), as a node whose handler takes a large body slowly would. It
answers StateService/GetBalance at once, each owner's balance being the
owner's address read as a number, in KELM, and any other call, once its
request has arrived whole, with a status only: FAILED_PRECONDITION
"received {n} bytes" (n: the request's message length).

    /usr/bin/python3 slow_node.py RATE [RCVBUF]

RCVBUF sets the receive buffer of its sockets (SO_RCVBUF), so a connection
it stops reading soon shuts its TCP window.

It runs under /usr/bin/python3, where Debian's python3-h2 and protobuf are
importable, whatever interpreter runs the tests. It prints "port N" once
listening, serves the connections that come side by side, and exits when
its standard input closes, printing "pings P" (the PINGs the clients sent),
so it never outlives the test or benchmark that started it. Lines on its
standard input make the connections open at that moment fail the way a
frozen node or a dead path does (later connections are served as before),
each answered with "faded N" (the connections it changed):
  fade silent  they read and drop what arrives, and answer nothing
  fade deaf    they are read no more
"""
import pathlib
import select
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from localnet import protos  # noqa: E402

WIDE_WINDOW = 2**31 - 1
DEFAULT_WINDOW = 65535
KELM = 10**9
GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
TICK = 0.005  # seconds between the reads of a slow connection
LARGE = 64 << 10  # a request past this many bytes is read slowly


def grpc_message(payload):
    return b"\x00" + len(payload).to_bytes(4, "big") + payload


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values={
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
            h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: self.h2.DEFAULT_MAX_HEADER_LIST_SIZE,
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WIDE_WINDOW,
        })
        self.h2.initiate_connection()
        self.h2.increment_flow_control_window(WIDE_WINDOW - DEFAULT_WINDOW)
        self.paths = {}  # by stream
        self.bodies = {}  # by stream
        self.allowance = 0.0  # bytes it may read now, while slow
        self.fade = None  # "silent" or "deaf" once faded

    def slow(self):
        """A large request is arriving: the connection is read at the rate."""
        return any(len(body) > LARGE for body in self.bodies.values())

    def flush(self):
        outgoing = self.h2.data_to_send()
        if outgoing:
            self.sock.sendall(outgoing)


class Node:
    def __init__(self, rate):
        self.rate = rate
        self.pb = protos.load()
        self.connections = []
        self.pings = 0

    def answer(self, conn, stream_id):
        path = conn.paths.pop(stream_id, None)
        body = bytes(conn.bodies.pop(stream_id, b""))
        if path is None:
            return  # reset by the client in the same batch, or never a request
        if path.endswith("/GetBalance"):
            request = self.pb.GetBalanceRequest.FromString(body[5:])
            reply = self.pb.GetBalanceResponse(balance=int(request.owner, 16) * KELM).SerializeToString()
            conn.h2.send_headers(stream_id, GRPC_HEADERS)
            conn.h2.send_data(stream_id, grpc_message(reply))
            conn.h2.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
        else:
            conn.h2.send_headers(stream_id, GRPC_HEADERS + [
                ("grpc-status", "9"), ("grpc-message", "received %d bytes" % (len(body) - 5))], end_stream=True)

    def receive(self, conn, most):
        try:
            data = conn.sock.recv(most)
        except OSError:
            data = b""
        if not data:
            self.connections.remove(conn)
            conn.sock.close()
            return
        if conn.fade == "silent":
            return
        if conn.slow():
            conn.allowance -= len(data)
        try:
            events = conn.h2.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.connections.remove(conn)
            conn.sock.close()
            return
        ended = []  # answered once the batch is read: a reset later in it cancels the answer
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                conn.paths[event.stream_id] = dict(event.headers).get(b":path", b"").decode()
                conn.bodies[event.stream_id] = bytearray()
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in conn.bodies:
                    conn.bodies[event.stream_id] += event.data
                conn.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.append(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                conn.paths.pop(event.stream_id, None)
                conn.bodies.pop(event.stream_id, None)
            elif isinstance(event, h2.events.PingReceived):
                self.pings += 1
        for stream_id in ended:
            self.answer(conn, stream_id)
        try:
            conn.flush()
        except OSError:
            self.connections.remove(conn)
            conn.sock.close()

    def command(self, line):
        words = line.split()
        if len(words) == 2 and words[0] == "fade" and words[1] in ("silent", "deaf"):
            for conn in self.connections:
                conn.fade = words[1]
            print("faded", len(self.connections), flush=True)
        else:
            print("unknown command", repr(line), flush=True)

    def run(self, listener):
        last = time.monotonic()
        commands = b""
        while True:
            # A connection is read once a few KiB are allowed (or a tick's
            # worth, if less), not a few bytes at a time.
            ready = min(4096, self.rate * TICK)
            watched = [0, listener] + [c.sock for c in self.connections if c.fade != "deaf" and (
                c.fade == "silent" or not c.slow() or c.allowance >= max(ready, 1))]
            readable, _, _ = select.select(watched, [], [], TICK)
            now = time.monotonic()
            for conn in self.connections:
                # At most a tick's worth saved up: a connection that was
                # idle does not then read a burst.
                conn.allowance = min(conn.allowance + self.rate * (now - last), self.rate * TICK + 16384)
            last = now
            if 0 in readable:
                more = sys.stdin.buffer.read1(4096)
                if not more:
                    return
                commands += more
                while b"\n" in commands:
                    line, commands = commands.split(b"\n", 1)
                    self.command(line.decode())
            if listener in readable:
                sock, _ = listener.accept()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.connections.append(Connection(sock))
            for conn in [c for c in self.connections if c.sock in readable]:
                self.receive(conn, max(1, int(conn.allowance)) if conn.slow() and not conn.fade else 65536)


def main():
    listener = socket.socket()
    if len(sys.argv) > 2:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[2]))  # inherited by accepted sockets
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port", listener.getsockname()[1], flush=True)
    node = Node(int(sys.argv[1]))
    node.run(listener)
    print("pings", node.pings, flush=True)


if __name__ == "__main__":
    main()
