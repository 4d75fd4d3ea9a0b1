"""Hostile and unusual inputs: sequences whose __len__ lies, and Keypair
objects that were allocated without going through the module. Each must
end in an ordinary exception, never in a crash or a made-up key."""
import os
import subprocess
import sys

import pytest

from kelm_sdk import KelmClient, Keypair
from sanitizer_reports import assert_no_sanitizer_report


class LyingLength:
    """A sequence of four zero bytes that claims about 2**62 items."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index >= 4:
            raise IndexError(index)
        return 0


class LyingList(list):
    def __len__(self):
        return 2**62


SECRET_TYPE_ERROR = "secret_key must be bytes, a hex string, or a Bech32 kelmprivkey1... string"
KEY_TYPE_ERROR = "key must be bytes or a base58 string"


CALLS_TAKING_A_BYTE_SEQUENCE = [
    lambda s: Keypair.from_secret_key(s),
    lambda s: KelmClient.encrypt_weights(b"data", s),
    lambda s: KelmClient.decrypt_weights(b"data", s),
    lambda s: KelmClient.model_manifest("u", s),
]
CALL_IDS = ["from_secret_key", "encrypt_weights", "decrypt_weights", "model_manifest"]


@pytest.mark.parametrize("sequence", [LyingLength(), LyingList([1] * 32)], ids=["sequence", "list subclass"])
@pytest.mark.parametrize("call", CALLS_TAKING_A_BYTE_SEQUENCE, ids=CALL_IDS)
def test_a_sequence_length_is_not_trusted_for_allocation(sequence, call):
    # Reading past the real items raises IndexError, which reaches the caller.
    with pytest.raises(IndexError):
        call(sequence)


class Boom(Exception):
    pass


class RaisingItems:
    """A sequence of 32 items whose item 3 raises `error`."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 32

    def __getitem__(self, index):
        if index == 3:
            raise self.error
        return 0


@pytest.mark.parametrize("error", [Boom("from __getitem__"), KeyboardInterrupt()], ids=["Boom", "KeyboardInterrupt"])
@pytest.mark.parametrize("call", CALLS_TAKING_A_BYTE_SEQUENCE, ids=CALL_IDS)
def test_an_exception_raised_by_the_argument_propagates_unchanged(error, call):
    with pytest.raises(type(error)) as raised:
        call(RaisingItems(error))
    assert raised.value is error


@pytest.mark.parametrize(
    "call, message",
    [
        (CALLS_TAKING_A_BYTE_SEQUENCE[0], SECRET_TYPE_ERROR),
        (CALLS_TAKING_A_BYTE_SEQUENCE[1], KEY_TYPE_ERROR),
        (CALLS_TAKING_A_BYTE_SEQUENCE[2], KEY_TYPE_ERROR),
    ],
    ids=CALL_IDS[:3],
)
@pytest.mark.parametrize("items", [[0] * 31 + ["a"], [0] * 31 + [256], [0] * 31 + [-1], [0] * 31 + [1.0]])
def test_items_that_are_not_bytes_are_only_a_type_mismatch(call, message, items):
    # Not a byte sequence, and not a str either: the method's own ValueError.
    with pytest.raises(ValueError) as raised:
        call(items)
    assert str(raised.value) == message


def test_long_byte_sequences_convert_whole():
    # Longer than any room reserved ahead, so the copy grows on the way.
    data = [n % 256 for n in range(200_000)]
    manifest = KelmClient.model_manifest("u", data)
    assert manifest.encrypted_weights == bytes(data)
    assert KelmClient.model_manifest("u", tuple(data[:3])).encrypted_weights == bytes([0, 1, 2])


# Run in a child interpreter: replacing Keypair.__new__ changes the class for
# the rest of the process.
UNCONSTRUCTED = r"""
from kelm_sdk import KelmClient, Keypair

made = []
for cls in (Keypair, KelmClient):
    try:
        made.append(object.__new__(cls))  # CPython refuses, PyPy allows
    except TypeError:
        pass
try:
    Keypair.__new__ = staticmethod(lambda cls: object.__new__(cls))
    made.append(Keypair())
except TypeError as error:  # CPython: the class is immutable
    print("immutable:", error)

signer = Keypair.from_secret_key(bytes(32))
calls = {
    Keypair: [
        lambda k: k.address(),
        lambda k: k.to_secret_key(),
        lambda k: k.to_encoded(),
        lambda k: k.sign(b""),
        lambda k: Keypair.sign(k, b""),
    ],
    KelmClient: [lambda c: c.get_server_version(), lambda c: c.get_balance("0x1")],
}
for k in made:
    for call in calls[type(k)]:
        try:
            print("returned", repr(call(k)))
        except TypeError as error:
            print(error)
    del k
print(signer.address() == Keypair.from_secret_key(bytes(32)).address())
"""


def test_objects_allocated_around_their_constructors_are_refused():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run(
        [sys.executable, "-c", UNCONSTRUCTED], env=env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert_no_sanitizer_report(result.stderr)
    lines = result.stdout.splitlines()
    assert lines[-1] == "True"
    if sys.implementation.name == "cpython":
        # No way to make an instance without a key.
        assert lines[:-1] == ["immutable: cannot set '__new__' attribute of immutable type 'kelm_sdk.Keypair'"]
    else:
        assert len(lines[:-1]) == 2 + 5 + 5  # one client, two keypairs
        assert set(lines[:-1]) == {
            "'Keypair' object was never initialised: make one with a static method such as Keypair.generate()",
            "'KelmClient' object was never initialised: make one with await KelmClient(...)",
        }
