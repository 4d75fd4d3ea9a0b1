"""Round trips of the Python KelmClient against a fast local node, beside
grpcio.aio against the same node in the same run.

    KELM_BUILD_DIR=build /usr/bin/python3 bench/python_client_bench.py [--seconds S] [--calls N]
    KELM_BUILD_DIR=build pypy3 bench/python_client_bench.py

The node is build/bench/kelm_bench_node: the tests' C++ gRPC server with
fixed replies, so the numbers are the clients' own costs plus loopback.
For get_chain_identifier and get_balance it reports, per client library:
- sequential latency: p50 and p99 over N awaited calls on one client;
- throughput: calls per second with 8 clients (one connection each), each
  awaiting one call after another for S seconds.
grpcio.aio runs only where it imports (CPython with Debian's python3-grpcio
and python3-protobuf); its messages come from our .proto files.
"""

import argparse
import asyncio
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
ADDRESS = "7" * 64
CLIENTS = 8


def start_node():
    node = subprocess.Popen([str(BUILD / "bench" / "kelm_bench_node")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = node.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        node.kill()
        raise SystemExit(f"the bench node did not start: {line}")
    return node, line[1]


class KelmSdk:
    name = "kelm_sdk"

    def __init__(self, url):
        sys.path.insert(0, str(BUILD / "python"))
        import kelm_sdk
        self.kelm_sdk = kelm_sdk
        self.url = url

    async def client(self):
        return await self.kelm_sdk.KelmClient(self.url)

    def calls(self, client):
        return {"get_chain_identifier": client.get_chain_identifier,
                "get_balance": lambda: client.get_balance(ADDRESS)}

    async def close(self, client):
        pass


class GrpcAio:
    name = "grpcio.aio"

    def __init__(self, url):
        import grpc.aio  # noqa: F401: fails where grpcio is missing
        sys.path.insert(0, str(ROOT))
        from localnet import protos  # generates the messages from proto/ with protoc
        self.grpc = sys.modules["grpc"]
        self.pb = protos.load()
        self.target = url[len("http://"):]

    async def client(self):
        return self.grpc.aio.insecure_channel(self.target)

    def calls(self, channel):
        pb = self.pb

        def unary(path, response):
            return channel.unary_unary(path, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=response.FromString)
        info = unary("/kelm.rpc.LedgerService/GetServiceInfo", pb.GetServiceInfoResponse)
        balance = unary("/kelm.rpc.StateService/GetBalance", pb.GetBalanceResponse)

        async def get_chain_identifier():
            return (await info(pb.GetServiceInfoRequest())).chain

        async def get_balance():
            return (await balance(pb.GetBalanceRequest(owner=ADDRESS))).balance / 1e9
        return {"get_chain_identifier": get_chain_identifier, "get_balance": get_balance}

    async def close(self, channel):
        await channel.close()


async def sequential(call, count):
    for _ in range(max(count // 10, 10)):  # warm up
        await call()
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        await call()
        samples.append(time.perf_counter() - start)
    samples.sort()
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))]


async def throughput(calls, seconds):
    deadline = time.perf_counter() + seconds
    done = [0] * len(calls)

    async def worker(i):
        while time.perf_counter() < deadline:
            await calls[i]()
            done[i] += 1
    start = time.perf_counter()
    await asyncio.gather(*(worker(i) for i in range(len(calls))))
    return sum(done) / (time.perf_counter() - start)


async def measure(library, args):
    clients = [await library.client() for _ in range(CLIENTS)]
    try:
        rows = []
        for method in ("get_chain_identifier", "get_balance"):
            p50, p99 = await sequential(library.calls(clients[0])[method], args.calls)
            rate = await throughput([library.calls(c)[method] for c in clients], args.seconds)
            rows.append((library.name, method, p50, p99, rate))
        return rows
    finally:
        for client in clients:
            await library.close(client)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="sequential calls per method (default 5000)")
    parser.add_argument("--seconds", type=float, default=3.0, help="throughput run per method (default 3)")
    args = parser.parse_args()
    node, url = start_node()
    try:
        rows = []
        for library in (KelmSdk, GrpcAio):
            try:
                instance = library(url)
            except ImportError as e:
                print(f"{library.name}: skipped ({e})")
                continue
            rows += asyncio.run(measure(instance, args))
    finally:
        node.stdin.close()
        node.wait()
    interpreter = f"{sys.implementation.name} {sys.version.split()[0]}"
    print(f"{interpreter}; {args.calls} sequential calls; {CLIENTS} clients for {args.seconds:g} s")
    print(f"{'library':<12} {'method':<22} {'p50 (us)':>10} {'p99 (us)':>10} {'calls/s':>10}")
    for name, method, p50, p99, rate in rows:
        print(f"{name:<12} {method:<22} {p50 * 1e6:>10.1f} {p99 * 1e6:>10.1f} {rate:>10.0f}")


if __name__ == "__main__":
    main()
