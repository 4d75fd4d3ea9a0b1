"""The network as clients meet it: a child process on free ports, reached
with grpcio, HTTP/2 and HTTP/1.1."""

import contextlib
import http.server
import queue
import socket
import threading
import time
import urllib.error
import urllib.request

import grpc
import h2.connection
import h2.events
import pytest

from localnet import bcs, crypto, protos, records
from localnet.testing import LocalNet
from localnet.tests.helpers import KELM, Wallet

pb = protos.load()


@pytest.fixture(scope="module")
def net():
    with LocalNet() as running:
        yield running


class Client:
    """grpcio calls on the node and the auxiliary services of one network."""

    def __init__(self, net):
        self.net = net
        self.channels = {name: grpc.insecure_channel(url[len("http://"):]) for name, url in net.urls.items()}

    def node(self, method, request, response_class, service="LedgerService"):
        call = self.channels["node"].unary_unary(f"/kelm.rpc.{service}/{method}",
                                                 request_serializer=lambda m: m.SerializeToString(),
                                                 response_deserializer=response_class.FromString)
        return call(request, timeout=10)

    def aux(self, name, path, request, request_schema, response_schema):
        call = self.channels[name].unary_unary(path, request_serializer=lambda v: bcs.to_bytes(request_schema, v),
                                               response_deserializer=lambda b: bcs.from_bytes(response_schema, b))
        return call(request, timeout=10)

    def faucet(self, address):
        return self.aux("faucet", "/faucet.Faucet/RequestGas", {"recipient": address}, records.GasRequest,
                        records.GasResponse)

    def coins(self, address):
        reply = self.node("ListOwnedObjects", pb.ListOwnedObjectsRequest(owner=address.hex(), object_type="Coin"),
                          pb.ListOwnedObjectsResponse, "StateService")
        refs = [(bytes.fromhex(o.object_id), o.version, crypto.parse_digest(o.digest),
                 bcs.from_bytes(records.CoinPayload, o.contents)) for o in reply.objects]
        return sorted(refs, key=lambda r: -r[3])

    def execute(self, wallet, kind, read_mask=None, **fields):
        coin = self.coins(wallet.address)[0][:3]
        data = wallet.data(kind, [coin], **fields)
        tx, signatures = wallet.signed(data, pb)
        request = pb.ExecuteTransactionRequest(transaction=tx, signatures=signatures)
        if read_mask:
            request.read_mask.paths.extend(read_mask)
        return self.node("ExecuteTransaction", request, pb.ExecuteTransactionResponse,
                         "TransactionExecutionService").transaction

    def subscribe(self, paths):
        """A stream of checkpoints read into a queue by a thread; returns (queue, call)."""
        call = self.channels["node"].unary_stream(
            "/kelm.rpc.SubscriptionService/SubscribeCheckpoints", request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=pb.SubscribeCheckpointsResponse.FromString)(
                pb.SubscribeCheckpointsRequest(read_mask=pb.FieldMask(paths=paths)))
        items = queue.Queue()

        def read():
            try:
                for item in call:
                    items.put(item)
                items.put("end")
            except grpc.RpcError as e:
                items.put(e)
        threading.Thread(target=read, daemon=True).start()
        return items, call

    def close(self):
        for channel in self.channels.values():
            channel.close()


@pytest.fixture(scope="module")
def client(net):
    c = Client(net)
    yield c
    c.close()


def funded(client, n):
    wallet = Wallet.numbered(n)
    client.faucet(wallet.address.hex())
    return wallet


def test_starts_on_free_ports_and_stops_cleanly():
    first, second = LocalNet(), LocalNet()
    with first, second:
        ports = [int(url.rsplit(":", 1)[1]) for net in (first, second) for url in net.urls.values()]
        assert len(set(ports)) == 8
        for net in (first, second):
            c = Client(net)
            assert c.node("GetServiceInfo", pb.GetServiceInfoRequest(), pb.GetServiceInfoResponse).chain == "localnet"
            c.close()
        assert first.stop() == 0
        second.process.stdin.close()  # as when the tests die: the network ends with its input
        assert second.process.wait(10) == 0
    with pytest.raises(RuntimeError, match="exited with status"):
        LocalNet("--port-base", "-5").start()


