"""A raw HTTP/2 server on 127.0.0.1 for replies that gRPC's own server cannot
send. It prints "port {n}" once listening, serves the connections that come
(side by side) and, once the last one open has ended, prints "sent {n}
reset {code} pings {k} connections {c} refused {r}": the message bytes sent
after the prefix, the last RST_STREAM code the client sent (-1 for none),
the PINGs it received, the connections it took and the streams it refused
(REFUSED_STREAM); then it exits. It gives up and reports after DEADLINE
seconds (default 60), a guard against a client that hangs.

    raw_h2_server.py MODE [CLAIM [DEADLINE]]

Modes:
  huge CLAIM   a message whose prefix claims CLAIM bytes, then zero bytes
               for as long as flow control lets them through, until the
               client resets the stream
  zstd         a message flagged compressed, under "grpc-encoding: zstd",
               then status OK
  tls          over TLS with a self-signed certificate for 127.0.0.1 (ALPN
               h2): the message "hello", then status OK
  hello        the message "hello", then status OK, for every request
  refuse-once  resets the first request with REFUSED_STREAM, then answers
               like hello
  http404      ":status 404" with an HTML body, as a web server would
  ping CLAIM   answers like hello, then ends the connection once CLAIM
               PINGs have arrived
  mute         sends the response headers of the first request, then
               writes nothing more (PINGs go unanswered) until the client
               leaves
  goaway       the first connection holds its first two requests unanswered,
               then sends GOAWAY (NO_ERROR) naming the first as the last
               stream it takes; every request on a later connection is
               answered at once, and once one is, so is the first request
               on the first connection. The message names the connection
               that answers: "c1", "c2", ...
  limit CLAIM  answers nothing until CLAIM requests have arrived, then
               lowers its limit to 2 concurrent streams, answers two of
               them like hello and refuses the rest (REFUSED_STREAM); later
               requests are answered like hello, at most 2 at a time (more
               would break the limit: h2 fails the connection)
  flood CLAIM  answers a request with CLAIM messages of 16384 bytes ("x"),
               as fast as flow control lets them through, then status OK;
               prints "stalled {n}" (the DATA bytes sent so far) once the
               stream's window has stayed shut for 0.3 s, or when all are
               sent without that
  flood-empty CLAIM  the same with CLAIM empty messages, a thousand to a
               DATA frame
  hold         allows 1 concurrent stream and answers nothing, but a
               request whose path ends in "/Answer", which gets the message
               naming its connection ("c1", ...); prints "held 1" when the
               first request has arrived and "pinged 2" when the second PING
               has
  ping-flood   sends its SETTINGS, then PINGs, 250 at a time every
               millisecond, and never reads; ends once the client has gone
  settings-flood  the same with empty SETTINGS frames
  status503    a status-only reply with ":status 503", grpc-status 8 and
               grpc-message "slow down"
  goaway-all   answers every request with GOAWAY NO_ERROR "going away"
               naming stream 0 as the last it takes
  push         answers a request with a PUSH_PROMISE (the client disabled
               push)
  big-frame    answers with headers, then a DATA frame of 16,385 bytes (the
               client allows 16,384)
  big-window   answers with a WINDOW_UPDATE that takes the connection's
               window past 2^31-1
  big-field    answers with headers holding one field of 1 MiB
  big-headers  answers with headers of 100 fields of 1,000 bytes each
  big-trailers answers with the message "hello", then trailers of 100
               fields of 1,000 bytes each
  size         answers each request, once it has arrived whole, with the
               length of its message when its bytes are i % 251 for each
               index i, else with "bad"; the request's window is released
               as its bytes arrive
"""
import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
from h2.settings import SettingCodes
from hyperframe.frame import GoAwayFrame, PingFrame, SettingsFrame

DEFAULT_DEADLINE_SECONDS = 60
GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
# The flood modes: the size of their messages, and how many go into one
# DATA frame.
FLOODS = {"flood": (16384, 1), "flood-empty": (0, 1000)}
STALL_SECONDS = 0.3
REFUSED_STREAM = 7
FLOODS_OF_FRAMES = {"ping-flood": PingFrame(0).serialize(), "settings-flood": SettingsFrame(0).serialize()}
FLOOD_BURST = 250  # fewer than libnghttp2's limit of unanswered frames in one read
BIG_FIELDS = [("x-field-%d" % i, "v" * 1000) for i in range(100)]


def hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = bytearray([limit])
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    # A literal field without indexing, with a new name, neither Huffman-coded.
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


