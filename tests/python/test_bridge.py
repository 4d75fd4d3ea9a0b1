"""Awaiting operations that run on the worker runtime: results and the
exception kinds, concurrency, cancellation, closed loops and interpreter
exit. The operations come from _kelm_testing, which drives them through the
same bridge as every KelmClient method."""
import asyncio
import contextvars
import gc
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref

import pytest

import _kelm_testing as t
from exit_probes import assert_every_exit_is_clean
from sanitizer_reports import assert_no_sanitizer_report


class Payload:
    """A value whose release can be watched through a weak reference."""


def run(call, timeout=20):
    """Awaits call() in a new event loop. Every await is bounded: a future
    that is never completed fails the test instead of hanging it."""
    async def main():
        return await asyncio.wait_for(call(), timeout)

    return asyncio.run(main())


def released(references, seconds=20):
    """True once every referent is gone; releases may still be on their way
    from a blocking thread."""
    deadline = time.monotonic() + seconds
    while True:
        gc.collect()
        if all(r() is None for r in references):
            return True
        if time.monotonic() > deadline:
            return False
        asyncio.run(asyncio.sleep(0.02))


def let_held_calls_end(count):
    """Lets t.held_then's calls go and waits, blocking this thread, until
    `count` of them have ended (their results handed to the bridge);
    asserts that this many were held."""
    ended = t.held_ended() + count
    assert t.release_held() == count
    deadline = time.monotonic() + 20
    while t.held_ended() < ended and time.monotonic() < deadline:
        time.sleep(0.001)
    assert t.held_ended() >= ended, "the held calls did not end once let go"


def module_path():
    return os.pathsep.join(p for p in sys.path if p.endswith(("python", "python_testing")))


def run_script(source, env=None, timeout=60):
    environment = dict(os.environ, PYTHONPATH=module_path(), **(env or {}))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                            env=environment, timeout=timeout)
    assert_no_sanitizer_report(result.stderr)
    return result


def test_the_result_is_the_value_the_operation_produced():
    payload = Payload()
    assert run(lambda: t.sleep_then(0.001, payload)) is payload
    assert run(lambda: t.sleep_then(0, None)) is None


@pytest.mark.parametrize("seconds", [0.0, 0.01])
@pytest.mark.parametrize("kind, exception", [
    ("ValueError", ValueError),
    ("TypeError", TypeError),
    ("OverflowError", OverflowError),
    ("RuntimeError", RuntimeError),
])
def test_a_failure_raises_its_exception_with_its_text_alone(kind, exception, seconds):
    with pytest.raises(exception) as raised:
        run(lambda: t.fail_with(kind, "gRPC error: status: NotFound, ünïcode", seconds))
    assert type(raised.value) is exception
    assert str(raised.value) == "gRPC error: status: NotFound, ünïcode"


def test_an_exception_raised_inside_the_task_arrives_unchanged():
    error = KeyError("kept as it is")

    async def main():
        try:
            await t.raise_in_task(error, 0.005)
        except KeyError as caught:
            return caught

    assert asyncio.run(main()) is error


@pytest.mark.parametrize("seconds", [0.0, 0.01])
def test_a_result_that_cannot_be_converted_completes_with_the_conversion_error(seconds):
    # Without this the awaiting code would wait forever; run() bounds it.
    with pytest.raises(MemoryError):
        run(lambda: t.unconvertible(seconds))


def test_two_thousand_concurrent_awaits_each_get_their_own_result():
    async def main():
        return await asyncio.gather(*[t.sleep_then(random.uniform(0, 0.05), [i]) for i in range(2000)])

    assert run(main) == [[i] for i in range(2000)]


def test_awaiting_outside_a_running_loop_raises_at_once_and_starts_nothing():
    payload = Payload()
    reference = weakref.ref(payload)
    with pytest.raises(RuntimeError, match="no running event loop"):
        t.sleep_then(0, payload)
    del payload
    assert released([reference])


class RecordingFuture(asyncio.Future):
    """A future that notes, for each set_result, the value of `request` and
    the thread that set it."""
    request = contextvars.ContextVar("request")
    seen = []

    def set_result(self, result):
        self.seen.append((self.request.get(None), threading.get_ident()))
        super().set_result(result)


class RecordingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return RecordingFuture(loop=self)


def test_the_completion_runs_on_the_loops_thread_in_a_copy_of_the_callers_context():
    async def main():
        RecordingFuture.request.set("caller's")
        future = t.sleep_then(0.001, "done")
        RecordingFuture.request.set("changed later")
        return await future

    RecordingFuture.seen.clear()
    loop = RecordingLoop()
    try:
        assert loop.run_until_complete(main()) == "done"
    finally:
        loop.close()
    assert RecordingFuture.seen == [("caller's", threading.get_ident())]


