"""A first tour of kelm_sdk: a user's work on a local network, end to end.

`scripts/demo` starts a fresh local network and runs this under PyPy. By
hand, with `scripts/localnet` running and the module built into build/:

    PYTHONPATH=build/python pypy3 examples/quickstart.py

The client uses the "localnet" chain preset (node 127.0.0.1:9000, faucet
9123, scoring 9124, admin 9125); --rpc-url, --faucet-url and --admin-url
point it at a network elsewhere, such as one on free ports.

Alice gets coins from the faucet and sends some to Bob. She encrypts her
model's weights, serves them over HTTP, commits to the model and reveals it;
anyone can then download the weights through the node's proxy, decrypt them
with the revealed key and check them against the commitment on chain. She
reads the system state, picks an open target, submits data to it, and the
epoch is advanced. Each step prints one line; the first failure ends the
program with a message on standard error and exit status 1.
"""

import argparse
import asyncio
import http.server
import math
import random
import struct
import sys
import threading

from kelm_sdk import KelmClient, Keypair

TRANSFER = 1.5  # KELM sent to Bob
WEIGHTS_SIZE = 64 * 1024
COMMISSION_RATE = 500  # basis points


class StepFailed(Exception):
    """A step whose result is not what it must be."""


def check(condition, text):
    if not condition:
        raise StepFailed(text)


def same_id(a, b):
    """Whether two address or object-id texts name the same 32 bytes ("0x" optional)."""
    return int(a, 16) == int(b, 16)


def short(text):
    """A long id or key, shortened for printing."""
    return text if len(text) <= 14 else f"{text[:8]}..{text[-4:]}"


def float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


