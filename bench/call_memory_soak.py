"""Memory of a long run of calls, on PyPy and CPython: what a finished call
still holds.

    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py [--seconds S] [--threads T]
    KELM_BUILD_DIR=build /usr/bin/python3 bench/call_memory_soak.py --interpreters this
    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py --record --calls 15000
    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py --record --seconds 600
    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py --record --calls 15000 --interpreters this \
        --pure-python --future-without-del

Clients in T threads (each its own event loop and KelmClient) call
get_balance one after another for S seconds (default 180) against
build/bench/kelm_bench_node. With --record they read records instead:
get_latest_system_state against a local network (localnet/, on free
ports), two threads unless --threads says otherwise. With --calls N the
run ends once the threads have made N calls together, instead of after S
seconds. By default the script runs itself again under the other
interpreter, against the same server, and prints both.

Every tenth of the run (and at 1, 5 and 10 minutes into a longer one) it
samples the process's RSS and, on PyPy, the
memory of PyPy's own heap (gc.get_stats().total_gc_memory: its nursery,
arenas and large objects) and the memory pressure reported to its
collector; "outside" is RSS less PyPy's heap, the native memory the
collector does not see (on CPython, all of RSS). The growth per call is
taken between the sample at a fifth of the run (the nursery is in use by
then) and the last one, and the collections PyPy made meanwhile are
counted (gc.hooks). At the end two gc.collect() calls, sampled after
each ("collect 1" and "collect 2"), show what only major collections give
back (on PyPy an object with a
finalizer, such as asyncio's Future, is freed only at the major collection
after the one that runs its finalizer).

--pure-python runs, beside the module, a program of the same shape without
it: each call is a future from loop.create_future(), handed to a worker
thread of its own that completes it through loop.call_soon_threadsafe with
the result decoded from marshal's bytes (the tree of one real call, read
through the module at the start) and made into namespaces as the module
does on PyPy. --future-without-del runs every program of the run once more
on an event loop whose futures are asyncio's pure-Python Future class less
its __del__. Each program after the first runs in a fresh process of its
interpreter, against the same server; the script exits with status 1 if any
run fails.
"""

import argparse
import asyncio
import asyncio.futures
import contextlib
import gc
import json
import marshal
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading
import time
import types

from python_client_bench import ADDRESS, ROOT, import_built, interpreter_name, other_interpreter, start_node

MiB = 1024 * 1024


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def heap_and_pressure():
    """PyPy's own heap and the memory pressure reported to it, in bytes;
    zeros on CPython."""
    if interpreter_name() != "pypy":
        return 0, 0
    stats = gc.get_stats(memory_pressure=True)._s
    return stats.total_gc_memory, stats.total_memory_pressure


class Collections:
    """PyPy's minor and major collections, counted by its gc hooks."""

    def __init__(self):
        self.minor = 0
        self.major = 0
        hooks = getattr(gc, "hooks", None)
        if hooks is not None:
            hooks.on_gc_minor = self.on_minor
            hooks.on_gc_collect = self.on_major

    def on_minor(self, stats):
        self.minor += stats.count

    def on_major(self, stats):
        self.major += stats.count


def sample(calls, collections, at):
    heap, pressure = heap_and_pressure()
    now = rss()
    return {"calls": calls, "at": at, "rss": now, "heap": heap, "outside": now - heap, "pressure": pressure,
            "minor": collections.minor, "major": collections.major}


MINUTE_MARKS = (60, 300, 600)  # seconds into a long run, sampled too

MODULE, PURE = "module", "pure"  # the programs a run can hold


def plain(value):
    """A result tree with its namespaces made dicts, for marshal."""
    if isinstance(value, types.SimpleNamespace):
        return {key: plain(item) for key, item in vars(value).items()}
    if type(value) is dict:
        return {key: plain(item) for key, item in value.items()}
    if type(value) is list:
        return [plain(item) for item in value]
    if type(value) is tuple:
        return tuple(plain(item) for item in value)
    return value


if interpreter_name() == "pypy":
    def namespace(fields):
        made = types.SimpleNamespace()
        made.__dict__ = fields  # as the module's helper makes them on PyPy
        return made
else:
    def namespace(fields):
        return types.SimpleNamespace(**fields)


def as_namespaces(value):
    """marshal's tree made into namespaces, as the module makes its results:
    a dict whose keys are all str becomes a namespace, lists are converted
    item by item, the rest is kept."""
    if type(value) is dict:
        named = True
        for key, item in value.items():
            named = named and type(key) is str
            value[key] = as_namespaces(item)
        return namespace(value) if named else value
    if type(value) is list:
        for at in range(len(value)):
            value[at] = as_namespaces(value[at])
    return value


