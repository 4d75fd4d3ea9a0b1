"""Independent implementations the tests compare the module with.

nacl and cryptography are Debian's CPython builds; PyPy sees them in
dist-packages but cannot load their compiled parts, so tests that need them
are skipped there."""
import hashlib
import hmac

import pytest

try:
    import nacl.signing

    nacl.signing.SigningKey(bytes(32))
    HAVE_NACL = True
except Exception:  # ImportError, or a compiled part that does not load
    HAVE_NACL = False

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    Cipher(algorithms.AES(bytes(32)), modes.CTR(bytes(16))).encryptor()
    HAVE_CRYPTOGRAPHY = True
except Exception:
    HAVE_CRYPTOGRAPHY = False

requires_nacl = pytest.mark.skipif(
    not HAVE_NACL, reason="python3-nacl cannot be loaded by this interpreter (Debian builds it for CPython only)"
)
requires_cryptography = pytest.mark.skipif(
    not HAVE_CRYPTOGRAPHY,
    reason="python3-cryptography cannot be loaded by this interpreter (Debian builds it for CPython only)",
)

B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data):
    number = int.from_bytes(data, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = B58_ALPHABET[digit] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def b58decode(text):
    number = 0
    for char in text:
        number = number * 58 + B58_ALPHABET.index(char)
    body = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return b"\0" * (len(text) - len(text.lstrip("1"))) + body


def blake2b256(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def address_of_public_key(public_key):
    return blake2b256(b"\x00" + public_key).hex()


def mnemonic_secret(phrase, path=(44, 784, 0, 0, 0)):
    """BIP-39 seed (empty passphrase), then SLIP-10 Ed25519 along hardened `path`."""
    seed = hashlib.pbkdf2_hmac("sha512", phrase.encode(), b"mnemonic", 2048)
    node = hmac.new(b"ed25519 seed", seed, hashlib.sha512).digest()
    for index in path:
        data = b"\x00" + node[:32] + (index | 0x80000000).to_bytes(4, "big")
        node = hmac.new(node[32:], data, hashlib.sha512).digest()
    return node[:32]


def aes256_ctr_zero_iv(key, data):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(bytes(16))).encryptor()
    return encryptor.update(data) + encryptor.finalize()


# Bech32 (BIP-173), over bytes.
_BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def _bech32_polymod(values):
    generator = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    checksum = 1
    for value in values:
        top = checksum >> 25
        checksum = (checksum & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            checksum ^= generator[i] if (top >> i) & 1 else 0
    return checksum


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _regroup(data, source_bits, target_bits):
    accumulator, bits, out = 0, 0, []
    for value in data:
        accumulator = accumulator << source_bits | value
        bits += source_bits
        while bits >= target_bits:
            bits -= target_bits
            out.append(accumulator >> bits & (1 << target_bits) - 1)
    if bits and source_bits == 8:
        out.append(accumulator << (target_bits - bits) & (1 << target_bits) - 1)
    return out


def bech32_encode(hrp, data):
    values = _regroup(data, 8, 5)
    polymod = _bech32_polymod(_hrp_expand(hrp) + values + [0] * 6) ^ 1
    checksum = [polymod >> 5 * (5 - i) & 31 for i in range(6)]
    return hrp + "1" + "".join(_BECH32_CHARSET[v] for v in values + checksum)


def bech32_decode(text):
    hrp, _, data = text.rpartition("1")
    values = [_BECH32_CHARSET.index(c) for c in data]
    assert _bech32_polymod(_hrp_expand(hrp) + values) == 1, "bad checksum"
    return hrp, bytes(_regroup(values[:-6], 5, 8))
