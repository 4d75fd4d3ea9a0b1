"""The faucet, scoring and admin services: gRPC with canonical-encoded bodies.

- "/faucet.Faucet/RequestGas": pays the recipient `GRANT_COINS` coins of
  `GRANT_AMOUNT` each from the faucet's account, in an ordinary signed
  PayCoins transaction executed like any user's.
- "/scoring.Scoring/Score": a deterministic stand-in for scoring: the same
  request always gives the same answer (see `score`); "Health" is true.
- "/admin.Admin/AdvanceEpoch": closes the epoch and returns the new one.
"""

import math
import random

import nacl.signing

from . import bcs, crypto, records, wire
from .bcs import Variant
from .grpc import GrpcError, Router, bcs_codec, invalid_argument
from .ledger import SHANNONS, f32

GRANT_COINS, GRANT_AMOUNT = 5, 200 * SHANNONS


def faucet_router(chain, faults):
    key = nacl.signing.SigningKey(chain.accounts["faucet"].secret)
    sender = chain.accounts["faucet"].address

    async def request_gas(request):
        try:
            recipient = crypto.parse_address(request["recipient"])
        except ValueError as e:
            raise invalid_argument("recipient", str(e)) from None
        coins = chain.store.owned_by(sender, "Coin")
        coin = max(coins, key=lambda c: c.coin_balance())
        data = Variant("V1", {
            "kind": Variant("PayCoins", {"coins": [coin.ref()], "amounts": [GRANT_AMOUNT] * GRANT_COINS,
                                         "recipients": [recipient] * GRANT_COINS}),
            "sender": sender, "gas_payment": [coin.ref()]})
        signature = b"\x00" + key.sign(crypto.signing_digest(data)).signature + bytes(key.verify_key)
        executed = chain.execute(wire.transaction_to_wire(data, chain.pb), [wire.signature_to_wire(signature, chain.pb)])
        if not executed.effects.status.success:
            raise GrpcError("INTERNAL", f"the faucet's transfer failed: {executed.effects.status.error.description}")
        return {"status": "Success", "coins_sent": [
            {"amount": GRANT_AMOUNT, "id": "0x" + change.object_id, "transfer_tx_digest": executed.digest}
            for change in executed.effects.changed_objects
            if change.id_operation == 2 and change.output_owner.address == crypto.address_text(recipient)]}

    router = Router(faults.before_call)
    router.unary("/faucet.Faucet/RequestGas", *bcs_codec(records.GasRequest, records.GasResponse), request_gas)
    return router


def score(request):
    """Scores each model against the data: a deterministic function of the request.

    The returned embedding is the target embedding moved a little; each
    model's distance grows with how far its manifest "is" from the data (a
    hash of both), and its loss follows. The winner is the nearest model.
    """
    seed = crypto.blake2b256(bcs.to_bytes(records.ScoreRequest, request))
    rng = random.Random(seed)
    embedding = [f32(v + rng.uniform(-0.05, 0.05)) for v in request["target_embedding"]]
    spread = math.sqrt(sum((a - b) ** 2 for a, b in zip(embedding, request["target_embedding"])))
    distance, loss = [], []
    for manifest in request["model_manifests"]:
        h = crypto.blake2b256(seed, manifest["checksum"].encode(), manifest["url"].encode())
        factor = int.from_bytes(h[:4], "little") / 2**32
        distance.append(f32(spread + factor))
        loss.append(f32(factor / 2))
    winner = min(range(len(distance)), key=distance.__getitem__) if distance else 0
    return {"winner": winner, "loss_score": loss, "embedding": embedding, "distance": distance}


def scoring_router(faults):
    async def score_call(request):
        return score(request)

    async def health(request):
        return {"healthy": True}

    router = Router(faults.before_call)
    router.unary("/scoring.Scoring/Score", *bcs_codec(records.ScoreRequest, records.ScoreResponse), score_call)
    router.unary("/scoring.Scoring/Health", *bcs_codec(records.HealthRequest, records.HealthResponse), health)
    return router


def admin_router(chain, faults):
    async def advance_epoch(request):
        return {"epoch": chain.advance_epoch()}

    router = Router(faults.before_call)
    router.unary("/admin.Admin/AdvanceEpoch",
                 *bcs_codec(records.AdvanceEpochRequest, records.AdvanceEpochResponse), advance_epoch)
    return router
