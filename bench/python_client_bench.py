"""Round trips of the Python KelmClient against a fast local node, beside
grpcio.aio against the same node in the same run, on CPython and PyPy.

    KELM_BUILD_DIR=build /usr/bin/python3 bench/python_client_bench.py [--seconds S] [--calls N]
    KELM_BUILD_DIR=build pypy3 bench/python_client_bench.py --interpreters this

The node is build/bench/kelm_bench_node: the tests' C++ gRPC server with
fixed replies, so the numbers are the clients' own costs plus loopback.
For get_chain_identifier and get_balance it reports, per client library:
- sequential latency: p50 and p99 over N awaited calls on one client;
- throughput: calls per second with 64 calls in flight for S seconds, each
  in flight awaiting one call after another. kelm_sdk sends one node call
  of a client at a time, so it gets 64 clients (which share the
  process's pool of connections to the node); grpcio.aio runs three ways:
  64 calls in flight on one channel (1x64), 64 channels of one call each
  (64x1), and 8 channels with 8 calls in flight on each (8x8).
grpcio.aio runs only where it imports (CPython with Debian's python3-grpcio
and python3-protobuf); its messages come from our .proto files.

"kelm_sdk unqueued" is the control for the bridge's start queue: the same
client with every call's first part run on the loop's thread, however many
are in flight (the client class of build/python_testing's _kelm_testing,
built from the same objects, with its start limit raised; it has a runtime
of its own).

A last part ("2nd loop") times a second event loop making sequential
get_balance calls (p50 and p99 over N, 1000 at most), first alone, then
while a first loop, in a thread of its own, bursts: it starts 500 calls
whose first parts hold their thread for 200 us each (standing for first
parts that sign or encode large transactions; _kelm_testing.hold_then),
awaits them all, and again. The second loop's client is _kelm_testing's,
so the two loops share a runtime, which has one worker per CPU, then one
worker (KELM_WORKER_THREADS=1; a process of its own each).

By default the script runs itself a second time under the other
interpreter (pypy3 from CPython, /usr/bin/python3 from PyPy) against the
same node and prints both sets of rows in one table; --interpreters this
keeps to the one running it.

It needs, in KELM_BUILD_DIR, the module and _kelm_testing for each
interpreter it runs (the targets kelm_sdk_cpython, kelm_sdk_pypy,
kelm_testing_cpython, kelm_testing_pypy), kelm_bench_node and, unless
--no-probes, kelm_node_call_bench. A part that fails (one of these
missing, a run in a process of its own that fails) is reported on standard
error, and the script exits with status 1, after the table of what it did
measure when it got that far. grpcio.aio missing is no failure: its rows
are left out.

Three probes split the kelm_sdk figures in the same run:
- "sdk (C++)": the same calls through the SDK client alone, no Python
  (build/bench/kelm_node_call_bench; its throughput is with 8 clients);
- "bridge": an awaitable that does no I/O (_kelm_testing.sleep_then(0)
  from build/python_testing), so the cost of the way into the runtime and
  back to the loop;
- "executor": loop.run_in_executor with a function that returns at once,
  the interpreter's own way of waiting for another thread.
The bridge and executor rows have no throughput column; --no-probes leaves
the probes out.

The last column counts the process's context switches per sequential call
(the interpreter's threads and ours): each hand-over of a call from one
thread to a sleeping one costs one, so it tracks the hops along the path
however loaded the machine is, when the times do not. The machine's load
is printed with the table.
"""

import argparse
import asyncio
import importlib
import json
import os
import pathlib
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
ADDRESS = "7" * 64
IN_FLIGHT = 64
GRPC_CHANNELS = 8
BURST = 500
HOLD = 0.0002  # seconds a burst's first part holds its thread


FAILURES = []  # what failed in this process, each reported as it happened


def failed(text):
    print(text, file=sys.stderr)
    FAILURES.append(text)


def interpreter_name():
    return platform.python_implementation().lower()


def built_program(name):
    """The path of the benchmark program `name` in the build, or SystemExit
    naming the target that builds it."""
    path = BUILD / "bench" / name
    if not path.exists():
        raise SystemExit(f"{path} is not built: cmake --build {BUILD} --target {name}")
    return str(path)


