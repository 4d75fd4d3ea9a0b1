"""A KelmClient inherited by a child made by fork(): the child's calls go out
on a connection of its own, and what the child does with the client (using
it, dropping it, exiting) leaves the parent's connection working."""
import os
import subprocess
import sys
import textwrap

import pytest

import _kelm_testing
from sanitizer_reports import assert_no_sanitizer_report

# This AddressSanitizer takes no lock on its allocator across fork(): a child
# can inherit it held by a thread of the parent that was freeing memory, and
# hang. ThreadSanitizer locks its allocator across fork() and runs these.
pytestmark = pytest.mark.skipif(_kelm_testing.sanitizer == "address",
                                reason="fork() under AddressSanitizer: a child can inherit its allocator locked")

FORK_PROBE = """
    import asyncio, gc, os, signal, sys
    from kelm_sdk import KelmClient

    url, child_calls = sys.argv[1], int(sys.argv[2])
    # Far longer than a call takes here, far shorter than a connection lost
    # to keep-alive (25 s): a call that waits this long is stuck.
    STUCK = 10

    async def calls(client, count):
        for _ in range(count):
            chain = await asyncio.wait_for(client.get_chain_identifier(), STUCK)
            assert chain == "localnet", chain

    async def connect():
        return await KelmClient(url)

    client = asyncio.run(connect())
    asyncio.run(calls(client, 3))  # the parent's connection is up

    child = os.fork()
    if child == 0:
        signal.alarm(60)  # a stuck child ends too
        asyncio.run(calls(client, child_calls))
        del client
        gc.collect()
        print("child done", flush=True)
        sys.exit(0)

    async def while_the_child_runs():
        made = 0
        while True:
            await calls(client, 1)
            made += 1
            done, status = os.waitpid(child, os.WNOHANG)
            if done == child:
                return status, made

    status, made = asyncio.run(while_the_child_runs())
    asyncio.run(calls(client, 5))
    print("parent done", os.waitstatus_to_exitcode(status), made > 0, flush=True)
"""


@pytest.mark.parametrize("child_calls", [3, 0])
def test_a_child_uses_an_inherited_client_and_leaves_the_parents_connection_alone(localnet, child_calls):
    """The child makes `child_calls` calls with the client (each answered),
    drops it and exits; the parent's calls before, while the child runs and
    after it has exited are all answered, none stuck."""
    probe = textwrap.dedent(FORK_PROBE)
    result = subprocess.run([sys.executable, "-c", probe, localnet.node_url, str(child_calls)],
                            capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                            timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert_no_sanitizer_report(result.stderr)
    assert result.stdout.splitlines() == ["child done", "parent done 0 True"], (result.stdout, result.stderr[-3000:])
    assert "Traceback" not in result.stderr and "Fatal" not in result.stderr, result.stderr[-3000:]


IN_FLIGHT_PROBE = """
    import asyncio, os, signal, sys
    from kelm_sdk import KelmClient

    url = sys.argv[1]
    STUCK = 10  # as above

    def say(*words):
        # One write each: the parent's and the child's lines share the pipe
        # and may come at the same moment (print may write a line in parts).
        os.write(1, (" ".join(map(str, words)) + "\\n").encode())

    async def main():
        client = await KelmClient(url)
        await client.get_chain_identifier()
        in_flight = client.get_chain_identifier()  # on the wire, holding the client's lock
        child = os.fork()
        if child == 0:
            try:
                signal.alarm(60)

                async def in_child():
                    return await asyncio.wait_for(client.get_chain_identifier(), STUCK)

                say("child", asyncio.run(in_child()))
            finally:
                os._exit(0)
        say("parent", await in_flight)
        _, status = os.waitpid(child, 0)
        say("child exit", os.waitstatus_to_exitcode(status))

    asyncio.run(main())
"""


def test_a_child_forked_while_a_call_is_in_flight_can_use_the_client(localnet):
    """The call in flight at the fork holds the client's lock in the parent;
    the child, where that call never ends, still gets the lock for its own
    calls, and the parent's call completes."""
    probe = textwrap.dedent(IN_FLIGHT_PROBE)
    result = subprocess.run([sys.executable, "-c", probe, localnet.node_url], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert_no_sanitizer_report(result.stderr)
    assert sorted(result.stdout.splitlines()) == ["child exit 0", "child localnet", "parent localnet"], (
        result.stdout, result.stderr[-3000:])
