"""Running a small program many times that exits while calls are in flight:
what the exit tests of the bridge and of KelmClient share."""
import concurrent.futures
import os
import random
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

from sanitizer_reports import assert_no_sanitizer_report


def assert_every_exit_is_clean(source, arguments, pythonpath, runs=40, resetting_relay_to=None):
    """Runs `source` under this interpreter `runs` times, three at a time, with
    the command-line arguments `arguments`, then a style ("closed" for odd
    runs, "open" for even ones) and the run's number (a seed). Every run must
    exit with status 0, print only "exiting", and report no fatal error and
    no sanitizer finding, even one printed as the process ended.

    With `resetting_relay_to` (a port on 127.0.0.1), each run gets a relay to
    that port of its own, whose URL comes before `arguments`; the relay
    resets every connection it carries (TCP RST) a random moment, up to
    30 ms, after the run prints "exiting", so that reads fail while the
    program exits."""
    environment = dict(os.environ, PYTHONPATH=pythonpath)

    def probe(run_number):
        style = "closed" if run_number % 2 else "open"
        if resetting_relay_to is None:
            command = [sys.executable, "-c", source, *arguments, style, str(run_number)]
            result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=60)
            return run_number, result.returncode, result.stdout, result.stderr
        with ResettingRelay(resetting_relay_to) as relay:
            command = [sys.executable, "-c", source, relay.url, *arguments, style, str(run_number)]
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       env=environment)
            try:
                line = process.stdout.readline()
                relay.reset_all(after=random.Random(run_number).uniform(0, 0.03))
                out, err = process.communicate(timeout=60)
            finally:
                process.kill()
                process.wait()
            return run_number, process.returncode, line + out, err

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for run_number, returncode, stdout, stderr in pool.map(probe, range(runs)):
            assert returncode == 0, (run_number, returncode, stderr[-2000:])
            assert stdout.strip() == "exiting", (run_number, stdout)
            assert "Fatal" not in stderr and "terminate" not in stderr, stderr[-2000:]
            assert_no_sanitizer_report(stderr)


class ResettingRelay:
    """A TCP relay from a free port on 127.0.0.1 to `target_port` there, run by
    a thread of its own, that resets every connection it carries on demand.
    Its URL is `url`; use it as a context manager."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.thread = threading.Thread(target=self._relay, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.wake_writer.send(b"s")
        self.thread.join(30)
        for s in (self.listener, self.wake_reader, self.wake_writer):
            s.close()

    def reset_all(self, after=0.0):
        """Resets every connection carried so far, `after` seconds from now."""
        time.sleep(after)
        self.wake_writer.send(b"r")

    def _relay(self):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ, "accept")
        selector.register(self.wake_reader, selectors.EVENT_READ, "wake")
        other_end = {}
        clients = set()

        def close(sock, reset):
            if reset:  # a close with a zero linger time sends RST
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            selector.unregister(sock)
            other_end.pop(sock, None)
            clients.discard(sock)
            sock.close()

        while True:
            for key, _ in selector.select():
                if key.data == "accept":
                    client, _ = self.listener.accept()
                    upstream = socket.create_connection(("127.0.0.1", self.target_port))
                    other_end[client], other_end[upstream] = upstream, client
                    clients.add(client)
                    selector.register(client, selectors.EVENT_READ, "data")
                    selector.register(upstream, selectors.EVENT_READ, "data")
                elif key.data == "wake":
                    stop = self.wake_reader.recv(1) == b"s"
                    for sock in list(other_end):
                        close(sock, reset=sock in clients)
                    if stop:
                        return
                elif key.fileobj in other_end:
                    sock, peer = key.fileobj, other_end[key.fileobj]
                    try:
                        data = sock.recv(65536)
                        if data:
                            peer.sendall(data)
                            continue
                    except OSError:
                        pass
                    close(sock, reset=False)
                    close(peer, reset=False)
