"""Throughput of the module's synchronous hot paths next to the code a Python
user would write for the same job with the standard libraries.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_hot_paths.py
    PYTHONPATH=build/python pypy3 bench/python_hot_paths.py

(or set KELM_BUILD_DIR instead of PYTHONPATH). Each line gives our rate, the
library's rate and their ratio (above 1.0 means we are faster). Every figure
is the best of several rounds, so a busy machine lowers both sides alike.
Where a library cannot be loaded (PyNaCl and cryptography under PyPy), our
figure is printed without a ratio.

  Keypair.sign       hashlib's blake2b + PyNaCl's Ed25519, building the same
                     signed-transaction bytes
  encrypt_weights    cryptography's AES-256-CTR (zero counter), both
  decrypt_weights    `update` (new bytes) and `update_into` (a buffer
                     allocated once, outside the timing)
  commitment         hashlib's blake2b (32-byte digest), Base58 text left out

The last line counts how often an asyncio loop wakes from 1 ms sleeps while
another thread encrypts 256 MiB: near zero means the call held the
interpreter lock throughout.
"""
import argparse
import asyncio
import hashlib
import os
import pathlib
import sys
import time

_build = os.environ.get("KELM_BUILD_DIR")
if _build:
    sys.path.insert(0, str(pathlib.Path(_build) / "python"))
else:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "python"))

from kelm_sdk import KelmClient, Keypair  # noqa: E402

try:
    import nacl.signing

    nacl.signing.SigningKey(bytes(32))
except Exception:  # missing, or its compiled part does not load here
    nacl = None

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    Cipher(algorithms.AES(bytes(32)), modes.CTR(bytes(16))).encryptor()
except Exception:
    Cipher = None

KIB = 1 << 10
MIB = 1 << 20
SIZES = [("1 KiB", KIB), ("1 MiB", MIB), ("64 MiB", 64 * MIB)]
INTENT = b"\x00\x00\x01"


def best_times(functions, iterations, rounds):
    """The shortest time one call of each function took, over `rounds`
    rounds of `iterations` calls. The functions take turns within each
    round, so a change in the machine's load meets all of them alike."""
    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        for index, function in enumerate(functions):
            start = time.perf_counter()
            for _ in range(iterations):
                function()
            best[index] = min(best[index], (time.perf_counter() - start) / iterations)
    return best


def iterations_for(size, budget_bytes):
    return max(1, min(20000, budget_bytes // max(size, 1)))


def rate_text(seconds, size):
    if size is None:
        return "{:>12,.0f}/s".format(1 / seconds)
    return "{:>10.2f} GB/s".format(size / seconds / 1e9)


def report(label, size_label, size, ours, theirs):
    """`theirs` is a list of (library label, seconds or None)."""
    line = "{:<17} {:>7}  ours {}".format(label, size_label, rate_text(ours, size))
    print(line)
    for name, seconds in theirs:
        if seconds is None:
            print("{:<27}{:<22} {}".format("", name, "not loadable here"))
        else:
            print("{:<27}{:<22} {}   ratio {:5.2f}x".format("", name, rate_text(seconds, size), seconds / ours))


def transaction_data(sender):
    gas = b"\xbb" * 32 + (7).to_bytes(8, "little") + b"\x20" + b"\xcc" * 32
    return b"\x00" + b"\x08" + (250).to_bytes(8, "little") + sender + b"\x01" + gas


def bench_sign(count, rounds):
    secret = bytes(range(32))
    keypair = Keypair.from_secret_key(secret)
    tx = transaction_data(bytes.fromhex(keypair.address()))
    functions = [lambda: keypair.sign(tx)]
    if nacl is not None:
        signing_key = nacl.signing.SigningKey(secret)
        public_key = bytes(signing_key.verify_key)
        blake2b = hashlib.blake2b

        def python_sign():
            digest = blake2b(INTENT + tx, digest_size=32).digest()
            signature = signing_key.sign(digest).signature
            return b"\x01" + INTENT + tx + b"\x01\x61\x00" + signature + public_key

        assert python_sign() == keypair.sign(tx)
        functions.append(python_sign)
    times = best_times(functions, count, rounds) + [None]
    report("Keypair.sign", "", None, times[0], [("hashlib + PyNaCl", times[1])])


def bench_cipher(method, budget, rounds):
    key = bytes(range(32))
    ours_call = getattr(KelmClient, method)
    for size_label, size in SIZES:
        data = os.urandom(size)
        functions = [lambda: ours_call(data, key)]
        if Cipher is not None:
            algorithm = algorithms.AES(key)
            counter = modes.CTR(bytes(16))
            buffer = bytearray(size + 15)

            def update():
                encryptor = Cipher(algorithm, counter).encryptor()
                return encryptor.update(data) + encryptor.finalize()

            def update_into():
                encryptor = Cipher(algorithm, counter).encryptor()
                encryptor.update_into(data, buffer)
                encryptor.finalize()

            expected = ours_call(data, key)
            expected = expected[0] if isinstance(expected, tuple) else expected
            assert update() == expected
            functions += [update, update_into]
        times = best_times(functions, iterations_for(size, budget), rounds) + [None, None]
        report(method, size_label, size, times[0],
               [("cryptography update", times[1]), ("cryptography update_into", times[2])])
        del data


def bench_commitment(budget, rounds):
    blake2b = hashlib.blake2b
    for size_label, size in SIZES:
        data = os.urandom(size)
        ours, theirs = best_times([lambda: KelmClient.commitment(data), lambda: blake2b(data, digest_size=32).digest()],
                                  iterations_for(size, budget), rounds)
        report("commitment", size_label, size, ours, [("hashlib blake2b", theirs)])
        del data


def bench_loop_during_encryption():
    data = os.urandom(256 * MIB)
    key = bytes(32)

    async def run():
        ticks = 0
        start = time.perf_counter()
        worker = asyncio.get_running_loop().run_in_executor(None, KelmClient.encrypt_weights, data, key)
        while not worker.done():
            await asyncio.sleep(0.001)
            ticks += 1
        await worker
        return ticks, time.perf_counter() - start

    ticks, seconds = asyncio.run(run())
    print("asyncio loop during a 256 MiB encrypt_weights in another thread: "
          "{} wake-ups in {:.0f} ms".format(ticks, seconds * 1e3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per figure, each side taking turns; the best counts (default 5)")
    parser.add_argument("--signatures", type=int, default=20000, help="signatures per round (default 20000)")
    parser.add_argument("--budget-mib", type=int, default=256,
                        help="bytes per round of a cipher or hash figure, in MiB (default 256)")
    parser.add_argument("--only", metavar="NAME", help="run only the figures whose name contains NAME "
                        "(sign, encrypt, decrypt, commitment, asyncio)")
    args = parser.parse_args()
    budget = args.budget_mib * MIB

    figures = [
        ("Keypair.sign", lambda: bench_sign(args.signatures, args.rounds)),
        ("encrypt_weights", lambda: bench_cipher("encrypt_weights", budget, args.rounds)),
        ("decrypt_weights", lambda: bench_cipher("decrypt_weights", budget, args.rounds)),
        ("commitment", lambda: bench_commitment(budget, args.rounds)),
        ("asyncio", bench_loop_during_encryption),
    ]
    print("{} {}".format(sys.implementation.name, sys.version.split()[0]))
    for name, run in figures:
        if args.only is None or args.only in name:
            run()


if __name__ == "__main__":
    main()
