"""The module frame: its two classes, their method tables with text
signatures and docstrings, and what the classes refuse."""
import copy
import inspect
import pickle
import pydoc
import sys
import types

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

# In the order in which the class lists its methods.
CLIENT_INSTANCE_METHODS = {
    "get_chain_identifier": ("($self)", 'Get the human-readable chain name (e.g. "testnet", "localnet").'),
    "get_server_version": ("($self)", "Get the server version string."),
    "get_balance": ("($self, address)", "Get the balance (in KELM) for the given address."),
    "get_object": ("($self, object_id)", "Get an object by its hex ID. Returns a Python object with attribute access."),
    "get_protocol_version": ("($self)", "Get the current protocol version."),
    "get_architecture_version": ("($self)", "Get the current model architecture version from the network."),
    "get_epoch": ("($self, epoch=None)", "Get epoch info as a Python object. Pass None (or omit) for latest epoch."),
    "get_latest_system_state": (
        "($self)",
        "Get the latest system state as a Python object.\n\n"
        "The SDK returns `SystemState` (a versioned enum). We unwrap the inner\n"
        "variant so callers can access `state.epoch` directly.",
    ),
    "execute_transaction": (
        "($self, tx_bytes)", "Execute a signed transaction (BCS bytes). Returns effects as a Python object."),
    "get_transaction": (
        "($self, digest)", "Get a transaction by its digest string. Returns effects as a Python object."),
    "simulate_transaction": ("($self, tx_data_bytes)", "Simulate a transaction (unsigned BCS TransactionData bytes)."),
    "get_latest_checkpoint": ("($self)", "Get the latest checkpoint summary as a Python object."),
    "get_checkpoint_summary": ("($self, sequence_number)", "Get a checkpoint summary by sequence number."),
    "get_object_with_version": ("($self, object_id, version)", "Get an object by its hex ID and version."),
    "list_owned_objects": ("($self, owner, object_type=None, limit=None)", "List objects owned by an address."),
    "list_targets": (
        "($self, status=None, claimable=False, epoch=None, limit=None, read_mask=None)",
        "List targets with optional filtering.\n"
        "Defaults to status=\"open\". Pass claimable=True to show claimable targets.",
    ),
    "get_embedding_dim": ("($self)", "Get the target embedding dimension from the current system parameters."),
    "get_model_min_stake": (
        "($self)", "Get the minimum model stake (in shannons) from the current system parameters."),
    "get_active_models": (
        "($self)",
        "Get all active (revealed) models with decoded embeddings.\n\n"
        "Returns a list of objects, each with:\n"
        "- ``model_id``, ``owner``: hex strings\n"
        "- ``embedding``: list of floats (decoded from on-chain KelmTensor)\n"
        "- ``stake``: float in KELM (not shannons)\n"
        "- ``commission_rate``, ``next_epoch_commission_rate``: basis points\n"
        "- ``commit_epoch``: epoch when the model was committed\n"
        "- ``has_pending_update``: whether a weight update is in flight\n\n"
        "Only models that have been revealed (have an embedding) are included.",
    ),
    "get_model_manifests": (
        "($self, model_ids_or_target)", "Look up revealed model manifests from the system state model registry."),
    "check_api_version": ("($self)", "Check if the client API version matches the server version."),
    "get_targets": (
        "($self, status=None, claimable=False, epoch=None, limit=None)",
        "List targets as typed Target objects.\n"
        "Defaults to status=\"open\". Pass claimable=True to show claimable targets.",
    ),
    "wait_for_next_epoch": ("($self, timeout=120.0)", "Poll until the epoch changes. Returns the new epoch number."),
    "get_next_epoch_timestamp": (
        "($self)",
        "Get the estimated UNIX timestamp (ms) when the next epoch starts.\n\n"
        "Computed as: epoch_start_timestamp_ms + epoch_duration_ms",
    ),
    "get_following_epoch_timestamp": (
        "($self)",
        "Get the estimated UNIX timestamp (ms) when the epoch after next starts.\n\n"
        "Computed as: epoch_start_timestamp_ms + 2 * epoch_duration_ms.\n"
        "Useful for scheduling actions that require two epoch boundaries\n"
        "(e.g., claiming rewards after submitting data).",
    ),
    "advance_epoch": ("($self)", "Trigger epoch advancement on localnet. Returns new epoch number."),
    "request_faucet": ("($self, address)", "Request funds from the faucet."),
    "fetch_model": ("($self, model_id)", "Fetch model weights via the fullnode proxy."),
    "fetch_submission_data": ("($self, target_id)", "Fetch submission data via the fullnode proxy."),
    "score": (
        "($self, data_url, models, target_embedding, data=None, data_checksum=None, data_size=None, seed=0)",
        "Score model manifests against a data submission.",
    ),
    "scoring_health": ("($self)", "Health check against the scoring service."),
    "commit_model": (
        "($self, signer, weights_url, encrypted_weights, decryption_key, embedding, commission_rate, "
        "stake_amount=None)",
        "Commit a model: computes manifest, commitments, signs, and executes.\n"
        "Returns the model_id as a hex string.\n"
        "`stake_amount` is in KELM (e.g. `5.0`). If omitted, uses the network's minimum model stake.",
    ),
    "reveal_model": (
        "($self, signer, model_id, decryption_key, embedding)",
        "Reveal a model: provides decryption key and embedding, signs, and executes.",
    ),
    "submit_data": (
        "($self, signer, target_id, data, data_url, model_id, embedding, distance_score, loss_score)",
        "Submit data: computes commitment/checksum/size from data bytes,\n"
        "auto-selects a bond coin, signs, and executes.",
    ),
    "claim_rewards": ("($self, signer, target_id)", "Claim rewards: signs and executes a ClaimRewards transaction."),
    "transfer_coin": (
        "($self, signer, recipient, amount)",
        "Transfer KELM to a recipient. `amount` is in KELM (e.g. `0.5`).\n"
        "Auto-fetches a coin, signs, and executes.",
    ),
    "transfer_objects": (
        "($self, signer, recipient, object_ids)",
        "Transfer objects to a recipient by their IDs. Auto-fetches refs, signs, and executes.",
    ),
    "pay_coins": (
        "($self, signer, recipients, amounts)",
        "Pay KELM to multiple recipients. `amounts` are in KELM (e.g. `[0.25, 0.25]`).\n"
        "Auto-fetches coins, signs, and executes.",
    ),
    "add_stake": (
        "($self, signer, validator, amount=None)",
        "Add stake to a validator. `amount` is in KELM (e.g. `1.0`).\n"
        "If omitted, stakes the entire coin. Auto-fetches a coin, signs, and executes.",
    ),
    "withdraw_stake": (
        "($self, signer, staked_kelm_id)",
        "Withdraw stake. Accepts a staked object ID string, auto-fetches the ref, signs, and executes.",
    ),
    "add_stake_to_model": (
        "($self, signer, model_id, amount=None)",
        "Add stake to a model. `amount` is in KELM (e.g. `5.0`).\n"
        "If omitted, stakes the entire coin. Auto-fetches a coin, signs, and executes.",
    ),
    "commit_model_update": (
        "($self, signer, model_id, weights_url, encrypted_weights, decryption_key, embedding)",
        "Commit a model update: computes manifest and commitments, signs, and executes.",
    ),
    "reveal_model_update": (
        "($self, signer, model_id, decryption_key, embedding)",
        "Reveal a model update: provides decryption key and embedding, signs, and executes.",
    ),
    "deactivate_model": ("($self, signer, model_id)", "Deactivate a model: signs and executes."),
    "set_model_commission_rate": (
        "($self, signer, model_id, new_rate)",
        "Set a model's commission rate: signs and executes.",
    ),
    "report_model": ("($self, signer, model_id)", "Report a model: signs and executes."),
    "undo_report_model": ("($self, signer, model_id)", "Undo a model report: signs and executes."),
    "report_submission": ("($self, signer, target_id)", "Report a submission: signs and executes."),
    "undo_report_submission": ("($self, signer, target_id)", "Undo a submission report: signs and executes."),
    "add_validator": (
        "($self, signer, pubkey_bytes, network_pubkey_bytes, worker_pubkey_bytes, proof_of_possession, "
        "net_address, p2p_address, primary_address, proxy_address)",
        "Add a validator: signs and executes.",
    ),
    "remove_validator": ("($self, signer, pubkey_bytes)", "Remove a validator: signs and executes."),
    "update_validator_metadata": (
        "($self, signer, next_epoch_network_address=None, next_epoch_p2p_address=None, "
        "next_epoch_primary_address=None, next_epoch_proxy_address=None, next_epoch_protocol_pubkey=None, "
        "next_epoch_worker_pubkey=None, next_epoch_network_pubkey=None, next_epoch_proof_of_possession=None)",
        "Update validator metadata: signs and executes.",
    ),
    "set_validator_commission_rate": (
        "($self, signer, new_rate)",
        "Set validator commission rate: signs and executes.",
    ),
    "report_validator": ("($self, signer, reportee)", "Report a validator: signs and executes."),
    "undo_report_validator": ("($self, signer, reportee)", "Undo a validator report: signs and executes."),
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
        (KelmClient, CLIENT_INSTANCE_METHODS, None),
        (Keypair, KEYPAIR_STATIC_METHODS, staticmethod),
        (Keypair, KEYPAIR_INSTANCE_METHODS, None),
    ],
    ids=["KelmClient static", "KelmClient instance", "Keypair static", "Keypair instance"],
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


