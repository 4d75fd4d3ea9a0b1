"""Canonical binary encoding (BCS): a reader, a writer and schema combinators.

A record is declared once as a schema value (`Struct`, `Enum`, `Vec`, ...)
and the same declaration both writes and reads it, so the two directions
cannot drift apart. Decoded values are plain Python data:

- integers and booleans as `int` / `bool`, byte strings and fixed arrays as
  `bytes`, texts as `str`;
- a `Struct` as a dict of its fields in declaration order;
- an `Enum` as a `Variant(name, value)`, where the value is `None` for a unit
  variant, a dict for a variant with inline fields, or the payload's value;
- `Option` as `None` or the value, `Vec` as a list, `Tuple` as a tuple.

Named containers (structs, enums, newtypes) count against a nesting budget
of 500, and every failure raises `BcsError` with the canonical message text.
"""

import struct
from typing import NamedTuple

MAX_DEPTH = 500
MAX_SEQUENCE = 2**31 - 1


class BcsError(ValueError):
    """A decoding or encoding failure; `str()` is the canonical message."""


class Variant(NamedTuple):
    name: str
    value: object = None


class _Depth:
    """The nesting budget of named containers, shared by writing and reading."""

    depth = MAX_DEPTH

    def enter(self, name):
        if self.depth == 0:
            raise BcsError(f"exceeded max container depth while entering: {name}")
        self.depth -= 1

    def leave(self):
        self.depth += 1


class Writer(_Depth):
    def __init__(self):
        self.out = bytearray()

    def raw(self, data):
        self.out += data

    def uleb(self, n):
        while n >= 0x80:
            self.out.append((n & 0x7F) | 0x80)
            n >>= 7
        self.out.append(n)

    def length(self, n):
        if n > MAX_SEQUENCE:
            raise BcsError(f"exceeded max sequence length: {n}")
        self.uleb(n)


class Reader(_Depth):
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if len(self.data) - self.pos < n:
            raise BcsError("unexpected end of input")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def uleb(self):
        value = 0
        for i in range(5):
            byte = self.take(1)[0]
            value |= (byte & 0x7F) << (7 * i)
            if not byte & 0x80:
                if i > 0 and byte == 0:
                    raise BcsError("ULEB128 encoding was not minimal in size")
                if value >= 2**32:
                    break
                return value
        raise BcsError("ULEB128-encoded integer did not fit in the target size")

    def length(self):
        n = self.uleb()
        if n > MAX_SEQUENCE:
            raise BcsError(f"exceeded max sequence length: {n}")
        return n

    def finish(self):
        if self.pos != len(self.data):
            raise BcsError("remaining input")


def to_bytes(schema, value):
    w = Writer()
    schema.write(w, value)
    return bytes(w.out)


def from_bytes(schema, data):
    """Decodes one whole value; bytes left over are an error."""
    r = Reader(data)
    value = schema.read(r)
    r.finish()
    return value


class Int:
    def __init__(self, width):
        self.width = width
        self.fmt = {1: "<B", 2: "<H", 4: "<I", 8: "<Q", 16: None}[width]

    def write(self, w, v):
        if not 0 <= v < 2 ** (8 * self.width):
            raise BcsError(f"integer {v} out of range for u{8 * self.width}")
        w.raw(v.to_bytes(self.width, "little"))

    def read(self, r):
        return int.from_bytes(r.take(self.width), "little")


U8, U16, U32, U64, U128 = Int(1), Int(2), Int(4), Int(8), Int(16)


class _Bool:
    def write(self, w, v):
        w.raw(b"\x01" if v else b"\x00")

    def read(self, r):
        b = r.take(1)[0]
        if b > 1:
            raise BcsError("expected boolean")
        return b == 1


class _F32:
    def write(self, w, v):
        w.raw(struct.pack("<f", v))

    def read(self, r):
        return struct.unpack("<f", r.take(4))[0]


class _Bytes:
    """A byte string: ULEB128 length, then the bytes."""

    def write(self, w, v):
        w.length(len(v))
        w.raw(v)

    def read(self, r):
        return r.take(r.length())


class _Text:
    def write(self, w, v):
        data = v.encode()
        w.length(len(data))
        w.raw(data)

    def read(self, r):
        data = r.take(r.length())
        try:
            return data.decode()
        except UnicodeDecodeError:
            raise BcsError("malformed utf8") from None


