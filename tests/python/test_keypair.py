"""Keypair: its constructors, exports and signing, against RFC 8032,
hashlib/hmac (BIP-39 seed and SLIP-10 path), nacl, and python3-mnemonic's
English word list."""
import hashlib

import pytest
from mnemonic import Mnemonic

import oracles
from kelm_sdk import Keypair

# RFC 8032 section 7.1: secret keys and their public keys.
RFC8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
    ("f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"),
]

SECRET_TYPE_ERROR = "secret_key must be bytes, a hex string, or a Bech32 kelmprivkey1... string"


@pytest.mark.parametrize("secret, public_key", RFC8032)
def test_rfc8032_keys_give_the_address_of_their_public_key(secret, public_key):
    keypair = Keypair.from_secret_key(bytes.fromhex(secret))
    address = keypair.address()
    assert address == oracles.address_of_public_key(bytes.fromhex(public_key))
    assert len(address) == 64 and address == address.lower() and not address.startswith("0x")
    assert keypair.to_secret_key() == secret


@pytest.mark.parametrize("secret, _", RFC8032[:2])
def test_every_form_of_a_secret_gives_the_same_key(secret, _):
    raw = bytes.fromhex(secret)
    encoded = Keypair.from_secret_key(raw).to_encoded()
    assert encoded.startswith("kelmprivkey1")
    forms = [raw, bytearray(raw), list(raw), tuple(raw), secret, "0x" + secret, secret.upper(), encoded]
    addresses = {Keypair.from_secret_key(form).address() for form in forms}
    assert addresses == {Keypair.from_secret_key(raw).address()}
    assert Keypair.from_encoded(encoded).to_secret_key() == secret
    assert oracles.bech32_decode(encoded) == ("kelmprivkey", b"\x00" + raw)


@pytest.mark.parametrize(
    "secret, message",
    [
        (bytes(31), "Secret key must be exactly 32 bytes, got 31"),
        (bytes(33), "Secret key must be exactly 32 bytes, got 33"),
        ([1] * 5, "Secret key must be exactly 32 bytes, got 5"),
        (b"", "Secret key must be exactly 32 bytes, got 0"),
        ("ab" * 31, "Secret key must be exactly 32 bytes, got 31"),
        ("", "Secret key must be exactly 32 bytes, got 0"),
        ("0x", "Secret key must be exactly 32 bytes, got 0"),
        ("a" * 63, "Invalid hex string: Odd number of digits"),
        ("0X" + "ab" * 32, "Invalid hex string: Invalid character 'X' at position 1"),
        ("0x0x" + "ab" * 31, "Invalid hex string: Invalid character 'x' at position 1"),
        ("ab" * 20 + "g" + "a" * 23, "Invalid hex string: Invalid character 'g' at position 40"),
        ("\u00e9" + "a" * 62, "Invalid hex string: Invalid character '\u00e9' at position 0"),
        ("kelmprivke" + "a" * 54, "Invalid hex string: Invalid character 'k' at position 0"),
        ("kelmprivkey1qqqqqq", "Key error: Failed to decode key: Invalid value was given to the function"),
        (oracles.bech32_encode("otherprivkey", bytes(33)), "Invalid hex string: Invalid character 'o' at position 0"),
        (oracles.bech32_encode("kelmprivkey", b"\x01" + bytes(32)), "Key error: Failed to decode key: Invalid flag byte"),
        (oracles.bech32_encode("kelmprivkey", b"\x07" + bytes(32)), "Key error: Failed to decode key: Invalid bytes"),
        (oracles.bech32_encode("kelmprivkey", bytes(32)),
         "Key error: Failed to decode key: Invalid value was given to the function"),
        (5, SECRET_TYPE_ERROR),
        (None, SECRET_TYPE_ERROR),
        (1.5, SECRET_TYPE_ERROR),
        ({"a": 1}, SECRET_TYPE_ERROR),
        ([300] * 32, SECRET_TYPE_ERROR),
        (["a"] * 32, SECRET_TYPE_ERROR),
    ],
)
def test_from_secret_key_failures(secret, message):
    with pytest.raises(ValueError) as raised:
        Keypair.from_secret_key(secret)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


def _phrases():
    english = Mnemonic("english")
    phrases = [english.to_mnemonic(hashlib.sha256(bytes([n])).digest()[:size])
               for n, size in enumerate([16, 20, 24, 28, 32])]
    return phrases + ["abandon " * 11 + "about", "zoo " * 23 + "vote"]


@pytest.mark.parametrize("phrase", _phrases())
def test_mnemonic_derives_the_slip10_key_at_the_fixed_path(phrase):
    keypair = Keypair.from_mnemonic(phrase)
    secret = oracles.mnemonic_secret(phrase)
    assert keypair.to_secret_key() == secret.hex()
    assert Keypair.from_mnemonic(phrase).address() == keypair.address()
    # However the words are spaced, the phrase is the same.
    assert Keypair.from_mnemonic("  " + "\n\t ".join(phrase.split()) + "\u3000").address() == keypair.address()


@oracles.requires_nacl
@pytest.mark.parametrize("phrase", _phrases()[:3])
def test_mnemonic_address_agrees_with_nacl(phrase):
    import nacl.signing

    public_key = nacl.signing.SigningKey(oracles.mnemonic_secret(phrase)).verify_key.encode()
    assert Keypair.from_mnemonic(phrase).address() == oracles.address_of_public_key(public_key)


