"""Interrupts (KeyboardInterrupt, SystemExit) while the bridge starts,
completes and lets go of calls: wherever one lands, the calls not completed
yet are completed when the loop runs again, each once, with its own
outcome; the bridge keeps nothing more than it would without it; and the
interrupt reaches the program."""
import asyncio
import contextlib
import gc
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
    return set(range(len(helper["slots"]))) - {slot[0] for slot in helper["free"]}


def assert_pool_whole(taken_before, where):
    """The helper's pool holds the slot of every token but those out before
    (calls of earlier tests not let go of yet), none twice, and nothing is
    kept under a pooled token: no future, context or loop."""
    helper = t.helper_namespace()
    free, slots, futures = helper["free"], helper["slots"], helper["futures"]
    pooled = [slot[0] for slot in free]
    assert len(pooled) == len(set(pooled)), (where, sorted(token for token in set(pooled) if pooled.count(token) > 1))
    assert all(slot is slots[slot[0]] for slot in free), where
    taken = set(range(len(slots))) - set(pooled)
    assert taken <= taken_before, (where, sorted(taken - taken_before))
    assert max(pooled, default=-1) < len(slots) <= len(futures), where
    kept = [token for token in pooled if slots[token][1] is not None or futures[token] is not None]
    assert kept == [], (where, kept)
    assert set(helper["contexts"]) <= taken and set(helper["tokens"].values()) <= taken, where


@contextlib.contextmanager
def pool_emptied():
    """The helper's pool without its slots, so that the next call's start
    grows it; they are put back after."""
    free = t.helper_namespace()["free"]
    kept_aside = free[:]
    del free[:]
    try:
        yield
    finally:
        free.extend(kept_aside)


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


class BytecodeInterrupter:
    """A trace function that raises KeyboardInterrupt before the k-th
    bytecode the bridge's helper runs (counting from 1), once, as a signal's
    handler may; as a profile function, it lists the helper's functions
    called after that."""

    def __init__(self, k):
        self.k = k
        self.opcodes = 0
        self.called_after = []
        self.raised = None
        self.raised_in = None  # the helper's function it was raised in

    def profile(self, frame, event, arg):
        if event == "call" and self.opcodes >= self.k and frame.f_code.co_filename == t.helper_file:
            self.called_after.append(frame.f_code.co_name)

    def calls(self, frame, event, arg):
        if frame.f_code.co_filename != t.helper_file:
            return None
        frame.f_trace_opcodes = True
        return self.opcodes_of

    def opcodes_of(self, frame, event, arg):
        if event == "opcode":
            self.opcodes += 1
            if self.opcodes == self.k:
                self.raised_in = frame.f_code.co_name
                self.raised = KeyboardInterrupt(
                    f"at {frame.f_code.co_name}:{frame.f_lasti} of the helper, event {self.k}")
                raise self.raised
        return self.opcodes_of


def assert_nothing_held(where):
    """Once the workers have let go of the calls of closed loops, the bridge
    holds no call and PyPy's helper no context."""
    deadline = time.monotonic() + 20
    while t.call_states() != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert t.call_states() == (0, 0), where


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's completions run the helper")
def test_an_interrupt_at_each_bytecode_of_the_completion_helper_loses_no_call_and_completes_none_twice():
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(repr(unraisable.exc_value))
    interrupted_at = set()
    try:
        k = 0
        while True:
            k += 1
            taken_before = taken_tokens()
            loop = CountingLoop()
            try:
                payload = Payload()
                calls = loop.run_until_complete(started(payload))
                futures = [future for future, _ in calls]
                time.sleep(0.02)  # they finish meanwhile, for one drain to take
                interrupter = BytecodeInterrupter(k)
                sys.setprofile(interrupter.profile)
                sys.settrace(interrupter.calls)
                try:
                    loop.run_until_complete(asyncio.wait(futures, timeout=10))
                    interrupted = False
                except KeyboardInterrupt as interrupt:
                    interrupted = True
                    interrupted_at.add(str(interrupt).split(",")[0])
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
            sweep_closed_loops()
            assert_pool_whole(taken_before, k)
            assert_nothing_held(k)
            if not interrupted:
                break
    finally:
        sys.unraisablehook = hook
    assert reports == []
    # Every bytecode was reached: the helper's ran and were interrupted.
    assert k > 200, k
    assert len(interrupted_at) > 100, sorted(interrupted_at)


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's calls start and cancel through the helper")
def test_an_interrupt_at_each_bytecode_of_the_helper_as_calls_start_and_are_cancelled_loses_and_keeps_nothing():
    # The k-th bytecode the helper runs while calls start (its begin(), the
    # pool empty as the first starts, so that C grows it; the function
    # around each C one; awaited() and forget() for the queue of a loop
    # closed before, which the first start finds closed, and forget() and
    # settle() for a start cut short) raises, and a cancel follows, which
    # reaches C with no bytecode of the helper's between. The call it stops in is not started and leaves
    # nothing behind; those started complete, each with its own outcome, and
    # the tokens of all of them go back to the pool, once each. The
    # interrupt reaches the program, and no start waits. (Cut after its C
    # function has returned, the function around it has started the call
    # and not handed over its future, as a program's own line cut after a
    # call returns drops it: the call runs to its end, and its loop, closed
    # first, reports it as never to complete.)
    places = set()
    functions = set()
    printed = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: printed.append(str(unraisable.exc_value))
    try:
        cut_after_starting = rounds_until_uninterrupted(places, functions)
        time.sleep(0.5)  # the printing thread prints the last reports
    finally:
        sys.unraisablehook = hook
    assert len(printed) <= cut_after_starting, (printed, cut_after_starting)
    assert set(printed) <= {"Event loop is closed: 1 awaited call on it will never complete"}, printed
    assert len(places) > 60, sorted(places)
    assert functions >= {"begin", "call", "awaited", "forget"}, functions


