"""A node for the connection tests: a grpcio server on a free port of
127.0.0.1 that answers StateService/GetBalance, each owner's balance being
the owner's address read as a number, in KELM. With a maximum connection
age it winds every connection down (GOAWAY NO_ERROR) that long after it
came, as gRPC servers in front of a node do; the client has to move its
calls to a new one. With a stream limit it allows that many calls at once
on a connection (grpc.max_concurrent_streams).

    /usr/bin/python3 rotating_node.py MAX_AGE_MS [MAX_STREAMS]   (0: connections live on)

It runs under /usr/bin/python3, where Debian's grpcio and protobuf are
importable, whatever interpreter runs the tests. It prints "port N" once
listening; when its standard input closes it stops, prints "peers P" (the
client connections it served calls on, told apart by their ports),
"owners" with the owners it was asked about, as numbers in order, and
"arrived A" (the calls that reached it, answered or not: a call the client
resets at once may never reach the handler) and exits, so it never
outlives the test that started it.
"""
import concurrent.futures
import pathlib
import sys
import threading

import grpc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from localnet import protos  # noqa: E402

KELM = 10**9


class CountArrivals(grpc.ServerInterceptor):
    """Counts the calls as they arrive, before their requests are read."""

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()

    def intercept_service(self, continuation, handler_call_details):
        with self.lock:
            self.count += 1
        return continuation(handler_call_details)


def main():
    max_age_ms = int(sys.argv[1])
    max_streams = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    pb = protos.load()
    peers = set()
    owners = set()
    lock = threading.Lock()

    def get_balance(request, context):
        with lock:
            peers.add(context.peer())
            owners.add(int(request.owner, 16))
        return pb.GetBalanceResponse(balance=int(request.owner, 16) * KELM)

    handler = grpc.method_handlers_generic_handler("kelm.rpc.StateService", {
        "GetBalance": grpc.unary_unary_rpc_method_handler(
            get_balance, request_deserializer=pb.GetBalanceRequest.FromString,
            response_serializer=pb.GetBalanceResponse.SerializeToString),
    })
    options = [("grpc.max_connection_age_ms", max_age_ms)] if max_age_ms else []
    if max_streams:
        options.append(("grpc.max_concurrent_streams", max_streams))
    arrivals = CountArrivals()
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=16), handlers=[handler],
                         interceptors=[arrivals], options=options)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("port", port, flush=True)
    sys.stdin.buffer.read()  # until the test closes it, or dies
    server.stop(None).wait()
    with lock:
        print("peers", len(peers), flush=True)
        print("owners", *sorted(owners), flush=True)
    with arrivals.lock:
        print("arrived", arrivals.count, flush=True)


if __name__ == "__main__":
    main()