Bool, F32, Bytes, Text = _Bool(), _F32(), _Bytes(), _Text()


class Fixed:
    """A fixed-size byte array written without a length."""

    def __init__(self, size):
        self.size = size

    def write(self, w, v):
        if len(v) != self.size:
            raise BcsError(f"expected {self.size} bytes, got {len(v)}")
        w.raw(v)

    def read(self, r):
        return r.take(self.size)


class ByteArray32:
    """A 32-byte value written as a byte string, so with the length 0x20."""

    def write(self, w, v):
        if len(v) != 32:
            raise BcsError(f"invalid length {len(v)}, expected an byte array of size 32")
        w.length(32)
        w.raw(v)

    def read(self, r):
        n = r.length()
        data = r.take(n)
        if n != 32:
            raise BcsError(f"invalid length {n}, expected an byte array of size 32")
        return data


class Option:
    def __init__(self, inner):
        self.inner = inner

    def write(self, w, v):
        if v is None:
            w.raw(b"\x00")
        else:
            w.raw(b"\x01")
            self.inner.write(w, v)

    def read(self, r):
        tag = r.take(1)[0]
        if tag == 0:
            return None
        if tag == 1:
            return self.inner.read(r)
        raise BcsError("expected option type")


class Vec:
    def __init__(self, inner):
        self.inner = inner

    def write(self, w, v):
        w.length(len(v))
        for item in v:
            self.inner.write(w, item)

    def read(self, r):
        # Elements are appended as they arrive: a forged count never makes
        # the reader hold more than the input backs.
        return [self.inner.read(r) for _ in range(r.length())]


class Tuple:
    """A plain tuple: its parts back to back, not a named container."""

    def __init__(self, *parts):
        self.parts = parts

    def write(self, w, v):
        for part, item in zip(self.parts, v, strict=True):
            part.write(w, item)

    def read(self, r):
        return tuple(part.read(r) for part in self.parts)


class Fields:
    """Fields back to back, in declaration order: the body of a record or of an enum variant."""

    def __init__(self, fields):
        self.fields = fields

    def write(self, w, v):
        for name, schema in self.fields:
            schema.write(w, v[name])

    def read(self, r):
        return {name: schema.read(r) for name, schema in self.fields}


class Newtype:
    """A named wrapper around one value; adds no bytes, only a level."""

    def __init__(self, name, inner):
        self.name = name
        self.inner = inner

    def write(self, w, v):
        w.enter(self.name)
        self.inner.write(w, v)
        w.leave()

    def read(self, r):
        r.enter(self.name)
        value = self.inner.read(r)
        r.leave()
        return value


def Struct(name, fields):
    """A named record: its fields in declaration order."""
    return Newtype(name, Fields(fields))


class Inline(Fields):
    """The fields of an enum variant declared with the variant itself (no level of their own)."""


class Enum:
    """A tagged union: ULEB128 variant index, then the variant's payload.

    `variants` lists (name, payload) in index order; a payload is None (unit
    variant), `Inline([...])` (fields of the variant itself, at the enum's
    own level) or any schema (a newtype variant).
    """

    def __init__(self, name, variants):
        self.name = name
        self.variants = variants
        self.index = {vname: i for i, (vname, _) in enumerate(variants)}

    def names(self):
        return [vname for vname, _ in self.variants]

    def write(self, w, v):
        w.enter(self.name)
        i = self.index[v.name]
        w.uleb(i)
        payload = self.variants[i][1]
        if payload is not None:
            payload.write(w, v.value)
        w.leave()

    def read(self, r):
        r.enter(self.name)
        i = r.uleb()
        if i >= len(self.variants):
            raise BcsError(f"invalid value: integer `{i}`, expected variant index 0 <= i < {len(self.variants)}")
        vname, payload = self.variants[i]
        value = payload.read(r) if payload is not None else None
        r.leave()
        return Variant(vname, value)


class Mapped:
    """Reads and writes `inner`, converting the value on the way.

    `decode` turns the inner value into the record's value and may raise
    `BcsError` for a record's own check; `encode` is its inverse.
    """

    def __init__(self, inner, decode, encode):
        self.inner = inner
        self.decode = decode
        self.encode = encode

    def write(self, w, v):
        self.inner.write(w, self.encode(v))

    def read(self, r):
        return self.decode(self.inner.read(r))
