"""The faucet, the proxy downloads, scoring and the admin service against the
local network. The local network scores deterministically from the whole
request, so two calls that must send the same request give the same
answer, and a call that must send another gives another."""
import contextlib
import http.server
import threading
import types

import pytest

from kelm_sdk import KelmClient, Keypair
from localnet.testing import localnet_fixture
from network import closed_port_url
from node_support import KELM, connect, f32, run

MODELS = [{"url": "http://127.0.0.1/m1", "checksum": KelmClient.commitment(b"m1"), "size": 2}]
TARGET = [0.5, -0.25, 0.1]


# A fresh network for this module alone, whatever other modules did to theirs.
net = localnet_fixture(scope="module")


@pytest.fixture(scope="module")
def client(net):
    return run(connect(net))


def test_faucet(net, client):
    keypair = Keypair.generate()
    reply = run(client.request_faucet, keypair.address())
    assert isinstance(reply, types.SimpleNamespace)
    assert list(vars(reply)) == ["status", "coins_sent"] and reply.status == "Success"
    assert len(reply.coins_sent) == 5
    for coin in reply.coins_sent:
        assert list(vars(coin)) == ["amount", "id", "transfer_tx_digest"]
        assert coin.amount == 200 * KELM and coin.id.startswith("0x")
    # The faucet's own error status reaches Python as it is, without prefix.
    with pytest.raises(RuntimeError, match="^status: InvalidArgument, message: "):
        run(client.request_faucet, "not an address")

    without = run(connect(net, faucet_url=None))
    with pytest.raises(TypeError, match="^argument 'address': "):
        without.request_faucet(b"0x1")
    # Raised by the call itself: no event loop runs here.
    with pytest.raises(RuntimeError, match="^No faucet_url was provided when creating KelmClient$"):
        without.request_faucet(keypair.address())


def test_faucet_requests_overlap(client):
    async def body():
        import asyncio
        replies = await asyncio.gather(*(client.request_faucet(Keypair.generate().address()) for _ in range(3)))
        assert [len(r.coins_sent) for r in replies] == [5, 5, 5]

    run(body())


def test_downloads_fail_clearly(net, client):
    # The node answers 404 for a model it does not know; one entry, tried once.
    with pytest.raises(RuntimeError, match="^All 1 validators failed, last error: Validator returned error 404: "
                                          "model 0x0{63}1 not found"):
        run(client.fetch_model, "0x1")
    with pytest.raises(RuntimeError, match="^All 1 validators failed, last error: Validator returned error 404: "):
        run(client.fetch_submission_data, "0x" + "ab" * 32)
    # The id is parsed in the task: the call returns an awaitable that fails.
    awaitable = None

    async def body():
        nonlocal awaitable
        awaitable = client.fetch_model("not an id")
        await awaitable

    with pytest.raises(ValueError, match="^ObjectID hex literal must start with 0x$"):
        run(body())
    assert awaitable is not None
    with pytest.raises(TypeError, match="^argument 'model_id': "):
        client.fetch_model(1)


def score(client, *args, **kwargs):
    return run(client.score, *args, **kwargs)


def test_score_sends_the_data_checksum_and_size(client):
    data = b"some data to score"
    with_data = score(client, "http://d/", MODELS, TARGET, data=data, seed=7)
    assert isinstance(with_data, types.SimpleNamespace)
    assert list(vars(with_data)) == ["winner", "loss_score", "embedding", "distance"]
    assert isinstance(with_data.winner, int) and len(with_data.embedding) == len(TARGET)
    assert all(isinstance(v, float) and v == f32(v) for v in with_data.embedding + with_data.distance)

    explicit = score(client, "http://d/", MODELS, TARGET, data_checksum=KelmClient.commitment(data),
                     data_size=len(data), seed=7)
    assert explicit == with_data
    # A given checksum wins over the data's commitment, and is not checked.
    other = KelmClient.commitment(b"other")
    given = score(client, "http://d/", MODELS, TARGET, data=data, data_checksum=other, seed=7)
    assert given != with_data
    assert given == score(client, "http://d/", MODELS, TARGET, data_checksum=other, data_size=len(data), seed=7)
    # A given size wins over the data's length, and is not checked.
    assert score(client, "http://d/", MODELS, TARGET, data=data, data_size=len(data) + 1, seed=7) != with_data
    assert score(client, "http://d/", MODELS, TARGET, data=data, data_size=len(data), seed=7) == with_data
    # The seed and the embedding, narrowed to 32 bits, are sent too.
    assert score(client, "http://d/", MODELS, TARGET, data=data, seed=8) != with_data
    assert score(client, "http://d/", MODELS, [f32(v) for v in TARGET], data=data, seed=7) == with_data


