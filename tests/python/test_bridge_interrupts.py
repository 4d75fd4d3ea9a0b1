"""Interrupts (KeyboardInterrupt, SystemExit) while the bridge completes
calls: wherever one lands, the calls not completed yet are completed when
the loop runs again, each once, with its own outcome."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import _kelm_testing as t
from sanitizer_reports import assert_no_sanitizer_report


class CountingFuture(asyncio.Future):
    """Counts every attempt to complete it, refused ones included."""

    def __init__(self, *, loop):
        super().__init__(loop=loop)
        self.completions = 0

    def set_result(self, result):
        self.completions += 1
        super().set_result(result)

    def set_exception(self, exception):
        self.completions += 1
        super().set_exception(exception)


class CountingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return CountingFuture(loop=self)


class Payload:
    pass


def start_calls(payload, into=None):
    """One call of each kind a drain delivers: values in the compact form
    (records), results and exceptions made through the C API, a value the
    operation built in the interpreter (a job in the same drain), and a call
    cancelled before its completion arrives. Each with its check, appended
    to `into` as it starts."""
    def cancelled_at_once():
        future = t.sleep_then(0, Payload())
        future.cancel()
        return future

    kinds = [
        (lambda: t.render("fee_extremes"),
         lambda f: vars(f.result()) == {"base_fee": 0, "operation_fee": 1, "value_fee": 2**63,
                                        "total_fee": 2**64 - 1}),
        (lambda: t.sleep_then(0, payload), lambda f: f.result() is payload),
        (lambda: t.fail_with("ValueError", "no"),
         lambda f: type(f.exception()) is ValueError and str(f.exception()) == "no"),
        (lambda: t.render("effects_minimal"), lambda f: isinstance(f.result(), types.SimpleNamespace)),
        (lambda: t.raise_in_task(KeyError("k")), lambda f: type(f.exception()) is KeyError),
        (cancelled_at_once, lambda f: f.cancelled()),
        (lambda: t.render("effects_minimal", in_task=True), lambda f: isinstance(f.result(), types.SimpleNamespace)),
        (lambda: t.sleep_then(0, None), lambda f: f.result() is None),
    ]
    calls = [] if into is None else into
    for make, check in kinds:
        calls.append((make(), check))
    return calls


async def started(payload):
    return start_calls(payload)


async def started_fresh():
    """Calls each with a value of its own, which no other call has: started
    as the loop runs again, before it goes on with what an interrupt left,
    they may draw the tokens of calls completed before the interrupt."""
    payloads = [Payload() for _ in range(8)]
    return [(t.sleep_then(0, payload), lambda f, payload=payload: f.result() is payload) for payload in payloads]


def taken_tokens():
    """The tokens out of the bridge's pool (PyPy's helper; none on CPython)."""
    helper = t.helper_namespace()
    return set(range(len(helper["slots"]))) - set(helper["free"])


def assert_pool_whole(taken_before, where):
    """The helper's pool holds every token but those out before (calls of
    earlier tests not let go of yet), none twice, and nothing is kept under
    a pooled token: no future, context or loop."""
    helper = t.helper_namespace()
    free, slots, futures = helper["free"], helper["slots"], helper["futures"]
    assert len(free) == len(set(free)), (where, sorted(token for token in set(free) if free.count(token) > 1))
    taken = set(range(len(slots))) - set(free)
    assert taken <= taken_before, (where, sorted(taken - taken_before))
    assert max(free, default=-1) < len(slots) <= len(futures), where
    kept = [token for token in free if slots[token][1] is not None or futures[token] is not None]
    assert kept == [], (where, kept)
    assert set(helper["contexts"]) <= taken and set(helper["tokens"].values()) <= taken, where


def sweep_closed_loops():
    """One call on a loop of its own: its start closes the bridge's queues of
    the loops closed before (they let go of their calls then)."""
    async def one_call():
        return await t.sleep_then(0, None)

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(one_call())
    finally:
        loop.close()


def outcome(future, check):
    if not future.done():
        return (False, False)
    try:
        return (True, check(future))
    except BaseException as error:  # another call's outcome
        return (True, repr(error))


class LineInterrupter:
    """A trace function that raises KeyboardInterrupt at the k-th line the
    bridge's helper runs (counting from 1), once; as a profile function, it
    lists the helper's functions called after that."""

    def __init__(self, k):
        self.k = k
        self.lines = 0
        self.called_after = []

    def profile(self, frame, event, arg):
        if event == "call" and self.lines >= self.k and frame.f_code.co_filename == t.helper_file:
            self.called_after.append(frame.f_code.co_name)

    def calls(self, frame, event, arg):
        return self.lines_of if frame.f_code.co_filename == t.helper_file else None

    def lines_of(self, frame, event, arg):
        if event == "line":
            self.lines += 1
            if self.lines == self.k:
                raise KeyboardInterrupt(f"at line {frame.f_lineno} of the helper, event {self.k}")
        return self.lines_of


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's completions run the helper")
def test_an_interrupt_at_each_line_of_the_completion_helper_loses_no_call_and_completes_none_twice():
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
    interrupted_lines = set()
    try:
        k = 0
        while True:
            k += 1
            loop = CountingLoop()
            try:
                payload = Payload()
                calls = loop.run_until_complete(started(payload))
                futures = [future for future, _ in calls]
                time.sleep(0.02)  # they finish meanwhile, for one drain to take
                interrupter = LineInterrupter(k)
                sys.setprofile(interrupter.profile)
                sys.settrace(interrupter.calls)
                try:
                    loop.run_until_complete(asyncio.wait(futures, timeout=10))
                    interrupted = False
                except KeyboardInterrupt as interrupt:
                    interrupted = True
                    interrupted_lines.add(str(interrupt).split(",")[0])
                finally:
                    sys.settrace(None)
                    sys.setprofile(None)
                # The interrupt stopped the drain where it landed.
                assert interrupter.called_after == [], (k, interrupter.called_after)
                calls += loop.run_until_complete(started_fresh())
                futures = [future for future, _ in calls]
                # The loop's next run completes what the interrupt left.
                loop.run_until_complete(asyncio.wait(futures, timeout=10))
                outcomes = [outcome(future, check) for future, check in calls]
                assert outcomes == [(True, True)] * len(calls), (k, outcomes)
                assert all(future.completions <= 1 for future in futures), (k, [f.completions for f in futures])
            finally:
                loop.close()
            if not interrupted:
                break
    finally:
        sys.unraisablehook = hook
    assert reports == []
    # Every line was reached: the helper's lines ran and were interrupted.
    assert k > 40, k
    assert len(interrupted_lines) > 20, sorted(interrupted_lines)
    # Nothing of any call is left with the bridge (a worker may still be
    # letting go of the cancelled ones).
    deadline = time.monotonic() + 20
    while t.call_states() != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert t.call_states() == (0, 0)


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's calls start and cancel through the helper")
def test_an_interrupt_at_each_line_of_the_helper_as_calls_start_and_are_cancelled_loses_and_keeps_nothing():
    # The k-th line the helper runs while calls start (its begin() and the
    # function around each C one) and a cancel is heard (its done-callback)
    # raises. The call it stops in is not started and leaves nothing behind;
    # those started complete, each with its own outcome, and the tokens of
    # all of them are reused by the next round's calls without mixing them.
    # (A call's start also closes the queues of loops found closed, and the
    # helper's forget() then runs: an interrupt there is printed, as any
    # error of a close is.)
    lines = set()
    printed = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: printed.append(unraisable.exc_value)
    try:
        rounds_until_uninterrupted(lines, printed)
    finally:
        sys.unraisablehook = hook
    assert all(type(error) is KeyboardInterrupt for error in printed), printed
    assert len(lines) > 10, sorted(lines)
    deadline = time.monotonic() + 20
    while t.call_states() != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert t.call_states() == (0, 0)