def test_ledger_reads(client):
    info = client.node("GetServiceInfo", pb.GetServiceInfoRequest(), pb.GetServiceInfoResponse)
    assert info.server.endswith("/0.1.9") and info.chain == "localnet"
    masked = client.node("GetEpoch", pb.GetEpochRequest(read_mask=pb.FieldMask(
        paths=["epoch", "protocol_config.protocol_version"])), pb.GetEpochResponse).epoch
    assert [f.name for f, _ in masked.ListFields()] == ["epoch", "protocol_config"]
    assert [f.name for f, _ in masked.protocol_config.ListFields()] == ["protocol_version"]
    full = client.node("GetEpoch", pb.GetEpochRequest(), pb.GetEpochResponse).epoch
    assert full.system_state.parameters.target_embedding_dim == 8
    assert full.protocol_config.attributes["model_architecture_version"] == "1"
    assert sum(v.voting_power for v in full.system_state.validators.validators) == 10000
    genesis = client.node("GetCheckpoint", pb.GetCheckpointRequest(sequence_number=0), pb.GetCheckpointResponse)
    assert genesis.checkpoint.transactions[0].transaction.kind.WhichOneof("kind") == "genesis_transaction"
    latest = client.node("GetCheckpoint", pb.GetCheckpointRequest(read_mask=pb.FieldMask(paths=["summary"])),
                         pb.GetCheckpointResponse).checkpoint
    assert latest.HasField("summary") and not latest.HasField("signature")

    wallet = funded(client, 20)
    coin_id, version, _, _ = client.coins(wallet.address)[0]
    client.execute(wallet, "TransferCoin", coin=client.coins(wallet.address)[0][:3], amount=KELM,
                   recipient=bytes(32))
    for request_version, expected in ((None, version + 1), (version, version)):
        request = pb.GetObjectRequest(object_id=crypto.id_text(coin_id))
        if request_version is not None:
            request.version = request_version
        assert client.node("GetObject", request, pb.GetObjectResponse).object.version == expected


def test_large_replies_wait_for_the_flow_control_window(client):
    # 400 coins make a reply well beyond HTTP/2's initial 64 KiB window.
    for _ in range(80):
        client.faucet("0x4242")
    reply = client.node("ListOwnedObjects", pb.ListOwnedObjectsRequest(owner="4242".rjust(64, "0"), page_size=1000),
                        pb.ListOwnedObjectsResponse, "StateService")
    assert len(reply.objects) == 400 and reply.ByteSize() > 65535


@pytest.mark.parametrize("method,request_,response,service,code,field", [
    ("GetBalance", pb.GetBalanceRequest(owner="xyz"), pb.GetBalanceResponse, "StateService",
     grpc.StatusCode.INVALID_ARGUMENT, "owner"),
    ("GetObject", pb.GetObjectRequest(object_id="0x" + "ab" * 32), pb.GetObjectResponse, "LedgerService",
     grpc.StatusCode.NOT_FOUND, None),
    ("GetTransaction", pb.GetTransactionRequest(digest="1" * 32), pb.GetTransactionResponse, "LedgerService",
     grpc.StatusCode.NOT_FOUND, None),
    ("ListTargets", pb.ListTargetsRequest(status="open", read_mask=pb.FieldMask(paths=["id", ""])),
     pb.ListTargetsResponse, "StateService", grpc.StatusCode.INVALID_ARGUMENT, "read_mask"),
    ("GetEpoch", pb.GetEpochRequest(epoch=99), pb.GetEpochResponse, "LedgerService", grpc.StatusCode.NOT_FOUND, None),
])
def test_errors_carry_their_status_and_details(client, method, request_, response, service, code, field):
    with pytest.raises(grpc.RpcError) as e:
        client.node(method, request_, response, service)
    assert e.value.code() == code
    details = dict(e.value.trailing_metadata() or ()).get("grpc-status-details-bin")
    if field is None:
        assert details is None
    else:
        status = pb.Status.FromString(details)
        assert status.details[0].type_url == "/google.rpc.BadRequest"
        assert pb.BadRequest.FromString(status.details[0].value).field_violations[0].field == field


