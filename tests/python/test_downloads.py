"""fetch_model and fetch_submission_data against a local HTTP/2 server (the
tests' h2_server.py): the bytes received, exactly, as a bytes; bodies no
real server sends (a zstd bomb, a coding not asked for, a huge error body,
lengths that lie) end as errors with bounded memory; a body without a
length cut short by a clean reset shows what this libcurl makes of it;
memory that cannot be had is an error, not a crash; cancelling a download
resets its stream; clients dropped in a loop keep no threads or
descriptors for their downloads."""
import asyncio
import ctypes
import os
import random
import subprocess
import sys
import zlib

import pytest

import _kelm_testing
import local_http
from exit_probes import assert_every_exit_is_clean
from kelm_sdk import KelmClient
from localnet.testing import environment_without_preload
from node_support import run
from sanitizer_reports import assert_no_sanitizer_report

MIB = 1 << 20
ERROR_BODY_KEPT = 64 << 10
BLOCK = random.Random(7).randbytes(MIB)
PLAIN = BLOCK * 3 + b"tail"


def zstd_frame(data):
    return subprocess.run(["zstd", "-q", "-c", "-1"], input=data, capture_output=True, check=True,
                          env=environment_without_preload()).stdout


def gzip_body(data):
    compressor = zlib.compressobj(wbits=16 + zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def libcurl_version():
    curl = ctypes.CDLL("libcurl.so.4")
    curl.curl_version.restype = ctypes.c_char_p
    # "libcurl/7.88.1 OpenSSL/..."
    return tuple(int(part) for part in curl.curl_version().split()[0].split(b"/")[1].split(b".")[:3])


# id -> (route settings, what fetch_model gives: bytes, or the error's pattern)
ALL_FAILED = "^All 1 validators failed, last error: "
NETWORK = ALL_FAILED + "Network error: "
# A body without a length that the server cuts short by a stream reset with
# NO_ERROR: libcurl before 8.1.0 (Debian's 7.88 here) takes that reset for
# the end of the body and tells nothing that sets it apart from a whole
# one, so the bytes received come back as the body (the README says so);
# later releases report the reset, a network error.
CUT_SHORT = PLAIN[:MIB] if libcurl_version() < (8, 1, 0) else NETWORK
CASES = {
    1: ({"body": PLAIN}, PLAIN),
    2: ({"body": PLAIN, "no_length": True}, PLAIN),
    3: ({"body": zstd_frame(BLOCK), "repeat": 3, "headers": [("content-encoding", "zstd")]}, BLOCK * 3),
    4: ({"body": zstd_frame(BLOCK), "repeat": 3, "headers": [("content-encoding", "zstd")], "no_length": True},
        BLOCK * 3),
    5: ({"body": b""}, b""),
    6: ({"body": local_http.zstd_frame_of_runs(64 << 30), "headers": [("content-encoding", "zstd")],
         "chunk": MIB}, NETWORK + r"the body decodes to more than 16 times its coded size \(stopped at \d+ bytes"),
    7: ({"body": gzip_body(PLAIN), "headers": [("content-encoding", "gzip")]},
        NETWORK + "the body came in the content coding 'gzip', which was not asked for$"),
    8: ({"status": 404, "body": b"e" * MIB, "repeat": 64, "chunk": MIB},
        ALL_FAILED + "Validator returned error 404: " + "e" * ERROR_BODY_KEPT + "$"),
    9: ({"body": b"s" * 500, "headers": [("content-length", "1000")], "no_length": True}, NETWORK),
    10: ({"body": b"l" * 500, "headers": [("content-length", "10")], "no_length": True}, NETWORK),
    11: ({"body": b"h" * 100, "headers": [("content-length", str(1 << 40))], "no_length": True}, NETWORK),
    # Cut short by a NO_ERROR reset: with a length, the shortfall fails.
    14: ({"body": PLAIN, "break_after": MIB, "break_code": 0}, NETWORK),
    15: ({"body": PLAIN, "no_length": True, "break_after": MIB, "break_code": 0}, CUT_SHORT),
}
SLOW = 12
SUBMISSION = 13
SUBMISSION_CUT_SHORT = 16


@pytest.fixture(scope="module")
def server():
    routes = [dict(settings, path=local_http.model_path(i)) for i, (settings, _) in CASES.items()]
    routes.append({"path": local_http.model_path(SLOW), "body": b"x" * 65536, "chunk": 1024, "delay_ms": 100})
    routes.append({"path": "/data/0x{:064x}".format(SUBMISSION), "body": b"submitted"})
    routes.append({"path": "/data/0x{:064x}".format(SUBMISSION_CUT_SHORT), "body": PLAIN, "no_length": True,
                   "break_after": MIB, "break_code": 0})
    with local_http.H2Server(routes) as server:
        yield server


@pytest.fixture(scope="module")
def client(server):
    return run(KelmClient, server.url)


@pytest.mark.parametrize("model_id", sorted(CASES))
def test_fetch_model_gives_the_body_received_or_a_clear_error(client, model_id):
    expected = CASES[model_id][1]
    if isinstance(expected, bytes):
        body = run(client.fetch_model, "0x%x" % model_id)
        assert type(body) is bytes
        assert body == expected
    else:
        with pytest.raises(RuntimeError, match=expected):
            run(client.fetch_model, "0x%x" % model_id)


def test_fetch_submission_data(client):
    body = run(client.fetch_submission_data, "0x%x" % SUBMISSION)
    assert type(body) is bytes and body == b"submitted"


def test_fetch_submission_data_cut_short_by_a_clean_reset(client):
    if isinstance(CUT_SHORT, bytes):
        body = run(client.fetch_submission_data, "0x%x" % SUBMISSION_CUT_SHORT)
        assert type(body) is bytes and body == CUT_SHORT
    else:
        with pytest.raises(RuntimeError, match=CUT_SHORT):
            run(client.fetch_submission_data, "0x%x" % SUBMISSION_CUT_SHORT)


def test_downloads_at_once_each_get_their_own_bytes(client):
    async def body():
        return await asyncio.gather(*(client.fetch_model("0x%x" % i) for i in (1, 3, 5, 1, 4, 2)))

    assert run(body()) == [PLAIN, BLOCK * 3, b"", PLAIN, BLOCK * 3, PLAIN]


# Downloads in flight as the program ends: slow ones (a kilobyte each 100 ms)
# and whole ones of 3 MiB, due around that moment.
EXIT_PROBE = r"""
import asyncio, random, sys
from kelm_sdk import KelmClient

url, slow, whole, style, seed = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
random.seed(seed)

async def start_downloads():
    client = await KelmClient(url)
    downloads = [client.fetch_model(model_id) for model_id in (slow, whole) for _ in range(4)]
    await asyncio.sleep(random.uniform(0, 0.03))
    return client, downloads

if style == "closed":
    asyncio.run(start_downloads())
else:
    loop = asyncio.new_event_loop()
    kept = loop.run_until_complete(start_downloads())
print("exiting")
"""


def test_exiting_with_downloads_in_flight_never_crashes(server):
    assert_every_exit_is_clean(EXIT_PROBE, [server.url, hex(SLOW), hex(1)], os.pathsep.join(p for p in sys.path if p),
                               runs=20)


def test_cancelling_a_download_resets_its_stream(server, client):
    path = local_http.model_path(SLOW)

    def count(event):
        return lambda events: events.count(event)

    async def body():
        # Counted before the call starts: its request may reach the server
        # before the call's awaitable is even wrapped in a task.
        requests = server.events.count("REQUEST " + path)
        task = asyncio.ensure_future(client.fetch_model("0x%x" % SLOW))
        while server.events.count("REQUEST " + path) == requests:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    ended = sum(server.events.count(e + path) for e in ("RESET ", "CLOSED "))
    run(body())
    assert server.wait_for(lambda events: sum(events.count(e + path) for e in ("RESET ", "CLOSED ")) > ended)
    assert server.events.count("DONE " + path) == 0


def run_child(script, *args, sanitizer_options=""):
    """Runs `script` with `args` in a child interpreter; the numbers it printed.
    `sanitizer_options` are added to the sanitizers' own (when there is one)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if sanitizer_options and _kelm_testing.sanitizer:
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
            env[name] = ":".join(option for option in (env.get(name), sanitizer_options) if option)
    result = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert_no_sanitizer_report(result.stderr)
    return [int(word) for word in result.stdout.split()]


# The growth of the peak during each download, in KiB: the peak is reset
# (clear_refs "5") and read (VmHWM) before the download and after it. The
# kernel folds each thread's page counts into the process's lazily, so a
# VmRSS read before and a VmHWM read after disagree by hundreds of KiB
# either way; two readings of the same field compare.
HOSTILE = r"""
import asyncio, sys
from kelm_sdk import KelmClient

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))