def test_the_operation_starts_on_the_callers_thread_and_goes_on_on_a_worker():
    async def main():
        return await t.threads()

    first, rest, _ = run(main)
    assert first == threading.get_ident()
    assert rest != threading.get_ident()


INLINE_STARTS = 8  # bridge.h, kInlineStarts


def test_with_many_calls_in_flight_the_first_parts_go_to_a_worker_in_the_order_made():
    # Made in one go, none completes before the last is made: the first
    # eight start on the loop's thread, the rest on a worker, and every first
    # part runs after those of the calls made before it. Once they are done,
    # a call starts on the loop's thread again.
    async def main():
        many = await asyncio.gather(*[t.threads() for _ in range(40)])
        return many, await t.threads()

    many, (alone, _, _) = run(main)
    me = threading.get_ident()
    assert [first == me for first, _, _ in many] == [True] * INLINE_STARTS + [False] * (40 - INLINE_STARTS)
    turns = [turn for _, _, turn in many]
    assert turns == sorted(turns) and len(set(turns)) == len(turns)
    assert alone == me


def test_cancelling_many_calls_at_once_reaches_each_ones_task():
    # Hour-long sleeps: only a cancellation that reaches each task lets its
    # argument go (released on the loop's thread as the calls come back).
    held = [Payload() for _ in range(40)]
    references = [weakref.ref(p) for p in held]

    async def main():
        futures = [t.sleep_then(3600, held.pop()) for _ in range(40)]
        for future in futures:
            future.cancel()
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
        for _ in range(200):
            await asyncio.sleep(0.01)
            gc.collect()
            if all(r() is None for r in references):
                return True
        return [r() is None for r in references]

    assert asyncio.run(main()) is True


