"""A local Kelm network for development and tests: a full node, a faucet, a
scoring and an admin service in one process (`python3 -m localnet`).

It is written apart from the SDK: it reads, hashes and verifies the SDK's
transactions with its own canonical codec (`records`), runs them against
its own ledger (`chain`, `execution`, `kinds`) and speaks gRPC and HTTP/2
itself (`http2`, `grpc`, `node`, `services`). `testing` starts it from
tests.
"""
