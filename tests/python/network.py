"""What the tests of KelmClient's network methods share: a closed port,
running a coroutine with a client, and scripting the local network's
replies (see localnet/faults.py)."""
import asyncio
import json
import socket
from types import SimpleNamespace

from kelm_sdk import KelmClient


def closed_port_url():
    """http://127.0.0.1:{port} where nothing listens (the port was free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def run(net, body, **urls):
    """Awaits body(client) with a new client of the local network's node; returns its result."""
    async def main():
        client = await KelmClient(net.node_url, **urls)
        return await body(client)
    return asyncio.run(main())


def script(net, method, reply, merge=False, count=1):
    """The node's next `count` calls of `method` answer `reply` (a dict in protobuf JSON form)."""
    net.control("reply", method=method, json=json.dumps(reply), merge=int(merge), count=count)


_B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58decode(text):
    """Base58 (Bitcoin alphabet) text to bytes."""
    number = 0
    for char in text:
        number = number * 58 + _B58.index(char)
    body = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return bytes(len(text) - len(text.lstrip("1"))) + body


def b58encode(data):
    number = int.from_bytes(data, "big")
    out = ""
    while number:
        number, digit = divmod(number, 58)
        out = _B58[digit] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def account(net, name):
    """(secret bytes, address text) of a genesis account: "faucet" or "validator-{0..3}"."""
    entry = net.control("accounts")[name]
    return bytes.fromhex(entry["secret"]), entry["address"]


def attribute_order(*names):
    """The attribute order that vars() shows for a namespace given `names` in
    this order. CPython keeps the order given; PyPy 7.3 orders instance
    attributes by the layouts it shares between instances, so the order it
    shows can depend on namespaces made earlier. Call it where the order is
    compared, after the namespace under test exists."""
    return list(vars(SimpleNamespace(**dict.fromkeys(names))))
