"""Helpers of the tests that reach the local network: clients, funded key
pairs, what the node decoded, a local file server and valid Ed25519 points.

Everything here talks only to servers the tests start on 127.0.0.1.
"""

import asyncio
import hashlib
import http.server
import struct
import threading

from kelm_sdk import KelmClient, Keypair
from network import account as account_entry
from oracles import b58decode, blake2b256

KELM = 10**9


def run(work, *args, **kwargs):
    """Runs `work` in a new event loop: a coroutine, or a function (such as a
    client method) called inside the loop with the arguments, whose result is
    awaited. Awaitable methods need the running loop at the call."""
    async def main():
        return await (work(*args, **kwargs) if callable(work) else work)
    return asyncio.run(main())


async def connect(net, **overrides):
    """A client of `net` with its faucet, scoring and admin services, unless overridden."""
    urls = {"faucet_url": net.faucet_url, "scoring_url": net.scoring_url, "admin_url": net.admin_url}
    urls.update(overrides)
    return await KelmClient(net.node_url, **urls)


async def funded(client):
    """A new key pair and the ids of the faucet's coins it received (five of 200 KELM)."""
    keypair = Keypair.generate()
    reply = await client.request_faucet(keypair.address())
    return keypair, [coin.id for coin in reply.coins_sent]


def transactions(net, count=1):
    """The latest user transactions as the node decoded them, oldest first."""
    return net.control("transactions", count=count)["transactions"]


def last_transaction(net):
    return transactions(net)[-1]


def account(net, name):
    """A genesis account's key pair ("validator-0" ... "validator-3", "faucet")."""
    return Keypair.from_secret_key(account_entry(net, name)[0])


def account_address(net, name):
    return account_entry(net, name)[1]


def derived(label, seed="localnet"):
    """A genesis value of the local network: Blake2b-256 of "{seed}/{label}"."""
    return hashlib.blake2b(f"{seed}/{label}".encode(), digest_size=32).digest()


class FileServer:
    """Serves fixed bodies over HTTP/1.1 on a free port of 127.0.0.1, in a thread."""

    def __init__(self, files):
        self.files = dict(files)
        self.requests = []
        files_, requests = self.files, self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = files_.get(self.path)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


# Ed25519 public keys for validator metadata: multiples of the base point,
# compressed as RFC 8032 does.
_P = 2**255 - 19
_D = -121665 * pow(121666, _P - 2, _P) % _P
_BASE_Y = 4 * pow(5, _P - 2, _P) % _P


def _base_point():
    x2 = (_BASE_Y * _BASE_Y - 1) * pow(_D * _BASE_Y * _BASE_Y + 1, _P - 2, _P) % _P
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P:
        x = x * pow(2, (_P - 1) // 4, _P) % _P
    if x & 1:
        x = _P - x
    return (x, _BASE_Y, 1, x * _BASE_Y % _P)


def _add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % _P
    bb = (y1 + x1) * (y2 + x2) % _P
    cc = 2 * t1 * t2 * _D % _P
    dd = 2 * z1 * z2 % _P
    e, f, g, h = bb - aa, dd - cc, dd + cc, bb + aa
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def ed25519_point(scalar):
    """The compressed point scalar * B."""
    result, addend = (0, 1, 1, 0), _base_point()
    while scalar:
        if scalar & 1:
            result = _add(result, addend)
        addend = _add(addend, addend)
        scalar >>= 1
    x, y, z, _ = result
    zi = pow(z, _P - 2, _P)
    x, y = x * zi % _P, y * zi % _P
    return (y | (x & 1) << 255).to_bytes(32, "little")


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def _uleb(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def tensor_bcs(values):
    """The canonical bytes of a one-dimensional f32 tensor: dtype 0, the little-endian values, the shape."""
    data = struct.pack(f"<{len(values)}f", *values)
    return b"\x00" + _uleb(len(data)) + data + _uleb(1) + len(values).to_bytes(8, "little")


def tensor_json(values):
    """A one-dimensional tensor as the node's control interface shows it."""
    return {"values": [f32(v) for v in values], "shape": [len(values)]}


def created_model_id(transaction):
    """The id of the model a CommitModel made: the local network numbers the ids a transaction makes from its digest."""
    return "0x" + blake2b256(b58decode(transaction["digest"]) + (1).to_bytes(8, "little")).hex()

