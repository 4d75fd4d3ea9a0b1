"""Other clients' calls while one client uploads to a node that reads slowly.

    KELM_BUILD_DIR=build /usr/bin/python3 bench/slow_upload_probe.py [--rate 204800] [--mib 8] [--clients 8]
    KELM_BUILD_DIR=build pypy3 bench/slow_upload_probe.py

The node is tests/python/slow_node.py: flow-control windows of 2^31-1
bytes opened at once, a connection's socket read at --rate bytes a second
while a request of more than 64 KiB arrives on it (other connections at full
speed), GetBalance answered at once, any other call answered once its
request is whole, with FAILED_PRECONDITION "received {n} bytes". The
process runs one runtime worker (KELM_WORKER_THREADS=1, set here), so the
pool to the node has two connections at most and other clients' calls
meet the upload's connection. One KelmClient executes a transaction whose
request is about --mib MiB (coins paid to many recipients; the request
carries the transaction's data twice, as data and inside the signed
transaction) with the node channel's own keep-alive (a PING after 5 s
without an arrival, the connection lost when nothing arrives 20 s after it;
the node answers a PING once it has read what came before it); meanwhile
--clients other clients each ask get_balance one call after another, from
the moment the upload starts until it ends. It prints the upload's outcome
and seconds, and the other clients' calls: how many, their p50, p99 and
slowest seconds (and when the slowest started), and how many took over
2 s, with the machine's load.
"""
import argparse
import asyncio
import os
import pathlib
import subprocess
import sys
import time

os.environ["KELM_WORKER_THREADS"] = "1"  # before the module builds its runtime

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(ROOT))

from kelm_sdk import KelmClient, Keypair  # noqa: E402
from localnet import bcs, records  # noqa: E402
from localnet.bcs import Variant  # noqa: E402
from localnet.testing import environment_without_preload  # noqa: E402

SLOW_NODE = ROOT / "tests" / "python" / "slow_node.py"
OWNER = "0x%064x" % 3


def pay_coins_data(size):
    coin = (bytes(32), 1, bytes(32))
    recipients = [i.to_bytes(32, "big") for i in range(size // 32)]
    kind = Variant("PayCoins", {"coins": [coin], "amounts": None, "recipients": recipients})
    data = Variant("V1", {"kind": kind, "sender": bytes(32), "gas_payment": [coin]})
    return bcs.to_bytes(records.TransactionData, data)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


async def probe(url, signed, clients):
    uploader = await KelmClient(url)
    others = [await KelmClient(url) for _ in range(clients)]
    started = time.monotonic()
    upload = asyncio.ensure_future(uploader.execute_transaction(signed))
    latencies = []

    async def ask(client):
        while not upload.done():
            t = time.monotonic()
            await client.get_balance(OWNER)
            latencies.append((time.monotonic() - t, t - started))

    await asyncio.gather(*(ask(client) for client in others))
    try:
        outcome = repr(await upload)
    except Exception as e:  # noqa: BLE001: the outcome is what is reported
        outcome = str(e)
    return outcome, time.monotonic() - started, sorted(latencies)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rate", type=int, default=200 * 1024, help="bytes a second the node reads")
    parser.add_argument("--mib", type=float, default=8, help="the request's size")
    parser.add_argument("--clients", type=int, default=8, help="the other clients")
    args = parser.parse_args()
    signed = Keypair.generate().sign(pay_coins_data(int(args.mib * (1 << 20) / 2)))
    node = subprocess.Popen([sys.executable if "pypy" not in sys.executable else "/usr/bin/python3",
                             str(SLOW_NODE), str(args.rate)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment_without_preload())
    try:
        port = int(node.stdout.readline().split()[1])
        outcome, seconds, latencies = asyncio.run(probe(f"http://127.0.0.1:{port}", signed, args.clients))
    finally:
        node.stdin.close()
        node.wait(30)
    print(f"{sys.implementation.name}, build {BUILD}, load {os.getloadavg()[0]:.1f}")
    print(f"upload of {len(signed)} bytes at {args.rate} B/s: {outcome[:120]} after {seconds:.1f} s")
    if latencies:
        print(f"other calls: {len(latencies)}, p50 {percentile(latencies, 0.5)[0] * 1000:.1f} ms, "
              f"p99 {percentile(latencies, 0.99)[0] * 1000:.1f} ms, slowest {latencies[-1][0]:.2f} s "
              f"(started {latencies[-1][1]:.1f} s in); {sum(1 for l, _ in latencies if l > 2)} over 2 s")


if __name__ == "__main__":
    main()