def test_the_arguments_of_cancelled_calls_are_released_by_the_drain_that_completes_them():
    # The scenario above, round after round, with slow workers (each lingers
    # up to 3.5 ms before it lets go of its cancelled call's argument and
    # queues the call) and each drain waiting 2 ms before it takes its batch
    # of finished calls: workers that drop an argument and queue their call
    # meanwhile find a wake-up pending and write none. Nothing makes a later
    # wake-up (no other call into the module), so an argument the drain left
    # on the list of deferred releases would stay alive.
    result = run_script("""
        import asyncio, gc, sys, time, weakref
        import _kelm_testing as t

        class Payload:
            pass

        collect = sys.implementation.name == "pypy"  # CPython frees them at once

        async def one_round():
            payloads = [Payload() for _ in range(40)]
            references = [weakref.ref(p) for p in payloads]
            futures = [t.sleep_then(3600, p, linger=0.0005 * (i % 8)) for i, p in enumerate(payloads)]
            del payloads
            for future in futures:
                future.cancel()
            await asyncio.gather(*futures, return_exceptions=True)
            # The workers may be slow on a busy machine; what is not
            # released in 10 s is left behind.
            deadline = time.monotonic() + 10
            while True:
                if collect:
                    gc.collect()
                alive = sum(r() is not None for r in references)
                if alive == 0 or time.monotonic() > deadline:
                    return alive
                await asyncio.sleep(0.001)

        async def main():
            t.pause_drains(0.002)
            for number in range(40):
                alive = await one_round()
                if alive:
                    return f"round {number}: {alive} left"
            return "all released"

        print(asyncio.run(main()))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "all released", result.stdout


def test_a_call_cancelled_while_its_first_part_is_queued_never_reaches_the_server():
    # Heavy first parts ahead of them in the loop's start queue (the module's
    # own KelmClient shares it with render()), two get_balance calls wait
    # there; one is cancelled at once. Its request never goes out, the
    # other's does; owner k asked on the node has balance k.
    from test_connection_churn import ROTATING_NODE, Child

    def owner(k):
        return "0x%064x" % k

    async def main(url):
        client = await t.KelmClient(url)
        assert await client.get_balance(owner(1)) == 1  # connected
        kept = []
        for round_number in range(3):
            ahead = [t.render("system_state") for _ in range(300)]  # some 0.3 s of first parts
            cancelled = client.get_balance(owner(10 + 2 * round_number))
            kept.append(client.get_balance(owner(11 + 2 * round_number)))
            cancelled.cancel()
            await asyncio.gather(*ahead)
        return await asyncio.gather(*kept)

    with Child(ROTATING_NODE, 0) as node:
        assert run(lambda: main(node.url), timeout=60) == [11, 13, 15]
        report = node.stop().splitlines()
    # Counted as they arrive: a call sent and reset at once reaches the
    # server without reaching its handler.
    assert report[1:] == ["owners 1 11 13 15", "arrived 4"], report


def test_the_operation_keeps_its_arguments_until_it_ends():
    async def main():
        future = t.sleep_then(0.05, Payload())
        gc.collect()
        return await future

    assert isinstance(run(main), Payload)


def test_cancelling_the_future_unwinds_the_operation_where_it_waits():
    # An hour's sleep: only the cancellation can end it and let the
    # operation's argument go.
    held = [Payload()]
    reference = weakref.ref(held[0])

    async def main():
        future = t.sleep_then(3600, held.pop())
        await asyncio.sleep(0.01)
        future.cancel()
        for _ in range(200):
            await asyncio.sleep(0.01)
            gc.collect()
            if reference() is None:
                return future.cancelled()
        return "still held"

    assert asyncio.run(main()) is True


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_cancelled_awaits_release_everything_and_memory_stays_flat(capfd):
    references = []

    async def one_round():
        # Each call is cancelled at once (before its task has run), or at a
        # random moment: while it sleeps, around its end, or after it (then
        # cancel() is a no-op).
        loop = asyncio.get_running_loop()
        futures = []
        at_once = 0
        for i in range(1000):
            payload = Payload()
            references.append(weakref.ref(payload))
            future = t.sleep_then(random.uniform(0, 0.1), payload)
            futures.append(future)
            if random.random() < 0.2:
                at_once += future.cancel()
            else:
                loop.call_later(random.uniform(0, 0.12), future.cancel)
            if i % 100 == 99:
                await asyncio.sleep(0)  # lets the timers run on time
        del payload
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        await asyncio.sleep(0.13)  # the last timers fire
        return at_once, sum(isinstance(o, asyncio.CancelledError) for o in outcomes)

    memory = []
    for round_number in range(10):
        at_once, cancelled = asyncio.run(one_round())
        assert at_once < cancelled < 1000  # some while the operation ran
        gc.collect()
        memory.append(rss_bytes())
    # Completed results are dropped with their futures, cancelled arguments
    # by the dropped tasks.
    assert released(references)
    # Still usable, and nothing was reported for the late results.
    assert run(lambda: t.sleep_then(0, "after")) == "after"
    assert "Exception ignored" not in capfd.readouterr().err
    if t.sanitizer == "address":
        pytest.skip("the RSS bound: AddressSanitizer's quarantine holds freed memory")
    # Warm-up aside, ten thousand calls leave no trace worth a few megabytes.
    growth = memory[-1] - memory[1]
    assert growth < 24 * 2**20, [m // 2**20 for m in memory]


def test_the_bridge_holds_nothing_of_a_call_once_it_has_ended():
    # Calls that end every way a call ends, some of them more than the
    # inline starts in flight (their first parts queued), and calls lost
    # with a closed loop: afterwards the bridge holds the state of none of
    # them, nor (PyPy) the helper their contexts, however long a collection
    # takes to come. Counted, not sampled: it holds on a loaded machine.
    result = run_script("""
        import asyncio, time
        import _kelm_testing as t

        async def ended_every_way():
            futures = [t.sleep_then(0.01, i) for i in range(50)]
            futures += [t.fail_with("ValueError", "no", 0.01) for _ in range(10)]
            futures += [t.raise_in_task(KeyError("k"), 0.01) for _ in range(10)]
            futures += [t.unconvertible(0.01) for _ in range(10)]
            futures += [t.render("effects", in_task=i % 2 == 0) for i in range(10)]
            cancelled = [t.sleep_then(5, None) for _ in range(20)]
            cancelled[0].cancel()  # before its task ran
            await asyncio.sleep(0.05)
            for future in cancelled:
                future.cancel()
            await asyncio.gather(*futures, *cancelled, return_exceptions=True)
            return t.sleep_then(0.3, None)  # left in flight on a loop closed below

        async def again():
            return await t.sleep_then(0, None)

        loop = asyncio.new_event_loop()
        for _ in range(3):
            loop.run_until_complete(ended_every_way())
        loop.close()
        asyncio.run(again())  # a call on another loop finds the closed one
        print(*t.call_states())
        deadline = time.monotonic() + 20
        while t.call_states() != (0, 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        print(*t.call_states())
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    after_close, at_the_end = result.stdout.splitlines()
    assert after_close.split()[1] == "0", result.stdout  # the closed loop's contexts dropped with its queue
    assert at_the_end == "0 0", result.stdout


def test_a_call_whose_loop_was_closed_is_reported_and_dropped():
    result = run_script("""
        import asyncio, time
        import _kelm_testing as t

        loop = asyncio.new_event_loop()
        async def start():
            return t.sleep_then(0.1, 1)
        future = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.4)
        # The module stays usable with a new loop.
        async def again():
            return await t.sleep_then(0, "again")
        print(future.done(), asyncio.run(again()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False again"
    assert "Event loop is closed" in result.stderr


EXIT_PROBE = """
    import asyncio, random, sys
    import _kelm_testing as t

    style, seed = sys.argv[1], int(sys.argv[2])
    random.seed(seed)

    async def start_calls():
        # Fifty calls, due around the moment the program ends: some finish
        # before, some while the interpreter shuts down, some never.
        futures = [t.sleep_then(random.uniform(0, 0.03), [i]) for i in range(50)]
        tasks = [asyncio.ensure_future(asyncio.shield(f)) for f in futures[:25]]
        await asyncio.sleep(0.015)
        return futures, tasks

    if style == "closed":
        asyncio.run(start_calls())
    else:
        loop = asyncio.new_event_loop()
        kept = loop.run_until_complete(start_calls())
    print("exiting")
"""


def test_exiting_with_calls_in_flight_never_crashes():
    assert_every_exit_is_clean(textwrap.dedent(EXIT_PROBE), [], module_path())


QUEUED_EXIT_PROBE = """
    import os, sys
    kind, style, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "behind_a_busy_worker":
        os.environ["KELM_WORKER_THREADS"] = "1"  # read as the first call builds the runtime

    import asyncio, random
    import _kelm_testing as t

    random.seed(seed)

    async def start_calls():
        if kind == "render":
            # Rendering the system state takes its first part about a
            # millisecond: most of these still wait in the loop's start queue
            # as the program ends.
            return [t.render("system_state") for _ in range(20000)]
        if kind == "behind_a_busy_worker":
            # The only worker unwinds a cancelled call for half a second
            # while the calls below queue: the exit comes while their first
            # slice is posted, not yet running.
            lingering = t.sleep_then(3600, None, linger=0.5)
            lingering.cancel()
            await asyncio.sleep(0.02)
        # First parts of 0.2 ms that each hold a Python object.
        calls = [t.hold_then(0.0002, [i]) for i in range(5000)]
        if kind == "hold_then":
            # The loop runs a moment first: the exit finds their slices
            # running, some of them done.
            await asyncio.sleep(random.uniform(0, 0.05))
        return calls

    loop = asyncio.new_event_loop()
    kept = loop.run_until_complete(start_calls())
    if style == "closed":
        loop.close()
    print("exiting")
"""


@pytest.mark.parametrize("kind", ["render", "hold_then", "behind_a_busy_worker"])
def test_exiting_with_thousands_of_first_parts_queued_never_crashes(kind):
    # The runtime's stop at exit waits for the first part that runs (or the
    # handler the worker is in); the rest are dropped unrun, their Python
    # objects left alone.
    assert_every_exit_is_clean(textwrap.dedent(QUEUED_EXIT_PROBE), [kind], module_path(), runs=10)


def test_python_code_runs_only_on_the_loops_thread_even_at_exit():
    # Every method the bridge may call on a loop or a future notes its
    # thread; calls finish while the loop runs, while it is stopped, and
    # while the program exits.
    result = run_script("""
        import asyncio, atexit, threading, time
        atexit.register(lambda: print("last exit function", flush=True))  # runs after the module's
        import _kelm_testing as t

        threads = set()

        def noting(cls, names):
            for name in names:
                def method(self, *args, _original=getattr(cls, name), **kwargs):
                    threads.add(threading.get_ident())
                    return _original(self, *args, **kwargs)
                setattr(cls, name, method)
            return cls

        Future = noting(type("Future", (asyncio.Future,), {}), [
            "done", "cancelled", "set_result", "set_exception", "add_done_callback", "remove_done_callback"])
        Loop = noting(type("Loop", (asyncio.SelectorEventLoop,), {"create_future": lambda self: Future(loop=self)}), [
            "call_soon", "call_soon_threadsafe", "add_reader", "remove_reader", "is_closed", "create_future"])

        loop = Loop()
        async def calls(seconds):
            return [t.sleep_then(s, s) for s in seconds]
        finished = loop.run_until_complete(calls([0.0, 0.01, 0.02]))
        assert loop.run_until_complete(asyncio.gather(*finished)) == [0.0, 0.01, 0.02]
        pending = loop.run_until_complete(calls([0.0, 0.0, 0.1, 0.2, 0.3]))
        time.sleep(0.02)  # the first two finish and wait for the stopped loop
        threads.discard(threading.get_ident())
        print("exiting", sorted(threads), flush=True)
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["exiting", "[]", "last", "exit", "function"], result.stdout
    assert "Fatal" not in result.stderr, result.stderr[-2000:]


def test_a_call_started_by_a_later_exit_function_raises_instead_of_hanging():
    # Exit functions run last-registered first, so this one runs after the
    # module's: a completion could no longer reach it.
    result = run_script("""
        import asyncio, atexit

        def late():
            async def call():
                return await t.sleep_then(0, "too late")
            try:
                print(asyncio.run(call()))
            except RuntimeError as error:
                print("refused:", error)
        atexit.register(late)

        import _kelm_testing as t
        async def call():
            return await t.sleep_then(0, "in time")
        print(asyncio.run(call()))
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["in time", "refused: the interpreter is shutting down"]


def test_a_call_in_flight_completes_when_a_later_exit_function_runs_its_loop():
    # The module stops the runtime's threads only once the interpreter has
    # finalized: an exit function that runs after the module's own still
    # gets its call completed by running the call's loop.
    result = run_script("""
        import asyncio, atexit

        loop = asyncio.new_event_loop()
        def late():
            print(loop.run_until_complete(asyncio.wait_for(pending, 30)))
        atexit.register(late)

        import _kelm_testing as t
        async def start():
            return t.sleep_then(0.2, "completed at exit")
        pending = loop.run_until_complete(start())
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == ["completed at exit"]


def test_the_first_await_in_a_fresh_process_works():
    # A completion's thread is the first foreign thread to take the lock,
    # before any Python thread exists (on PyPy this needs thread support to
    # be ready from the module's import).
    result = run_script("""
        import _kelm_testing as t
        import asyncio
        async def first():
            return await t.sleep_then(0, "first")
        print(asyncio.run(first()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "first"


# Counts no machine could start included: an error from the call, never an
# abort of the process.
@pytest.mark.parametrize("workers", ["many", "4294967296", "2305843009213693952"])
def test_a_runtime_that_cannot_be_built_is_a_runtime_error_and_is_retried(workers):
    result = run_script("""
        import asyncio, os
        import _kelm_testing as t

        async def call():
            return await t.sleep_then(0, "built")
        try:
            asyncio.run(call())
        except RuntimeError as error:
            print("refused:", error)
        os.environ["KELM_WORKER_THREADS"] = "2"
        print(asyncio.run(call()))
    """, env={"KELM_WORKER_THREADS": workers})
    assert result.returncode == 0, result.stderr
    refused, built = result.stdout.strip().splitlines()
    assert refused.startswith("refused: ") and "KELM_WORKER_THREADS" in refused
    assert built == "built"


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_a_stopped_loop_gets_its_finished_calls_when_it_runs_again():
    loop = asyncio.new_event_loop()
    try:
        async def start():
            return [t.held_then(i) for i in range(50)]
        futures = loop.run_until_complete(start())
        let_held_calls_end(50)  # they finish while the loop is stopped, however long it took to stop
        assert not any(f.done() for f in futures)
        assert loop.run_until_complete(asyncio.gather(*futures)) == list(range(50))
    finally:
        loop.close()


@pytest.mark.parametrize("when", ["finished", "in flight"])
def test_a_closed_loop_gets_no_completion_and_keeps_nothing(when):
    # The calls finish before the loop closes, or after: either way their
    # futures stay pending, what they hold is released, the wake-up
    # descriptor is closed and the lost calls are reported once.
    result = run_script("""
        import asyncio, gc, os, sys, time, weakref
        import _kelm_testing as t

        class Payload:
            pass

        async def again():
            return await t.sleep_then(0, "again")

        def let_them_end():
            ended = t.held_ended() + 20
            assert t.release_held() == 20
            deadline = time.monotonic() + 20
            while t.held_ended() < ended and time.monotonic() < deadline:
                time.sleep(0.001)
            assert t.held_ended() >= ended, "the held calls did not end once let go"

        when = sys.argv[1]
        asyncio.run(again())  # the runtime's own descriptors are open from here on
        before = len(os.listdir("/proc/self/fd"))
        loop = asyncio.new_event_loop()
        references = []
        async def start():
            payloads = [Payload() for _ in range(20)]
            references.extend(weakref.ref(p) for p in payloads)
            return [t.held_then(p) for p in payloads]
        futures = loop.run_until_complete(start())
        if when == "finished":
            let_them_end()
        loop.close()
        gc.collect()
        if when == "in flight":
            let_them_end()
        print(asyncio.run(again()))  # a call on another loop: the module holds the lock again
        gc.collect()
        print(sum(f.done() for f in futures), sum(r() is not None for r in references))
        print(len(os.listdir("/proc/self/fd")) - before)
    """.replace("sys.argv[1]", repr(when)))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["again", "0", "0", "0"], (result.stdout, result.stderr[-2000:])
    assert result.stderr.count("Event loop is closed: 20 awaited calls on it will never complete") == 1, result.stderr


@pytest.mark.skipif(sys.implementation.name == "pypy",
                    reason="PyPy's collector does not follow references held by C extension objects")
def test_a_loop_dropped_unclosed_with_finished_calls_waiting_is_collected():
    # The finished calls wait in the loop's queue, which holds their futures,
    # which hold the loop: the collector must see that cycle. The collected
    # loop closes itself, and its lost calls are reported by the printing
    # thread, caught here.
    loop = asyncio.new_event_loop()
    payloads = [Payload() for _ in range(10)]
    references = [weakref.ref(loop)] + [weakref.ref(p) for p in payloads]

    async def start():
        return [t.held_then(p) for p in payloads]

    futures = loop.run_until_complete(start())
    let_held_calls_end(10)
    del loop, futures, payloads
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(str(unraisable.exc_value))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)  # the unclosed loop
            assert released(references)
        deadline = time.monotonic() + 20
        while not reports and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        sys.unraisablehook = hook
    assert reports == ["Event loop is closed: 10 awaited calls on it will never complete"]


def test_a_closed_loop_whose_calls_have_ended_is_not_kept_alive():
    async def calls():
        before = t.call_states()[0]
        cancelled = t.sleep_then(5, None)
        cancelled.cancel()
        values = await asyncio.gather(t.render("effects"), *[t.sleep_then(0, i) for i in range(100)])
        # The cancelled call ends on a worker meanwhile; its drain, on this
        # loop, lets go of it. (One that ended after the loop closed would
        # be let go of only when the module next holds the lock.)
        deadline = time.monotonic() + 20
        while t.call_states()[0] > before and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return values[1:]

    loop = asyncio.new_event_loop()
    assert loop.run_until_complete(calls()) == list(range(100))
    loop.close()
    reference = weakref.ref(loop)
    del loop
    assert released([reference])


def test_calls_finished_together_wake_the_loop_once():
    wake_ups = []

    class CountingLoop(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            def counted(*a):
                wake_ups.append(1)
                return callback(*a)
            return super().add_reader(fd, counted, *args)

    async def main():
        futures = [t.held_then(i) for i in range(1000)]
        let_held_calls_end(1000)  # the loop is busy while they all finish
        return await asyncio.gather(*futures)

    loop = CountingLoop()
    try:
        assert loop.run_until_complete(main()) == list(range(1000))
    finally:
        loop.close()
    assert 1 <= len(wake_ups) <= 3, len(wake_ups)


def test_loops_in_several_threads_each_complete_their_own_calls():
    outcomes = {}

    def one_thread(number):
        async def main():
            RecordingFuture.request.set(number)
            values = await asyncio.gather(*[t.sleep_then(random.uniform(0, 0.02), (number, i)) for i in range(300)])
            return values, threading.get_ident()

        loop = RecordingLoop()
        try:
            outcomes[number] = loop.run_until_complete(main())
        finally:
            loop.close()

    RecordingFuture.seen.clear()
    threads = [threading.Thread(target=one_thread, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert sorted(outcomes) == [0, 1, 2, 3]
    for number, (values, ident) in outcomes.items():
        assert values == [(number, i) for i in range(300)]
        assert RecordingFuture.seen.count((number, ident)) == 300


def test_threads_starting_thousands_of_calls_at_once_each_get_their_own_outcomes():
    # A fresh process, so that what the bridge keeps per call in flight
    # (PyPy's pool of tokens) grows from nothing while eight threads start
    # calls and the interpreter switches threads as often as it can. Seeded:
    # each thread cancels some calls at random, and every other call gets
    # its own value.
    result = run_script("""
        import asyncio, random, sys, threading
        import _kelm_testing as t

        sys.setswitchinterval(1e-6)
        errors = []

        def one_thread(number):
            rng = random.Random(number)

            async def main():
                futures = []
                for i in range(1500):
                    futures.append(t.sleep_then(rng.uniform(0, 0.3), (number, i)))
                    if rng.random() < 0.05:
                        futures[rng.randrange(len(futures))].cancel()
                await asyncio.wait(futures, timeout=60)
                for i, future in enumerate(futures):
                    if not future.done():
                        errors.append(("pending", number, i))
                    elif not future.cancelled() and future.result() != (number, i):
                        errors.append(("wrong", number, i, future.result()))

            try:
                asyncio.run(main())
            except BaseException as error:
                errors.append(("raised", number, repr(error)))

        threads = [threading.Thread(target=one_thread, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(errors), errors[:3])
    """, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "0 []", result.stdout
    assert result.stderr == "", result.stderr[-2000:]


@pytest.mark.parametrize("failure", ["closed loops", "failing futures"])
def test_a_loop_blocked_on_its_standard_error_holds_up_no_other_loop(failure):
    # One thread's calls end in errors that are printed to a pipe nobody
    # reads (calls lost with their closed loops, or futures whose set_result
    # raises), so the printing ends up blocked in write(); the calls of a
    # loop in another thread still complete.
    source = textwrap.dedent("""
        import asyncio, os, sys, threading, time
        import _kelm_testing as t

        class FailingFuture(asyncio.Future):
            def set_result(self, value):
                raise ValueError("x" * 4000)

        class FailingLoop(asyncio.SelectorEventLoop):
            def create_future(self):
                return FailingFuture(loop=self)

        def closed_loops():
            for _ in range(2000):
                loop = asyncio.new_event_loop()
                async def start():
                    return [t.sleep_then(0.005, None) for _ in range(5)]
                loop.run_until_complete(start())
                loop.close()

        def failing_futures():
            loop = FailingLoop()
            async def main():
                for _ in range(2000):
                    t.sleep_then(0, None)
                    await asyncio.sleep(0.001)
            loop.run_until_complete(main())

        threading.Thread(target=FAILURE, daemon=True).start()
        time.sleep(1.0)  # long enough to fill the pipe
        async def others():
            return await asyncio.wait_for(asyncio.gather(*[t.sleep_then(0.001, i) for i in range(200)]), 10)
        try:
            print("completed", len(asyncio.run(others())), flush=True)
        except asyncio.TimeoutError:
            print("stuck", flush=True)
        os._exit(0)
    """).replace("FAILURE", failure.replace(" ", "_"))
    environment = dict(os.environ, PYTHONPATH=module_path())
    process = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment, text=True)
    # A child stuck before its line fails the test rather than hanging it:
    # killed, it ends the readline with nothing.
    watchdog = threading.Timer(120, process.kill)
    watchdog.start()
    try:
        line = process.stdout.readline()
        process.wait(30)
    finally:
        watchdog.cancel()
        process.kill()
        process.wait()
    assert line.split() == ["completed", "200"], line
    assert_no_sanitizer_report(process.stderr.read())


def test_a_closed_loops_report_blocked_on_standard_error_holds_up_no_call_on_another_loop():
    # Standard error is a pipe this test reads only at the end, full from
    # the start: the report of a closed loop's lost calls cannot be written
    # until then. Thread A starts fifty calls on a loop and thread C closes
    # it; thread B, which never touched that loop, makes a call every 0.1 s,
    # each in a fresh event loop, so each of its calls' starts looks for
    # closed loops. B keeps answering while the report waits to be written,
    # by the printing thread; it is written once stderr is read.
    source = textwrap.dedent("""
        import asyncio, fcntl, os, sys, threading, time
        import _kelm_testing as t

        def fill_standard_error():
            flags = fcntl.fcntl(2, fcntl.F_GETFL)
            fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
            for size in (4096, 1):
                try:
                    while True:
                        os.write(2, b"." * size)
                except BlockingIOError:
                    pass
            fcntl.fcntl(2, fcntl.F_SETFL, flags)

        def thread_names():
            names = []
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{task}/comm") as comm:
                        names.append(comm.read().strip())
                except OSError:
                    pass
            return names

        answers = []
        stop = threading.Event()

        def b():
            async def one():
                return await asyncio.wait_for(t.sleep_then(0.001, "b"), 60)
            while not stop.is_set():
                if asyncio.run(one()) == "b":
                    answers.append(time.monotonic())
                time.sleep(0.1)

        loop = asyncio.new_event_loop()
        futures = []

        def a():
            async def start():
                return [t.sleep_then(3600, i) for i in range(50)]
            futures.extend(loop.run_until_complete(start()))

        fill_standard_error()
        thread_b = threading.Thread(target=b, daemon=True)
        thread_b.start()
        while len(answers) < 2:
            time.sleep(0.01)
        thread_a = threading.Thread(target=a)
        thread_a.start()
        thread_a.join()
        closed_at = time.monotonic()
        threading.Thread(target=loop.close, daemon=True).start()  # thread C
        # At least ten answers after the close; a minute allows for a busy machine.
        while sum(1 for at in answers if at > closed_at) < 10 and time.monotonic() < closed_at + 60:
            time.sleep(0.05)
        after = sum(1 for at in answers if at > closed_at)
        print(after, sum(f.done() for f in futures), "kelm-report" in thread_names(), flush=True)
        stop.set()
        thread_b.join(60)
        sys.stdin.read()  # ends as the test starts reading standard error
    """)
    environment = dict(os.environ, PYTHONPATH=module_path())
    process = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment, text=True)
    watchdog = threading.Timer(180, process.kill)
    watchdog.start()
    try:
        line = process.stdout.readline()  # stderr is left unread until B has answered
        _, err = process.communicate(timeout=120)
    finally:
        watchdog.cancel()
        process.kill()
        process.wait()
    # Ten answers after the close, the fifty calls still pending, and the
    # report waiting on the printing thread meanwhile.
    fields = line.split()
    assert len(fields) == 3 and int(fields[0]) >= 10, (line, err.strip(".")[-2000:])
    assert fields[1:] == ["0", "True"], (line, err.strip(".")[-2000:])
    assert err.count("Event loop is closed: 50 awaited calls on it will never complete") == 1, err.strip(".")[-2000:]
    assert process.returncode == 0, err.strip(".")[-2000:]
    assert_no_sanitizer_report(err)


def test_a_thousand_calls_with_random_cancellation_leave_rss_flat():
    # A fresh process, so that nothing else grows meanwhile: ten rounds of a
    # thousand calls, a fifth cancelled at once and the rest at a random
    # moment; the resident size is read after each round.
    result = run_script("""
        import asyncio, gc, os, random
        import _kelm_testing as t

        def rss():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        async def one_round():
            loop = asyncio.get_running_loop()
            futures = []
            for i in range(1000):
                future = t.sleep_then(random.uniform(0, 0.02), bytearray(1000))
                futures.append(future)
                if random.random() < 0.2:
                    future.cancel()
                else:
                    loop.call_later(random.uniform(0, 0.025), future.cancel)
            await asyncio.gather(*futures, return_exceptions=True)
            await asyncio.sleep(0.03)

        sizes = []
        for _ in range(12):
            asyncio.run(one_round())
            gc.collect()
            sizes.append(rss())
        print(" ".join(str(s) for s in sizes))
    """, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    if t.sanitizer != "":
        pytest.skip("the RSS bound: a sanitizer's allocator (ASan's quarantine) and shadow memory (TSan's) grow the "
                    "resident size")
    sizes = [int(s) for s in result.stdout.split()]
    # The first rounds warm up allocators and the runtime's threads.
    assert sizes[-1] - sizes[2] < 4 * 2**20, [s // 2**10 for s in sizes]


@pytest.mark.skipif(t.sanitizer == "address",
                    reason="fork() under AddressSanitizer: a child can inherit its allocator locked")
def test_a_child_made_by_fork_runs_calls_of_its_own_and_leaves_the_parents_alone():
    result = run_script("""
        import asyncio, os, time
        import _kelm_testing as t

        loop = asyncio.new_event_loop()
        async def start():
            return [t.sleep_then(0.05, i) for i in range(20)]
        futures = loop.run_until_complete(start())
        time.sleep(0.01)
        child = os.fork()
        if child == 0:
            async def own():
                return await asyncio.wait_for(t.sleep_then(0.01, "child"), 10)
            os._exit(0 if asyncio.run(own()) == "child" else 1)
        print(loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 10)) == list(range(20)))
        print(os.waitpid(child, 0)[1])
        loop.close()
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "0"], (result.stdout, result.stderr[-2000:])


class InterruptingLoop(asyncio.SelectorEventLoop):
    """Raises KeyboardInterrupt, as a signal handler would, once, at the step
    named by `where` of the bridge completing a future, once armed: "done"
    and "remove_done_callback" before the future's result is set,
    "call_soon" inside the set_result (scheduling the future's callbacks)."""

    where = None
    armed = False

    def interrupt_at(self, step):
        if self.armed and step == self.where:
            self.armed = False
            raise KeyboardInterrupt

    def create_future(self):
        return InterruptingFuture(loop=self)

    def call_soon(self, callback, *args, context=None):
        if args and isinstance(args[0], InterruptingFuture):
            self.interrupt_at("call_soon")
        return super().call_soon(callback, *args, context=context)


class InterruptingFuture(asyncio.Future):
    def done(self):
        self.get_loop().interrupt_at("done")
        return super().done()

    def remove_done_callback(self, fn):
        self.get_loop().interrupt_at("remove_done_callback")
        return super().remove_done_callback(fn)


@pytest.mark.parametrize("where", ["done", "remove_done_callback", "call_soon"])
def test_an_interrupt_while_completing_reaches_the_loop_and_the_other_calls_complete_later(where):
    loop = InterruptingLoop()
    loop.where = where
    futures = []

    async def main():
        futures.extend(t.sleep_then(0, i) for i in range(10))
        time.sleep(0.3)  # all ten finish meanwhile: one wake-up completes them
        loop.armed = True
        return await asyncio.gather(*futures)

    try:
        loop.call_later(10, loop.stop)  # bounds the test on a bridge that swallows the interrupt
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(main())
        # The calls not completed when the interrupt came are completed once
        # the loop runs again, the one it came in included.
        loop.run_until_complete(asyncio.wait_for(asyncio.wait(futures), 5))
        assert [f.result() for f in futures] == list(range(10))
    finally:
        loop.close()
