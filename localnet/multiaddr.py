"""Checks the multiaddr texts that validators announce.

Every address the network publishes must read back in clients, so a
validator's addresses are accepted only in a common subset of the format:
"/" protocol, then its value where it has one, repeated.
"""

import ipaddress



def _ip4(text):
    octets = text.split(".")
    return len(octets) == 4 and all(o.isdigit() and int(o) < 256 and (o == "0" or o[0] != "0") for o in octets)


_VALUE = {
    "ip4": _ip4,
    "ip6": lambda v: isinstance(ipaddress.ip_address(v), ipaddress.IPv6Address),
    "tcp": lambda v: v.isdigit() and int(v) < 65536,
    "udp": lambda v: v.isdigit() and int(v) < 65536,
    "dns": bool, "dns4": bool, "dns6": bool,
}
_BARE = {"http", "https", "quic", "quic-v1", "tls", "ws", "wss", "noise"}


def is_valid(text):
    """Whether `text` is a multiaddr of the supported protocols; "" is the empty address."""
    if text == "":
        return True
    if not text.startswith("/") or text.endswith("/"):
        return False
    parts = text[1:].split("/")
    i = 0
    while i < len(parts):
        name = parts[i]
        if name in _BARE:
            i += 1
        elif name in _VALUE and i + 1 < len(parts):
            try:
                if not _VALUE[name](parts[i + 1]):
                    return False
            except ValueError:
                return False
            i += 2
        else:
            return False
    return True
