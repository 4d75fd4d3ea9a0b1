"""A KelmClient's calls when they are cancelled, when the client object goes
away, and when the program ends with calls still on the wire."""
import asyncio
import gc
import os
import random
import sys
import textwrap

import pytest

import _kelm_testing
from kelm_sdk import KelmClient
from exit_probes import assert_every_exit_is_clean
from network import account


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_cancelled_calls_leave_memory_flat_and_the_client_usable(localnet):
    _, address = account(localnet, "validator-3")

    async def rounds():
        client = await KelmClient(localnet.node_url)
        loop = asyncio.get_running_loop()
        memory = []
        completed = 0
        for _ in range(10):
            starts = [lambda: client.get_balance(address), client.get_chain_identifier,
                      lambda: client.list_owned_objects(address), client.get_latest_checkpoint]
            calls = [start() for _ in range(50) for start in starts]
            for call in calls:
                if random.random() < 0.2:
                    call.cancel()  # before its task ran
                else:
                    loop.call_later(random.uniform(0, 0.05), call.cancel)
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
            assert all(isinstance(o, (asyncio.CancelledError, float, str, list)) or hasattr(o, "data")
                       for o in outcomes), [o for o in outcomes if isinstance(o, Exception)][:3]
            completed += sum(not isinstance(o, asyncio.CancelledError) for o in outcomes)
            await asyncio.sleep(0.06)
            gc.collect()
            memory.append(rss_bytes())
        assert 0 < completed < 2000  # cancelled before, during and after their calls
        return memory, await client.get_balance(address), await client.get_chain_identifier()

    memory, balance, chain = asyncio.run(rounds())
    assert (balance, chain) == (1000.0, "localnet")
    if _kelm_testing.sanitizer != "":
        pytest.skip("the RSS bound: a sanitizer's allocator (ASan's quarantine) and shadow memory (TSan's) grow the "
                    "resident size")
    assert memory[-1] - memory[1] < 24 * 2**20, [m // 2**20 for m in memory]


def test_clients_made_and_dropped_share_one_connection(localnet):
    """Clients made, used once and dropped without a collection (PyPy frees
    them only at its next collections) share the process's one connection
    to the node instead of holding one each."""
    _, address = account(localnet, "validator-3")

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    async def make_and_drop(count):
        first = await KelmClient(localnet.node_url)
        assert await first.get_balance(address) == 1000.0
        before = descriptors()  # the runtime and the first connection are up
        for _ in range(count):
            client = await KelmClient(localnet.node_url)
            assert await client.get_balance(address) == 1000.0
        return before, descriptors()

    before, after = asyncio.run(make_and_drop(2000))
    assert after <= before + 16, (before, after)


EXIT_PROBE = """
    import asyncio, random, sys, threading
    from kelm_sdk import KelmClient

    url, address, style, seed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    random.seed(seed)
    kept = []

    async def start_calls(rounds):
        client = await KelmClient(url)
        calls = [call for _ in range(rounds) for call in (
            client.get_chain_identifier(), client.get_balance(address), client.list_owned_objects(address),
            client.get_latest_system_state(), client.wait_for_next_epoch(5))]
        await asyncio.sleep(random.uniform(0, 0.02))
        return client, calls

    def calls_on_a_loop(rounds):
        if style == "closed":
            asyncio.run(start_calls(rounds))
        else:
            loop = asyncio.new_event_loop()
            kept.append(loop.run_until_complete(start_calls(rounds)))

    # Fifty calls on the main thread's loop and five on each of four
    # threads' loops, all in flight as the program ends.
    threads = [threading.Thread(target=calls_on_a_loop, args=(1,)) for _ in range(4)]
    for thread in threads:
        thread.start()
    calls_on_a_loop(10)
    for thread in threads:
        thread.join()
    print("exiting", flush=True)
"""


def test_exiting_with_calls_in_flight_never_crashes(localnet):
    _, address = account(localnet, "validator-3")
    assert_every_exit_is_clean(textwrap.dedent(EXIT_PROBE), [localnet.node_url, address], os.pathsep.join(sys.path))


def test_exiting_while_the_connections_are_reset_never_crashes(localnet):
    """The same program, its connections reset as it exits: reads fail on the
    workers (and their errors are put into words) while it ends."""
    _, address = account(localnet, "validator-3")
    port = int(localnet.node_url.rsplit(":", 1)[1])
    assert_every_exit_is_clean(textwrap.dedent(EXIT_PROBE), [address], os.pathsep.join(sys.path),
                               resetting_relay_to=port)
