"""Binding of arguments to the names of the text signatures, and the type
check of self. The texts are the module's own, the same on every
interpreter; argument errors of methods without parameters are the
interpreter's."""
import pytest

from kelm_sdk import KelmClient, Keypair

KEY = Keypair.from_secret_key(bytes(32))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: KelmClient.to_kelm(), "KelmClient.to_kelm() missing 1 required positional argument: 'shannons'"),
        (lambda: KelmClient.decrypt_weights(), "KelmClient.decrypt_weights() missing 2 required positional arguments: 'data' and 'key'"),
        (lambda: KelmClient.decrypt_weights(key=b""), "KelmClient.decrypt_weights() missing 1 required positional argument: 'data'"),
        (lambda: KelmClient.model_manifest(size=1), "KelmClient.model_manifest() missing 1 required positional argument: 'url'"),
        (lambda: KEY.sign(), "Keypair.sign() missing 1 required positional argument: 'tx_data_bytes'"),
        (lambda: KelmClient.commitment(b"", data=b""), "KelmClient.commitment() got multiple values for argument 'data'"),
        (lambda: KelmClient.to_shannons(kelm=1.0, amount=2.0), "KelmClient.to_shannons() got an unexpected keyword argument 'amount'"),
        (lambda: Keypair.from_mnemonic(phrase="x"), "Keypair.from_mnemonic() got an unexpected keyword argument 'phrase'"),
        (lambda: KEY.sign(b"", tx=b""), "Keypair.sign() got an unexpected keyword argument 'tx'"),
        (lambda: KelmClient.to_kelm(1, 2), "KelmClient.to_kelm() takes 1 positional arguments but 2 were given"),
        (lambda: KEY.sign(b"", b""), "Keypair.sign() takes 1 positional arguments but 2 were given"),
        (lambda: KelmClient.encrypt_weights(b"", None, None), "KelmClient.encrypt_weights() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: KelmClient.model_manifest(*"abcdef"), "KelmClient.model_manifest() takes from 1 to 5 positional arguments but 6 were given"),
    ],
)
def test_binding_failures(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_arguments_bind_by_position_or_keyword():
    assert KelmClient.to_kelm(shannons=5) == KelmClient.to_kelm(5)
    data, key = KelmClient.encrypt_weights(key=bytes(32), data=b"weights")
    assert KelmClient.decrypt_weights(key=key, data=data) == b"weights"
    assert KelmClient.model_manifest("u", None, None, 3).size == 3


@pytest.mark.parametrize("name", ["address", "to_secret_key", "to_encoded"])
def test_self_must_be_a_keypair(name):
    with pytest.raises(TypeError) as raised:
        getattr(Keypair, name)(5)
    assert str(raised.value) == "'int' object is not an instance of 'Keypair'"
    with pytest.raises(TypeError):  # the interpreter's own text
        getattr(KEY, name)(1)


def test_sign_checks_self_after_binding():
    with pytest.raises(TypeError) as raised:
        Keypair.sign("not a keypair", b"")
    assert str(raised.value) == "'str' object is not an instance of 'Keypair'"


def test_methods_without_parameters_refuse_arguments():
    with pytest.raises(TypeError):
        Keypair.generate(1)