def test_targets_list_by_status_and_page(client):
    pages, token = [], None
    while True:
        request = pb.ListTargetsRequest(status="open", page_size=1)
        if token is not None:
            request.page_token = token
        reply = client.node("ListTargets", request, pb.ListTargetsResponse, "StateService")
        pages += list(reply.targets)
        if not reply.HasField("next_page_token"):
            break
        token = reply.next_page_token
    assert len(pages) >= 4 and len({t.id for t in pages}) == len(pages)
    assert all(t.status == "open" and len(t.embedding) == 8 for t in pages)
    assert list(client.node("ListTargets", pb.ListTargetsRequest(status="claimed"), pb.ListTargetsResponse,
                       "StateService").targets) == []


def test_an_executed_transaction_reaches_the_checkpoint_stream(client, net):
    alice, bob = funded(client, 21), Wallet.numbered(22)
    assert client.node("GetBalance", pb.GetBalanceRequest(owner=alice.address.hex()), pb.GetBalanceResponse,
                       "StateService").balance == 1000 * KELM
    items, call = client.subscribe(["transactions.digest", "sequence_number"])
    try:
        executed = client.execute(alice, "TransferCoin", read_mask=["effects", "balance_changes", "objects"],
                                  coin=client.coins(alice.address)[0][:3], amount=3 * KELM, recipient=bob.address)
        assert [f.name for f, _ in executed.ListFields()] == ["effects", "balance_changes", "objects"]
        digest = executed.effects.transaction_digest
        while True:
            item = items.get(timeout=10)
            assert isinstance(item, pb.SubscribeCheckpointsResponse), item
            if digest in [t.digest for t in item.checkpoint.transactions]:
                break
        assert item.cursor == item.checkpoint.sequence_number
        assert [f.name for f, _ in item.checkpoint.transactions[0].ListFields()] == ["digest"]
    finally:
        call.cancel()
    looked_up = client.node("GetTransaction", pb.GetTransactionRequest(digest=digest), pb.GetTransactionResponse)
    assert looked_up.transaction.checkpoint == item.checkpoint.sequence_number
    assert client.node("GetBalance", pb.GetBalanceRequest(owner=bob.address.hex()), pb.GetBalanceResponse,
                       "StateService").balance == 3 * KELM


def test_faucet_scoring_and_admin(client):
    reply = client.faucet("0x" + "77" * 32)
    assert reply["status"] == "Success" and len(reply["coins_sent"]) == 5
    assert all(c["amount"] == 200 * KELM and c["id"].startswith("0x") for c in reply["coins_sent"])
    with pytest.raises(grpc.RpcError) as e:
        client.faucet("not an address")
    assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT

    request = {"data_url": "http://x/d", "data_checksum": "c", "data_size": 3, "seed": 1,
               "model_manifests": [{"url": "http://x/a", "checksum": "a", "size": 1, "decryption_key": None},
                                   {"url": "http://x/b", "checksum": "b", "size": 1, "decryption_key": "k"}],
               "target_embedding": [0.5] * 8}
    score = lambda r: client.aux("scoring", "/scoring.Scoring/Score", r, records.ScoreRequest,  # noqa: E731
                                 records.ScoreResponse)
    first = score(request)
    assert first == score(request) != score(dict(request, seed=2))
    assert len(first["distance"]) == len(first["loss_score"]) == 2 and len(first["embedding"]) == 8
    assert first["distance"][first["winner"]] == min(first["distance"])
    assert client.aux("scoring", "/scoring.Scoring/Health", {}, records.HealthRequest,
                      records.HealthResponse) == {"healthy": True}

    epoch = client.node("GetEpoch", pb.GetEpochRequest(), pb.GetEpochResponse).epoch.epoch
    advanced = client.aux("admin", "/admin.Admin/AdvanceEpoch", {}, records.AdvanceEpochRequest,
                          records.AdvanceEpochResponse)
    assert advanced == {"epoch": epoch + 1}
    closed = client.node("GetEpoch", pb.GetEpochRequest(epoch=epoch), pb.GetEpochResponse).epoch
    last = client.node("GetCheckpoint", pb.GetCheckpointRequest(sequence_number=closed.last_checkpoint),
                       pb.GetCheckpointResponse).checkpoint
    assert last.summary.end_of_epoch_data.next_epoch_validator_committee.epoch == epoch + 1


