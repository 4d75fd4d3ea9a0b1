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
import weakref

import pytest

import _kelm_testing as t
from exit_probes import assert_every_exit_is_clean


class Payload:
    """A value whose release can be watched through a weak reference."""


def run(call, timeout=20):
    """Awaits call() in a new event loop. Every await is bounded: a future
    that is never completed fails the test instead of hanging it."""
    async def main():
        return await asyncio.wait_for(call(), timeout)

    return asyncio.run(main())


def released(references, attempts=50):
    """True once every referent is gone; releases may still be on their way
    from a blocking thread."""
    for _ in range(attempts):
        gc.collect()
        if all(r() is None for r in references):
            return True
        asyncio.run(asyncio.sleep(0.02))
    return False


def module_path():
    return os.pathsep.join(p for p in sys.path if p.endswith(("python", "python_testing")))


def run_script(source, env=None, timeout=60):
    environment = dict(os.environ, PYTHONPATH=module_path(), **(env or {}))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          env=environment, timeout=timeout)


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


def test_the_completion_is_scheduled_in_a_copy_of_the_callers_context():
    request = contextvars.ContextVar("request")
    scheduled = []

    class RecordingLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, context=None):
            scheduled.append(context)
            return super().call_soon_threadsafe(callback, *args, context=context)

    async def main():
        request.set("caller's")
        future = t.sleep_then(0.001, "done")
        request.set("changed later")
        return await future

    loop = RecordingLoop()
    try:
        assert loop.run_until_complete(main()) == "done"
    finally:
        loop.close()
    assert len(scheduled) == 1 and scheduled[0][request] == "caller's"


def test_the_operation_keeps_its_arguments_until_it_ends():
    async def main():
        future = t.sleep_then(0.05, Payload())
        gc.collect()
        return await future

    assert isinstance(run(main), Payload)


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
    # Warm-up aside, ten thousand calls leave no trace worth a few megabytes.
    growth = memory[-1] - memory[1]
    assert growth < 24 * 2**20, [m // 2**20 for m in memory]
    # Still usable, and nothing was reported for the late results.
    assert run(lambda: t.sleep_then(0, "after")) == "after"
    assert "Exception ignored" not in capfd.readouterr().err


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


# A loop whose call_soon_threadsafe (called by the completion, under the
# interpreter lock, on the module's blocking thread) signals that it has
# started and then runs `pause()` with the lock let go, as a write to a slow
# stream would. The program exits meanwhile.
PAUSED_COMPLETION = textwrap.dedent("""
    import asyncio, atexit, threading, time
    atexit.register(lambda: print("last exit function", flush=True))  # runs after the module's
    import _kelm_testing as t
    exiting = threading.Event()
    atexit.register(exiting.set)  # runs before the module's

    inside = threading.Event()

    class PausingLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            inside.set()
            pause()
            print("completion scheduled", flush=True)
            return super().call_soon_threadsafe(*args, **kwargs)

    loop = PausingLoop()
    async def start():
        return t.sleep_then(0, "value")
    future = loop.run_until_complete(start())
    assert inside.wait(30)
    print("exiting", flush=True)
""")


def test_exit_waits_for_a_completion_that_is_running_python_code():
    # The completion goes on only once the program is exiting, and takes a
    # while: the exit must wait for it before the interpreter is torn down.
    result = run_script(textwrap.dedent("""
        def pause():
            exiting.wait(30)
            time.sleep(0.3)
    """) + PAUSED_COMPLETION)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["exiting", "completion", "scheduled", "last", "exit", "function"], result.stdout
    assert "Fatal" not in result.stderr, result.stderr[-2000:]


def test_a_completion_that_never_returns_holds_the_exit_up_only_briefly():
    result = run_script(textwrap.dedent("""
        def pause():
            threading.Event().wait()
    """) + PAUSED_COMPLETION, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["exiting", "last", "exit", "function"], result.stdout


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
