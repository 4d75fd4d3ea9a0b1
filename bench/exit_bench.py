"""How long asyncio.run takes to return once main has returned, leaving
thousands of finished record results nobody awaits, on PyPy and CPython.

    KELM_BUILD_DIR=build pypy3 bench/exit_bench.py [--calls N] [--runs R]

Each run is a fresh process: main starts N calls (default 5000) of
_kelm_testing.render("system_state"), a system state's rendering, each run
to its end as it starts (nothing goes to the start queue, whose turns
would spread them over the shutdown), and returns without awaiting them. As
asyncio.run shuts the loop down, the loop drains the finished calls (each
completion makes its record's Python objects) before it closes. The time
from main's return to asyncio.run's return is printed per run, with the
median, under this interpreter and then under the other one unless
--interpreters this.
"""

import argparse
import os
import statistics
import subprocess
import sys

from python_client_bench import BUILD, interpreter_name, other_interpreter

CHILD = """
import asyncio, sys, time
sys.path.insert(0, {testing!r})
import _kelm_testing as t

returned = None

async def main():
    global returned
    t.set_inline_starts(2**62)
    futures = [t.render("system_state") for _ in range({calls})]
    time.sleep({wait})  # for any stragglers
    returned = time.perf_counter()

asyncio.run(main())
print(time.perf_counter() - returned)
"""


def runs(interpreter, args):
    source = CHILD.format(testing=str(BUILD / "python_testing"), calls=args.calls, wait=args.wait)
    times = []
    for _ in range(args.runs):
        done = subprocess.run([interpreter, "-c", source], stdout=subprocess.PIPE, text=True, check=True)
        times.append(float(done.stdout))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000, help="results left unawaited (default 5000)")
    parser.add_argument("--runs", type=int, default=5, help="processes per interpreter (default 5)")
    parser.add_argument("--wait", type=float, default=0.5, help="seconds main waits before it returns (default 0.5)")
    parser.add_argument("--interpreters", choices=("both", "this"), default="both")
    args = parser.parse_args()
    interpreters = [(interpreter_name(), sys.executable)]
    other = other_interpreter() if args.interpreters == "both" else None
    if other:
        interpreters.append(("cpython" if interpreter_name() == "pypy" else "pypy", other))
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"{args.calls} unawaited system-state results, asyncio.run's return after main's; load {load}")
    for name, interpreter in interpreters:
        times = runs(interpreter, args)
        print(f"  {name:8} median {statistics.median(times):7.3f} s   runs: "
              + " ".join(f"{t:.3f}" for t in times))


if __name__ == "__main__":
    main()
