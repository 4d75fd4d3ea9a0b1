"""A scoring service whose HTTP/2 connections open flow-control windows of
2^31-1 bytes at once, for every stream and for the whole connection, as
servers tuned for throughput do: a client may then send a request of many
MiB without waiting for any frame from the server. It serves the local
network's scoring methods on a free port of 127.0.0.1.

    /usr/bin/python3 wide_scoring.py

It prints "port N" once listening, and stops when its standard input
closes, so it never outlives the test that started it.
"""
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from localnet import faults, http2, services  # noqa: E402

WIDE_WINDOW = 2**31 - 1


async def main():
    router = services.scoring_router(faults.Faults())
    server = await http2.serve(router.handle, "127.0.0.1", 0, window=WIDE_WINDOW)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)  # until the test closes it, or dies
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