def import_built(module, folder, target):
    """`module` from the build's `folder`, or SystemExit naming the target
    that builds it for this interpreter."""
    sys.path.insert(0, str(BUILD / folder))
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise SystemExit(f"{module} for {interpreter_name()} is not in {BUILD / folder} ({e}): "
                         f"cmake --build {BUILD} --target {target}_{interpreter_name()}")


def start_node():
    node = subprocess.Popen([built_program("kelm_bench_node")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = node.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        node.kill()
        raise SystemExit(f"the bench node did not start: {line}")
    return node, line[1]


class KelmSdk:
    name = "kelm_sdk"
    clients = IN_FLIGHT  # one call of a client on the wire at a time
    in_flight_per_client = 1

    def __init__(self, url):
        self.kelm_sdk = import_built("kelm_sdk", "python", "kelm_sdk")
        self.url = url

    async def client(self):
        return await self.kelm_sdk.KelmClient(self.url)

    def calls(self, client):
        return {"get_chain_identifier": client.get_chain_identifier,
                "get_balance": lambda: client.get_balance(ADDRESS)}

    async def close(self, client):
        pass


class KelmSdkUnqueued(KelmSdk):
    """The same client with nothing queued (see the module comment)."""
    name = "kelm_sdk unqueued"

    def __init__(self, url):
        _kelm_testing = import_built("_kelm_testing", "python_testing", "kelm_testing")
        if not hasattr(_kelm_testing, "set_inline_starts"):
            raise Unavailable("this build's _kelm_testing has no set_inline_starts")
        _kelm_testing.set_inline_starts(2**62)
        self.kelm_sdk = _kelm_testing
        self.url = url


class Unavailable(Exception):
    """A library of the benchmark's own that this build cannot measure."""


class GrpcAio:
    name = "grpcio.aio"

    def __init__(self, url, channels, in_flight_per_client):
        import grpc.aio  # noqa: F401: fails where grpcio is missing
        sys.path.insert(0, str(ROOT))
        from localnet import protos  # generates the messages from proto/ with protoc
        self.grpc = sys.modules["grpc"]
        self.pb = protos.load()
        self.target = url[len("http://"):]
        self.clients = channels
        self.in_flight_per_client = in_flight_per_client
        self.name = f"grpcio.aio {channels}x{in_flight_per_client}"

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


def row(library, method, p50, p99, rate, switches):
    return {"interpreter": interpreter_name(), "library": library, "method": method, "p50": p50, "p99": p99,
            "rate": rate, "switches": switches}


def sdk_probe(url, args):
    """Rows of the C++ client alone."""
    done = subprocess.run([built_program("kelm_node_call_bench"), url, str(args.calls), str(args.seconds)],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        failed(f"kelm_node_call_bench: failed with status {done.returncode}")
        return []
    out = done.stdout
    rows = []
    for line in out.splitlines():
        method, p50, p99, rate, switches = line.split()
        rows.append(dict(row("sdk (C++)", method, float(p50) / 1e6, float(p99) / 1e6, float(rate), float(switches)),
                         interpreter="-"))
    return rows


async def bridge_probes(args):
    """Rows of the bridge and of run_in_executor, without throughput."""
    rows = []
    _kelm_testing = import_built("_kelm_testing", "python_testing", "kelm_testing")
    p50, p99, switches = await sequential(lambda: _kelm_testing.sleep_then(0, None), args.calls)
    rows.append(row("bridge", "sleep_then(0)", p50, p99, None, switches))
    loop = asyncio.get_running_loop()
    p50, p99, switches = await sequential(lambda: loop.run_in_executor(None, int), args.calls)
    rows.append(row("executor", "run_in_executor", p50, p99, None, switches))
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
    """Calls per second with every entry of `calls` awaiting one call after
    another (an entry per call in flight)."""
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
    clients = [await library.client() for _ in range(library.clients)]
    try:
        rows = []
        for method in ("get_chain_identifier", "get_balance"):
            p50, p99, switches = await sequential(library.calls(clients[0])[method], args.calls)
            in_flight = [library.calls(c)[method] for c in clients for _ in range(library.in_flight_per_client)]
            rate = await throughput(in_flight, args.seconds)
            rows.append(row(library.name, method, p50, p99, rate, switches))
        return rows
    finally:
        for client in clients:
            await library.close(client)


def second_loop_rows(url, args):
    """p50/p99 of a second loop's sequential get_balance calls, alone and
    while a first loop bursts (see the module comment), in this process."""
    _kelm_testing = import_built("_kelm_testing", "python_testing", "kelm_testing")
    if not hasattr(_kelm_testing, "hold_then") or not hasattr(_kelm_testing, "KelmClient"):
        failed("second loop: this build's _kelm_testing has no hold_then or KelmClient")
        return []

    async def sequential_calls():
        client = await _kelm_testing.KelmClient(url)
        return await sequential(lambda: client.get_balance(ADDRESS), min(args.calls, 1000))

    alone = asyncio.run(sequential_calls())
    stop = threading.Event()
    bursts = [0]

    def bursting():
        async def main():
            while not stop.is_set():
                await asyncio.gather(*(_kelm_testing.hold_then(HOLD, None) for _ in range(BURST)))
                bursts[0] += 1
        asyncio.run(main())

    first_loop = threading.Thread(target=bursting)
    first_loop.start()
    try:
        beside = asyncio.run(sequential_calls())
    finally:
        stop.set()
        first_loop.join()
    if bursts[0] == 0:
        print("second loop: the first loop finished no burst meanwhile", file=sys.stderr)
    workers = os.environ.get("KELM_WORKER_THREADS", str(os.cpu_count()))
    return [row(f"2nd loop, {workers} wk", "get_balance alone", *alone[:2], None, alone[2]),
            row(f"2nd loop, {workers} wk", "get_balance, 1st bursts", *beside[:2], None, beside[2])]


def second_loop_elsewhere(url, args, workers):
    """second_loop_rows in a child process whose runtime has `workers`
    workers (None: the default)."""
    environment = dict(os.environ)
    environment.pop("KELM_WORKER_THREADS", None)
    if workers is not None:
        environment["KELM_WORKER_THREADS"] = str(workers)
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--second-loop-only", "--url", url,
               "--calls", str(args.calls)]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, env=environment)
    return rows_of(done, f"second loop ({workers or 'default'} workers)")


def rows_of(done, what):
    """The rows a run of this script in a process of its own printed, if it
    got that far; a failure if its status is not 0."""
    if done.returncode != 0:
        failed(f"{what}: failed with status {done.returncode}")
    try:
        return json.loads(done.stdout)
    except ValueError:
        return []


# The libraries measured, as (name, constructor of an instance for a URL).
LIBRARIES = [
    ("kelm_sdk", KelmSdk),
    ("kelm_sdk unqueued", KelmSdkUnqueued),
    ("grpcio.aio 1x64", lambda url: GrpcAio(url, 1, IN_FLIGHT)),
    ("grpcio.aio 64x1", lambda url: GrpcAio(url, IN_FLIGHT, 1)),
    ("grpcio.aio 8x8", lambda url: GrpcAio(url, GRPC_CHANNELS, IN_FLIGHT // GRPC_CHANNELS)),
]


def measure_here(url, args):
    rows = []
    if not args.no_probes:
        rows += asyncio.run(bridge_probes(args))
    for name, library in LIBRARIES:
        try:
            instance = library(url)
        except Unavailable as e:
            failed(f"{name} on {interpreter_name()}: {e}")
            continue
        except ImportError as e:  # grpcio.aio, where it does not import
            print(f"{name} on {interpreter_name()}: skipped ({e})", file=sys.stderr)
            continue
        rows += asyncio.run(measure(instance, args))
    for workers in (None, 1):
        rows += second_loop_elsewhere(url, args, workers)
    return rows


def other_interpreter():
    if interpreter_name() == "pypy":
        return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else None
    return shutil.which("pypy3")


def measure_elsewhere(interpreter, url, args):
    command = [interpreter, str(pathlib.Path(__file__).resolve()), "--rows-only", "--url", url,
               "--calls", str(args.calls), "--seconds", str(args.seconds)]
    if args.no_probes:
        command.append("--no-probes")
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    return rows_of(done, interpreter)


def print_table(rows, args):
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{args.calls} sequential calls; {IN_FLIGHT} calls in flight for {args.seconds:g} s; "
          f"{os.cpu_count()} CPUs, load {load}")
    print(f"{'interp.':<8} {'library':<18} {'method':<24} {'p50 (us)':>10} {'p99 (us)':>10} {'calls/s':>10} "
          f"{'switches':>9}")
    for r in rows:
        shown = "" if r["rate"] is None else f"{r['rate']:.0f}"
        print(f"{r['interpreter']:<8} {r['library']:<18} {r['method']:<24} {r['p50'] * 1e6:>10.1f} "
              f"{r['p99'] * 1e6:>10.1f} {shown:>10} {r['switches']:>9.2f}")
    # kelm_sdk against grpcio.aio (same interpreter), and PyPy against CPython.
    found = {(r["interpreter"], r["library"], r["method"]): r for r in rows}
    lines = []
    grpc_libraries = [name for name, _ in LIBRARIES if name.startswith("grpcio.aio")]
    for method in ("get_chain_identifier", "get_balance"):
        for interpreter in ("cpython", "pypy"):
            for grpc_library in grpc_libraries:
                ours = found.get((interpreter, "kelm_sdk", method))
                theirs = found.get(("cpython", grpc_library, method))
                if ours and theirs:
                    lines.append(f"{interpreter} kelm_sdk / cpython {grpc_library}, {method}: "
                                 f"p50 {ours['p50'] / theirs['p50']:.2f}x, calls/s {ours['rate'] / theirs['rate']:.2f}x")
        for interpreter in ("cpython", "pypy"):
            ours = found.get((interpreter, "kelm_sdk", method))
            unqueued = found.get((interpreter, "kelm_sdk unqueued", method))
            if ours and unqueued:
                lines.append(f"{interpreter} kelm_sdk / kelm_sdk unqueued, {method}: "
                             f"p50 {ours['p50'] / unqueued['p50']:.2f}x, calls/s {ours['rate'] / unqueued['rate']:.2f}x")
        ours, theirs = found.get(("pypy", "kelm_sdk", method)), found.get(("cpython", "kelm_sdk", method))
        if ours and theirs:
            lines.append(f"pypy kelm_sdk / cpython kelm_sdk, {method}: p50 {ours['p50'] / theirs['p50']:.2f}x, "
                         f"calls/s {ours['rate'] / theirs['rate']:.2f}x")
    if lines:
        print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="sequential calls per method (default 5000)")
    parser.add_argument("--seconds", type=float, default=3.0, help="throughput run per method (default 3)")
    parser.add_argument("--no-probes", action="store_true", help="leave out the C++, bridge and executor probes")
    parser.add_argument("--interpreters", choices=("both", "this"), default="both",
                        help="also run under the other interpreter (default), or only this one")
    parser.add_argument("--url", help=argparse.SUPPRESS)  # a node already running (the second interpreter's run)
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--second-loop-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.second_loop_only:
        json.dump(second_loop_rows(args.url, args), sys.stdout)
        return 1 if FAILURES else 0
    if args.rows_only:
        json.dump(measure_here(args.url, args), sys.stdout)
        return 1 if FAILURES else 0
    node, url = start_node()
    try:
        rows = [] if args.no_probes else sdk_probe(url, args)
        rows += measure_here(url, args)
        other = other_interpreter() if args.interpreters == "both" else None
        if other:
            rows += measure_elsewhere(other, url, args)
    finally:
        node.stdin.close()
        node.wait()
    interpreters = {"-": 0, "cpython": 1, "pypy": 2}
    libraries = {"sdk (C++)": 0, "bridge": 1, "executor": 2, "kelm_sdk": 3}
    libraries.update({name: 4 + i for i, (name, _) in enumerate(LIBRARIES[1:])})
    rows.sort(key=lambda r: (interpreters.get(r["interpreter"], 3), r["library"] in libraries and libraries[r["library"]] >= 3,
                             r["method"], libraries.get(r["library"], 9)))
    print_table(rows, args)
    if FAILURES:
        print(f"python_client_bench: {len(FAILURES)} failed: {'; '.join(FAILURES)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