def rounds_until_uninterrupted(lines, printed):
    k = 0
    while True:
        k += 1
        loop = CountingLoop()
        started = []
        interrupter = LineInterrupter(k)

        async def start():
            sys.settrace(interrupter.calls)
            try:
                start_calls(Payload(), into=started)
                late = t.sleep_then(0.2, None)
                started.append((late, lambda f: f.cancelled()))
                late.cancel()
                await asyncio.sleep(0)  # its done-callback runs
            finally:
                sys.settrace(None)

        try:
            before = len(printed)
            try:
                loop.run_until_complete(start())
                interrupted = len(printed) > before
            except KeyboardInterrupt as interrupt:
                interrupted = True
                lines.add(str(interrupt).split(",")[0])
            futures = [future for future, _ in started]
            if futures:
                loop.run_until_complete(asyncio.wait(futures, timeout=10))
            outcomes = [future.done() and check(future) for future, check in started]
            assert outcomes == [True] * len(started), (k, outcomes)
            assert all(future.completions <= 1 for future in futures), k
        finally:
            loop.close()
        if not interrupted:
            return


class CheckedLoop(asyncio.SelectorEventLoop):
    """Its is_closed() raises `error` once, when it is set."""
    error = None

    def is_closed(self):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return super().is_closed()


async def started_call(value, seconds=0):
    return t.sleep_then(seconds, value)


async def awaited_call(value):
    return await t.sleep_then(0, value)


@pytest.mark.parametrize("error", [KeyboardInterrupt("in is_closed"), SystemExit(3), ValueError("a broken loop")],
                         ids=["KeyboardInterrupt", "SystemExit", "ValueError"])
def test_an_error_in_another_loops_is_closed_as_a_call_starts(error):
    # A call's start asks the other loops the bridge serves whether they are
    # closed. An interrupt there reaches the program from the start, which
    # starts nothing, and only once; another error lets the call start.
    # Either way that loop's queue stays open: its call completes.
    taken_before = taken_tokens()
    other = CheckedLoop()
    loop = asyncio.new_event_loop()
    try:
        waiting = other.run_until_complete(started_call("on the other loop", seconds=0.2))
        other.error = error
        if isinstance(error, Exception):
            assert loop.run_until_complete(awaited_call("started")) == "started"
        else:
            with pytest.raises(BaseException) as raised:
                loop.run_until_complete(started_call("not started"))
            assert raised.value is error
            assert loop.run_until_complete(awaited_call("started")) == "started"
        assert other.run_until_complete(waiting) == "on the other loop"
    finally:
        loop.close()
        other.close()
    sweep_closed_loops()
    assert_pool_whole(taken_before, error)


