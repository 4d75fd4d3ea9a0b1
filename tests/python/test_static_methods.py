"""KelmClient's static methods: amounts, weight encryption against
cryptography's AES-CTR, commitments against hashlib, model manifests."""
import hashlib
import math
import random
import types

import pytest

import oracles
from kelm_sdk import KelmClient

U64_MAX = 2**64 - 1


def expected_shannons(kelm):
    product = float(kelm) * 1e9
    if math.isnan(product) or product <= 0:
        return 0
    if product >= 2.0**64:
        return U64_MAX
    return int(product)  # truncates toward zero


@pytest.mark.parametrize(
    "kelm, shannons",
    [
        (1.5, 1_500_000_000),
        (0.3, 300_000_000),
        (8.2, 8_199_999_999),
        (1.005, 1_004_999_999),
        (2, 2_000_000_000),
        (True, 1_000_000_000),
        (0.0, 0),
        (-0.0, 0),
        (-1.0, 0),
        (float("nan"), 0),
        (float("-inf"), 0),
        (1e20, U64_MAX),
        (float("inf"), U64_MAX),
        (18446744073.709553, U64_MAX),  # 2**64 / 1e9 rounds up to 2**64
        (18446744073.70955, 18446744073709549568),
        (1e-10, 0),
    ],
)
def test_to_shannons_table(kelm, shannons):
    result = KelmClient.to_shannons(kelm)
    assert result == shannons and type(result) is int


def test_to_shannons_truncates_like_python_int():
    rng = random.Random(5)
    values = [rng.uniform(-5, 5) for _ in range(300)] + [rng.uniform(0, 2e10) for _ in range(300)]
    values += [10.0**e for e in range(-12, 12)]
    for kelm in values:
        assert KelmClient.to_shannons(kelm) == expected_shannons(kelm), kelm


@pytest.mark.parametrize("shannons, kelm", [(1, 1e-9), (0, 0.0), (U64_MAX, 18446744073.709553), (1_500_000_000, 1.5)])
def test_to_kelm(shannons, kelm):
    assert KelmClient.to_kelm(shannons) == kelm
    assert KelmClient.to_kelm(shannons) == float(shannons) / 1e9


@pytest.mark.parametrize(
    "call, exception, prefix",
    [
        (lambda: KelmClient.to_kelm(-1), OverflowError, None),
        (lambda: KelmClient.to_kelm(2**64), OverflowError, None),
        (lambda: KelmClient.to_kelm(1.0), TypeError, "argument 'shannons': "),
        (lambda: KelmClient.to_kelm("1"), TypeError, "argument 'shannons': "),
        (lambda: KelmClient.to_shannons("1.0"), TypeError, "argument 'kelm': "),
        (lambda: KelmClient.to_shannons(None), TypeError, "argument 'kelm': "),
    ],
)
def test_amount_argument_errors(call, exception, prefix):
    with pytest.raises(exception) as raised:
        call()
    assert type(raised.value) is exception
    if prefix is not None:
        assert str(raised.value).startswith(prefix)
    else:
        assert not str(raised.value).startswith("argument")


# --- weights ---------------------------------------------------------------

LENGTHS = [0, 1, 15, 16, 17, 31, 1000, 65537]


def sample(length, seed=1):
    return random.Random(seed * 7919 + length).randbytes(length)


@oracles.requires_cryptography
@pytest.mark.parametrize("length", LENGTHS)
def test_encrypt_weights_is_aes256_ctr_with_a_zero_counter(length):
    data, key = sample(length), sample(32, seed=2)
    expected = oracles.aes256_ctr_zero_iv(key, data)
    for key_form in (key, bytearray(key), list(key), oracles.b58encode(key)):
        ciphertext, key_text = KelmClient.encrypt_weights(data, key_form)
        assert ciphertext == expected
        assert oracles.b58decode(key_text) == key
    assert KelmClient.decrypt_weights(expected, oracles.b58encode(key)) == data


@oracles.requires_cryptography
def test_encrypt_weights_without_key_returns_the_key_it_drew():
    data = sample(100)
    ciphertext, key_text = KelmClient.encrypt_weights(data)
    key = oracles.b58decode(key_text)
    assert len(key) == 32
    assert ciphertext == oracles.aes256_ctr_zero_iv(key, data)


@pytest.mark.parametrize("length", LENGTHS)
def test_decrypt_undoes_encrypt(length):
    data = sample(length)
    ciphertext, key = KelmClient.encrypt_weights(data)
    assert type(ciphertext) is bytes and len(ciphertext) == length
    assert KelmClient.decrypt_weights(ciphertext, key) == data
    assert KelmClient.decrypt_weights(ciphertext, oracles.b58decode(key)) == data
    # A random key leaves a one-byte input as it was once in 256 draws; from
    # 8 bytes on that chance is nil, so only those are checked for change.
    if length >= 8:
        assert ciphertext != data
        assert KelmClient.decrypt_weights(ciphertext, bytes(32)) != data


def test_keys_drawn_are_different():
    assert KelmClient.encrypt_weights(b"x")[1] != KelmClient.encrypt_weights(b"x")[1]