def rounds_until_uninterrupted(places, functions):
    """The rounds; how many were cut in the function around a C one."""
    k = 0
    in_wrapper = 0
    while True:
        k += 1
        taken_before = taken_tokens()
        loop = CountingLoop()
        started = []
        interrupter = BytecodeInterrupter(k)
        caught = []

        async def start():
            with pool_emptied():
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
            try:
                loop.run_until_complete(start())
            except KeyboardInterrupt as interrupt:
                caught.append(interrupt)
                places.add(str(interrupt).split(",")[0])
                functions.add(interrupter.raised_in)
                in_wrapper += interrupter.raised_in == "call"
            futures = [future for future, _ in started]
            if futures:
                loop.run_until_complete(asyncio.wait(futures, timeout=10))
            outcomes = [future.done() and check(future) for future, check in started]
            assert outcomes == [True] * len(started), (k, outcomes)
            assert all(future.completions <= 1 for future in futures), k
        finally:
            loop.close()
        assert caught == ([interrupter.raised] if interrupter.raised else []), (k, caught)
        sweep_closed_loops()
        assert_pool_whole(taken_before, (k, interrupter.raised_in))
        assert_nothing_held((k, interrupter.raised_in))
        if interrupter.raised is None:
            return in_wrapper


class StoppingFuture(CountingFuture):
    """Its set_result raises KeyboardInterrupt once `stop` is set, as a
    signal landing there does, and completes the next time."""
    stop = False

    def set_result(self, result):
        if self.stop:
            self.stop = False
            raise KeyboardInterrupt("in set_result")
        super().set_result(result)


class SaidClosedLoop(CountingLoop):
    """A loop that says it is closed once `said_closed` is set, and runs on
    all the same: the bridge closes its queue at the next call start on
    another loop (the start's sweep), not when the loop lets its reader go."""
    said_closed = False

    def create_future(self):
        return StoppingFuture(loop=self)

    def is_closed(self):
        return self.said_closed or super().is_closed()

    def close(self):
        # The selector loop's close() does nothing for a loop that says it
        # is closed, which would keep its selector and self-pipe open.
        self.said_closed = False
        super().close()


async def in_flight(count):
    return [t.sleep_then(3, None) for _ in range(count)]


def run_until_interrupted(loop):
    """Runs the loop until a completion raises KeyboardInterrupt out of it."""
    with pytest.raises(KeyboardInterrupt):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            loop.run_until_complete(asyncio.sleep(0.01))