class PurePythonCalls:
    """Calls of the same shape as the module's, without it: a future from
    the running loop, completed by a worker thread through
    call_soon_threadsafe with the tree decoded from `blob`."""

    def __init__(self, blob):
        self.blob = blob
        self.requests = queue.SimpleQueue()
        self.worker = threading.Thread(target=self.serve)
        self.worker.start()

    def serve(self):
        while True:
            request = self.requests.get()
            if request is None:
                return
            loop, future = request
            loop.call_soon_threadsafe(self.complete, future)

    def complete(self, future):
        if not future.done():
            future.set_result(as_namespaces(marshal.loads(self.blob)))

    def call(self):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        self.requests.put((loop, future))
        return future

    def close(self):
        self.requests.put(None)
        self.worker.join()


def future_class_without_del():
    """asyncio's pure-Python Future class (the one PyPy uses) less its
    __del__, which on PyPy keeps every future, and its result, until a
    major collection."""
    fields = {key: value for key, value in vars(asyncio.futures._PyFuture).items()
              if key not in ("__del__", "__dict__", "__weakref__")}
    return type("FutureWithoutDel", asyncio.futures._PyFuture.__bases__, fields)


def run_loop(main, without_del):
    """asyncio.run(main), on a loop whose futures have no __del__ if
    `without_del`."""
    if not without_del:
        return asyncio.run(main)
    future_class = future_class_without_del()

    class LoopWithoutDel(asyncio.SelectorEventLoop):
        def create_future(self):
            return future_class(loop=self)

    loop = LoopWithoutDel()
    try:
        return loop.run_until_complete(main)
    finally:
        loop.close()


def import_module():
    return import_built("kelm_sdk", "python", "kelm_sdk")


def record_tree(url, args):
    """marshal's bytes of one call's result, read through the module."""
    kelm_sdk = import_module()

    async def one_call():
        client = await kelm_sdk.KelmClient(url)
        return await (client.get_latest_system_state() if args.record else client.get_balance(ADDRESS))
    return marshal.dumps(plain(asyncio.run(one_call())))


