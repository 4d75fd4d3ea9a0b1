"""Memory of a long run of calls, on PyPy and CPython: what a finished call
still holds.

    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py [--seconds S] [--threads T]
    KELM_BUILD_DIR=build /usr/bin/python3 bench/call_memory_soak.py --interpreters this
    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py --record --calls 15000
    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py --record --seconds 600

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
counted (gc.hooks). At the end a gc.collect() shows what only a major
collection gives back.
"""

import argparse
import asyncio
import contextlib
import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

from python_client_bench import ADDRESS, BUILD, ROOT, interpreter_name, other_interpreter, start_node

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


def soak(url, args):
    sys.path.insert(0, str(BUILD / "python"))
    import kelm_sdk

    threads = args.threads
    done = [0] * threads
    failed = []
    stop = threading.Event()

    def client_thread(i):
        async def run():
            client = await kelm_sdk.KelmClient(url)
            call = client.get_latest_system_state if args.record else lambda: client.get_balance(ADDRESS)
            while not stop.is_set():
                await call()
                done[i] += 1
        try:
            asyncio.run(run())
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
    gc.collect()
    collected = sample(sum(done), collections, time.monotonic() - start)
    return {"interpreter": interpreter_name(), "samples": samples, "collected": collected, "failed": failed}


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


def measure_elsewhere(interpreter, url, args):
    command = [interpreter, str(pathlib.Path(__file__).resolve()), "--rows-only", "--url", url,
               "--seconds", str(args.seconds), "--threads", str(args.threads), "--calls", str(args.calls)]
    if args.record:
        command.append("--record")
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print(f"{interpreter}: failed with status {done.returncode}", file=sys.stderr)
        return None
    return json.loads(done.stdout)


def report(result):
    samples = result["samples"]
    print(f"{result['interpreter']}: {samples[-1]['calls']:,} calls"
          + (f", {len(result['failed'])} client threads failed: {result['failed'][0]}" if result["failed"] else ""))
    print(f"  {'seconds':>8} {'calls':>10} {'RSS MiB':>9} {'heap MiB':>9} {'outside':>9} {'pressure':>9} "
          f"{'minor':>6} {'major':>6}")
    for s in samples + [result["collected"]]:
        label = "gc.collect" if s is result["collected"] else f"{s['calls']:>10,}"
        print(f"  {s['at']:>8.0f} {label:>10} {s['rss'] / MiB:>9.1f} {s['heap'] / MiB:>9.1f} "
              f"{s['outside'] / MiB:>9.1f} {s['pressure'] / MiB:>9.1f} {s['minor']:>6} {s['major']:>6}")
    print(f"  RSS growth from the first sample to the last: {(samples[-1]['rss'] - samples[0]['rss']) / MiB:+.1f} MiB")
    first, last = samples[1], samples[-1]
    calls = last["calls"] - first["calls"]
    if calls > 0:
        print(f"  per call from {first['calls']:,} to {last['calls']:,} calls: RSS "
              f"{(last['rss'] - first['rss']) / calls:+.0f} B, outside PyPy's heap "
              f"{(last['outside'] - first['outside']) / calls:+.0f} B "
              f"({last['minor'] - first['minor']} minor and {last['major'] - first['major']} major collections)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=180.0, help="length of the run (default 180)")
    parser.add_argument("--threads", type=int, help="client threads (default 4, with --record 2)")
    parser.add_argument("--record", action="store_true",
                        help="get_latest_system_state against a local network instead of get_balance")
    parser.add_argument("--calls", type=int, default=0, help="end after this many calls instead of --seconds")
    parser.add_argument("--interpreters", choices=("both", "this"), default="both",
                        help="also run under the other interpreter (default), or only this one")
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.threads is None:
        args.threads = 2 if args.record else 4
    if args.rows_only:
        json.dump(soak(args.url, args), sys.stdout)
        return
    with server(args.record) as url:
        results = [soak(url, args)]
        other = other_interpreter() if args.interpreters == "both" else None
        if other:
            results.append(measure_elsewhere(other, url, args))
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    method = "get_latest_system_state" if args.record else "get_balance"
    length = f"{args.calls:,} calls" if args.calls else f"{args.seconds:g} s"
    print(f"{method} from {args.threads} threads for {length}; {os.cpu_count()} CPUs, load {load}")
    for result in sorted(filter(None, results), key=lambda r: r["interpreter"] != "pypy"):
        report(result)


if __name__ == "__main__":
    main()
