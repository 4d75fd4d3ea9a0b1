"""A scripted HTTP/2 server on 127.0.0.1 for the HTTP client tests and benchmarks.

    h2_server.py ROUTES_FILE MODE [DIR]

MODE is "h2c" (HTTP/2 with prior knowledge over cleartext), "tls" (HTTP/2
over TLS with a certificate for 127.0.0.1 and localhost signed by a fresh
test CA, whose PEM is written to DIR/ca.pem; the server prefers "http/1.1"
by ALPN, so it speaks HTTP/2 only to a client that offers "h2" alone) or
"proxy" (an HTTP/1.1 forward proxy that answers every request itself with
200 and the body "proxied", and refuses every tunnel (CONNECT) with 407).

ROUTES_FILE holds one route a line: a path, then key=value settings:
    status=200            the response status
    body=68656c6c6f       the body in hex, sent `repeat` times over
    repeat=1
    header=name:value     an extra response header (may repeat)
    no_length=1           send no content-length
    chunk=16384           bytes per write
    delay_ms=0            pause before each write after the first
    break_after=N         reset the stream after N body bytes, once a ping
                          shows the client has read them
    break_code=2          the error code of that reset (2 INTERNAL_ERROR; 0
                          NO_ERROR ends the body early as if it were whole)
A path without a route gets 404 and the body "not found".

The server prints "PORT n" once listening, then one line per event:
"CONNECTION", "ALPN proto", "REQUEST path", "DONE path" (the whole body
was sent), "RESET path" (the client reset the stream), "CLOSED path" (the
connection ended while the stream was open), "PROXY request-line". A line
written to its standard input comes back as "ECHO line" after the events
seen before it. It exits when its standard input closes, so it never
outlives the test that runs it.
"""

import asyncio
import datetime
import os
import ssl
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def load_routes(path):
    routes = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            route = {"status": 200, "body": b"", "repeat": 1, "headers": [], "no_length": False,
                     "chunk": 16384, "delay_ms": 0, "break_after": None, "break_code": 2}
            for setting in parts[1:]:
                key, value = setting.split("=", 1)
                if key == "body":
                    route["body"] = bytes.fromhex(value)
                elif key == "header":
                    name, header_value = value.split(":", 1)
                    route["headers"].append((name.lower(), header_value))
                elif key == "no_length":
                    route["no_length"] = value == "1"
                else:
                    route[key] = int(value)
            routes[parts[0]] = route
    return routes


NOT_FOUND = {"status": 404, "body": b"not found", "repeat": 1, "headers": [], "no_length": False,
             "chunk": 16384, "delay_ms": 0, "break_after": None, "break_code": 2}


class Connection:
    def __init__(self, reader, writer, routes):
        self.reader = reader
        self.writer = writer
        self.routes = routes
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.paths = {}        # open stream id -> path
        self.senders = {}      # stream id -> task
        self.window_open = {}  # stream id -> asyncio.Event
        self.ping_acked = asyncio.Event()

    async def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)
            await self.writer.drain()

    async def run(self):
        self.h2.initiate_connection()
        await self.flush()
        try:
            while True:
                data = await self.reader.read(1 << 16)
                if not data:
                    break
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    await self.flush()
                    break
                for event in events:
                    self.handle(event)
                await self.flush()
        except (ConnectionError, OSError):
            pass
        finally:
            for stream_id, path in list(self.paths.items()):
                emit("CLOSED " + path)
            for task in self.senders.values():
                task.cancel()
            self.writer.close()

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = dict(event.headers)
            path = headers.get(":path", "")
            emit("REQUEST " + path)
            self.paths[event.stream_id] = path
            self.window_open[event.stream_id] = asyncio.Event()
            route = self.routes.get(path, NOT_FOUND)
            self.senders[event.stream_id] = asyncio.ensure_future(self.respond(event.stream_id, route))
        elif isinstance(event, h2.events.StreamReset):
            path = self.paths.pop(event.stream_id, None)
            if path is not None:
                emit("RESET " + path)
            task = self.senders.pop(event.stream_id, None)
            if task is not None:
                task.cancel()
        elif isinstance(event, h2.events.PingAckReceived):
            self.ping_acked.set()
        elif isinstance(event, h2.events.WindowUpdated):
            if event.stream_id == 0:
                for opened in self.window_open.values():
                    opened.set()
            elif event.stream_id in self.window_open:
                self.window_open[event.stream_id].set()

    async def respond(self, stream_id, route):
        path = self.paths[stream_id]
        body = route["body"] * route["repeat"]
        headers = [(":status", str(route["status"]))]
        if not route["no_length"]:
            headers.append(("content-length", str(len(body))))
        headers += route["headers"]
        try:
            self.h2.send_headers(stream_id, headers, end_stream=not body)
            await self.flush()
            view = memoryview(body)
            sent = 0
            limit = route["break_after"]
            while sent < len(body):
                if limit is not None and sent >= limit:
                    # Reset once the client has read what came before (its
                    # answer to a ping follows that), so it has seen the
                    # response head.
                    self.ping_acked.clear()
                    self.h2.ping(b"kelm-brk")
                    await self.flush()
                    await self.ping_acked.wait()
                    self.h2.reset_stream(stream_id, route["break_code"])
                    await self.flush()
                    self.paths.pop(stream_id, None)
                    return
                if sent and route["delay_ms"]:
                    await asyncio.sleep(route["delay_ms"] / 1000)
                # Write up to one chunk, in frames the peer's window and frame
                # size allow.
                budget = min(route["chunk"], len(body) - sent)
                if limit is not None:
                    budget = min(budget, limit - sent)
                while budget > 0:
                    window = self.h2.local_flow_control_window(stream_id)
                    if window == 0:
                        await self.flush()
                        self.window_open[stream_id].clear()
                        await self.window_open[stream_id].wait()
                        continue
                    n = min(budget, window, self.h2.max_outbound_frame_size)
                    self.h2.send_data(stream_id, view[sent:sent + n])
                    sent += n
                    budget -= n
                await self.flush()
            if body:
                self.h2.end_stream(stream_id)
                await self.flush()
            emit("DONE " + path)
            self.paths.pop(stream_id, None)
        except (h2.exceptions.StreamClosedError, ConnectionError, OSError):
            pass
        finally:
            self.senders.pop(stream_id, None)
            self.window_open.pop(stream_id, None)


def make_tls_context(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kelm test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    ca_path = os.path.join(directory, "ca.pem")
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(ca_path, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_path, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    context.set_alpn_protocols(["http/1.1", "h2"])
    return context


async def proxy_client(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        emit("PROXY " + request_line)
        if request_line.startswith("CONNECT "):
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n")
        else:
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 7\r\nconnection: close\r\n\r\nproxied")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    writer.close()


async def watch_stdin():
    # Echoes each input line as "ECHO line", after every event printed so
    # far; returns when the input closes.
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        emit("ECHO " + line.rstrip("\n"))


async def main():
    routes_file, mode = sys.argv[1], sys.argv[2]
    if mode == "proxy":
        server = await asyncio.start_server(proxy_client, "127.0.0.1", 0)
    else:
        routes = load_routes(routes_file)
        context = make_tls_context(sys.argv[3]) if mode == "tls" else None

        async def serve(reader, writer):
            emit("CONNECTION")
            if context is not None:
                emit("ALPN " + str(writer.get_extra_info("ssl_object").selected_alpn_protocol()))
            await Connection(reader, writer, routes).run()

        server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)
    emit("PORT %d" % server.sockets[0].getsockname()[1])
    await watch_stdin()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    os._exit(0)