async def main():
    client = await KelmClient(sys.argv[1])
    await client.fetch_model("0x5")
    for model_id in sys.argv[2:]:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmHWM:")
        try:
            await client.fetch_model(model_id)
        except RuntimeError:
            pass
        print(status("VmHWM:") - before)

asyncio.run(main())
"""


def test_hostile_bodies_leave_memory_bounded(server):
    # Each bound at least ten times below what the fault it guards holds:
    # the bomb's 64 GiB (decoding stops at 16 times its 2 MiB), the error
    # body's 64 MiB (64 KiB are kept), the 1 TiB announced.
    bounds = {"0x6": 256 << 10, "0x8": 6 << 10, "0xb": 6 << 10}
    growths = run_child(HOSTILE, server.url, *bounds)
    assert all(growth < bound for growth, bound in zip(growths, bounds.values())), growths


# With the address space limited to 32 MiB more than the process has, a
# 64 MiB download and a 48 MiB ciphertext fail cleanly, and the client
# still serves afterwards.
OUT_OF_MEMORY = r"""
import asyncio, resource, sys
from kelm_sdk import KelmClient

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

data = bytes(48 << 20)

async def main(url):
    client = await KelmClient(url)
    assert await client.fetch_model("0x5") == b""
    KelmClient.encrypt_weights(b"x" * 100, bytes(32))
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (32 << 20), resource.RLIM_INFINITY))
    try:
        await client.fetch_model("0x8")
        raise AssertionError("no error")
    except RuntimeError as error:
        assert "Network error: out of memory for a body of more than " in str(error), str(error)[:200]
    try:
        KelmClient.encrypt_weights(data, bytes(32))
        raise AssertionError("no MemoryError")
    except MemoryError:
        pass
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    assert await client.fetch_model("0x1") == b"w" * 1000

