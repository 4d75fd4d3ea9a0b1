"""A node that holds calls silent: gRPC's own server (grpcio, C core) on a
free port of 127.0.0.1, with its HTTP/2 PING policy, that answers
StateService/GetBalance only after holding the call for as many
milliseconds as the owner's address read as a number, sending nothing
meanwhile, with that number as the balance, in KELM (owner 0x...61a8 is held
25 s and has 25,000 KELM).

    /usr/bin/python3 silent_grpc_node.py [MIN_PING_INTERVAL_MS]

gRPC's server takes a PING that comes sooner than its minimum interval
after the previous one, while it has sent no DATA or HEADERS since, for a
strike, and answers the third strike with GOAWAY ENHANCE_YOUR_CALM
"too_many_pings", closing the connection. The minimum is 5 minutes unless
MIN_PING_INTERVAL_MS is given (grpc.http2.min_ping_interval_without_data_ms);
the strikes are always gRPC's default, two.

It runs under /usr/bin/python3, where Debian's grpcio and protobuf are
importable, whatever interpreter runs the tests. It prints "port N" once
listening; when its standard input closes it stops, prints "peers P" (the
client connections it answered calls on, told apart by their ports) and
exits, so it never outlives the test or benchmark that started it.
"""
import concurrent.futures
import pathlib
import sys
import threading

import grpc

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from localnet import protos  # noqa: E402

KELM = 10**9


def main():
    options = [("grpc.http2.min_ping_interval_without_data_ms", int(sys.argv[1]))] if len(sys.argv) > 1 else []
    pb = protos.load()
    peers = set()
    lock = threading.Lock()
    stopping = threading.Event()  # ends the holds, so that no handler outlives the server

    def get_balance(request, context):
        number = int(request.owner, 16)
        stopping.wait(number / 1000)
        with lock:
            peers.add(context.peer())
        return pb.GetBalanceResponse(balance=number * KELM)

    handler = grpc.method_handlers_generic_handler("kelm.rpc.StateService", {
        "GetBalance": grpc.unary_unary_rpc_method_handler(
            get_balance, request_deserializer=pb.GetBalanceRequest.FromString,
            response_serializer=pb.GetBalanceResponse.SerializeToString),
    })
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=16), handlers=[handler],
                         options=options)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("port", port, flush=True)
    sys.stdin.buffer.read()  # until the test closes it, or dies
    stopping.set()
    server.stop(None).wait()
    with lock:
        print("peers", len(peers), flush=True)


if __name__ == "__main__":
    main()