def test_score_reads_manifests_by_attribute_or_item(client):
    base = score(client, "http://d/", MODELS, TARGET, data=b"x")
    as_namespace = [KelmClient.model_manifest(url=m["url"], checksum=m["checksum"], size=m["size"]) for m in MODELS]
    assert score(client, "http://d/", as_namespace, TARGET, data=b"x") == base
    # A decryption key that is None or not a str is no key; a str one is sent.
    assert score(client, "http://d/", [dict(MODELS[0], decryption_key=None)], TARGET, data=b"x") == base
    assert score(client, "http://d/", [dict(MODELS[0], decryption_key=5)], TARGET, data=b"x") == base
    assert score(client, "http://d/", [dict(MODELS[0], decryption_key="k")], TARGET, data=b"x") != base
    # Encrypted weights give the checksum and size; a str is not weights.
    weights = [{"url": MODELS[0]["url"], "encrypted_weights": b"m1", "checksum": "ignored", "size": 99}]
    assert score(client, "http://d/", weights, TARGET, data=b"x") == base
    as_list = [{"url": MODELS[0]["url"], "encrypted_weights": list(b"m1")}]
    assert score(client, "http://d/", as_list, TARGET, data=b"x") == base
    with pytest.raises(ValueError, match="^missing 'checksum'$"):
        client.score("http://d/", [{"url": "u", "encrypted_weights": "m1"}], TARGET, data=b"x")

    empty = score(client, "http://d/", [], [], data=b"x")
    assert (empty.winner, empty.loss_score, empty.distance, empty.embedding) == (0, [], [], [])


class Manifest:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("u", MODELS, TARGET), {"data_checksum": "c"}, ValueError,
     "^Either data or both data_checksum and data_size are required$"),
    (("u", MODELS, TARGET), {}, ValueError, "^Either data or both data_checksum and data_size are required$"),
    (("u", MODELS, TARGET), {"data": b"x", "seed": None}, TypeError, "^argument 'seed': "),
    (("u", MODELS, TARGET), {"data": bytearray(b"x")}, TypeError, "^argument 'data': "),
    (("u", MODELS, TARGET), {"data": b"x", "data_size": -1}, OverflowError, ""),
    (("u", "models", TARGET), {"data": b"x"}, TypeError, "^argument 'models': Can't extract `str` to `Vec`$"),
    (("u", MODELS, "0.5"), {"data": b"x"}, TypeError, "^argument 'target_embedding': Can't extract `str` to `Vec`$"),
    ((b"u", MODELS, TARGET), {"data": b"x"}, TypeError, "^argument 'data_url': "),
    # The data rule is checked before the manifests are read.
    (("u", [{}], TARGET), {}, ValueError, "^Either data or both"),
    (("u", [{}], TARGET), {"data": b"x"}, ValueError, "^missing 'url'$"),
    (("u", [Manifest(url="u", checksum="c")], TARGET), {"data": b"x"}, ValueError, "^missing 'size'$"),
    (("u", [Manifest(url="u", checksum="c", size=-1)], TARGET), {"data": b"x"}, OverflowError, ""),
    (("u", [{"url": 1}], TARGET), {"data": b"x"}, TypeError, ""),
    (("u", MODELS + [{"url": "u", "checksum": 5, "size": 1}], TARGET), {"data": b"x"}, TypeError, ""),
])
def test_score_arguments_raise_at_the_call(client, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        client.score(*args, **kwargs)


def test_scoring_and_admin(net, client):
    assert run(client.scoring_health) is True
    first = run(client.advance_epoch)
    assert isinstance(first, int) and run(client.advance_epoch) == first + 1

    bare = run(KelmClient, net.node_url)
    for call, service in ((bare.scoring_health, "scoring"), (bare.advance_epoch, "admin"),
                          (lambda: bare.score("u", [], [], data=b"x"), "scoring")):
        with pytest.raises(RuntimeError, match=f"^Service not configured: No {service}_url was provided when "
                                               "creating KelmClient$"):
            run(call)

    net.control("fail", method="Health", code="UNAVAILABLE", message="resting", count=1)
    with pytest.raises(RuntimeError, match="^gRPC error: code: '.*', message: .*resting"):
        run(client.scoring_health)
    net.control("reset")


@contextlib.contextmanager
def refusing():
    """A port of 127.0.0.1 nothing listens on, and the cause a client gives."""
    url = closed_port_url()
    yield url, "failed to connect to %s: Connection refused (%s)" % ((url[len("http://"):],) * 2)


@contextlib.contextmanager
def speaking_http1():
    """The standard library's HTTP/1 server on a free port of 127.0.0.1,
    which answers the HTTP/2 preface, a request line it cannot parse, with
    an HTML error page alone, and the cause a client gives; stopped on
    leaving."""
    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    at = "127.0.0.1:%d" % server.server_address[1]
    try:
        yield "http://" + at, ("failed to connect to %s: the server broke HTTP/2 (SETTINGS expected); the client "
                               "sent GOAWAY PROTOCOL_ERROR" % at)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


# A service that cannot be reached fails the client's construction with the
# kind of failure first, then the connection's own cause.
@pytest.mark.parametrize("peer", [refusing, speaking_http1])
@pytest.mark.parametrize("service, prefix", [("faucet_url", ""), ("scoring_url", "Error initializing RPC client: "),
                                             ("admin_url", "Error initializing RPC client: ")])
def test_a_service_that_cannot_be_reached_fails_the_client_with_the_cause(net, peer, service, prefix):
    with peer() as (url, cause):
        with pytest.raises(RuntimeError) as raised:
            run(connect(net, **{service: url}))
    assert str(raised.value) == prefix + "transport error: " + cause
