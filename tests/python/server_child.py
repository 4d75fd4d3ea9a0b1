"""A test server run as a child of /usr/bin/python3 (where Debian's h2 and
protobuf modules are), on a free port of 127.0.0.1."""
import os
import select
import subprocess
import time

from localnet.testing import environment_without_preload

PYTHON = "/usr/bin/python3"
GUARD = 60  # seconds for the child to print a line


class Child:
    """A server script run under /usr/bin/python3 that prints "port N" first.
    On leaving (also on failure) it gets `farewell` on its standard input,
    which then closes; it is killed if it has not exited 30 s later."""

    def __init__(self, script, *args, farewell=""):
        self.command = [PYTHON, str(script)] + [str(a) for a in args]
        self.farewell = farewell
        self.process = None
        self.port = None

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment_without_preload())
        try:
            words = self._line().split()
            if len(words) != 2 or words[0] != "port":
                raise RuntimeError(f"{self.command[1]} printed {' '.join(words)!r} first")
            self.port = int(words[1])
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def tell(self, line):
        """Writes `line` to the child's standard input; returns the line it
        prints in answer."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        return self._line()

    def _line(self):
        deadline = time.monotonic() + GUARD
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                raise RuntimeError(f"{self.command[1]} printed no line in time")
            chunk = os.read(self.process.stdout.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{self.command[1]} exited with status {self.process.wait()}")
            line += chunk
        return line.decode().rstrip("\n")

    def stop(self):
        """Ends the child; returns what it printed and was not read yet."""
        if self.process.returncode is not None:
            return ""
        try:
            out, _ = self.process.communicate(self.farewell.encode(), timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return out.decode()
