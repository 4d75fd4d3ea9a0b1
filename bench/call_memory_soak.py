"""Memory of a long run of calls, on PyPy and CPython: what a finished call
still holds.

    KELM_BUILD_DIR=build pypy3 bench/call_memory_soak.py [--seconds S] [--threads T]
    KELM_BUILD_DIR=build /usr/bin/python3 bench/call_memory_soak.py --interpreters this

Clients in T threads (each its own event loop and KelmClient) call
get_balance one after another for S seconds (default 180) against
build/bench/kelm_bench_node. By default the script runs itself again under
the other interpreter, against the same node, and prints both.

Every tenth of the run it samples the process's RSS and, on PyPy, the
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
import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

from python_client_bench import ADDRESS, BUILD, interpreter_name, other_interpreter, start_node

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


def sample(calls, collections):
    heap, pressure = heap_and_pressure()
    now = rss()
    return {"calls": calls, "rss": now, "heap": heap, "outside": now - heap, "pressure": pressure,
            "minor": collections.minor, "major": collections.major}


def soak(url, seconds, threads):
    sys.path.insert(0, str(BUILD / "python"))
    import kelm_sdk

    done = [0] * threads
    failed = []
    deadline = time.monotonic() + seconds

    def client_thread(i):
        async def run():
            client = await kelm_sdk.KelmClient(url)
            while time.monotonic() < deadline:
                await client.get_balance(ADDRESS)
                done[i] += 1
        try:
            asyncio.run(run())
        except Exception as e:  # reported, the others go on
            failed.append(repr(e))

    collections = Collections()
    workers = [threading.Thread(target=client_thread, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    samples = []
    start = time.monotonic()
    for tenth in range(1, 11):
        time.sleep(max(0.0, start + seconds * tenth / 10 - time.monotonic()))
        samples.append(sample(sum(done), collections))
    for worker in workers:
        worker.join()
    gc.collect()
    collected = sample(sum(done), collections)
    return {"interpreter": interpreter_name(), "samples": samples, "collected": collected, "failed": failed}


def measure_elsewhere(interpreter, url, args):
    command = [interpreter, str(pathlib.Path(__file__).resolve()), "--rows-only", "--url", url,
               "--seconds", str(args.seconds), "--threads", str(args.threads)]
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        print(f"{interpreter}: failed with status {done.returncode}", file=sys.stderr)
        return None
    return json.loads(done.stdout)


def report(result):
    samples = result["samples"]
    print(f"{result['interpreter']}: {samples[-1]['calls']:,} calls"
          + (f", {len(result['failed'])} client threads failed: {result['failed'][0]}" if result["failed"] else ""))
    print(f"  {'calls':>10} {'RSS MiB':>9} {'heap MiB':>9} {'outside':>9} {'pressure':>9} {'minor':>6} {'major':>6}")
    for s in samples + [result["collected"]]:
        label = "gc.collect" if s is result["collected"] else f"{s['calls']:>10,}"
        print(f"  {label:>10} {s['rss'] / MiB:>9.1f} {s['heap'] / MiB:>9.1f} {s['outside'] / MiB:>9.1f} "
              f"{s['pressure'] / MiB:>9.1f} {s['minor']:>6} {s['major']:>6}")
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
    parser.add_argument("--threads", type=int, default=4, help="client threads (default 4)")
    parser.add_argument("--interpreters", choices=("both", "this"), default="both",
                        help="also run under the other interpreter (default), or only this one")
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rows_only:
        json.dump(soak(args.url, args.seconds, args.threads), sys.stdout)
        return
    node, url = start_node()
    try:
        results = [soak(url, args.seconds, args.threads)]
        other = other_interpreter() if args.interpreters == "both" else None
        if other:
            results.append(measure_elsewhere(other, url, args))
    finally:
        node.stdin.close()
        node.wait()
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"get_balance from {args.threads} threads for {args.seconds:g} s each; {os.cpu_count()} CPUs, load {load}")
    for result in sorted(filter(None, results), key=lambda r: r["interpreter"] != "pypy"):
        report(result)


if __name__ == "__main__":
    main()
