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

The asyncio line counts how often an asyncio loop wakes from 1 ms sleeps
while another thread encrypts 256 MiB: near zero means the call held the
interpreter lock throughout.

Memory ("memory", "plateau"; each figure from a fresh process of the same
interpreter):
  peak   growth of VmHWM over the RSS just before the call, over the data
  held   growth of the RSS with the result alive after gc.collect(), over
         the data (for commitment: with the argument alive)
  for fetch_model of 256 MiB (plain from nghttpd with and without
  Content-Length; zstd from tests/cpp/support/h2_server.py with and
  without), and for encrypt_weights, decrypt_weights and commitment of
  128 MiB (a bytes made by Python, not by the module). The plateau figures
  give the RSS over a long run of 100 KB ciphers (encrypt then decrypt)
  and of 4 MiB downloads: highest, last, and last after gc.collect().

Downloads ("download"): fetch_model of 256 MiB from nghttpd beside curl
fetching the same file from the same server into /dev/null, taking turns
in one fresh process (after a 4 MiB download that starts the module's
threads); best and median of the runs, and the first of each, each of ours
timed from the call until the bytes are in Python.
"""
import argparse
import asyncio
import gc
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[1] / "build")
sys.path.insert(0, str(BUILD / "python"))

try:
    from kelm_sdk import KelmClient, Keypair  # noqa: E402
except ImportError as error:
    # As the README's table of benchmarks says: the module of this
    # interpreter, nothing else.
    _target = "kelm_sdk_" + ("pypy" if sys.implementation.name == "pypy" else "cpython")
    raise SystemExit("kelm_sdk for %s is not in %s or on PYTHONPATH (%s): cmake --build %s --target %s"
                     % (sys.implementation.name, BUILD / "python", error, BUILD, _target))

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
sys.path.append(str(pathlib.Path(__file__).resolve().parents[1]))  # localnet.testing, for local_http
import local_http  # noqa: E402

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


# --- memory and downloads --------------------------------------------------------

DOWNLOAD_SIZE = 256 * MIB
CIPHER_SIZE = 128 * MIB
PLATEAU_CIPHER_SIZE = 100_000
PLATEAU_DOWNLOAD_SIZE = 4 * MIB
# Ids of the served files: nghttpd serves the files under model/, the h2
# server its zstd routes.
PLAIN_ID, FOUR_MIB_ID, ZSTD_ID, ZSTD_UNSIZED_ID = 1, 2, 3, 4


def proc_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * KIB
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def sample_block(size, seed):
    """Incompressible bytes, the same for a given seed: ciphertext-like."""
    import random
    return random.Random(seed).randbytes(size)


def measure_call(call, size):
    """Runs `call` once; peak and held over `size`, and seconds."""
    gc.collect()
    before = proc_status("VmRSS:")
    reset_peak()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    peak = proc_status("VmHWM:") - before
    gc.collect()
    held = proc_status("VmRSS:") - before
    return result, {"peak": peak / size, "held": held / size, "seconds": seconds}


def probe(args):
    """One figure in this fresh process; prints it as JSON."""
    if args.probe == "fetch":
        async def run():
            client = await KelmClient(args.url)
            # A first small download sets up what every download needs.
            await client.fetch_model("0x%x" % FOUR_MIB_ID)
            gc.collect()
            before = proc_status("VmRSS:")
            reset_peak()
            start = time.perf_counter()
            body = await client.fetch_model("0x%x" % args.id)
            seconds = time.perf_counter() - start
            peak = proc_status("VmHWM:") - before
            gc.collect()
            held = proc_status("VmRSS:") - before
            assert type(body) is bytes and len(body) == args.size, len(body)
            assert body[:MIB] == sample_block(MIB, 1)
            return {"peak": peak / args.size, "held": held / args.size, "seconds": seconds}

        print(json.dumps(asyncio.run(run())))
    elif args.probe in ("encrypt_weights", "decrypt_weights", "commitment"):
        data = sample_block(args.size, 2)
        key = bytes(range(32))
        method = getattr(KelmClient, args.probe)
        call = (lambda: method(data)) if args.probe == "commitment" else (lambda: method(data, key))
        result, figure = measure_call(call, args.size)
        if args.probe == "encrypt_weights":
            assert len(result[0]) == args.size
        elif args.probe == "decrypt_weights":
            assert len(result) == args.size
        print(json.dumps(figure))
    elif args.probe == "cipher_plateau":
        data = sample_block(PLATEAU_CIPHER_SIZE, 3)
        key = bytes(range(32))
        highest = 0
        step = max(1, args.calls // 100)
        start = time.perf_counter()
        for i in range(args.calls):
            ciphertext, _ = KelmClient.encrypt_weights(data, key)
            KelmClient.decrypt_weights(ciphertext, key)
            if i % step == 0:
                highest = max(highest, proc_status("VmRSS:"))
        seconds = time.perf_counter() - start
        last = proc_status("VmRSS:")
        gc.collect()
        print(json.dumps({"highest": max(highest, last), "last": last, "collected": proc_status("VmRSS:"),
                          "seconds": seconds}))
    elif args.probe == "download_plateau":
        async def run():
            client = await KelmClient(args.url)
            highest = 0
            start = time.perf_counter()
            for i in range(args.calls):
                body = await client.fetch_model("0x%x" % args.id)
                assert len(body) == PLATEAU_DOWNLOAD_SIZE
                del body
                highest = max(highest, proc_status("VmRSS:"))
            seconds = time.perf_counter() - start
            last = proc_status("VmRSS:")
            gc.collect()
            return {"highest": highest, "last": last, "collected": proc_status("VmRSS:"), "seconds": seconds}

        print(json.dumps(asyncio.run(run())))
    elif args.probe == "throughput":
        async def run():
            client = await KelmClient(args.url)
            await client.fetch_model("0x%x" % FOUR_MIB_ID)
            url = args.url + local_http.model_path(args.id)
            ours, theirs = [], []
            for _ in range(args.calls):
                start = time.perf_counter()
                body = await client.fetch_model("0x%x" % args.id)
                ours.append(time.perf_counter() - start)
                assert len(body) == args.size
                del body
                gc.collect()
                theirs.append(curl_seconds(url))
            return {"ours": ours, "curl": theirs}

        print(json.dumps(asyncio.run(run())))


FAILED_PROBES = []  # the probes that failed, each printed where its figure goes


def run_probe(*argv):
    env = dict(os.environ)
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe"] + [str(a) for a in argv],
                            env=env, capture_output=True, text=True)
    if result.returncode != 0:
        FAILED_PROBES.append(argv[0])
        return {"error": (result.stderr.strip().splitlines() or ["exit %d" % result.returncode])[-1]}
    return json.loads(result.stdout.strip().splitlines()[-1])


class DownloadServers:
    """nghttpd with and without Content-Length over a directory holding the
    model files, and the h2 server with the zstd routes."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelm-bench-")
        model_dir = pathlib.Path(self.dir) / "model"
        model_dir.mkdir()
        block = sample_block(MIB, 1)
        with open(model_dir / ("0x%064x" % PLAIN_ID), "wb") as f:
            for _ in range(DOWNLOAD_SIZE // MIB):
                f.write(block)
        with open(model_dir / ("0x%064x" % FOUR_MIB_ID), "wb") as f:
            for _ in range(PLATEAU_DOWNLOAD_SIZE // MIB):
                f.write(block)
        frame = zstd_compress(block)
        zstd_header = [("content-encoding", "zstd")]
        self.sized = local_http.Nghttpd(self.dir, content_length=True)
        self.unsized = local_http.Nghttpd(self.dir, content_length=False)
        self.h2 = local_http.H2Server([
            {"path": local_http.model_path(ZSTD_ID), "body": frame, "repeat": DOWNLOAD_SIZE // MIB,
             "headers": zstd_header, "chunk": MIB},
            {"path": local_http.model_path(ZSTD_UNSIZED_ID), "body": frame, "repeat": DOWNLOAD_SIZE // MIB,
             "headers": zstd_header, "no_length": True, "chunk": MIB},
            {"path": local_http.model_path(FOUR_MIB_ID), "body": block[:1024]},
        ])

    def close(self):
        self.h2.close()
        self.unsized.close()
        self.sized.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def zstd_compress(data):
    """One zstd frame of `data` (the zstd command line, which Debian ships
    with libzstd)."""
    return subprocess.run(["zstd", "-q", "-c", "-1"], input=data, capture_output=True, check=True).stdout


def ratio_text(figure, key):
    return "{:5.2f}x".format(figure[key]) if key in figure else "  -  "


def bench_memory(servers):
    print("memory over the data size (peak, held), each from a fresh process:")
    rows = [
        ("fetch_model 256 MiB, plain, with length", ("fetch", "--url", servers.sized.url, "--id", PLAIN_ID)),
        ("fetch_model 256 MiB, plain, no length", ("fetch", "--url", servers.unsized.url, "--id", PLAIN_ID)),
        ("fetch_model 256 MiB, zstd, with length", ("fetch", "--url", servers.h2.url, "--id", ZSTD_ID)),
        ("fetch_model 256 MiB, zstd, no length", ("fetch", "--url", servers.h2.url, "--id", ZSTD_UNSIZED_ID)),
    ]
    for label, argv in rows:
        figure = run_probe(*argv, "--size", DOWNLOAD_SIZE)
        print_memory_row(label, figure, DOWNLOAD_SIZE)
    for method in ("encrypt_weights", "decrypt_weights", "commitment"):
        figure = run_probe(method, "--size", CIPHER_SIZE)
        print_memory_row("{} 128 MiB".format(method), figure, CIPHER_SIZE)


def print_memory_row(label, figure, size):
    if "error" in figure:
        print("  {:<42} failed: {}".format(label, figure["error"]))
        return
    print("  {:<42} peak {}  held {}  {:7.0f} MiB/s".format(label, ratio_text(figure, "peak"),
                                                          ratio_text(figure, "held"),
                                                          size / figure["seconds"] / MIB))


def bench_plateau(servers, cipher_calls, download_calls):
    print("RSS over long runs, each in a fresh process (highest, last, after gc.collect()):")
    figure = run_probe("cipher_plateau", "--calls", cipher_calls)
    print_plateau_row("{:,} x (encrypt + decrypt) of 100 KB".format(cipher_calls), figure)
    figure = run_probe("download_plateau", "--url", servers.sized.url, "--id", FOUR_MIB_ID, "--calls", download_calls)
    print_plateau_row("{:,} x fetch_model of 4 MiB".format(download_calls), figure)


def print_plateau_row(label, figure):
    if "error" in figure:
        print("  {:<42} failed: {}".format(label, figure["error"]))
        return
    print("  {:<42} {:6.0f} MB  {:6.0f} MB  {:6.0f} MB   ({:.1f} s)".format(
        label, figure["highest"] / 1e6, figure["last"] / 1e6, figure["collected"] / 1e6, figure["seconds"]))


def curl_seconds(url):
    result = subprocess.run(["curl", "--http2-prior-knowledge", "-s", "-o", "/dev/null", "-w", "%{time_total}", url],
                            capture_output=True, text=True, check=True)
    return float(result.stdout)


def bench_download(servers, runs):
    figure = run_probe("throughput", "--url", servers.sized.url, "--id", PLAIN_ID, "--size", DOWNLOAD_SIZE,
                       "--calls", runs)
    if "error" in figure:
        print("fetch_model failed: " + figure["error"])
        return

    def rate(seconds):
        return DOWNLOAD_SIZE / seconds / MIB

    def best_and_median(times):
        ordered = sorted(times)
        return ordered[0], ordered[len(ordered) // 2]

    ours_best, ours_median = best_and_median(figure["ours"])
    curl_best, curl_median = best_and_median(figure["curl"])
    print("download of 256 MiB from nghttpd, one process, {} runs each, turns taken (best, median; first):".format(
        runs))
    print("  fetch_model  {:7.0f} MiB/s  {:7.0f} MiB/s  {:7.0f} MiB/s".format(
        rate(ours_best), rate(ours_median), rate(figure["ours"][0])))
    print("  curl         {:7.0f} MiB/s  {:7.0f} MiB/s  {:7.0f} MiB/s".format(
        rate(curl_best), rate(curl_median), rate(figure["curl"][0])))
    print("  ratio        {:7.2f}x        {:7.2f}x        {:7.2f}x".format(
        curl_best / ours_best, curl_median / ours_median, figure["curl"][0] / figure["ours"][0]))

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds per figure, each side taking turns; the best counts (default 5)")
    parser.add_argument("--signatures", type=int, default=20000, help="signatures per round (default 20000)")
    parser.add_argument("--budget-mib", type=int, default=256,
                        help="bytes per round of a cipher or hash figure, in MiB (default 256)")
    parser.add_argument("--only", metavar="NAME", help="run only the figures whose name contains NAME "
                        "(sign, encrypt, decrypt, commitment, asyncio, memory, plateau, download)")
    parser.add_argument("--cipher-calls", type=int, default=300_000,
                        help="100 KB encrypt + decrypt pairs in the plateau run (default 300000)")
    parser.add_argument("--download-calls", type=int, default=600,
                        help="4 MiB downloads in the plateau run (default 600)")
    parser.add_argument("--download-runs", type=int, default=9, help="downloads of each side in the throughput "
                        "figure (default 9)")
    parser.add_argument("--probe", help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--id", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--size", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        return probe(args)
    budget = args.budget_mib * MIB

    figures = [
        ("Keypair.sign", lambda: bench_sign(args.signatures, args.rounds)),
        ("encrypt_weights", lambda: bench_cipher("encrypt_weights", budget, args.rounds)),
        ("decrypt_weights", lambda: bench_cipher("decrypt_weights", budget, args.rounds)),
        ("commitment", lambda: bench_commitment(budget, args.rounds)),
        ("asyncio", bench_loop_during_encryption),
    ]
    served = [
        ("memory", lambda servers: bench_memory(servers)),
        ("plateau", lambda servers: bench_plateau(servers, args.cipher_calls, args.download_calls)),
        ("download", lambda servers: bench_download(servers, args.download_runs)),
    ]
    print("{} {}; load {}".format(sys.implementation.name, sys.version.split()[0],
                                  " ".join("{:.2f}".format(x) for x in os.getloadavg())))
    for name, run in figures:
        if args.only is None or args.only in name:
            run()
    wanted = [(name, run) for name, run in served if args.only is None or args.only in name]
    if wanted:
        servers = DownloadServers()
        try:
            for name, run in wanted:
                run(servers)
        finally:
            servers.close()
        print("load afterwards {}".format(" ".join("{:.2f}".format(x) for x in os.getloadavg())))
    if FAILED_PROBES:
        print("python_hot_paths: {} probes failed: {}".format(len(FAILED_PROBES), ", ".join(FAILED_PROBES)),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
