"""Starting a local network from tests, on free ports.

    from localnet.testing import LocalNet

    with LocalNet() as net:
        ...  # net.node_url, net.faucet_url, net.scoring_url, net.admin_url
        net.control("lock-conflicts", count=2)

`LocalNet` runs the network as a child process of /usr/bin/python3 (the
network needs Debian's modules, whatever interpreter runs the tests), waits
for its ready line, and stops it with SIGTERM on exit; if the tests die
first, the network ends when its standard input closes. `localnet_fixture`
makes a pytest fixture of it. This module uses the standard library only
and Python 3.9 syntax, so that tests under PyPy can import it.
"""

import json
import os
import pathlib
import select
import signal
import subprocess
import time
import urllib.parse
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
READY = "localnet ready"


def environment_without_preload(**extra):
    """The environment for a server or helper that a test starts: this
    process's, less LD_PRELOAD, with `extra` added. scripts/sanitize
    preloads the sanitizer's runtime into the interpreter under test; a
    server that inherited it (grpcio's, python3-h2's, nghttpd) would run
    under the sanitizer too and print reports from code that is not ours
    into a passed test's output. A child interpreter that runs the module
    keeps the preload (it tests our code): it takes os.environ as is."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    env.update(extra)
    return env


class LocalNet:
    def __init__(self, *extra_args, timeout=60.0):
        self.args = [PYTHON, "-m", "localnet", "--port-base", "0", "--exit-with-stdin"] + list(extra_args)
        self.timeout = timeout
        self.process = None
        self.urls = {}

    def start(self):
        env = environment_without_preload()
        env["PYTHONPATH"] = str(ROOT) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        # Its standard input stays open while this process lives: should the
        # tests die without stopping it, the network ends too.
        self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                        cwd=str(ROOT), start_new_session=True)
        deadline = time.monotonic() + self.timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                self.stop()
                raise RuntimeError("the local network did not report ready in time")
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                code = self.process.wait()
                raise RuntimeError(f"the local network exited with status {code} before it was ready")
            line += chunk
        words = line.decode().split()
        if " ".join(words[:2]) != READY:
            self.stop()
            raise RuntimeError(f"unexpected first line from the local network: {line!r}")
        self.urls = dict(word.split("=", 1) for word in words[2:])
        return self

    @property
    def node_url(self):
        return self.urls["node"]

    @property
    def faucet_url(self):
        return self.urls["faucet"]

    @property
    def scoring_url(self):
        return self.urls["scoring"]

    @property
    def admin_url(self):
        return self.urls["admin"]

    def control(self, name, **params):
        """Calls "/_control/<name>" on the node and returns its JSON answer."""
        query = urllib.parse.urlencode({k: str(v) for k, v in params.items()})
        url = f"{self.node_url}/_control/{name}" + (f"?{query}" if query else "")
        with urllib.request.urlopen(urllib.request.Request(url, method="POST"), timeout=10) as reply:
            return json.loads(reply.read())

    def stop(self):
        """SIGTERM, then SIGKILL if it has not ended within ten seconds; returns its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()
        code, self.process = self.process.returncode, None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def localnet_fixture(scope="session", args=()):
    """A pytest fixture that yields a running `LocalNet`; e.g. `localnet = localnet_fixture()` in a conftest."""
    import pytest

    @pytest.fixture(scope=scope)
    def localnet():
        with LocalNet(*args) as net:
            yield net

    return localnet
