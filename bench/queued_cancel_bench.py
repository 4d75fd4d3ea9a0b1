"""Cancelling calls that wait behind the server's stream limit.

    KELM_BUILD_DIR=build /usr/bin/python3 bench/queued_cancel_bench.py [--calls 4000,16000,30000] [--fresh]
    KELM_BUILD_DIR=build pypy3 bench/queued_cancel_bench.py

Client A talks to the tests' raw HTTP/2 server (tests/cpp/rpc/raw_h2_server.py,
mode "hold", its 60 s deadline lifted): it allows one concurrent stream and
answers nothing. One owned-object listing of A takes the slot; then, for
each count N, N more listings are started on A (listings do not wait for
the client's lock, so they wait for the stream slot in the transport), and
all N are cancelled at once. Rounds run one after the other on the same
connection, the slot held throughout, each once the previous one is over
(--fresh: each round on a new server and client instead). Client B talks to
build/bench/kelm_bench_node (another target, so another connection) and
calls get_balance every 50 ms while A's calls are cancelled.

A cancelled call's future is done at once: the bridge only posts the
cancellation to the call's task on the runtime, where it reaches the
transport later. So the time of a cancellation round is taken from the
runtime's side: from the first cancel() to the end of the last 50 ms window
in which the threads other than the loop's used more than a quarter of a
CPU, once 2 s without such a window follow. Per N it prints:
  start     seconds to start the N listings (the loop's thread)
  cancel    seconds of the cancellations, as above (0.00: no busy window)
  other     B's slowest get_balance started from the cancellations on, in
            seconds: whether the runtime still serves other calls
  RSS       growth of the process's RSS from before the N started to the
            end, in MiB, and what is left of it after gc.collect() and
            malloc_trim(0) (memory the cancelled calls still hold)
  failed    B's calls that failed meanwhile, and "held lost" once A's held
            call has ended (a lost connection ends it)
with the machine's load.
"""
import argparse
import asyncio
import gc
import os
import subprocess
import sys
import time

from python_client_bench import BUILD, ROOT, start_node

ADDRESS = "7" * 64
WINDOW = 0.05  # seconds
BUSY = 0.25  # of a CPU, in a window
QUIET = 2.0  # seconds


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def trimmed_rss_mib():
    gc.collect()
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    return rss_mib()


def worker_cpu():
    # The CPU seconds of every thread but this one (the loop's).
    return time.process_time() - time.thread_time()


async def busy_until_quiet(since):
    # The end of the last busy window after `since`, once QUIET follows it.
    last_busy = since
    cpu, t = worker_cpu(), time.perf_counter()
    while True:
        await asyncio.sleep(WINDOW)
        cpu2, t2 = worker_cpu(), time.perf_counter()
        if cpu2 - cpu > BUSY * (t2 - t):
            last_busy = t2
        elif t2 - last_busy >= QUIET:
            return last_busy
        cpu, t = cpu2, t2


def start_hold_server():
    # The raw server's deadline (60 s) would end the connection while the
    # old transport is still cancelling; it is lifted here.
    code = ("import sys; sys.path.insert(0, %r); import raw_h2_server as s; "
            "s.DEADLINE_SECONDS = 3600; sys.argv = ['raw_h2_server.py', 'hold']; s.main()"
            % str(ROOT / "tests/cpp/rpc"))
    server = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    return server, "http://127.0.0.1:%d" % port


async def probe(client, log, stop):
    # get_balance every 50 ms: (started, seconds, failed)
    while not stop.is_set():
        t = time.perf_counter()
        try:
            await asyncio.wait_for(client.get_balance(ADDRESS), 300)
            log.append((t, time.perf_counter() - t, False))
        except Exception:  # noqa: BLE001
            log.append((t, time.perf_counter() - t, True))
        await asyncio.sleep(0.05)


class Holder:
    # Client A with its listing holding the server's one stream slot.
    async def open(self, kelm_sdk):
        self.server, url = start_hold_server()
        self.client = await kelm_sdk.KelmClient(url)
        self.held = asyncio.ensure_future(self.client.list_owned_objects(ADDRESS))
        assert self.server.stdout.readline().split() == ["held", "1"]
        return self

    async def close(self):
        self.held.cancel()
        await asyncio.gather(self.held, return_exceptions=True)
        self.server.kill()
        self.server.wait()


async def measure(holder, other, count):
    before = rss_mib()
    t = time.perf_counter()
    waiting = [holder.client.list_owned_objects(ADDRESS) for _ in range(count)]
    start = time.perf_counter() - t
    await asyncio.sleep(0.5)  # every call has started and waits for the slot
    await busy_until_quiet(time.perf_counter())
    log, stop = [], asyncio.Event()
    prober = asyncio.ensure_future(probe(other, log, stop))
    await asyncio.sleep(0.2)
    load = os.getloadavg()[0]
    started = time.perf_counter()
    for call in waiting:
        call.cancel()
    results = await asyncio.gather(*waiting, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    del waiting, results
    end = await busy_until_quiet(started)
    stop.set()
    await prober
    growth = rss_mib() - before
    held = trimmed_rss_mib() - before
    worst = max([s for t, s, _ in log if t >= started] or [0.0])
    failed = sum(f for _, _, f in log)
    state = "%d%s" % (failed, "" if not holder.held.done() else ", held lost")
    return start, end - started, worst, growth, held, state, load


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", default="4000,16000,30000", help="counts of calls to cancel, comma-separated")
    parser.add_argument("--fresh", action="store_true", help="each round on a new server and client")
    args = parser.parse_args()
    sys.path.insert(0, str(BUILD / "python"))
    import kelm_sdk

    node, node_url = start_node()
    holder = None
    try:
        other = await kelm_sdk.KelmClient(node_url)
        await other.get_balance(ADDRESS)
        print("%s %s; rounds %s" % (sys.implementation.name, sys.version.split()[0],
                                    "each on a new connection" if args.fresh else "on one connection, its slot held"))
        print("    N  start (s)  cancel (s)  other (s)  RSS (MiB)  after trim  failed  load")
        for count in (int(n) for n in args.calls.split(",")):
            if holder is None or args.fresh:
                if holder is not None:
                    await holder.close()
                    await busy_until_quiet(time.perf_counter())  # the old connection is gone
                holder = await Holder().open(kelm_sdk)
            start, seconds, worst, growth, held, state, load = await measure(holder, other, count)
            print("%5d  %9.2f  %10.2f  %9.2f  %9.1f  %10.1f  %6s  %.2f"
                  % (count, start, seconds, worst, growth, held, state, load), flush=True)
    finally:
        if holder is not None:
            await holder.close()
        node.stdin.close()
        node.wait()


if __name__ == "__main__":
    asyncio.run(main())
