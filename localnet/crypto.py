"""Hashes, text forms and signature checks of the ledger.

Digests are Blake2b with a 32-byte output. A record's digest hashes its
type name, "::" and its canonical bytes; a transaction is signed over the
digest of its intent message (the three intent bytes, then the data).
"""

import hashlib
import string

import nacl.exceptions
import nacl.signing

from . import bcs, records

B58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
_B58_INDEX = {c: i for i, c in enumerate(B58_ALPHABET)}


def blake2b256(*parts):
    h = hashlib.blake2b(digest_size=32)
    for part in parts:
        h.update(part)
    return h.digest()


def b58encode(data):
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, rem = divmod(n, 58)
        out = B58_ALPHABET[rem] + out
    zeros = len(data) - len(data.lstrip(b"\x00"))
    return "1" * zeros + out


def b58decode(text):
    n = 0
    for c in text:
        if c not in _B58_INDEX:
            raise ValueError(f"invalid Base58 character {c!r}")
        n = n * 58 + _B58_INDEX[c]
    zeros = len(text) - len(text.lstrip("1"))
    body = n.to_bytes((n.bit_length() + 7) // 8, "big") if n else b""
    return b"\x00" * zeros + body


def parse_digest(text):
    """A Base58 digest text of exactly 32 bytes."""
    data = b58decode(text)
    if len(data) != 32:
        raise ValueError("Invalid digest length. Expected 32 bytes")
    return data


def parse_address(text):
    """An address or object id: "0x" and up to 64 hex digits, or exactly 64 digits."""
    if text.startswith("0x"):
        digits = text[2:]
        if len(digits) > 64:
            raise ValueError(f"not an address: {text!r}")
        digits = digits.rjust(64, "0")
    elif len(text) == 64:
        digits = text
    else:
        raise ValueError(f"not an address: {text!r}")
    if not all(c in string.hexdigits for c in digits):
        raise ValueError(f"not an address: {text!r}")
    return bytes.fromhex(digits)


def address_text(raw):
    """An address as the node writes it: 64 lowercase hex digits."""
    return raw.hex()


def id_text(raw):
    """An object id in its display form: "0x" and 64 lowercase hex digits."""
    return "0x" + raw.hex()


def address_of_key(public_key):
    """The account address of an Ed25519 public key."""
    return blake2b256(b"\x00", public_key)


def transaction_digest(data):
    return blake2b256(b"TransactionData::", bcs.to_bytes(records.TransactionData, data))


def object_digest(obj):
    return blake2b256(b"Object::", bcs.to_bytes(records.Object, obj))


def signing_digest(data):
    message = {"intent": records.TRANSACTION_INTENT, "value": data}
    return blake2b256(bcs.to_bytes(records.IntentMessage, message))


def verify_ed25519(public_key, signature, message):
    try:
        nacl.signing.VerifyKey(public_key).verify(message, signature)
        return True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError, TypeError):
        return False


def multisig_address(multisig_pk):
    """A multisig account's address: the flag 0x02, the threshold, then each member's key and weight."""
    parts = [b"\x02", multisig_pk["threshold"].to_bytes(2, "little")]
    for key, weight in multisig_pk["pk_map"]:
        parts += [b"\x00", key.value, bytes([weight])]
    return blake2b256(*parts)


def verify_user_signature(sig, digest):
    """Checks a user signature over `digest`; returns the signer's address, or raises ValueError."""
    if sig.name == "Signature":
        raw = sig.value
        if not verify_ed25519(raw[65:97], raw[1:65], digest):
            raise ValueError("signature does not verify")
        return address_of_key(raw[65:97])
    ms = sig.value
    members = ms["multisig_pk"]["pk_map"]
    signers = [i for i in range(len(members)) if ms["bitmap"] >> i & 1]
    if len(signers) != len(ms["sigs"]):
        raise ValueError("multisig bitmap does not match its signatures")
    weight = 0
    for index, member_sig in zip(signers, ms["sigs"]):
        key, member_weight = members[index]
        if not verify_ed25519(key.value, member_sig.value, digest):
            raise ValueError(f"multisig member {index} signature does not verify")
        weight += member_weight
    if weight < ms["multisig_pk"]["threshold"]:
        raise ValueError("multisig signers do not reach the threshold")
    return multisig_address(ms["multisig_pk"])