# A program that awaits its calls while SIGINTs arrive, catching each
# KeyboardInterrupt and running its loop again, round after round. Its
# handler raises only while the loop runs (once per run: it disarms itself),
# so that the program's own bookkeeping is never interrupted, and only in
# the bridge's helper or the program's own code: an interrupt inside
# asyncio's code can leave asyncio's own state broken (a task entered and
# never left, a callback taken off the ready queue and never run), which is
# asyncio's to answer for. "The program's own code" is its module's frame,
# told by its code object, not by its file name "<string>": the handler is
# "<string>" code too, and a SIGINT that arrives while the handler runs for
# an earlier one calls it again with the handler's own frame; raising there
# raises out of the outer call, on the asyncio line the earlier signal
# landed on (run_forever between marking the loop running and its `try`
# left the loop marked running for good). Generated code (a namedtuple's
# __new__, which asyncio's selectors call) is "<string>" as well. The
# records' completions take long enough on the loop's thread for signals to
# land in them. It prints its counts at the end,
# with the interrupts that landed in the helper.
SIGNALLED = textwrap.dedent("""
    import asyncio, signal, sys, time, types
    import _kelm_testing as t

    rounds = int(sys.argv[1])
    armed = [False]
    in_helper = [0]
    PROGRAM = sys._getframe().f_code

    def interrupt(signum, frame):
        if frame is None or not armed[0]:
            return
        in_bridge = frame.f_code.co_filename == t.helper_file
        if in_bridge or frame.f_code is PROGRAM:
            armed[0] = False
            in_helper[0] += in_bridge
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    reports = []
    sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
    interrupts = lost = wrong = 0
    loop = asyncio.new_event_loop()

    async def start(number):
        calls = []
        for i in range(30):
            if i % 3 == 0:
                calls.append((t.render("system_state"), None))
            else:
                calls.append((t.sleep_then(0.001 * (i % 6), (number, i)), (number, i)))
        return calls

    print("ready", flush=True)
    for number in range(rounds):
        calls = loop.run_until_complete(start(number))
        futures = [future for future, _ in calls]
        deadline = time.monotonic() + 20
        # One pass of the loop at a time, no task: a pass cut short leaves
        # nothing of its own behind (a stop left queued ends a later pass
        # early, which only makes one more).
        while not all(f.done() for f in futures) and time.monotonic() < deadline:
            try:
                armed[0] = True
                time.sleep(0.0001)
                loop.call_soon(loop.stop)
                loop.run_forever()
                armed[0] = False
            except KeyboardInterrupt:
                interrupts += 1
        armed[0] = False
        for future, expected in calls:
            if not future.done():
                lost += 1
            elif future.cancelled() or future.exception() is not None:
                wrong += 1
            elif expected is None:
                wrong += not (isinstance(future.result(), types.SimpleNamespace) and future.result().epoch == 3)
            else:
                wrong += future.result() != expected
    print("done", rounds, interrupts, in_helper[0], lost, wrong, len(reports), reports[:3], flush=True)
""")


def module_path():
    return os.pathsep.join(p for p in sys.path if p.endswith(("python", "python_testing")))


def test_real_sigints_while_calls_complete_lose_no_call():
    # Hundreds of interrupts land wherever the loop's thread is: in asyncio,
    # in the bridge's reader, in the completion helper (PyPy). The program
    # reruns its loop after each, and every call completes with its value.
    environment = dict(os.environ, PYTHONPATH=module_path())
    process = subprocess.Popen([sys.executable, "-c", SIGNALLED, "400"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment, text=True)
    watchdog = threading.Timer(120, process.kill)
    watchdog.start()
    try:
        assert process.stdout.readline().split() == ["ready"]
        finished = threading.Event()
        lines = []

        def read():
            lines.extend(process.stdout.readlines())
            finished.set()

        reader = threading.Thread(target=read)
        reader.start()
        sent = 0
        while not finished.wait(0.0015):
            try:
                os.kill(process.pid, signal.SIGINT)
                sent += 1
            except ProcessLookupError:
                break
        reader.join(60)
        err = process.stderr.read()
        process.wait(30)
    finally:
        watchdog.cancel()
        process.kill()
        process.wait()
    assert lines and lines[-1].startswith("done"), (lines, err[-3000:])
    words = lines[-1].split(maxsplit=7)
    rounds, interrupts, in_helper, lost, wrong, reports = map(int, words[1:7])
    assert (rounds, lost, wrong, reports) == (400, 0, 0, 0), (lines[-1], err[-3000:])
    assert interrupts >= 200, (interrupts, sent)
    if sys.implementation.name == "pypy":
        assert in_helper >= 20, (in_helper, interrupts, sent)
    assert_no_sanitizer_report(err)
