"""Local HTTP/2 servers on 127.0.0.1 for the download tests and benchmarks.

`H2Server` runs tests/cpp/support/h2_server.py under /usr/bin/python3 (which
has python3-h2, whatever interpreter runs the tests): scripted routes over
cleartext HTTP/2 with prior knowledge. `Nghttpd` runs nghttpd serving a
directory, the fast server the benchmarks compare against curl with. Both
stop when closed (they are context managers)."""
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from localnet.testing import environment_without_preload

ROOT = pathlib.Path(__file__).resolve().parents[2]
H2_SERVER = ROOT / "tests" / "cpp" / "support" / "h2_server.py"
SERVER_PYTHON = "/usr/bin/python3"
NGHTTPD = shutil.which("nghttpd") or "/usr/sbin/nghttpd"


def model_path(object_id):
    """The path fetch_model requests for an id given as an int."""
    return "/model/0x{:064x}".format(object_id)


def zstd_frame_of_runs(total, byte=0):
    """A zstd frame of RLE blocks that decodes to `total` copies of `byte`:
    4 bytes for every 128 KiB, the densest a frame gets."""
    block = 128 << 10
    out = bytearray(b"\x28\xb5\x2f\xfd")  # magic
    out += b"\x00"                        # no content size, no checksum
    out += bytes([(17 - 10) << 3])         # window of 128 KiB
    left = total
    while left > 0:
        size = min(block, left)
        left -= size
        header = (size << 3) | (1 << 1) | (1 if left == 0 else 0)  # RLE block
        out += header.to_bytes(3, "little") + bytes([byte])
    return bytes(out)


class H2Server:
    """Each route: a dict with "path" and any of status (200), body (bytes),
    repeat (1), headers (list of (name, value)), no_length, chunk,
    delay_ms, break_after, break_code (2). A path without a route gets 404
    "not found".
    The server's event lines ("REQUEST /p", "DONE /p", "RESET /p", ...) are
    collected as they come."""

    def __init__(self, routes, mode="h2c"):
        self.dir = tempfile.mkdtemp(prefix="kelm-h2-")
        routes_file = os.path.join(self.dir, "routes")
        with open(routes_file, "w") as out:
            for route in routes:
                line = [route["path"], "status=%d" % route.get("status", 200),
                        "body=" + route.get("body", b"").hex(), "repeat=%d" % route.get("repeat", 1),
                        "chunk=%d" % route.get("chunk", 16384), "delay_ms=%d" % route.get("delay_ms", 0),
                        "no_length=%d" % (1 if route.get("no_length") else 0)]
                line += ["header=%s:%s" % header for header in route.get("headers", [])]
                if route.get("break_after") is not None:
                    line.append("break_after=%d" % route["break_after"])
                    line.append("break_code=%d" % route.get("break_code", 2))
                out.write(" ".join(line) + "\n")
        self.process = subprocess.Popen([SERVER_PYTHON, str(H2_SERVER), routes_file, mode, self.dir],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=environment_without_preload())
        first = self.process.stdout.readline()
        if not first.startswith("PORT "):
            self.close()
            raise RuntimeError("h2_server.py did not start: %r" % first)
        self.port = int(first.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port
        self.events = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_events, daemon=True)
        self.reader.start()

    def _read_events(self):
        for line in self.process.stdout:
            with self.changed:
                self.events.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, predicate, seconds=30):
        """Waits until predicate(events) holds; False if it never does."""
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self.events), timeout=seconds)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "reader", None) is not None:
            self.reader.join(timeout=10)
        self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_listening(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the server exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("the server did not start listening")


class Nghttpd:
    """nghttpd over cleartext HTTP/2 serving `directory`, with or without
    Content-Length."""

    def __init__(self, directory, content_length=True):
        self.port = free_port()
        argv = [NGHTTPD, "--no-tls", "-d", str(directory), str(self.port)]
        if not content_length:
            argv.insert(1, "--no-content-length")
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=environment_without_preload())
        try:
            wait_until_listening(self.port, self.process)
        except RuntimeError:
            self.close()
            raise
        self.url = "http://127.0.0.1:%d" % self.port

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
