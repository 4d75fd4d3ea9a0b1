"""Just enough BLS12-381 to hand out and check validator keys.

Validators carry BLS12-381 min-sig keys (points of G2, 96 bytes compressed)
and proofs of possession and checkpoint signatures (points of G1, 48 bytes).
Clients decode them and refuse points off the curve or outside the prime
order subgroup, so the network must only ever publish valid points. This
module multiplies the standard generators by a scalar, compresses points in
the usual form (big-endian x, flag bits 0x80 compressed, 0x40 infinity, 0x20
larger y; for G2, x's imaginary part first) and checks compressed points
received in transactions. No signature is made or verified here.
"""

import functools

_X = -0xD201000000010000
R = _X**4 - _X**2 + 1
P = ((_X - 1) ** 2 * R) // 3 + _X  # P % 4 == 3

_G1 = (
    0x17F1D3A73197D7942695638C4FA9AC0FC3688C4F9774B905A14E3A3F171BAC586C55E83FF97A1AEFFB3AF00ADB22C6BB,
    0x08B3F481E3AAA0F1A09E30ED741D8AE4FCF5E095D5D00AF600DB18CB2C04B3EDD03CC744A2888AE40CAA232946C5E7E1,
)
_G2 = (
    (0x024AA2B2F08F0A91260805272DC51051C6E47AD4FA403B02B4510B647AE3D1770BAC0326A805BBEFD48056C8C121BDB8,
     0x13E02B6052719F607DACD3A088274F65596BD0D09920B61AB5DA61BBDC7F5049334CF11213945D57E5AC7D055D042B7E),
    (0x0CE5D527727D6E118CC9CDC6DA2E351AADFD9BAA8CBDD3A76D429A695160D12C923AC9CC3BACA289E193548608B82801,
     0x0606C4A02EA734CC32ACD2B02BC28B99CB3E287E85A763AF267492AB572E99AB3F370D275CEC1DA1AAA9075FF05F79BE),
)


class Fp:
    """The base field; elements are ints modulo P."""
    zero, one = 0, 1

    @staticmethod
    def add(a, b): return (a + b) % P
    @staticmethod
    def sub(a, b): return (a - b) % P
    @staticmethod
    def mul(a, b): return a * b % P
    @staticmethod
    def inv(a): return pow(a, -1, P)
    @staticmethod
    def neg(a): return -a % P

    @staticmethod
    def sqrt(a):
        root = pow(a, (P + 1) // 4, P)
        return root if root * root % P == a % P else None

    @staticmethod
    def is_larger(y):
        """Whether y is the larger of the two square roots (y > P - y)."""
        return y > (P - 1) // 2


class Fp2:
    """The quadratic extension Fp[u]/(u^2 + 1); elements are (c0, c1) pairs."""
    zero, one = (0, 0), (1, 0)

    @staticmethod
    def add(a, b): return ((a[0] + b[0]) % P, (a[1] + b[1]) % P)
    @staticmethod
    def sub(a, b): return ((a[0] - b[0]) % P, (a[1] - b[1]) % P)
    @staticmethod
    def neg(a): return (-a[0] % P, -a[1] % P)

    @staticmethod
    def mul(a, b):
        return ((a[0] * b[0] - a[1] * b[1]) % P, (a[0] * b[1] + a[1] * b[0]) % P)

    @staticmethod
    def inv(a):
        t = pow((a[0] * a[0] + a[1] * a[1]) % P, -1, P)
        return (a[0] * t % P, -a[1] * t % P)

    @staticmethod
    def pow(a, e):
        result = Fp2.one
        while e:
            if e & 1:
                result = Fp2.mul(result, a)
            a = Fp2.mul(a, a)
            e >>= 1
        return result

    @staticmethod
    def sqrt(a):
        # For P = 3 (mod 4): a^((P-3)/4) gives a candidate, fixed up by u or
        # by (1 + alpha)^((P-1)/2).
        a1 = Fp2.pow(a, (P - 3) // 4)
        alpha = Fp2.mul(Fp2.mul(a1, a1), a)
        x0 = Fp2.mul(a1, a)
        if alpha == (P - 1, 0):
            root = Fp2.mul((0, 1), x0)
        else:
            b = Fp2.pow(Fp2.add(Fp2.one, alpha), (P - 1) // 2)
            root = Fp2.mul(b, x0)
        return root if Fp2.mul(root, root) == a else None

    @staticmethod
    def is_larger(y):
        return Fp.is_larger(y[1]) if y[1] else Fp.is_larger(y[0])


class Curve:
    """y^2 = x^3 + b over a field; points are (x, y) pairs, None is infinity."""

    def __init__(self, field, b, generator, size):
        self.f = field
        self.b = b
        self.generator = generator
        self.size = size  # bytes of one coordinate

    def on_curve(self, pt):
        f = self.f
        x, y = pt
        return f.mul(y, y) == f.add(f.mul(f.mul(x, x), x), self.b)

    def add(self, a, b):
        f = self.f
        if a is None:
            return b
        if b is None:
            return a
        if a[0] == b[0]:
            if f.add(a[1], b[1]) == f.zero:
                return None
            slope = f.mul(f.mul(f.mul(a[0], a[0]), 3 if f is Fp else (3, 0)), f.inv(f.add(a[1], a[1])))
        else:
            slope = f.mul(f.sub(b[1], a[1]), f.inv(f.sub(b[0], a[0])))
        x = f.sub(f.sub(f.mul(slope, slope), a[0]), b[0])
        return (x, f.sub(f.mul(slope, f.sub(a[0], x)), a[1]))

    def mul(self, pt, k):
        result = None
        while k:
            if k & 1:
                result = self.add(result, pt)
            pt = self.add(pt, pt)
            k >>= 1
        return result

    def _coords(self, x):
        return [x[1], x[0]] if self.f is Fp2 else [x]

    def compress(self, pt):
        if pt is None:
            return bytes([0xC0]) + bytes(self.size * (2 if self.f is Fp2 else 1) - 1)
        data = bytearray(b"".join(c.to_bytes(48, "big") for c in self._coords(pt[0])))
        data[0] |= 0x80 | (0x20 if self.f.is_larger(pt[1]) else 0)
        return bytes(data)

    def decompress(self, data):
        """The point of a compressed encoding that is in the prime-order subgroup, else None."""
        width = 96 if self.f is Fp2 else 48
        if len(data) != width or not data[0] & 0x80 or data[0] & 0x40:
            return None
        larger = bool(data[0] & 0x20)
        raw = bytes([data[0] & 0x1F]) + data[1:]
        parts = [int.from_bytes(raw[i:i + 48], "big") for i in range(0, width, 48)]
        if any(c >= P for c in parts):
            return None
        x = (parts[1], parts[0]) if self.f is Fp2 else parts[0]
        f = self.f
        y = f.sqrt(f.add(f.mul(f.mul(x, x), x), self.b))
        if y is None:
            return None
        if f.is_larger(y) != larger:
            y = f.neg(y)
        pt = (x, y)
        return pt if self.mul(pt, R) is None else None


G1 = Curve(Fp, 4, _G1, 48)
G2 = Curve(Fp2, (4, 4), _G2, 48)


@functools.lru_cache(maxsize=256)
def g1_point(k):
    """The compressed 48-byte encoding of k times the G1 generator."""
    return G1.compress(G1.mul(G1.generator, k % R))


@functools.lru_cache(maxsize=256)
def g2_point(k):
    """The compressed 96-byte encoding of k times the G2 generator."""
    return G2.compress(G2.mul(G2.generator, k % R))