class FileServer:
    """Serves fixed bodies over HTTP on a free port of 127.0.0.1, from a thread."""

    def __init__(self):
        self.files = {}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found\n"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass  # keep the tour's output to one line per step

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, path, body):
        self.files[path] = body
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Tour:
    """The state that the steps hand on to each other."""

    def __init__(self, args, files):
        self.args = args
        self.files = files
        self.client = self.alice = None
        self.received = None  # KELM from the faucet
        self.weights = self.encrypted = self.key = self.weights_url = None
        self.model_id = self.embedding = self.downloaded = None
        self.epoch = self.target = self.submission_model = None

    async def connect(self):
        a = self.args
        if a.rpc_url is None and a.faucet_url is None:
            self.client = await KelmClient(chain="localnet", admin_url=a.admin_url)
            where = "the localnet preset"
        else:
            self.client = await KelmClient(a.rpc_url, faucet_url=a.faucet_url, admin_url=a.admin_url)
            where = a.rpc_url
        chain = await self.client.get_chain_identifier()
        return f"connected to chain {chain!r} through {where}"

    async def key_pair(self):
        self.alice = Keypair.generate()
        return f"generated Alice's key pair: address {self.alice.address()}"

    async def faucet(self):
        reply = await self.client.request_faucet(self.alice.address())
        check(reply.coins_sent, f"the faucet answered {reply.status!r} and sent no coins")
        self.received = KelmClient.to_kelm(sum(coin.amount for coin in reply.coins_sent))
        return f"the faucet sent {len(reply.coins_sent)} coins, {self.received} KELM in all"

    async def balance(self):
        balance = await self.client.get_balance(self.alice.address())
        check(balance == self.received, f"Alice's balance is {balance} KELM, the faucet sent {self.received}")
        check(balance > TRANSFER, f"Alice's balance is {balance} KELM, too little to go on")
        return f"Alice's balance: {balance} KELM"

    async def transfer(self):
        bob = Keypair.generate()
        await self.client.transfer_coin(self.alice, bob.address(), TRANSFER)
        received = await self.client.get_balance(bob.address())
        check(received == TRANSFER, f"Bob holds {received} KELM after a transfer of {TRANSFER}")
        left = await self.client.get_balance(self.alice.address())
        return f"sent {TRANSFER} KELM to Bob ({short(bob.address())}); Bob holds {received}, Alice {left} KELM"

    async def encrypt_and_host(self):
        self.weights = random.Random(7).randbytes(WEIGHTS_SIZE)
        self.encrypted, self.key = KelmClient.encrypt_weights(self.weights)
        check(self.encrypted != self.weights, "encryption left the weights unchanged")
        self.weights_url = self.files.publish("/weights.bin", self.encrypted)
        return f"encrypted {len(self.weights)} bytes of weights and serve them at {self.weights_url}"

    async def commit(self):
        dim = await self.client.get_embedding_dim()
        self.embedding = [float32(math.sin(i + 1)) for i in range(dim)]
        await self.client.commit_model(self.alice, self.weights_url, self.encrypted, self.key, self.embedding,
                                       COMMISSION_RATE)
        # The call resolves to None: the new model is found in the registry,
        # waiting for its reveal under Alice's address.
        state = await self.client.get_latest_system_state()
        mine = [model_id for model_id, model in vars(state.model_registry.pending_models).items()
                if same_id(model.owner, self.alice.address())]
        check(len(mine) == 1, f"{len(mine)} models of Alice wait for their reveal, not 1")
        self.model_id = mine[0]
        stake = KelmClient.to_kelm(await self.client.get_model_min_stake())
        return f"committed model {self.model_id}: an embedding of {dim} values, the minimum stake of {stake} KELM"

    async def reveal(self):
        await self.client.reveal_model(self.alice, self.model_id, self.key, self.embedding)
        state = await self.client.get_latest_system_state()
        check(self.model_id in vars(state.model_registry.active_models), "the revealed model is not active")
        return f"revealed model {short(self.model_id)}: its decryption key and embedding are public, it is active"

    async def download(self):
        self.downloaded = await self.client.fetch_model(self.model_id)
        check(len(self.downloaded) == len(self.encrypted),
              f"downloaded {len(self.downloaded)} bytes, the model has {len(self.encrypted)}")
        return f"downloaded the model's {len(self.downloaded)} encrypted bytes through the node's proxy"

    async def decrypt_and_check(self):
        # A downloader knows only what the chain says: the manifest holds the
        # commitment to the encrypted weights and, once revealed, the key.
        manifests = await self.client.get_model_manifests([self.model_id])
        check(len(manifests) == 1, f"{len(manifests)} manifests for the model, not 1")
        manifest = manifests[0]
        check(manifest.decryption_key is not None, "the manifest holds no decryption key after the reveal")
        commitment = KelmClient.commitment(self.downloaded)
        check(commitment == manifest.checksum,
              f"the download's commitment {commitment} differs from the manifest's {manifest.checksum}")
        weights = KelmClient.decrypt_weights(self.downloaded, manifest.decryption_key)
        check(weights == self.weights, "the decrypted weights differ from the original ones")
        return f"decrypted them with the revealed key; commitment {short(commitment)} matches the manifest"

    async def system_state(self):
        state = await self.client.get_latest_system_state()
        self.epoch = state.epoch
        return (f"system state: epoch {state.epoch}, protocol version {state.protocol_version}, "
                f"{len(state.validators.validators)} validators")

    async def active_models(self):
        models = await self.client.get_active_models()
        mine = [m for m in models if same_id(m.model_id, self.model_id)]
        check(len(mine) == 1, "Alice's model is not among the active models")
        check(mine[0].embedding == self.embedding, "the active model's embedding is not the revealed one")
        return f"{len(models)} active models; Alice's has stake {mine[0].stake} KELM"

    async def targets(self):
        page = await self.client.list_targets()
        check(page.targets, "no open targets")
        # A target that names models takes submissions made with one of them.
        fitting = [t for t in page.targets
                   if not t.model_ids or any(same_id(m, self.model_id) for m in t.model_ids)]
        self.target = (fitting or page.targets)[0]
        self.submission_model = self.model_id if fitting else self.target.model_ids[0]
        return (f"{len(page.targets)} open targets; choosing {short(self.target.id)} "
                f"(reward {KelmClient.to_kelm(self.target.reward_pool)} KELM, "
                f"distance threshold {self.target.distance_threshold})")

    async def submit(self):
        # A submitter embeds data with the target's model and submits data
        # that lands within the target's distance threshold. This sample
        # data's embedding stands in for that: the target's embedding moved a
        # little, by amounts drawn from the data.
        data = b"a sample that hits the target\n" * 4
        data_url = self.files.publish("/data.bin", data)
        nudges = random.Random(data)
        embedding = [float32(v + nudges.uniform(-0.05, 0.05)) for v in self.target.embedding]
        distance = float32(math.sqrt(sum((a - b) ** 2 for a, b in zip(embedding, self.target.embedding))))
        check(distance <= self.target.distance_threshold,
              f"distance {distance} is beyond the target's threshold {self.target.distance_threshold}")
        await self.client.submit_data(self.alice, self.target.id, data, data_url, self.submission_model, embedding,
                                      distance, [distance / 2])
        filled = await self.client.get_targets(status="filled")
        check(any(same_id(t.id, self.target.id) for t in filled), "the target is not filled after the submission")
        whose = "Alice's model" if same_id(self.submission_model, self.model_id) else "a model the target names"
        return (f"submitted {len(data)} bytes to target {short(self.target.id)} with {whose}, "
                f"at distance {distance:.4f}; the target is filled")

    async def advance_epoch(self):
        epoch = await self.client.advance_epoch()
        check(epoch == self.epoch + 1, f"the admin service reports epoch {epoch} after epoch {self.epoch}")
        state = await self.client.get_latest_system_state()
        check(state.epoch == epoch, f"the node reports epoch {state.epoch}, the admin service {epoch}")
        return f"advanced the epoch: {self.epoch} -> {epoch}"


