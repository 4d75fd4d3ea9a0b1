"""What the tests of KelmClient's network methods share: a closed port,
running a coroutine with a client, and scripting the local network's
replies (see localnet/faults.py)."""
import asyncio
import json
import socket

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



def outcome_of(make_call):
    """A body for `run` that awaits make_call(client) and gives its result, or
    (exception type, text)."""
    async def body(client):
        try:
            return await make_call(client)
        except Exception as e:  # noqa: BLE001: the tests compare it
            return type(e), str(e)
    return body

def account(net, name):
    """(secret bytes, address text) of a genesis account: "faucet" or "validator-{0..3}"."""
    entry = net.control("accounts")[name]
    return bytes.fromhex(entry["secret"]), entry["address"]
