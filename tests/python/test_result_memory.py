"""Large bytes results and the memory they hold. On PyPy a bytes object made
by the module through the C API lives in memory the collector does not see,
so the module tells the collector how much it made; without that, loops that
make large results grow the process by gigabytes before anything is
collected. Ciphertexts and downloads are made in PyPy's own heap instead
(large_bytes.h); those of 1 MiB or more are reported as well, which makes
the collector run sooner."""
import os
import subprocess
import sys

import pytest

from sanitizer_reports import assert_no_sanitizer_report

ONE_MIB = 1 << 20


def run_child(script, **env):
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    result = subprocess.run(
        [sys.executable, "-c", script], env=child_env, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    assert_no_sanitizer_report(result.stderr)
    return result.stdout.split()


# The stand-in is installed before the import, when the module looks the
# function up.
REPORTED = r"""
import __pypy__
reported = []
__pypy__.add_memory_pressure = reported.append

from kelm_sdk import KelmClient
made = 0
for _ in range(3):
    made += len(KelmClient.model_manifest("u", bytearray(ONE_MIB)).encrypted_weights)
    # Made in PyPy's heap, and reported too from 1 MiB on, so that the
    # collector runs sooner.
    made += len(KelmClient.encrypt_weights(bytes(ONE_MIB), bytes(32))[0])
    made += len(KelmClient.decrypt_weights(bytes(ONE_MIB), bytes(32)))
for _ in range(1000):  # small results are counted too, and reported in batches
    made += len(KelmClient.model_manifest("u", bytearray(1000)).encrypted_weights)
    # Small ones made in PyPy's heap are not.
    assert len(KelmClient.decrypt_weights(bytes(1000), bytes(32))) == 1000
print(made, sum(reported), min(reported))
""".replace("ONE_MIB", str(ONE_MIB))


@pytest.mark.skipif(sys.implementation.name != "pypy", reason="only PyPy's collector needs to be told")
def test_pypy_is_told_about_every_bytes_result_made_outside_its_heap():
    made, reported, smallest = map(int, run_child(REPORTED))
    assert made - ONE_MIB < reported <= made
    assert smallest >= ONE_MIB


# A long loop of large results: the process stays within a fixed bound. The
# nursery is pinned, since PyPy otherwise sizes it (and the heap it lets
# grow before a full collection) from the processor's cache.
# The peak is read from VmHWM, not getrusage: a child made by fork keeps
# the parent's peak in ru_maxrss across exec.
LOOP = r"""
from kelm_sdk import KelmClient

data = bytes(100_000)
key = bytes(32)
for _ in range(20_000):
    ciphertext, _ = KelmClient.encrypt_weights(data, key)
    KelmClient.decrypt_weights(ciphertext, key)
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) // 1024 for line in status if line.startswith("VmHWM:")))
"""


def test_memory_stays_bounded_across_a_long_loop_of_large_results():
    # 4 GB of results pass through; far less than that may be held at once.
    peak_mib = int(run_child(LOOP, PYPY_GC_NURSERY="4M")[0])
    assert peak_mib < 512