# (what the step does, the method of Tour that does it)
STEPS = [
    ("connect", Tour.connect),
    ("generate a key pair", Tour.key_pair),
    ("ask the faucet", Tour.faucet),
    ("read the balance", Tour.balance),
    ("transfer to a second key", Tour.transfer),
    ("encrypt and host the weights", Tour.encrypt_and_host),
    ("commit a model", Tour.commit),
    ("reveal the model", Tour.reveal),
    ("download the weights", Tour.download),
    ("decrypt and check the weights", Tour.decrypt_and_check),
    ("read the system state", Tour.system_state),
    ("read the active models", Tour.active_models),
    ("list targets", Tour.targets),
    ("submit data", Tour.submit),
    ("advance the epoch", Tour.advance_epoch),
]


async def tour(args):
    files = FileServer()
    try:
        state = Tour(args, files)
        for number, (name, step) in enumerate(STEPS, 1):
            try:
                line = await step(state)
            except Exception as e:  # noqa: BLE001: every failure ends the tour the same way
                print(f"quickstart: step {number} ({name}) failed: {type(e).__name__}: {e}", file=sys.stderr)
                return 1
            print(f"[{number:2}/{len(STEPS)}] {line}", flush=True)
        return 0
    finally:
        files.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(description="A tour of kelm_sdk against a local network.")
    parser.add_argument("--rpc-url", help="the node (default: the localnet preset's, http://127.0.0.1:9000)")
    parser.add_argument("--faucet-url", help="the faucet (default: the localnet preset's; needs --rpc-url)")
    parser.add_argument("--admin-url", help="the admin service (default: the localnet preset's)")
    args = parser.parse_args(argv)
    if args.faucet_url is not None and args.rpc_url is None:
        parser.error("--faucet-url needs --rpc-url")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return asyncio.run(tour(args))
    except KeyboardInterrupt:
        print("quickstart: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