def raw_frame(kind, flags, stream_id, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream_id.to_bytes(4, "big") + payload


def grpc_message(payload):
    return b"\x00" + len(payload).to_bytes(4, "big") + payload


class Connection:
    def __init__(self, sock, number, mode):
        self.sock = sock
        self.number = number
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.muted = False
        self.held = []  # requests not answered yet
        self.bodies = {}  # size: request bytes by stream
        self.initiated = False
        self.limited = False  # limit: the limit of 2 is said
        self.early = b""  # what h2 answered before the server's own SETTINGS
        self.initiate(mode)

    def initiate(self, mode):
        # The server's SETTINGS come first, whatever h2 answered before.
        early = self.early + self.h2.data_to_send()
        self.h2.initiate_connection()
        if mode == "hold":
            self.h2.update_settings({SettingCodes.MAX_CONCURRENT_STREAMS: 1})
        outgoing = self.h2.data_to_send() + early
        self.early = b""
        self.initiated = True
        self.sock.sendall(outgoing)

    def flush(self):
        outgoing = self.h2.data_to_send()
        if not self.initiated:
            self.early += outgoing
        elif outgoing:
            self.sock.sendall(outgoing)


class Server:
    def __init__(self, mode, claim, deadline):
        self.mode = mode
        self.claim = claim
        self.deadline = deadline
        self.connections = []
        self.taken = 0
        self.requests = 0
        self.sent = 0
        self.reset = -1
        self.pings = 0
        self.refused = 0
        self.done = False
        # huge and flood: the stream being sent on, and what is left of it.
        self.stream = None
        self.stream_connection = None
        self.prefix_sent = False
        self.pending = b""
        self.messages_left = 0
        self.flood_sent = 0
        self.shut_since = None
        self.stall_reported = False

    def hello(self, conn, stream_id, text=b"hello"):
        conn.h2.send_headers(stream_id, GRPC_HEADERS)
        conn.h2.send_data(stream_id, grpc_message(text))
        self.sent += len(text)
        conn.h2.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)

    def accept(self, listener):
        sock, _ = listener.accept()
        if self.mode == "tls":
            try:
                sock = self_signed_tls().wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()  # the client refused the certificate
                self.done = True
                return
        self.taken += 1
        conn = Connection(sock, self.taken, self.mode)
        self.connections.append(conn)
        conn.flush()

    def on_request(self, conn, stream_id, path=""):
        self.requests += 1
        mode = self.mode
        if mode in MISBEHAVIOURS:
            MISBEHAVIOURS[mode](self, conn, stream_id)
        elif mode == "hold" and path.endswith("/Answer"):
            self.hello(conn, stream_id, b"c%d" % conn.number)
        elif mode == "refuse-once" and self.requests == 1:
            conn.h2.reset_stream(stream_id, error_code=REFUSED_STREAM)
            self.refused += 1
        elif mode in ("tls", "hello", "refuse-once", "ping"):
            self.hello(conn, stream_id)
        elif mode == "goaway":
            if conn.number > 1:
                self.hello(conn, stream_id, b"c%d" % conn.number)
                first = next((c for c in self.connections if c.number == 1), None)
                if first is not None and first.held:
                    self.hello(first, first.held.pop(0), b"c1")
                    first.flush()
                return
            conn.held.append(stream_id)
            if len(conn.held) == 2:
                conn.flush()
                goaway = GoAwayFrame(0)
                goaway.last_stream_id = conn.held[0]
                goaway.error_code = 0
                conn.sock.sendall(goaway.serialize())
                conn.held.pop()  # the client takes it as refused
        elif mode == "limit":
            conn.held.append(stream_id)
        elif mode == "hold":
            conn.held.append(stream_id)
            if self.requests == 1:
                print("held 1", flush=True)
        elif mode == "size":
            conn.bodies[stream_id] = bytearray()
        elif self.stream is None:
            self.stream = stream_id
            self.stream_connection = conn
            self.respond_once(conn, stream_id)
            conn.muted = mode == "mute"

    def on_batch_end(self, conn):
        # limit: answers what it holds, refusing beyond the limit.
        if self.mode != "limit":
            return
        if not conn.limited:
            if len(conn.held) < self.claim:
                return
            conn.limited = True
            conn.h2.update_settings({SettingCodes.MAX_CONCURRENT_STREAMS: 2})
        for index, stream_id in enumerate(conn.held):
            if index < 2:
                self.hello(conn, stream_id)
            else:
                conn.h2.reset_stream(stream_id, error_code=REFUSED_STREAM)
                self.refused += 1
        conn.held = []

    def on_request_end(self, conn, stream_id):
        if self.mode != "size" or stream_id not in conn.bodies:
            return
        body = bytes(conn.bodies.pop(stream_id))
        message = body[5:]
        whole = len(body) >= 5 and int.from_bytes(body[1:5], "big") == len(message)
        good = whole and message == bytes(i % 251 for i in range(len(message)))
        self.hello(conn, stream_id, str(len(message)).encode() if good else b"bad")

    def status503(self, conn, stream_id):
        conn.h2.send_headers(stream_id, [(":status", "503"), ("content-type", "application/grpc"),
                                         ("grpc-status", "8"), ("grpc-message", "slow down")], end_stream=True)

    def goaway_all(self, conn, stream_id):
        conn.h2.close_connection(error_code=0, additional_data=b"going away", last_stream_id=0)
        conn.muted = True  # what the client sends next is read and dropped

    def push(self, conn, stream_id):
        conn.flush()
        conn.sock.sendall(raw_frame(5, 0x4, stream_id, (2).to_bytes(4, "big") + b"\x82"))

    def big_frame(self, conn, stream_id):
        conn.h2.send_headers(stream_id, GRPC_HEADERS)
        conn.flush()
        conn.sock.sendall(raw_frame(0, 0, stream_id, bytes(16385)))

    def big_window(self, conn, stream_id):
        conn.flush()
        conn.sock.sendall(raw_frame(8, 0, 0, (2**31 - 1).to_bytes(4, "big")))

    def big_field(self, conn, stream_id):
        # Encoded here: h2's encoder takes minutes over a field this long.
        block = b"\x88" + hpack_literal(b"content-type", b"application/grpc") + hpack_literal(b"x-big", b"v" * (1 << 20))
        chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        conn.flush()
        try:
            for index, chunk in enumerate(chunks):
                flags = 0x4 if index == len(chunks) - 1 else 0
                conn.sock.sendall(raw_frame(1 if index == 0 else 9, flags, stream_id, chunk))
        except OSError:
            pass  # the client ended the connection part way

    def big_headers(self, conn, stream_id):
        conn.h2.send_headers(stream_id, GRPC_HEADERS + BIG_FIELDS)

    def big_trailers(self, conn, stream_id):
        conn.h2.send_headers(stream_id, GRPC_HEADERS)
        conn.h2.send_data(stream_id, grpc_message(b"hello"))
        conn.h2.send_headers(stream_id, [("grpc-status", "0")] + BIG_FIELDS, end_stream=True)

    def respond_once(self, conn, stream_id):
        mode = self.mode
        if mode == "http404":
            conn.h2.send_headers(stream_id, [(":status", "404"), ("content-type", "text/html")])
            conn.h2.send_data(stream_id, b"<html>not here</html>", end_stream=True)
            return
        headers = list(GRPC_HEADERS)
        if mode == "zstd":
            headers.append(("grpc-encoding", "zstd"))
        conn.h2.send_headers(stream_id, headers)
        if mode == "zstd":
            body = b"\x28\xb5\x2f\xfd\x00\x58\x11\x00\x00hello"
            conn.h2.send_data(stream_id, b"\x01" + len(body).to_bytes(4, "big") + body)
            conn.h2.send_headers(stream_id, [("grpc-status", "0")], end_stream=True)
        if mode in FLOODS:
            self.messages_left = self.claim

    def receive(self, conn):
        try:
            data = conn.sock.recv(65536)
        except OSError:  # the client reset the connection
            data = b""
        if not data:
            self.close(conn)
            return
        if conn.muted:
            conn.flush()
            return
        try:
            events = conn.h2.receive_data(data)
        except h2.exceptions.ProtocolError:  # after its own GOAWAY, or the client broke HTTP/2
            self.close(conn)
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                path = dict(event.headers).get(b":path", b"").decode()
                self.on_request(conn, event.stream_id, path)
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in conn.bodies:
                    conn.bodies[event.stream_id] += event.data
                    conn.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.on_request_end(conn, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.reset = event.error_code
                if event.stream_id == self.stream and conn is self.stream_connection:
                    if self.mode in FLOODS:
                        self.stream = None
                    else:
                        self.claim = self.sent
            elif isinstance(event, h2.events.PingReceived):
                self.pings += 1
                if self.mode == "hold" and self.pings == 2:
                    print("pinged 2", flush=True)
        self.on_batch_end(conn)

    def close(self, conn):
        self.connections.remove(conn)
        if conn is self.stream_connection:
            self.stream = None
            self.stream_connection = None
        conn.sock.close()

    def window(self):
        try:
            conn = self.stream_connection
            return min(conn.h2.local_flow_control_window(self.stream), conn.h2.max_outbound_frame_size)
        except Exception:  # the stream is closed
            return 0

    def send_huge(self):
        while self.stream is not None and self.sent < self.claim:
            window = self.window()
            if window <= 5:
                break
            if not self.prefix_sent:
                self.stream_connection.h2.send_data(self.stream, b"\x00" + self.claim.to_bytes(4, "big"))
                self.prefix_sent = True
                continue
            chunk = min(window, self.claim - self.sent)
            self.stream_connection.h2.send_data(self.stream, bytes(chunk))
            self.sent += chunk

    def send_flood(self):
        if self.stream is None:
            return
        conn = self.stream_connection
        while self.pending or self.messages_left:
            if not self.pending:
                size, per_frame = FLOODS[self.mode]
                count = min(per_frame, self.messages_left)
                self.pending = grpc_message(b"x" * size) * count
                self.messages_left -= count
            window = self.window()
            if window == 0:
                break
            chunk, self.pending = self.pending[:window], self.pending[window:]
            conn.h2.send_data(self.stream, chunk)
            self.flood_sent += len(chunk)
            self.shut_since = None
        finished = not self.pending and not self.messages_left
        if finished:
            conn.h2.send_headers(self.stream, [("grpc-status", "0")], end_stream=True)
            self.sent += self.flood_sent
            self.stream = None
        elif self.shut_since is None:
            self.shut_since = time.monotonic()
        if not self.stall_reported and (finished or time.monotonic() - self.shut_since >= STALL_SECONDS):
            self.stall_reported = True
            print("stalled", self.flood_sent, flush=True)

    def send_frames(self):
        # Bursts of frames that each want an answer, never reading one.
        for conn in list(self.connections):
            if not conn.early:
                conn.sock.setblocking(False)
                conn.early = FLOODS_OF_FRAMES[self.mode] * FLOOD_BURST
            try:
                sent = conn.sock.send(conn.early)
            except BlockingIOError:
                continue
            except OSError:  # the client has gone
                self.close(conn)
                continue
            self.sent += sent
            conn.early = conn.early[sent:]

    def sending(self):
        if self.mode in FLOODS_OF_FRAMES:
            return True
        return self.stream is not None and (self.mode in FLOODS or (self.mode == "huge" and self.sent < self.claim))

    def run(self, listener):
        end = time.monotonic() + self.deadline
        while time.monotonic() < end and not self.done:
            sockets = [listener] + [conn.sock for conn in self.connections]
            if self.mode in FLOODS_OF_FRAMES:
                sockets = [listener]  # never reads the client
            wait = 0.001 if self.mode in FLOODS_OF_FRAMES else 0.01 if self.sending() else 0.5
            readable, _, _ = select.select(sockets, [], [], wait)
            for sock in readable:
                if sock is listener:
                    self.accept(listener)
                else:
                    self.receive(next(conn for conn in self.connections if conn.sock is sock))
            if self.mode in FLOODS_OF_FRAMES:
                self.send_frames()
            if self.mode == "huge":
                self.send_huge()
            elif self.mode in FLOODS:
                self.send_flood()
            for conn in list(self.connections):
                try:
                    conn.flush()
                except OSError:
                    self.close(conn)
            if self.mode == "ping" and self.pings >= self.claim:
                break
            if self.mode == "huge" and self.reset >= 0:
                break
            # goaway-all: the client's retry comes on a second connection.
            if self.taken >= (2 if self.mode == "goaway-all" else 1) and not self.connections:
                break


MISBEHAVIOURS = {
    "status503": Server.status503,
    "goaway-all": Server.goaway_all,
    "push": Server.push,
    "big-frame": Server.big_frame,
    "big-window": Server.big_window,
    "big-field": Server.big_field,
    "big-headers": Server.big_headers,
    "big-trailers": Server.big_trailers,
}


def main():
    mode = sys.argv[1]
    claim = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    deadline = float(sys.argv[3]) if len(sys.argv) > 3 else DEFAULT_DEADLINE_SECONDS
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port", listener.getsockname()[1], flush=True)
    server = Server(mode, claim, deadline)
    server.run(listener)
    print("sent", server.sent, "reset", server.reset, "pings", server.pings, "connections", server.taken,
          "refused", server.refused, flush=True)


def self_signed_tls():
    folder = tempfile.mkdtemp()
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    return context


if __name__ == "__main__":
    main()