def test_faults_on_request(client, net):
    wallet = funded(client, 23)
    assert net.control("lock-conflicts", count=1) == {"lock_conflicts": 1}
    transfer = dict(amount=KELM, recipient=bytes(32))
    with pytest.raises(grpc.RpcError) as e:
        client.execute(wallet, "TransferCoin", coin=client.coins(wallet.address)[0][:3], **transfer)
    assert e.value.code() == grpc.StatusCode.ABORTED
    assert "already locked" in e.value.details() and "Object (0x" in e.value.details()
    assert client.execute(wallet, "TransferCoin", coin=client.coins(wallet.address)[0][:3],
                          **transfer).effects.status.success

    net.control("fail", method="GetBalance", code="UNAVAILABLE", message="try later", count=2)
    balance = lambda: client.node("GetBalance", pb.GetBalanceRequest(owner=wallet.address.hex()),  # noqa: E731
                                  pb.GetBalanceResponse, "StateService")
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as e:
            balance()
        assert (e.value.code(), e.value.details()) == (grpc.StatusCode.UNAVAILABLE, "try later")
    balance()

    net.control("checkpoints", pause=1)
    items, call = client.subscribe(["sequence_number"])
    try:
        client.execute(wallet, "TransferCoin", coin=client.coins(wallet.address)[0][:3], **transfer)
        with pytest.raises(queue.Empty):
            items.get(timeout=0.5)
        net.control("checkpoints", pause=0)
        assert isinstance(items.get(timeout=10), pb.SubscribeCheckpointsResponse)
        assert net.control("end-subscriptions", code="INTERNAL", message="gone")["ended"] >= 1
        ended = items.get(timeout=10)
        assert isinstance(ended, grpc.RpcError) and ended.code() == grpc.StatusCode.INTERNAL
    finally:
        call.cancel()
    items, call = client.subscribe(["sequence_number"])
    try:
        for _ in range(600):  # 30 s at most: a busy machine may be slow to open it
            if net.control("status")["streams"]:
                break
            time.sleep(0.05)
        net.control("end-subscriptions")
        assert items.get(timeout=10) == "end"
    finally:
        call.cancel()
    net.control("reset")


def test_scripted_replies_queue_up_per_method(client, net):
    info = lambda: client.node("GetServiceInfo", pb.GetServiceInfoRequest(), pb.GetServiceInfoResponse)  # noqa: E731
    net.control("reply", method="GetServiceInfo", json='{"chain": "scripted"}', count=2)
    net.control("reply", method="/kelm.rpc.LedgerService/GetServiceInfo", json='{"server": "x/0.1.8"}', merge=1)
    replies = [info() for _ in range(4)]
    assert [(r.chain, r.HasField("server")) for r in replies[:2]] == [("scripted", False)] * 2
    assert (replies[2].chain, replies[2].server) == ("localnet", "x/0.1.8")
    assert (replies[3].chain, replies[3].server) == ("localnet", "kelm-localnet/0.1.9")

    current = net.control("status")["epoch"]
    net.control("reply", method="GetEpoch", json='{"epoch": {"epoch": "777"}}', merge=1, count=-1)
    for _ in range(2):
        epoch = client.node("GetEpoch", pb.GetEpochRequest(), pb.GetEpochResponse).epoch
        assert epoch.epoch == 777 and epoch.HasField("system_state")
    net.control("reset")
    assert client.node("GetEpoch", pb.GetEpochRequest(), pb.GetEpochResponse).epoch.epoch == current

    for params in ({"method": "GetEpoch", "json": '{"epoch": {"no_such_field": 1}}'},
                   {"method": "SubscribeCheckpoints", "json": "{}"}, {"method": "GetEpoch", "json": "["}):
        with pytest.raises(urllib.error.HTTPError) as e:
            net.control("reply", **params)
        assert e.value.code == 400