def soak(url, args, program, without_del, tree):
    if program == PURE:
        pure = PurePythonCalls(tree)
    else:
        kelm_sdk = import_module()

    threads = args.threads
    done = [0] * threads
    failed = []
    stop = threading.Event()

    def client_thread(i):
        async def run():
            if program == PURE:
                call = pure.call
            else:
                client = await kelm_sdk.KelmClient(url)
                call = client.get_latest_system_state if args.record else lambda: client.get_balance(ADDRESS)
            while not stop.is_set():
                await call()
                done[i] += 1
        try:
            run_loop(run(), without_del)
        except Exception as e:  # reported, the others go on
            failed.append(repr(e))
            stop.set()

    collections = Collections()
    workers = [threading.Thread(target=client_thread, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    samples = []
    start = time.monotonic()
    if args.calls:
        for tenth in range(1, 11):
            while sum(done) < args.calls * tenth / 10 and not stop.is_set():
                time.sleep(0.01)
            samples.append(sample(sum(done), collections, time.monotonic() - start))
    else:
        marks = sorted({args.seconds * tenth / 10 for tenth in range(1, 11)}
                       | {m for m in MINUTE_MARKS if m < args.seconds})
        for mark in marks:
            time.sleep(max(0.0, start + mark - time.monotonic()))
            samples.append(sample(sum(done), collections, mark))
    stop.set()
    for worker in workers:
        worker.join()
    if program == PURE:
        pure.close()
    collected = []
    for _ in range(2):
        gc.collect()
        collected.append(sample(sum(done), collections, time.monotonic() - start))
    return {"interpreter": interpreter_name(), "program": program, "without_del": without_del,
            "samples": samples, "collected": collected, "failed": failed}


@contextlib.contextmanager
def server(record):
    """The URL of the bench node, or of a local network's node for records."""
    if record:
        sys.path.insert(0, str(ROOT))
        from localnet.testing import LocalNet
        with LocalNet() as net:
            yield net.node_url
        return
    node, url = start_node()
    try:
        yield url
    finally:
        node.stdin.close()
        node.wait()


def measure_elsewhere(interpreter, url, args, program, without_del, tree_file):
    """The rows of `program` run by `interpreter` in a process of its own, or
    None if it fails."""
    command = [interpreter, str(pathlib.Path(__file__).resolve()), "--rows-only", "--url", url,
               "--seconds", str(args.seconds), "--threads", str(args.threads), "--calls", str(args.calls),
               "--program", program]
    if program == PURE:
        command += ["--tree", tree_file]
    if args.record:
        command.append("--record")
    if without_del:
        command.append("--without-del")
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print(f"{interpreter}, {label(program, without_del)}: failed with status {done.returncode}", file=sys.stderr)
        return None
    return json.loads(done.stdout)


def label(program, without_del):
    return ("the module" if program == MODULE else "pure Python") + (", futures without __del__" if without_del else "")


def growth(result):
    samples = result["samples"]
    return samples[-1]["rss"] - samples[0]["rss"]


def growth_per_call(result):
    first, last = result["samples"][0], result["samples"][-1]
    return (last["rss"] - first["rss"]) / max(1, last["calls"] - first["calls"])


def report(result):
    samples = result["samples"]
    print(f"{result['interpreter']}, {label(result['program'], result['without_del'])}: {samples[-1]['calls']:,} calls"
          + (f", {len(result['failed'])} client threads failed: {result['failed'][0]}" if result["failed"] else ""))
    print(f"  {'seconds':>8} {'calls':>10} {'RSS MiB':>9} {'heap MiB':>9} {'outside':>9} {'pressure':>9} "
          f"{'minor':>6} {'major':>6}")
    rows = [(f"{s['calls']:>10,}", s) for s in samples]
    rows += [(f"collect {n + 1}", s) for n, s in enumerate(result["collected"])]
    for shown, s in rows:
        print(f"  {s['at']:>8.0f} {shown:>10} {s['rss'] / MiB:>9.1f} {s['heap'] / MiB:>9.1f} "
              f"{s['outside'] / MiB:>9.1f} {s['pressure'] / MiB:>9.1f} {s['minor']:>6} {s['major']:>6}")
    print(f"  RSS growth from the first sample to the last: {growth(result) / MiB:+.1f} MiB")
    first, last = samples[1], samples[-1]
    calls = last["calls"] - first["calls"]
    if calls > 0:
        print(f"  per call from {first['calls']:,} to {last['calls']:,} calls: RSS "
              f"{(last['rss'] - first['rss']) / calls:+.0f} B, outside PyPy's heap "
              f"{(last['outside'] - first['outside']) / calls:+.0f} B "
              f"({last['minor'] - first['minor']} minor and {last['major'] - first['major']} major collections)")


def compare(results):
    """The module's RSS growth per call over the pure-Python program's, per
    interpreter and kind of future (from the first sample to the last)."""
    found = {(r["interpreter"], r["program"], r["without_del"]): r for r in results}
    for (interpreter, program, without_del), module in found.items():
        pure = found.get((interpreter, PURE, without_del))
        if program == MODULE and pure is not None and growth(pure) >= MiB:  # else a ratio of noise
            print(f"{interpreter}{', futures without __del__' if without_del else ''}: the module's RSS growth per "
                  f"call is {growth_per_call(module) / growth_per_call(pure):.2f}x the pure-Python program's "
                  f"({growth_per_call(module):+.0f} B and {growth_per_call(pure):+.0f} B)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=180.0, help="length of the run (default 180)")
    parser.add_argument("--threads", type=int, help="client threads (default 4, with --record 2)")
    parser.add_argument("--record", action="store_true",
                        help="get_latest_system_state against a local network instead of get_balance")
    parser.add_argument("--calls", type=int, default=0, help="end after this many calls instead of --seconds")
    parser.add_argument("--interpreters", choices=("both", "this"), default="both",
                        help="also run under the other interpreter (default), or only this one")
    parser.add_argument("--pure-python", action="store_true",
                        help="also run the pure-Python program of the same shape (see above)")
    parser.add_argument("--future-without-del", action="store_true",
                        help="also run every program with futures that have no __del__")
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--program", choices=(MODULE, PURE), default=MODULE, help=argparse.SUPPRESS)
    parser.add_argument("--without-del", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--tree", help=argparse.SUPPRESS)  # a file of marshal's bytes of one result
    args = parser.parse_args()
    if args.threads is None:
        args.threads = 2 if args.record else 4
    if args.rows_only:
        tree = pathlib.Path(args.tree).read_bytes() if args.tree else None
        json.dump(soak(args.url, args, args.program, args.without_del, tree), sys.stdout)
        return 0
    programs = [MODULE] + ([PURE] if args.pure_python else [])
    runs = [(program, False) for program in programs]
    runs += [(program, True) for program in programs] if args.future_without_del else []
    other = other_interpreter() if args.interpreters == "both" else None
    results = []
    failures = 0
    with server(args.record) as url, tempfile.TemporaryDirectory() as folder:
        tree = record_tree(url, args) if args.pure_python else None
        tree_file = str(pathlib.Path(folder) / "tree.marshal")
        if tree is not None:
            pathlib.Path(tree_file).write_bytes(tree)
        results.append(soak(url, args, *runs[0], tree))
        for interpreter, (program, without_del) in ([(sys.executable, run) for run in runs[1:]]
                                                    + [(other, run) for run in runs if other]):
            result = measure_elsewhere(interpreter, url, args, program, without_del, tree_file)
            failures += result is None
            if result is not None:
                results.append(result)
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    method = "get_latest_system_state" if args.record else "get_balance"
    length = f"{args.calls:,} calls" if args.calls else f"{args.seconds:g} s"
    print(f"{method} from {args.threads} threads for {length}; {os.cpu_count()} CPUs, load {load}")
    for result in sorted(results, key=lambda r: r["interpreter"] != "pypy"):
        report(result)
    compare(results)
    failures += sum(1 for result in results if result["failed"])
    if failures:
        print(f"call_memory_soak: {failures} of the runs failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
