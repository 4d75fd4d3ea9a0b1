"""A program that starts and completes calls while SIGALRM arrives every few
tens of microseconds, its handler raising KeyboardInterrupt wherever it
lands in the bridge's helper or in the program's own start code; each round
sets the helper's pool aside first (PyPy), so that the starts grow it. A
second thread starts calls on a loop of its own meanwhile, which no signal
reaches. It catches every interrupt and goes on, and prints one line:

    done ROUNDS STARTS RAISED CAUGHT LOST WRONG WORKER_CALLS POOL HELD DROPPED OTHER

POOL is "whole" when, at the end, every token of the helper's pool is back
in it once and nothing is kept under any (always "whole" on CPython, whose
calls do not go through the helper), HELD the bridge's call_states() once
its workers have let go, DROPPED the loops reported closed with calls
started whose futures an interrupt dropped, OTHER any other report. A start that waits for good is reported by a
watchdog as "stuck", with every thread's stack, and the process ends.

    alarmed_starts.py SECONDS [INTERVAL_MICROSECONDS]
"""
import asyncio
import faulthandler
import os
import random
import signal
import sys
import threading
import time

import _kelm_testing as t

SECONDS = float(sys.argv[1])
INTERVAL = float(sys.argv[2]) * 1e-6 if len(sys.argv) > 2 else 150e-6
ON_PYPY = sys.implementation.name == "pypy"
helper = t.helper_namespace()
armed = [False]
raised = [0]
progress = [0]  # rounds and worker batches done: the watchdog's sign of life
pool_guard = threading.Lock()  # the pool set aside by the main thread only while the worker is out


async def start_some(count, into):
    for i in range(count):
        into.append((t.sleep_then(0.0002 * (i % 5), i), i))


START_CODE = start_some.__code__
HELPER_FILE = t.helper_file


chance = random.Random(11)


def interrupt(signum, frame):
    # Only in the helper and in the program's own start code (an interrupt
    # inside asyncio's code can leave asyncio's own state broken, which is
    # asyncio's to answer for), and at one signal in four, so that some
    # starts get through between them.
    if not armed[0] or frame is None:
        return
    code = frame.f_code
    if (code is START_CODE or code.co_filename == HELPER_FILE) and chance.random() < 0.25:
        raised[0] += 1
        raise KeyboardInterrupt


def watchdog():
    seen, since = progress[0], time.monotonic()
    while True:
        time.sleep(1)
        if progress[0] != seen:
            seen, since = progress[0], time.monotonic()
        elif time.monotonic() - since > 30:
            print("stuck", flush=True)
            faulthandler.dump_traceback(all_threads=True)
            os._exit(2)


worker_calls = [0]
worker_wrong = [0]
stop_worker = threading.Event()


def worker():
    async def batch():
        futures = [(t.sleep_then(0.0001 * (i % 3), ("w", i)), i) for i in range(100)]
        await asyncio.wait([future for future, _ in futures], timeout=30)
        worker_calls[0] += len(futures)
        worker_wrong[0] += sum(not f.done() or f.result() != ("w", i) for f, i in futures)

    loop = asyncio.new_event_loop()
    try:
        while not stop_worker.is_set():
            with pool_guard:
                loop.run_until_complete(batch())
            progress[0] += 1
            time.sleep(0.001)  # the main thread's turn at the guard
    finally:
        loop.close()


def main():
    signal.signal(signal.SIGALRM, interrupt)
    # A call started and then dropped, its future never handed over (cut
    # just after its start returned), is reported when its loop closes.
    reports = []
    sys.unraisablehook = lambda unraisable: reports.append(str(unraisable.exc_value))
    threading.Thread(target=watchdog, daemon=True).start()
    helper_thread = threading.Thread(target=worker)
    helper_thread.start()
    rng = random.Random(7)
    loop = asyncio.new_event_loop()
    rounds = starts = caught = lost = wrong = 0
    deadline = time.monotonic() + SECONDS
    try:
        while time.monotonic() < deadline:
            interval = INTERVAL * rng.uniform(0.6, 1.8)
            signal.setitimer(signal.ITIMER_REAL, interval, interval)
            calls = []
            aside = []
            if ON_PYPY:
                with pool_guard:
                    aside = helper["free"][:]
                    del helper["free"][:]
            wanted = rng.randrange(1, 150)
            try:
                # Started again after each interrupt, up to a point.
                for _ in range(100):
                    try:
                        armed[0] = True
                        loop.run_until_complete(start_some(wanted - len(calls), calls))
                        break
                    except KeyboardInterrupt:
                        caught += 1
                    finally:
                        armed[0] = False
            finally:
                if ON_PYPY:
                    with pool_guard:
                        helper["free"].extend(aside)
            starts += len(calls)
            # One pass of the loop at a time, armed: completions are cut too.
            round_deadline = time.monotonic() + 30
            while not all(f.done() for f, _ in calls) and time.monotonic() < round_deadline:
                try:
                    armed[0] = True
                    loop.call_soon(loop.stop)
                    loop.run_forever()
                except KeyboardInterrupt:
                    caught += 1
                finally:
                    armed[0] = False
            for future, i in calls:
                if not future.done():
                    lost += 1
                elif future.cancelled() or future.exception() is not None or future.result() != i:
                    wrong += 1
            rounds += 1
            progress[0] += 1
    finally:
        armed[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        stop_worker.set()
        helper_thread.join()
        loop.close()

    # A start on a loop of its own closes the queues of the loops closed
    # before; an interrupt a close kept is raised there, or at the next.
    async def one():
        return await t.sleep_then(0, "last")

    for _ in range(3):
        try:
            other = asyncio.new_event_loop()
            other.run_until_complete(one())
            other.close()
            break
        except KeyboardInterrupt:
            caught += 1
    deadline = time.monotonic() + 30
    while t.call_states() != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.01)
    pool = "whole"
    if ON_PYPY:
        free, slots, futures = helper["free"], helper["slots"], helper["futures"]
        pooled = [slot[0] for slot in free]
        if (sorted(pooled) != list(range(len(slots))) or any(slot is not slots[slot[0]] for slot in free)
                or any(slot[1] is not None for slot in slots) or any(f is not None for f in futures)
                or helper["contexts"] or helper["tokens"]):
            pool = "broken:%d/%d" % (len(set(pooled)), len(slots))
    held = "%d,%d" % t.call_states()
    dropped = sum(report.startswith("Event loop is closed") for report in reports)
    print("done", rounds, starts, raised[0], caught, lost, wrong + worker_wrong[0], worker_calls[0], pool, held,
          dropped, len(reports) - dropped, flush=True)


main()