@contextlib.contextmanager
def serving(files):
    """An HTTP server on a free loopback port serving `files` (path -> bytes)."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path)
            self.send_response(200 if body is not None else 404)
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def h2_get(url):
    """(status, body) of a GET over HTTP/2 with prior knowledge, as the SDK's proxy client sends it."""
    host, port = url[len("http://"):].split("/", 1)[0].split(":")
    path = "/" + url[len("http://"):].split("/", 1)[1]
    conn = h2.connection.H2Connection()
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", host)],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        status, body = None, b""
        while True:
            events = conn.receive_data(sock.recv(65536))
            for event in events:
                if isinstance(event, h2.events.ResponseReceived):
                    status = int(dict(event.headers)[b":status"])
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    return status, body
            sock.sendall(conn.data_to_send())


def test_proxy_serves_weights_from_their_manifest(client, net):
    owner = funded(client, 24)
    weights = bytes(range(256)) * 40
    key, embedding = b"\x05" * 32, [0.5] * 8
    with serving({"/w.bin": weights, "/bad.bin": b"other bytes"}) as base:
        ids = []
        for path in ("/w.bin", "/bad.bin"):
            client.execute(owner, "CommitModel", manifest=records.manifest(
                base + path, crypto.blake2b256(weights), len(weights)), weights_commitment=crypto.blake2b256(weights),
                architecture_version=1, embedding_commitment=crypto.blake2b256(
                    bcs.to_bytes(records.KelmTensor, records.Tensor.vector(embedding))),
                decryption_key_commitment=crypto.blake2b256(key), stake_amount=KELM, commission_rate=0)
            state = client.node("GetEpoch", pb.GetEpochRequest(), pb.GetEpochResponse).epoch.system_state
            ids.append(next(i for i, m in state.model_registry.pending_models.items()
                            if m.manifest.manifest_v1.url == base + path))
        assert h2_get(f"{net.node_url}/model/{ids[0]}") == (200, weights)
        assert urllib.request.urlopen(f"{net.node_url}/model/{ids[0]}").read() == weights
        assert h2_get(f"{net.node_url}/model/{ids[1]}")[0] == 502
    unknown = crypto.id_text(b"\x42" * 32)
    status, body = h2_get(f"{net.node_url}/model/{unknown}")
    assert status == 404 and body.decode() == f"model {unknown} not found\n"
    assert h2_get(f"{net.node_url}/data/{unknown}")[0] == 404
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(f"{net.node_url}/model/nonsense")
    assert e.value.code == 400


def test_control_reports_calls_and_decoded_transactions(client, net):
    wallet = funded(client, 24)
    net.control("calls", clear=1)
    coin = client.coins(wallet.address)[0][:3]
    client.execute(wallet, "TransferCoin", coin=coin, amount=KELM, recipient=bytes(31) + b"\x07")
    calls = net.control("calls")["calls"]
    assert calls[-2:] == ["/kelm.rpc.StateService/ListOwnedObjects",
                          "/kelm.rpc.TransactionExecutionService/ExecuteTransaction"]
    assert net.control("calls", clear=1)["calls"] == calls and net.control("calls")["calls"] == []
    (tx,) = net.control("transactions")["transactions"]
    assert (tx["sender"], tx["kind"], tx["status"]) == (wallet.address.hex(), "TransferCoin", "success")
    assert tx["fields"] == {"coin": [coin[0].hex(), coin[1], coin[2].hex()], "amount": KELM,
                            "recipient": "00" * 31 + "07"}
    assert [c["type"] for c in tx["created"]] == ["Coin"]
    assert [t["kind"] for t in net.control("transactions", count=2)["transactions"]] == ["PayCoins", "TransferCoin"]
