"""The KelmClient constructor (presets, checks, connections) and the three
identity methods, against the local network and closed ports."""
import asyncio

import pytest

from kelm_sdk import KelmClient
from network import closed_port_url, run, script

UNKNOWN = 'Unknown chain "{}". Supported: "testnet", "localnet"'


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "Either rpc_url or chain must be provided"),
    ((None,), {"scoring_url": "http://s", "admin_url": "http://a", "faucet_url": "http://f"},
     "Either rpc_url or chain must be provided"),
    ((), {"chain": ""}, UNKNOWN.format("")),
    ((), {"chain": "Testnet"}, UNKNOWN.format("Testnet")),
    (("http://127.0.0.1:1",), {"chain": "mainnet"}, UNKNOWN.format("mainnet")),
    (("http://n",), {"chain": "testnet"}, 'Cannot provide rpc_url or faucet_url when chain="testnet"'),
    ((), {"chain": "testnet", "faucet_url": "https://faucet.example"},
     'Cannot provide rpc_url or faucet_url when chain="testnet"'),
    ((), {"rpc_url": "http://n", "chain": "localnet"}, 'Cannot provide rpc_url or faucet_url when chain="localnet"'),
    ((), {"chain": "localnet", "faucet_url": "http://f"}, 'Cannot provide rpc_url or faucet_url when chain="localnet"'),
])
def test_preset_checks_raise_at_the_call(args, kwargs, text):
    # No running loop: the check must come first, before any awaitable.
    with pytest.raises(ValueError) as e:
        KelmClient(*args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("args, kwargs, text", [
    (("http://a", "http://b"), {}, "KelmClient() takes from 0 to 1 positional arguments but 2 were given"),
    ((), {"rpc": "http://a"}, "KelmClient() got an unexpected keyword argument 'rpc'"),
    ((b"http://a",), {}, "argument 'rpc_url': "),
    ((), {"chain": 1}, "argument 'chain': "),
    (("http://a",), {"faucet_url": ["x"]}, "argument 'faucet_url': "),
])
def test_argument_types_raise_at_the_call(args, kwargs, text):
    with pytest.raises(TypeError) as e:
        KelmClient(*args, **kwargs)
    assert str(e.value).startswith(text)


def test_construction_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        KelmClient("http://127.0.0.1:9000")


def test_an_unreachable_node_is_noticed_by_the_first_call():
    async def main():
        client = await KelmClient(closed_port_url())
        assert type(client) is KelmClient
        with pytest.raises(RuntimeError) as e:
            await client.get_chain_identifier()
        return str(e.value)
    assert asyncio.run(main()).startswith("status: Unavailable, message: ")


def test_every_service_connected(localnet):
    async def body(client):
        return await client.get_chain_identifier(), await client.get_server_version(), await client.check_api_version()
    assert run(localnet, body, faucet_url=localnet.faucet_url, scoring_url=localnet.scoring_url,
               admin_url=localnet.admin_url) == ("localnet", "kelm-localnet/0.1.9", None)


def construction_error(*args, **kwargs):
    async def main():
        await KelmClient(*args, **kwargs)
    with pytest.raises(RuntimeError) as e:
        asyncio.run(main())
    return str(e.value)


@pytest.mark.parametrize("service", ["scoring_url", "admin_url"])
def test_unreachable_scoring_or_admin_fails_the_construction(localnet, service):
    text = construction_error(localnet.node_url, **{service: closed_port_url()})
    assert text.startswith("Error initializing RPC client: transport error")


def test_an_unreachable_faucet_fails_with_the_bare_transport_text(localnet):
    assert construction_error(localnet.node_url, faucet_url=closed_port_url()).startswith("transport error")
    assert construction_error(localnet.node_url, faucet_url="http://[::1").startswith("invalid URI")


def test_bad_node_urls_fail_the_construction():
    assert construction_error("not a url at all").startswith("Error initializing RPC client: ")
    assert construction_error("https:///no-host").startswith("Error initializing RPC client: ")


def test_localnet_preset_keeps_a_given_admin_url():
    # Scoring defaults to 127.0.0.1:9124, the given admin_url is used; one of
    # them is down, so the build fails on a connection, not on a check.
    text = construction_error(chain="localnet", admin_url=closed_port_url())
    assert text.startswith("Error initializing RPC client: transport error")


def test_identity_texts_pass_unchanged(localnet):
    script(localnet, "GetServiceInfo", {"chain": " Odd Chain\n", "server": "X/1"})
    script(localnet, "GetServiceInfo", {"chain": " Odd Chain\n", "server": "X/1"})

    async def body(client):
        return await client.get_chain_identifier(), await client.get_server_version()
    assert run(localnet, body) == (" Odd Chain\n", "X/1")


@pytest.mark.parametrize("field, method, message", [
    ("chain", "get_chain_identifier", "chain not found in service info response"),
    ("server", "get_server_version", "server_version not found in service info response"),
])
def test_missing_identity_fields_are_not_found_statuses(localnet, field, method, message):
    reply = {"chain": "localnet", "server": "kelm-localnet/0.1.9"}
    del reply[field]
    script(localnet, "GetServiceInfo", reply)

    async def body(client):
        with pytest.raises(RuntimeError) as e:
            await getattr(client, method)()
        return str(e.value)
    text = run(localnet, body)
    assert text.startswith(f'status: NotFound, message: "{message}", details: ')


@pytest.mark.parametrize("server, accepted", [
    ("0.1.9", True), ("node/0.1.9", True), ("a/b/0.1.9", True),
    ("0.1.9/x", False), ("0.1.90", False), ("v0.1.9", False), ("node/0.1.8", False), ("", False),
])
def test_check_api_version(localnet, server, accepted):
    script(localnet, "GetServiceInfo", {"chain": "localnet", "server": server})

    async def body(client):
        try:
            return await client.check_api_version()
        except RuntimeError as e:
            return str(e)
    expected = None if accepted else (
        "Client/Server api version mismatch, client api version : 0.1.9, server api version : " + server)
    assert run(localnet, body) == expected


def test_check_api_version_without_a_server_version(localnet):
    script(localnet, "GetServiceInfo", {"chain": "localnet"})

    async def body(client):
        with pytest.raises(RuntimeError) as e:
            await client.check_api_version()
        return str(e.value)
    assert run(localnet, body) == "Some requested entity was not found: server_version not found in service info response"


def test_identity_methods_take_no_arguments(localnet):
    async def body(client):
        for method in (client.get_chain_identifier, client.get_server_version, client.check_api_version):
            with pytest.raises(TypeError):
                method(1)
    run(localnet, body)


def test_many_concurrent_calls_on_one_client(localnet):
    async def body(client):
        return await asyncio.gather(*(client.get_chain_identifier() for _ in range(2000)))
    assert run(localnet, body) == ["localnet"] * 2000


def test_cancelled_calls_leave_the_client_usable(localnet):
    async def body(client):
        for delay in (0, 0.0005, 0.002, 0.01):
            tasks = [asyncio.ensure_future(client.get_chain_identifier()) for _ in range(50)]
            await asyncio.sleep(delay)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        return await client.get_chain_identifier()
    assert run(localnet, body) == "localnet"
