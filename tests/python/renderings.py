"""Helpers for the rendering tests: the text forms of the samples' values,
computed here independently, and an exact view of a rendered tree."""
import base64
import struct
from types import SimpleNamespace

from oracles import b58encode


class Expected:
    """An expected namespace: its attributes in the order written here, which
    a rendered SimpleNamespace must show in vars() on either interpreter.
    (PyPy would not keep the order of a SimpleNamespace made from keywords,
    so the expectation is not one.)"""

    def __init__(self, attributes):
        self.attributes = list(attributes.items())


def ns(**attributes):
    return Expected(attributes)


def keyed(mapping):
    """A namespace whose attribute names are not identifiers (ids, addresses,
    digests, Base64 names)."""
    return Expected(mapping)


def filled(byte, length=32):
    return bytes([byte]) * length


def object_id(byte):
    return "0x" + filled(byte).hex()


def address(byte):
    return filled(byte).hex()


def digest(byte):
    return b58encode(filled(byte))


def b64(data):
    return base64.b64encode(data).decode()


def authority_name(byte):
    return b64(filled(byte, 96))


def tensor(*values):
    return ns(dtype=0, bytes=list(struct.pack("<%df" % len(values), *values)), shape=[len(values)])


def shape(value):
    """The tree with every container tagged by its kind and attributes kept
    in order, so that a namespace differs from a dict, a tuple from a list,
    True from 1, and attribute order counts."""
    if isinstance(value, SimpleNamespace):
        return ("ns", [(name, shape(item)) for name, item in vars(value).items()])
    if isinstance(value, Expected):
        return ("ns", [(name, shape(item)) for name, item in value.attributes])
    if isinstance(value, dict):
        return ("dict", [(key, shape(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [shape(item) for item in value])
    if isinstance(value, tuple):
        return ("tuple", [shape(item) for item in value])
    if type(value) is float:  # its bits: NaN equals NaN, -0.0 differs from 0.0
        return ("float", struct.pack("<d", value))
    return (type(value).__name__, value)


def assert_renders_as(actual, expected):
    assert shape(actual) == shape(expected)