def test_classes_list_their_methods_in_order_and_no_others():
    def own(cls):
        return [name for name in vars(cls) if not name.startswith("__")]

    assert own(KelmClient) == list(CLIENT_STATIC_METHODS) + list(CLIENT_INSTANCE_METHODS)
    assert own(Keypair) == list(KEYPAIR_STATIC_METHODS) + list(KEYPAIR_INSTANCE_METHODS)
    assert len(own(KelmClient)) == 61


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


def test_instance_methods_introspect_as_methods():
    k = Keypair.generate()
    assert str(inspect.signature(k.sign)) == "(tx_data_bytes)"
    assert str(inspect.signature(k.address)) == "()"
    assert str(inspect.signature(Keypair.sign)) == "(self, /, tx_data_bytes)"
    if sys.implementation.name == "cpython":
        assert isinstance(inspect.getattr_static(Keypair, "sign"), types.MethodDescriptorType)
        text = pydoc.render_doc(Keypair, renderer=pydoc.plaintext)
        assert "sign(self, /, tx_data_bytes)" in text
        assert "address(self, /)" in text
        assert "from builtins.type" not in text.split("Class methods")[0]


@pytest.mark.parametrize(
    "refused",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda k: k.__reduce__(), lambda k: k.__reduce_ex__(2)],
    ids=["pickle", "copy", "deepcopy", "__reduce__", "__reduce_ex__"],
)
def test_keypairs_cannot_be_pickled_or_copied(refused):
    # A pickle could not carry the key; refusing beats writing one that
    # cannot be loaded.
    with pytest.raises(TypeError) as raised:
        refused(Keypair.generate())
    assert str(raised.value) == "cannot pickle 'Keypair' object"


@pytest.mark.skipif(sys.implementation.name != "cpython", reason="PyPy 3.9 has no immutable heap types")
@pytest.mark.parametrize("cls", [KelmClient, Keypair])
def test_classes_are_immutable(cls):
    with pytest.raises(TypeError, match="immutable type"):
        cls.address = 1
    with pytest.raises(TypeError, match="immutable type"):
        del cls.__doc__
