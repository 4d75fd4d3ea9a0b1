"""Cancelling calls that wait behind the server's stream limit.

    KELM_BUILD_DIR=build /usr/bin/python3 bench/queued_cancel_bench.py [--calls 4000,16000,30000]

The node is the tests' raw HTTP/2 server (tests/cpp/rpc/raw_h2_server.py,
mode "hold"): it allows one concurrent stream and answers nothing. One
owned-object listing takes the slot; then, for each count N, N more
listings are started on the same client (listings do not wait for the
client's lock, so they wait for the stream slot in the transport), and all
N are cancelled at once.
For each N it prints the seconds from the cancellations to the last of the
N ending, and the growth of the process's RSS from before the N started to
after they ended, with the machine's load.
"""
import argparse
import asyncio
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or ROOT / "build").resolve()
ADDRESS = "7" * 64


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


async def measure(client, count):
    before = rss_mib()
    waiting = [asyncio.ensure_future(client.list_owned_objects(ADDRESS)) for _ in range(count)]
    await asyncio.sleep(0.5)  # every call has started and waits for the slot
    started = time.perf_counter()
    for task in waiting:
        task.cancel()
    results = await asyncio.gather(*waiting, return_exceptions=True)
    seconds = time.perf_counter() - started
    cancelled = sum(isinstance(r, asyncio.CancelledError) for r in results)
    return seconds, rss_mib() - before, cancelled


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", default="4000,16000,30000", help="counts of calls to cancel, comma-separated")
    args = parser.parse_args()
    sys.path.insert(0, str(BUILD / "python"))
    import kelm_sdk

    server = subprocess.Popen([sys.executable, str(ROOT / "tests/cpp/rpc/raw_h2_server.py"), "hold"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        url = "http://127.0.0.1:%d" % port
        holder = await kelm_sdk.KelmClient(url)
        held = asyncio.ensure_future(holder.list_owned_objects(ADDRESS))
        assert server.stdout.readline().split() == ["held", "1"]
        print("load %s; %s" % (" ".join("%.2f" % x for x in os.getloadavg()), sys.version.split()[0]))
        print("calls  cancel (s)  RSS growth (MiB)  cancelled")
        for count in (int(n) for n in args.calls.split(",")):
            seconds, growth, cancelled = await measure(holder, count)
            print("%5d  %10.3f  %16.1f  %9d" % (count, seconds, growth, cancelled), flush=True)
        held.cancel()
        await asyncio.gather(held, return_exceptions=True)
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    asyncio.run(main())