@pytest.mark.parametrize(
    "key, message",
    [
        (bytes(31), "key must be exactly 32 bytes"),
        (bytes(33), "key must be exactly 32 bytes"),
        ([0] * 31, "key must be exactly 32 bytes"),
        ("", "key must be exactly 32 bytes"),
        (oracles.b58encode(bytes(31)), "key must be exactly 32 bytes"),
        (oracles.b58encode(b"\x01" * 33), "key must be exactly 32 bytes"),
        ("0", "Invalid base58 key: Invalid value was given to the function"),
        ("Il" * 22, "Invalid base58 key: Invalid value was given to the function"),
        (5, "key must be bytes or a base58 string"),
        (1.0, "key must be bytes or a base58 string"),
        ([300] * 32, "key must be bytes or a base58 string"),
    ],
)
@pytest.mark.parametrize("method", ["encrypt_weights", "decrypt_weights"])
def test_key_failures(method, key, message):
    with pytest.raises(ValueError) as raised:
        getattr(KelmClient, method)(b"data", key)
    assert str(raised.value) == message


def test_decrypt_weights_refuses_none_as_key():
    with pytest.raises(ValueError) as raised:
        KelmClient.decrypt_weights(b"data", None)
    assert str(raised.value) == "key must be bytes or a base58 string"


@pytest.mark.parametrize("method", ["encrypt_weights", "decrypt_weights", "commitment"])
@pytest.mark.parametrize("data", [bytearray(b"abc"), memoryview(b"abc"), "abc", [1, 2], None])
def test_data_must_be_bytes(method, data):
    args = (data,) if method == "commitment" else (data, bytes(32))
    with pytest.raises(TypeError) as raised:
        getattr(KelmClient, method)(*args)
    assert str(raised.value).startswith("argument 'data': ")


def test_data_is_checked_before_the_key():
    with pytest.raises(TypeError):
        KelmClient.encrypt_weights("abc", 5)


# --- commitments -----------------------------------------------------------

def first_data_with_zero_hash_prefix():
    """Data whose BLAKE2b-256 begins with a zero byte: its Base58 text must
    begin with "1"."""
    n = 0
    while oracles.blake2b256(n.to_bytes(4, "little"))[0] != 0:
        n += 1
    return n.to_bytes(4, "little")


@pytest.mark.parametrize("data", [b"", b"abc", sample(10_000), first_data_with_zero_hash_prefix()])
def test_commitment_is_base58_of_blake2b_256(data):
    text = KelmClient.commitment(data)
    assert text == oracles.b58encode(hashlib.blake2b(data, digest_size=32).digest())
    assert oracles.b58decode(text) == hashlib.blake2b(data, digest_size=32).digest()


def test_commitment_keeps_leading_zero_bytes():
    assert KelmClient.commitment(first_data_with_zero_hash_prefix()).startswith("1")


# --- model manifests -------------------------------------------------------

def test_model_manifest_with_only_a_url():
    manifest = KelmClient.model_manifest("https://example.com/w")
    assert type(manifest) is types.SimpleNamespace
    assert vars(manifest) == {"url": "https://example.com/w"}
    with pytest.raises(AttributeError):
        manifest.checksum


def test_model_manifest_sets_given_attributes_in_order():
    manifest = KelmClient.model_manifest(
        "not even a url", encrypted_weights=bytearray(b"w"), checksum="c", size=0, decryption_key="k"
    )
    expected = [
        ("url", "not even a url"),
        ("encrypted_weights", b"w"),
        ("checksum", "c"),
        ("size", 0),
        ("decryption_key", "k"),
    ]
    assert list(vars(manifest).items()) == expected
    assert type(manifest.encrypted_weights) is bytes
    assert KelmClient.model_manifest("u", [1, 2, 255]).encrypted_weights == b"\x01\x02\xff"
    assert vars(KelmClient.model_manifest("u", None, None, None, None)) == {"url": "u"}
    assert vars(KelmClient.model_manifest("u", checksum="c", size=2**64 - 1)) == {
        "url": "u", "checksum": "c", "size": 2**64 - 1}


@pytest.mark.parametrize(
    "kwargs, exception, argument",
    [
        ({"url": 5}, TypeError, "url"),
        ({"url": "u", "encrypted_weights": "text"}, TypeError, "encrypted_weights"),
        ({"url": "u", "encrypted_weights": 5}, TypeError, "encrypted_weights"),
        ({"url": "u", "checksum": b"c"}, TypeError, "checksum"),
        ({"url": "u", "size": "1"}, TypeError, "size"),
        ({"url": "u", "size": 1.0}, TypeError, "size"),
        ({"url": "u", "decryption_key": 1}, TypeError, "decryption_key"),
        ({"url": "u", "size": -1}, OverflowError, None),
        ({"url": "u", "size": 2**64}, OverflowError, None),
        ({"url": "u", "encrypted_weights": [256]}, OverflowError, None),
    ],
)
def test_model_manifest_argument_errors(kwargs, exception, argument):
    with pytest.raises(exception) as raised:
        KelmClient.model_manifest(**kwargs)
    assert type(raised.value) is exception
    if argument is not None:
        assert str(raised.value).startswith("argument '%s': " % argument)