@pytest.mark.parametrize(
    "phrase, message",
    [
        ("abandon " * 11 + "abandonx", "Key error: Invalid mnemonic: InvalidWord"),
        ("Abandon " + "abandon " * 10 + "about", "Key error: Invalid mnemonic: InvalidWord"),
        ("abandon " * 11 + "abandon", "Key error: Invalid mnemonic: InvalidChecksum"),
        ("abandon " * 10 + "about", "Key error: Invalid mnemonic: InvalidWordLength(11)"),
        ("", "Key error: Invalid mnemonic: InvalidWordLength(0)"),
    ],
)
def test_mnemonic_failures(phrase, message):
    with pytest.raises(ValueError) as raised:
        Keypair.from_mnemonic(phrase)
    assert str(raised.value) == message


def test_word_list_is_python_mnemonics_english_list():
    words = Mnemonic("english").wordlist
    assert len(words) == 2048
    # A word is valid exactly when python-mnemonic knows it: the last word of
    # "abandon x11 ?" fixes only the checksum, so each list word is either
    # accepted or refused for its checksum, never as an unknown word.
    for word in words[::97] + [words[-1]]:
        try:
            Keypair.from_mnemonic("abandon " * 11 + word)
        except ValueError as error:
            assert str(error) == "Key error: Invalid mnemonic: InvalidChecksum", word


@pytest.mark.parametrize("method", [Keypair.from_mnemonic, Keypair.from_encoded])
def test_text_constructors_want_a_str(method):
    with pytest.raises(TypeError) as raised:
        method(b"abandon")
    name = "mnemonic" if method is Keypair.from_mnemonic else "encoded"
    assert str(raised.value).startswith("argument '%s': " % name)


@pytest.mark.parametrize(
    "encoded, message",
    [
        ("kelmprivkey1", "Key error: Failed to decode key: Invalid value was given to the function"),
        ("not bech32", "Key error: Failed to decode key: Invalid value was given to the function"),
        (oracles.bech32_encode("otherprivkey", bytes(33)),
         "Key error: Failed to decode key: Invalid value was given to the function"),
        (oracles.bech32_encode("kelmprivkey", b"\x01" + bytes(32)), "Key error: Failed to decode key: Invalid flag byte"),
    ],
)
def test_from_encoded_failures(encoded, message):
    with pytest.raises(ValueError) as raised:
        Keypair.from_encoded(encoded)
    assert str(raised.value) == message


def test_generate_makes_distinct_keys_that_round_trip():
    first, second = Keypair.generate(), Keypair.generate()
    assert first.address() != second.address()
    assert Keypair.from_encoded(first.to_encoded()).address() == first.address()
    assert Keypair.from_secret_key(first.to_secret_key()).address() == first.address()


# --- signing ---------------------------------------------------------------

def transaction_data(rate=250, sender=b"\xaa" * 32):
    """BCS bytes of TransactionData V1: SetCommissionRate(rate), the sender,
    one gas reference (id, version 7, digest)."""
    gas = b"\xbb" * 32 + (7).to_bytes(8, "little") + b"\x20" + b"\xcc" * 32
    return b"\x00" + b"\x08" + rate.to_bytes(8, "little") + sender + b"\x01" + gas


def test_sign_returns_the_signed_transaction():
    keypair = Keypair.from_secret_key(bytes.fromhex(RFC8032[0][0]))
    data = transaction_data()
    signed = keypair.sign(data)
    assert signed[:4] == b"\x01\x00\x00\x01"
    assert signed[4:4 + len(data)] == data
    signatures = signed[4 + len(data):]
    assert signatures[:3] == b"\x01\x61\x00" and len(signatures) == 3 + 64 + 32
    public_key = signatures[-32:]
    assert public_key.hex() == RFC8032[0][1]
    assert keypair.sign(data) == signed  # Ed25519 is deterministic
    assert Keypair.from_secret_key(bytes(32)).sign(data) != signed


@oracles.requires_nacl
def test_sign_verifies_with_nacl():
    import nacl.signing

    keypair = Keypair.generate()
    data = transaction_data(rate=10, sender=bytes.fromhex(keypair.address()))
    signed = keypair.sign(data)
    signature, public_key = signed[-96:-32], signed[-32:]
    digest = oracles.blake2b256(b"\x00\x00\x01" + data)
    nacl.signing.VerifyKey(public_key).verify(digest, signature)
    assert oracles.address_of_public_key(public_key) == keypair.address()


@oracles.requires_nacl
def test_signatures_are_pynacls_byte_for_byte():
    import nacl.signing

    secrets = [bytes.fromhex(secret) for secret, _ in RFC8032] + [bytes(32), b"\xff" * 32]
    for secret in secrets:
        keypair = Keypair.from_secret_key(secret)
        signing_key = nacl.signing.SigningKey(secret)
        for rate in (0, 1, 2**64 - 1):
            data = transaction_data(rate=rate)
            signed = keypair.sign(data)
            digest = oracles.blake2b256(b"\x00\x00\x01" + data)
            assert signed[-96:-32] == signing_key.sign(digest).signature
            assert signed[-32:] == bytes(signing_key.verify_key)
        # Signing leaves the exported secret as it was.
        assert keypair.to_secret_key() == secret.hex()


@pytest.mark.parametrize(
    "data, message",
    [
        (transaction_data() + b"\x00", "remaining input"),
        (transaction_data()[:-1], None),
        (b"\x01" + transaction_data()[1:], None),
        (b"", None),
    ],
    ids=["trailing byte", "truncated", "version 1", "empty"],
)
def test_sign_refuses_bytes_that_are_not_transaction_data(data, message):
    with pytest.raises(ValueError) as raised:
        Keypair.generate().sign(data)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("data", [bytearray(transaction_data()), memoryview(transaction_data()), "00", None])
def test_sign_wants_bytes(data):
    with pytest.raises(TypeError) as raised:
        Keypair.generate().sign(data)
    assert str(raised.value).startswith("argument 'tx_data_bytes': ")
