"""Large weights: the cipher cut into ranges on several threads gives the
bytes of one pass (against cryptography's AES-CTR, and against our own
single-threaded path through prefixes), several Python threads at once,
commitments of large data against hashlib, and the interpreter lock left
free while large data is worked on."""
import hashlib
import random
import sys
import threading
import time

import pytest

import oracles
from kelm_sdk import KelmClient

KIB = 1 << 10
MIB = 1 << 20
# Sizes where the work changes hands: from 64 KiB it runs without the
# interpreter lock; from 4 MiB it is cut into ranges (256 KiB at least, a
# multiple of 16 bytes) that run on several threads.
RELEASE_FROM = 64 * KIB
PARALLEL_FROM = 4 * MIB
LARGE_LENGTHS = [RELEASE_FROM - 1, RELEASE_FROM, PARALLEL_FROM - 1, PARALLEL_FROM, PARALLEL_FROM + 1,
                 PARALLEL_FROM + 256 * KIB + 17, 3 * PARALLEL_FROM + 5]
KEY = bytes(range(100, 132))

_DATA = random.Random(5).randbytes(max(LARGE_LENGTHS))


@oracles.requires_cryptography
@pytest.mark.parametrize("length", LARGE_LENGTHS)
def test_large_ciphertexts_are_aes256_ctr(length):
    data = _DATA[:length]
    expected = oracles.aes256_ctr_zero_iv(KEY, data)
    assert KelmClient.encrypt_weights(data, KEY)[0] == expected
    assert KelmClient.decrypt_weights(expected, KEY) == data


def test_split_ciphertexts_extend_the_single_threaded_one():
    # A ciphertext made in one pass (below the split) is the prefix of every
    # longer one, split or not; and every one decrypts back.
    whole = KelmClient.encrypt_weights(_DATA, KEY)[0]
    for length in LARGE_LENGTHS:
        ciphertext = KelmClient.encrypt_weights(_DATA[:length], KEY)[0]
        assert ciphertext == whole[:length], length
        assert KelmClient.decrypt_weights(ciphertext, KEY) == _DATA[:length], length


def test_python_threads_cipher_at_once():
    jobs = [(_DATA[i * KIB:i * KIB + PARALLEL_FROM + i * 4099], bytes([i]) * 32) for i in range(6)]
    expected = [KelmClient.encrypt_weights(data, key)[0] for data, key in jobs]
    failures = []

    def run(i):
        data, key = jobs[i]
        for _ in range(3):
            ciphertext = KelmClient.encrypt_weights(data, key)[0]
            if ciphertext != expected[i] or KelmClient.decrypt_weights(ciphertext, key) != data:
                failures.append(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize("length", [RELEASE_FROM - 1, RELEASE_FROM, 3 * PARALLEL_FROM + 5])
def test_large_commitments_are_blake2b_256(length):
    data = _DATA[:length]
    assert KelmClient.commitment(data) == oracles.b58encode(hashlib.blake2b(data, digest_size=32).digest())


class _KeyThatSignals:
    """A 32-byte key as a sequence. Handing over its last byte is the last
    Python code the call runs before the cipher; `inside` stays set from
    then until the caller clears it after the call."""

    def __init__(self, state):
        self.state = state

    def __len__(self):
        return 32

    def __getitem__(self, index):
        if index >= 32:
            raise IndexError(index)
        if index == 31:
            self.state["inside"] = True
        return 7


@pytest.mark.parametrize("method", ["encrypt_weights", "decrypt_weights"])
def test_large_data_leaves_the_interpreter_lock_free(method):
    # With a switch interval this long the interpreter never takes the lock
    # from a thread that holds it; the watcher gets it only when it is
    # given up. Seeing `inside` set therefore means the call gave it up
    # during the cipher.
    data = _DATA[:3 * PARALLEL_FROM]
    state = {"inside": False, "seen": False, "stop": False}

    def watch():
        while not state["stop"]:
            if state["inside"]:
                state["seen"] = True
                return
            time.sleep(0)  # gives up the lock

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    watcher = threading.Thread(target=watch)
    try:
        watcher.start()
        for _ in range(20):
            getattr(KelmClient, method)(data, _KeyThatSignals(state))
            state["inside"] = False
            if state["seen"]:
                break
    finally:
        state["stop"] = True
        sys.setswitchinterval(interval)
        watcher.join()
    assert state["seen"]
