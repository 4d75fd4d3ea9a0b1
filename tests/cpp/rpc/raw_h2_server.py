"""A raw HTTP/2 server on 127.0.0.1 for replies that gRPC's own server cannot
send. It serves one connection, prints "port {n}" once listening and, when
the connection ends, "sent {n} reset {code} pings {k}": the message bytes
sent after the prefix, the RST_STREAM code the client sent (-1 for none)
and the PINGs it received; then it exits.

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

DEADLINE_SECONDS = 60
GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


def main():
    mode = sys.argv[1]
    claim = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(DEADLINE_SECONDS)
    print("port", listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    if mode == "tls":
        try:
            sock = self_signed_tls().wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            report(0, -1, 0)  # the client refused the certificate
            return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())

    stream = None
    requests = 0
    sent = 0
    reset = -1
    pings = 0
    prefix_sent = False
    muted = False
    end = time.monotonic() + DEADLINE_SECONDS
    while time.monotonic() < end:
        sending = mode == "huge" and stream is not None and sent < claim
        readable, _, _ = select.select([sock], [], [], 0.01 if sending else 0.5)
        if readable:
            try:
                data = sock.recv(65536)
            except OSError:  # the client reset the connection
                break
            if not data:
                break
            if muted:
                continue
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    requests += 1
                    if mode == "refuse-once" and requests == 1:
                        conn.reset_stream(event.stream_id, error_code=7)
                    elif mode in ("tls", "hello", "refuse-once", "ping"):
                        conn.send_headers(event.stream_id, GRPC_HEADERS)
                        conn.send_data(event.stream_id, b"\x00\x00\x00\x00\x05hello")
                        sent += 5
                        conn.send_headers(event.stream_id, [("grpc-status", "0")], end_stream=True)
                    elif stream is None:
                        stream = event.stream_id
                        respond_once(conn, stream, mode)
                        muted = mode == "mute"
                elif isinstance(event, h2.events.StreamReset):
                    reset = event.error_code
                    if event.stream_id == stream:
                        sending = False
                        claim = sent
                elif isinstance(event, h2.events.PingReceived):
                    pings += 1
        while mode == "huge" and stream is not None and sent < claim:
            try:
                window = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
            except Exception:  # the stream is closed
                break
            if window <= 5:
                break
            if not prefix_sent:
                conn.send_data(stream, b"\x00" + claim.to_bytes(4, "big"))
                prefix_sent = True
                continue
            chunk = min(window, claim - sent)
            conn.send_data(stream, bytes(chunk))
            sent += chunk
        outgoing = conn.data_to_send()
        if outgoing:
            try:
                sock.sendall(outgoing)
            except OSError:
                break
        if mode == "ping" and pings >= claim:
            break
        if mode == "huge" and reset >= 0:
            break
    report(sent, reset, pings)


def respond_once(conn, stream, mode):
    if mode == "http404":
        conn.send_headers(stream, [(":status", "404"), ("content-type", "text/html")])
        conn.send_data(stream, b"<html>not here</html>", end_stream=True)
        return
    headers = list(GRPC_HEADERS)
    if mode == "zstd":
        headers.append(("grpc-encoding", "zstd"))
    conn.send_headers(stream, headers)
    if mode == "zstd":
        body = b"\x28\xb5\x2f\xfd\x00\x58\x11\x00\x00hello"
        conn.send_data(stream, b"\x01" + len(body).to_bytes(4, "big") + body)
        conn.send_headers(stream, [("grpc-status", "0")], end_stream=True)


def report(sent, reset, pings):
    print("sent", sent, "reset", reset, "pings", pings, flush=True)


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
