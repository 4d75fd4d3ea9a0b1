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

Three probes split the kelm_sdk figures in the same run:
- "sdk (C++)": the same calls through the SDK client alone, no Python
  (build/bench/kelm_node_call_bench);
- "bridge": an awaitable that does no I/O (_kelm_testing.sleep_then(0)
  from build/python_testing), so the cost of the way into the runtime and
  back to the loop;
- "executor": loop.run_in_executor with a function that returns at once,
  the interpreter's own way of waiting for another thread.
The probe rows have no throughput column; --no-probes leaves them out.

The last column counts the process's context switches per sequential call
(the interpreter's threads and ours): each hand-over of a call from one
thread to a sleeping one costs one, so it tracks the hops along the path
however loaded the machine is, when the times do not.
"""

import argparse
import asyncio
import os
import pathlib
import resource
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


def sdk_probe(url, args):
    """Rows of the C++ client alone: (name, method, p50, p99, rate)."""
    out = subprocess.run([str(BUILD / "bench" / "kelm_node_call_bench"), url, str(args.calls), str(args.seconds)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    rows = []
    for line in out.splitlines():
        method, p50, p99, rate, switches = line.split()
        rows.append(("sdk (C++)", method, float(p50) / 1e6, float(p99) / 1e6, float(rate), float(switches)))
    return rows


async def bridge_probes(args):
    """Rows of the bridge and of run_in_executor, without throughput."""
    rows = []
    sys.path.insert(0, str(BUILD / "python_testing"))
    try:
        import _kelm_testing
    except ImportError as e:
        print(f"bridge probe: skipped ({e})")
    else:
        p50, p99, switches = await sequential(lambda: _kelm_testing.sleep_then(0, None), args.calls)
        rows.append(("bridge", "sleep_then(0)", p50, p99, None, switches))
    loop = asyncio.get_running_loop()
    p50, p99, switches = await sequential(lambda: loop.run_in_executor(None, int), args.calls)
    rows.append(("executor", "run_in_executor", p50, p99, None, switches))
    return rows


async def sequential(call, count):
    for _ in range(max(count // 10, 10)):  # warm up
        await call()
    samples = []
    switches_before = context_switches()
    for _ in range(count):
        start = time.perf_counter()
        await call()
        samples.append(time.perf_counter() - start)
    switches = (context_switches() - switches_before) / count
    samples.sort()
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))], switches


def context_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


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
            p50, p99, switches = await sequential(library.calls(clients[0])[method], args.calls)
            rate = await throughput([library.calls(c)[method] for c in clients], args.seconds)
            rows.append((library.name, method, p50, p99, rate, switches))
        return rows
    finally:
        for client in clients:
            await library.close(client)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="sequential calls per method (default 5000)")
    parser.add_argument("--seconds", type=float, default=3.0, help="throughput run per method (default 3)")
    parser.add_argument("--no-probes", action="store_true", help="leave out the C++, bridge and executor probes")
    args = parser.parse_args()
    node, url = start_node()
    try:
        rows = []
        if not args.no_probes:
            rows += sdk_probe(url, args)
            rows += asyncio.run(bridge_probes(args))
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
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{interpreter}; {args.calls} sequential calls; {CLIENTS} clients for {args.seconds:g} s; load {load}")
    print(f"{'library':<12} {'method':<22} {'p50 (us)':>10} {'p99 (us)':>10} {'calls/s':>10} {'switches':>9}")
    for name, method, p50, p99, rate, switches in rows:
        shown = "" if rate is None else f"{rate:.0f}"
        print(f"{name:<12} {method:<22} {p50 * 1e6:>10.1f} {p99 * 1e6:>10.1f} {shown:>10} {switches:>9.2f}")


if __name__ == "__main__":
    main()
