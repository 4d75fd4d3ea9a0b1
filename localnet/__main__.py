"""Runs the local network: `python3 -m localnet [--port-base N] [--seed TEXT]`.

By default the node listens on 127.0.0.1:9000, the faucet on 9123, scoring
on 9124 and admin on 9125. `--port-base N` moves them to N, N+1, N+2 and
N+3; `--port-base 0` lets the system choose four free ports. Once every
port listens, one line goes to standard output:

    localnet ready node=http://127.0.0.1:9000 faucet=http://127.0.0.1:9123 scoring=... admin=...

SIGTERM or SIGINT stops it cleanly (exit status 0), and so does the end of
standard input with --exit-with-stdin.
"""

import argparse
import asyncio
import contextlib
import os
import signal
import sys

from . import chain, faults, http2, node, services

DEFAULT_PORTS = {"node": 9000, "faucet": 9123, "scoring": 9124, "admin": 9125}
READY = "localnet ready"


def _ports(args):
    if args.port_base is None:
        ports = dict(DEFAULT_PORTS)
    else:
        ports = {name: args.port_base + i if args.port_base else 0 for i, name in enumerate(DEFAULT_PORTS)}
    for name in DEFAULT_PORTS:
        if getattr(args, f"{name}_port") is not None:
            ports[name] = getattr(args, f"{name}_port")
    return ports


def _not_found(router):
    async def app(request, responder):
        if request.headers.get("content-type", "").startswith("application/grpc"):
            await router.handle(request, responder)
        else:
            await node._respond(responder, 404, f"no such resource: {request.path}\n")
    return app


async def main(args):
    ports = _ports(args)
    fault_state = faults.Faults()
    apps = {}

    async def dispatch(name, request, responder):
        await apps[name](request, responder)

    servers = {}
    for name, port in ports.items():
        servers[name] = await http2.serve(lambda req, resp, name=name: dispatch(name, req, resp), args.host, port)
    bound = {name: server.sockets[0].getsockname()[1] for name, server in servers.items()}
    network = chain.Chain(seed=args.seed, node_port=bound["node"])
    full_node = node.Node(network, fault_state, args.checkpoint_interval)
    apps["node"] = full_node.http
    apps["faucet"] = _not_found(services.faucet_router(network, fault_state))
    apps["scoring"] = _not_found(services.scoring_router(fault_state))
    apps["admin"] = _not_found(services.admin_router(network, fault_state))

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_with_stdin:
        def on_input():
            if not os.read(sys.stdin.fileno(), 4096):
                loop.remove_reader(sys.stdin.fileno())
                stop.set()
        loop.add_reader(sys.stdin.fileno(), on_input)
    checkpoints = asyncio.ensure_future(full_node.run_checkpoints())
    urls = " ".join(f"{name}=http://{args.host}:{port}" for name, port in bound.items())
    print(f"{READY} {urls}", flush=True)
    await stop.wait()

    full_node.end_streams()
    checkpoints.cancel()
    for server in servers.values():
        server.close()
    with contextlib.suppress(asyncio.CancelledError):
        await checkpoints
    for server in servers.values():
        with contextlib.suppress(Exception):
            await asyncio.wait_for(server.wait_closed(), 2)


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="localnet", description="A local Kelm network for development and tests.")
    parser.add_argument("--host", default="127.0.0.1", help="interface to listen on (default 127.0.0.1)")
    parser.add_argument("--port-base", type=int, help="node, faucet, scoring, admin on N..N+3; 0 picks free ports")
    for name, port in DEFAULT_PORTS.items():
        parser.add_argument(f"--{name}-port", type=int, help=f"the {name} port (default {port})")
    parser.add_argument("--seed", default="localnet", help="text from which every genesis key is derived")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input closes (so a parent that dies takes it along)")
    parser.add_argument("--checkpoint-interval", type=float, default=0.05,
                        help="seconds between a transaction and its checkpoint (default 0.05)")
    return parser.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(main(parse_args(sys.argv[1:])))
    except OSError as e:
        print(f"localnet: {e}", file=sys.stderr)
        sys.exit(1)
