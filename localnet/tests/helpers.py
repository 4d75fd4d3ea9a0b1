"""What the tests need of a client: keys, transaction data, signing."""

import nacl.signing

from localnet import crypto, ledger, records, wire
from localnet.bcs import Variant

KELM = ledger.SHANNONS


class Wallet:
    """An Ed25519 account that builds and signs transactions."""

    def __init__(self, secret):
        self.key = nacl.signing.SigningKey(secret)
        self.address = crypto.address_of_key(bytes(self.key.verify_key))

    @staticmethod
    def numbered(n):
        return Wallet(bytes([n]) * 32)

    def data(self, kind_name, gas, **fields):
        return Variant("V1", {"kind": Variant(kind_name, fields), "sender": self.address, "gas_payment": gas})

    def signature(self, data):
        return b"\x00" + self.key.sign(crypto.signing_digest(data)).signature + bytes(self.key.verify_key)

    def signed(self, data, pb, signer=None):
        """(the kelm.rpc.Transaction, its signatures) of `data`, signed by `signer` (self by default)."""
        raw = (signer or self).signature(data)
        return wire.transaction_to_wire(data, pb), [wire.signature_to_wire(raw, pb)]


def coins(chain, address):
    """The current coins of an address, largest first."""
    return sorted(chain.store.owned_by(address, "Coin"), key=lambda c: -c.coin_balance())


def fund(chain, wallet, amounts):
    """Pays `amounts` (shannons) to `wallet` from the faucet's account, one new coin each."""
    faucet = Wallet(chain.accounts["faucet"].secret)
    gas = coins(chain, faucet.address)[0]
    data = faucet.data("PayCoins", [gas.ref()], coins=[gas.ref()], amounts=list(amounts),
                       recipients=[wallet.address] * len(amounts))
    executed = chain.execute(*faucet.signed(data, chain.pb))
    assert executed.effects.status.success, executed.effects.status
    return executed


def run(chain, wallet, kind_name, gas=None, **fields):
    """Signs and executes a kind paid by the wallet's largest coin (or `gas`); returns the executed transaction."""
    gas = gas or coins(chain, wallet.address)[0]
    data = wallet.data(kind_name, [gas.ref()], **fields)
    return chain.execute(*wallet.signed(data, chain.pb))


def failure_kind(executed):
    status = executed.effects.status
    return None if status.success else status.error.kind


def tensor(values):
    return records.Tensor.vector([ledger.f32(v) for v in values])