def a_loop_said_closed_with_calls_of_each_state():
    """A loop said closed whose queue holds calls the bridge must let go of:
    three in flight, and finished ones in the pending batches interrupted
    completions leave, one batch half completed and one never decoded."""
    loop = SaidClosedLoop()

    async def start(calls, stopping=0):
        futures = [call() for call in calls]
        for future in futures[:stopping]:
            future.stop = True
        return futures

    loop.run_until_complete(in_flight(3))
    first = loop.create_task(start([lambda: t.sleep_then(0, Payload()), lambda: t.sleep_then(0, Payload()),
                                    lambda: t.render("effects_minimal")], stopping=2))
    run_until_interrupted(loop)  # in the first call's completion
    t.pause_drains(0.05)  # the next drain takes the second calls, finished meanwhile
    try:
        second = loop.create_task(start([lambda: t.sleep_then(0, Payload()), lambda: t.fail_with("ValueError", "no")]))
        run_until_interrupted(loop)  # in the second call's, before the second batch is decoded
    finally:
        t.pause_drains(0)
    loop.said_closed = True
    # The two stopping calls finish in either order. On a loaded machine the
    # second may finish after the second calls, and go into their batch:
    # then the queues are not as wanted, and None is returned instead.
    if (sorted(future.done() for future in first.result()[:2]) == [False, True]
            and [future.done() for future in second.result()] == [False, False]):
        return loop
    loop.close()
    return None


THREE_REPORTED = ["Event loop is closed: 3 awaited calls on it will never complete"]
ONE_REPORTED = "Event loop is closed: 1 awaited call on it will never complete"


def a_loop_said_closed_after_reports(reports):
    """a_loop_said_closed_with_calls_of_each_state(), made again until the
    queues are as wanted; the reports of the loops made in vain are
    awaited and dropped."""
    while True:
        closed = a_loop_said_closed_with_calls_of_each_state()
        if closed is not None:
            return closed
        sweep_closed_loops()
        reports_arrive(reports, 1)
        del reports[:]


def traced_call_start(interrupter, loop):
    """Starts a call on `loop` with the interrupter tracing the helper; the
    call's future, or the interrupt the start raised."""
    async def start():
        sys.settrace(interrupter.calls)
        try:
            return t.sleep_then(0, "started")
        finally:
            sys.settrace(None)

    try:
        return loop.run_until_complete(start())
    except KeyboardInterrupt as interrupt:
        return interrupt


def reports_arrive(reports, count):
    """The loop-closed reports the printing thread prints, once `count` are
    in (or time is up)."""
    deadline = time.monotonic() + 20
    while len(reports) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return reports


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's helper lets go of a closed loop's calls")
def test_an_interrupt_at_each_bytecode_of_the_helper_as_a_closed_loops_calls_are_let_go_keeps_nothing():
    # A call's start on another loop finds the loop closed and closes its
    # queue: the helper counts the calls still awaited (awaited()) and lets
    # go of them all (forget()). The k-th bytecode the helper runs in that start
    # raises. The start raises the interrupt, and the closed loop is
    # reported once, with its three awaited calls; its calls' tokens are
    # back in the pool, each once, and nothing of them is kept.
    reports = []
    functions = set()
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(str(unraisable.exc_value))
    try:
        k = 0
        while True:
            k += 1
            taken_before = taken_tokens()
            closed = a_loop_said_closed_after_reports(reports)
            interrupter = BytecodeInterrupter(k)
            loop = asyncio.new_event_loop()
            try:
                started = traced_call_start(interrupter, loop)
                if interrupter.raised is None:
                    assert loop.run_until_complete(started) == "started"
                else:
                    assert started is interrupter.raised, (k, started)
                    functions.add(interrupter.raised_in)
            finally:
                loop.close()
                closed.close()
            sweep_closed_loops()
            # Cut after its C function returned, the function around it
            # dropped the call it started, which `loop` reports too.
            dropped = interrupter.raised_in == "call"
            if dropped:
                time.sleep(0.2)
            arrived = sorted(reports_arrive(reports, 1))
            assert arrived in (THREE_REPORTED, [ONE_REPORTED] * dropped + THREE_REPORTED), (k, arrived)
            del reports[:]
            assert_pool_whole(taken_before, (k, interrupter.raised_in))
            if interrupter.raised is None:
                break
    finally:
        sys.unraisablehook = hook
    assert k > 200, k
    assert functions >= {"begin", "awaited", "forget", "settle", "__init__"}, functions
    # (Once the calls let go of have ended: they run to their end.)
    assert_nothing_held(k)


