"""The module frame: its two classes, their method tables with text
signatures and docstrings, and what the classes refuse."""
import inspect

import pytest

import kelm_sdk
from kelm_sdk import KelmClient, Keypair

CLIENT_STATIC_METHODS = {
    "encrypt_weights": (
        "(data, key=None)",
        "Encrypt model weights with AES-256-CTR (zero IV).\n"
        "Returns (encrypted_bytes, key_base58).\n"
        "Key can be raw 32 bytes or a Base58 string.",
    ),
    "decrypt_weights": (
        "(data, key)",
        "Decrypt model weights with AES-256-CTR (zero IV).\nKey can be raw 32 bytes or a Base58 string.",
    ),
    "commitment": ("(data)", "Compute the Blake2b-256 hash of data. Returns a Base58 string."),
    "to_shannons": ("(kelm)", "Convert KELM to shannons (the smallest on-chain unit)."),
    "to_kelm": ("(shannons)", "Convert shannons to KELM."),
    "model_manifest": (
        "(url, encrypted_weights=None, checksum=None, size=None, decryption_key=None)",
        "Build a ModelManifest for use with ``score()``.\n\n"
        "Two forms:\n"
        "- ``model_manifest(url=..., encrypted_weights=..., decryption_key=...)``\n"
        "- ``model_manifest(url=..., checksum=..., size=..., decryption_key=...)``",
    ),
}

KEYPAIR_STATIC_METHODS = {
    "generate": ("()", "Generate a random Ed25519 keypair."),
    "from_secret_key": (
        "(secret)",
        "Create a keypair from a 32-byte secret key (raw bytes, hex string,\n"
        "or Bech32-encoded ``kelmprivkey1...`` string).",
    ),
    "from_mnemonic": ("(mnemonic)", "Derive a keypair from a BIP39 mnemonic phrase."),
    "from_encoded": (
        "(encoded)",
        "Create a keypair from a Bech32-encoded private key (``kelmprivkey1...``).\n"
        "This is the format produced by ``kelm keytool export``.",
    ),
}

KEYPAIR_INSTANCE_METHODS = {
    "address": ("($self)", "Return the KELM address (0x-prefixed hex) for this keypair."),
    "sign": (
        "($self, tx_data_bytes)",
        "Sign BCS-encoded TransactionData bytes.\nReturns BCS-encoded signed Transaction bytes.",
    ),
    "to_secret_key": ("($self)", "Export the secret key as a hex string (64 hex chars = 32 bytes)."),
    "to_encoded": (
        "($self)",
        "Export as a Bech32-encoded string (``kelmprivkey1...``).\n"
        "This format can be imported via ``kelm keytool import``.",
    ),
}


def test_module_holds_exactly_the_two_classes():
    assert kelm_sdk.__doc__ == "Python SDK for the KELM network."
    public = {name for name in vars(kelm_sdk) if not name.startswith("__")}
    assert public == {"KelmClient", "Keypair"}
    assert KelmClient.__name__ == "KelmClient" and Keypair.__name__ == "Keypair"


def test_class_docstrings_and_signature():
    assert KelmClient.__doc__ == "A client for interacting with the KELM network via gRPC."
    assert KelmClient.__text_signature__ == (
        "(rpc_url=None, *, chain=None, scoring_url=None, admin_url=None, faucet_url=None)"
    )
    assert Keypair.__doc__ == "Ed25519 keypair for signing KELM transactions."


@pytest.mark.parametrize(
    "cls, table, kind",
    [
        (KelmClient, CLIENT_STATIC_METHODS, staticmethod),
        (Keypair, KEYPAIR_STATIC_METHODS, staticmethod),
        (Keypair, KEYPAIR_INSTANCE_METHODS, None),
    ],
    ids=["KelmClient static", "Keypair static", "Keypair instance"],
)
def test_method_tables(cls, table, kind):
    for name, (signature, doc) in table.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name
        if kind is staticmethod:
            assert isinstance(inspect.getattr_static(cls, name), staticmethod), name
    instance = Keypair.generate()
    for name, (signature, doc) in KEYPAIR_INSTANCE_METHODS.items():
        bound = getattr(instance, name)
        assert bound.__doc__ == doc and bound.__text_signature__ == signature


def test_classes_have_no_other_methods():
    def own(cls):
        return {name for name in vars(cls) if not name.startswith("__")}

    assert own(KelmClient) == set(CLIENT_STATIC_METHODS)
    assert own(Keypair) == set(KEYPAIR_STATIC_METHODS) | set(KEYPAIR_INSTANCE_METHODS)


def test_keypair_cannot_be_called():
    with pytest.raises(TypeError):
        Keypair()
    with pytest.raises(TypeError):
        Keypair.__new__(Keypair)
    assert type(Keypair.generate()) is Keypair


@pytest.mark.parametrize("cls", [KelmClient, Keypair])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})