asyncio.run(main(sys.argv[1]))
"""


def test_memory_that_cannot_be_had_is_a_clean_error():
    routes = [{"path": local_http.model_path(5), "body": b""},
              {"path": local_http.model_path(8), "body": b"m" * MIB, "repeat": 64, "chunk": MIB},
              {"path": local_http.model_path(1), "body": b"w" * 1000}]
    with local_http.H2Server(routes) as server:
        # A sanitizer's allocator ends the process on memory it cannot have,
        # unless told to give null as glibc's does.
        run_child(OUT_OF_MEMORY, server.url, sanitizer_options="allocator_may_return_null=1")


# Downloads that finish while the loop is busy and are cancelled before it
# takes them: their bodies are freed when the loop finds them cancelled (on
# PyPy too, where a result is first made into a buffer of the module's),
# not whenever the collector gets to them. RSS growth in MiB, after the
# loop has idled for the seconds given: one turn of the loop finds them, and
# an idle loop makes no garbage, so no collection frees them in its place
# (a wait that polled would).
CANCELLED_UNTAKEN = r"""
import asyncio, os, sys, time
from kelm_sdk import KelmClient

def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 20

async def main(url, settle):
    client = await KelmClient(url)
    assert len(await client.fetch_model("0x1")) == 8 << 20
    before = rss_mib()
    futures = [client.fetch_model("0x1") for _ in range(8)]
    # They all finish meanwhile: their 64 MiB have come (or a busy machine
    # took a minute), and a moment more hands them over.
    deadline = time.monotonic() + 60
    while rss_mib() - before < 56 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    for future in futures:
        future.cancel()
    await asyncio.sleep(settle)
    print(rss_mib() - before)

asyncio.run(main(sys.argv[1], float(sys.argv[2])))
"""


def test_downloads_cancelled_before_the_loop_took_them_hold_nothing():
    # The loop's turn takes well under a second; under ThreadSanitizer on a
    # loaded machine up to 2 s.
    settle = 1 if _kelm_testing.sanitizer == "" else 4
    with local_http.H2Server([{"path": local_http.model_path(1), "body": b"m" * MIB, "repeat": 8,
                               "chunk": MIB}]) as server:
        growth, = run_child(CANCELLED_UNTAKEN, server.url, settle)
    # 64 MiB of bodies came; all held would be 64 MiB (grows by 3 MiB at
    # most, on PyPy; by up to 7 under AddressSanitizer, whose allocator keeps
    # some of what is freed, and by up to 16 under ThreadSanitizer).
    assert growth < (6 if _kelm_testing.sanitizer == "" else 32)


# Clients made, used once for a download and dropped, without waiting for
# the collector (PyPy collects them late), under a limit of 1024
# descriptors: clients that kept descriptors of their own for downloads (six
# each, once) run out long before the last. Printed: threads and
# descriptors before and after, and the connections to the server left
# open.
DROPPED = r"""
import asyncio, os, resource, sys
from kelm_sdk import KelmClient

resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

def socket_inodes():
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes

def tcp_inodes(remote):
    with open("/proc/self/net/tcp") as table:
        next(table)
        return {fields[9] for fields in map(str.split, table) if fields[2] == remote}

def connections_to(port):
    return len(socket_inodes() & tcp_inodes("0100007F:%04X" % port))

async def main(url, count):
    for _ in range(count):
        client = await KelmClient(url)
        assert await client.fetch_model("0x1") == b"w" * 1000
        del client

url, count = sys.argv[1], int(sys.argv[2])
asyncio.run(main(url, 1))  # starts the runtime's threads
before = (len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")))
asyncio.run(main(url, count))
print(*before, len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")),
      connections_to(int(url.rsplit(":", 1)[1])))
"""


def test_dropped_clients_keep_no_threads_or_descriptors_for_their_downloads():
    count = 2000
    with local_http.H2Server([{"path": local_http.model_path(1), "body": b"w" * 1000}]) as small:
        threads_before, descriptors_before, threads, descriptors, connections = run_child(DROPPED, small.url, count)
    # Nothing per client (the blocking pool may have grown by a few threads).
    assert threads <= threads_before + 8
    assert connections == 0
    # A client that never called the node holds no connection to it either.
    assert descriptors <= descriptors_before + 16