class RefusingLoop(asyncio.SelectorEventLoop):
    def add_reader(self, fd, callback, *args):
        raise ValueError("no reader")


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's helper lets go of a call not started")
def test_an_interrupt_at_each_bytecode_of_the_helper_as_a_call_fails_to_start_keeps_nothing():
    # The loop refuses the bridge's reader, so the call's start fails after
    # begin(), and the helper lets go of the call (forget()). The k-th bytecode
    # the helper runs raises: the start raises the interrupt instead of the
    # loop's error, and the token is back in the pool.
    functions = set()
    k = 0
    while True:
        k += 1
        taken_before = taken_tokens()
        interrupter = BytecodeInterrupter(k)
        loop = RefusingLoop()
        try:
            started = traced_call_start(interrupter, loop)
        except ValueError as error:
            assert str(error) == "no reader" and interrupter.raised is None, (k, error)
        else:
            assert started is interrupter.raised, (k, started)
            functions.add(interrupter.raised_in)
        finally:
            loop.close()
        assert_pool_whole(taken_before, (k, interrupter.raised_in))
        assert_nothing_held((k, interrupter.raised_in))
        if interrupter.raised is None:
            break
    assert functions >= {"begin", "forget", "settle"}, functions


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


class InterruptedFuture(asyncio.Future):
    """Its done() raises `interrupt` once, when it is set."""
    interrupt = None

    def done(self):
        interrupt, self.interrupt = self.interrupt, None
        if interrupt is not None:
            raise interrupt
        return super().done()


class InterruptedFutureLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return InterruptedFuture(loop=self)


@pytest.mark.parametrize("where", ["start", "drain"])
def test_an_interrupt_in_a_close_that_cannot_raise_it_reaches_the_threads_next_call_start_or_drain(where):
    # Closing a loop's queue asks its calls' futures whether they are done,
    # for the report. It runs when the loop lets the bridge's reader go, in
    # a deallocation, where nothing can be raised (on PyPy the collector's,
    # forced here; or the next call start finds the loop closed). One done()
    # raises KeyboardInterrupt: the close lets go of every call and reports
    # the three all the same, and the thread's next call start, or drain of
    # a loop's queue, raises the interrupt.
    taken_before = taken_tokens()
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reports.append(str(unraisable.exc_value))
    interrupt = KeyboardInterrupt("in done()")
    closing = InterruptedFutureLoop()
    loop = asyncio.new_event_loop()

    async def close_then_await():
        call = t.sleep_then(0, "completed")
        closing.close()
        deadline = time.monotonic() + 20
        while not reports and time.monotonic() < deadline:  # the close has run
            gc.collect()
            time.sleep(0.01)
        return await call

    try:
        calls = closing.run_until_complete(in_flight(3))
        calls[1].interrupt = interrupt
        if where == "start":
            closing.close()
            with pytest.raises(KeyboardInterrupt) as raised:
                loop.run_until_complete(started_call("not started"))
            assert loop.run_until_complete(awaited_call("started")) == "started"
        else:
            task = loop.create_task(close_then_await())
            with pytest.raises(KeyboardInterrupt) as raised:
                loop.run_until_complete(task)
            assert loop.run_until_complete(task) == "completed"
        assert raised.value is interrupt
        assert reports_arrive(reports, 1) == ["Event loop is closed: 3 awaited calls on it will never complete"]
    finally:
        sys.unraisablehook = hook
        loop.close()
        closing.close()
    sweep_closed_loops()
    assert_pool_whole(taken_before, where)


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


def test_alarms_raising_in_call_starts_never_hold_a_start_and_leave_the_pool_whole():
    # SIGALRM every 90-270 µs, its handler raising KeyboardInterrupt in the
    # helper or the program's start code wherever it lands, while each round
    # sets the pool aside so that its starts grow it and another thread
    # starts calls of its own: no start waits for good (a watchdog would
    # say "stuck"), every call started and handed over completes with its
    # own value, and at the end the pool is whole and nothing is held.
    program = os.path.join(os.path.dirname(__file__), "alarmed_starts.py")
    environment = dict(os.environ, PYTHONPATH=module_path())
    result = subprocess.run([sys.executable, program, "4"], capture_output=True, text=True, env=environment,
                            timeout=180)
    words = result.stdout.split()
    assert result.returncode == 0 and words[:1] == ["done"], (result.stdout[-2000:], result.stderr[-3000:])
    rounds, starts, raised, caught, lost, wrong, worker_calls = map(int, words[1:8])
    pool, held, dropped, other = words[8], words[9], int(words[10]), int(words[11])
    assert (lost, wrong, pool, held, other) == (0, 0, "whole", "0,0", 0), result.stdout
    assert rounds > 0 and starts > 0 and worker_calls > 0 and raised > 0, result.stdout
    # Each interrupt reaches the program at most once (two that one close
    # meets stand for one).
    assert 0 < caught <= raised, result.stdout
    assert_no_sanitizer_report(result.stderr)
