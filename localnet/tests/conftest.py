import asyncio

import pytest

from localnet import chain as chain_module, faults, node as node_module


@pytest.fixture
def chain():
    return chain_module.Chain()


@pytest.fixture
def node(chain):
    return node_module.Node(chain, faults.Faults())


@pytest.fixture
def call():
    """Runs one of the node's coroutines to its end."""
    return asyncio.run
