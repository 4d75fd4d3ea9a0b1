"""Between the node API's messages and the canonical records.

A transaction arrives as a kelm.rpc.Transaction; the node rebuilds the
canonical transaction data from it field by field, so the digest and the
signature are checked against bytes this node made itself. Each transaction
kind is one row of `KIND_FIELDS`: the chain field, the wire field and how
the value is read. Objects, owners and references go the other way.
"""

import re

from . import crypto, ledger, protos, records
from .bcs import Variant

OWNER_KINDS = {"AddressOwner": 1, "Shared": 2, "Immutable": 3}


class WireError(ValueError):
    """A field of a received message that cannot be used; `field` names it."""

    def __init__(self, field, description):
        super().__init__(f"{field}: {description}")
        self.field = field
        self.description = description


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


# --- readers of wire fields (message, field name, path) -> chain value --------

def _present(msg, name, path):
    if not msg.HasField(name):
        raise WireError(path, "missing")
    return getattr(msg, name)


def _address(msg, name, path):
    try:
        return crypto.parse_address(_present(msg, name, path))
    except ValueError as e:
        raise WireError(path, str(e)) from None


def _u64(msg, name, path):
    return _present(msg, name, path)


def _opt_u64(msg, name, path):
    return getattr(msg, name) if msg.HasField(name) else None


def _bytes(msg, name, path):
    return _present(msg, name, path)


def _opt_bytes(msg, name, path):
    return getattr(msg, name) if msg.HasField(name) else None


def _bytes32(msg, name, path):
    value = _present(msg, name, path)
    if len(value) != 32:
        raise WireError(path, f"must be 32 bytes, got {len(value)}")
    return value


def object_ref(ref, path):
    if not ref.HasField("digest"):
        raise WireError(path + ".digest", "missing")
    try:
        digest = crypto.parse_digest(ref.digest)
    except ValueError as e:
        raise WireError(path + ".digest", str(e)) from None
    return (_address(ref, "object_id", path + ".object_id"), _u64(ref, "version", path + ".version"), digest)


def _ref(msg, name, path):
    if not msg.HasField(name):
        raise WireError(path, "missing")
    return object_ref(getattr(msg, name), path)


def _refs(msg, name, path):
    return [object_ref(ref, f"{path}[{i}]") for i, ref in enumerate(getattr(msg, name))]


def _addresses(msg, name, path):
    out = []
    for i, text in enumerate(getattr(msg, name)):
        try:
            out.append(crypto.parse_address(text))
        except ValueError as e:
            raise WireError(f"{path}[{i}]", str(e)) from None
    return out


def _amounts(msg, name, path):
    # An absent list and an empty one look the same on the wire; see
    # `transaction_data_candidates`.
    return list(getattr(msg, name))


def _vector(msg, name, path):
    return records.Tensor.vector([ledger.f32(v) for v in getattr(msg, name)])


def _scalar(msg, name, path):
    return records.Tensor.scalar(ledger.f32(_present(msg, name, path)))


def manifest_from_wire(msg, path):
    if msg.WhichOneof("version") != "manifest_v1":
        raise WireError(path, "missing manifest version")
    v1 = msg.manifest_v1
    url = _present(v1, "url", path + ".url")
    if not v1.HasField("metadata") or v1.metadata.WhichOneof("version") != "metadata_v1":
        raise WireError(path + ".metadata", "missing")
    meta = v1.metadata.metadata_v1
    return records.manifest(url, _bytes32(meta, "checksum", path + ".metadata.checksum"),
                            _u64(meta, "size", path + ".metadata.size"))


def _manifest(msg, name, path):
    if not msg.HasField(name):
        raise WireError(path, "missing")
    return manifest_from_wire(getattr(msg, name), path)


def _submission_manifest(msg, name, path):
    if not msg.HasField(name) or not getattr(msg, name).HasField("manifest"):
        raise WireError(path, "missing")
    return manifest_from_wire(getattr(msg, name).manifest, path + ".manifest")


class _Field:
    """How one wire field of a kind member reads into a chain value and writes back."""

    def __init__(self, read, write):
        self.read = read
        self.write = write


def _set(msg, name, value):
    if value is not None:
        setattr(msg, name, value)


ADDRESS = _Field(_address, lambda msg, name, v: setattr(msg, name, crypto.address_text(v)))
OBJECT_ID = _Field(_address, lambda msg, name, v: setattr(msg, name, crypto.id_text(v)))
U64 = _Field(_u64, _set)
OPT_U64 = _Field(_opt_u64, _set)
BYTES = _Field(_bytes, _set)
OPT_BYTES = _Field(_opt_bytes, _set)
BYTES32 = _Field(_bytes32, _set)
REF = _Field(_ref, lambda msg, name, v: getattr(msg, name).CopyFrom(ref_to_wire(v, protos.load())))
REFS = _Field(_refs, lambda msg, name, v: getattr(msg, name).extend(ref_to_wire(r, protos.load()) for r in v))
ADDRESSES = _Field(_addresses, lambda msg, name, v: getattr(msg, name).extend(crypto.address_text(a) for a in v))
AMOUNTS = _Field(_amounts, lambda msg, name, v: getattr(msg, name).extend(v or []))
VECTOR = _Field(_vector, lambda msg, name, v: getattr(msg, name).extend(v.values))
SCALAR = _Field(_scalar, lambda msg, name, v: setattr(msg, name, v.values[0]))
MANIFEST = _Field(_manifest, lambda msg, name, v: getattr(msg, name).CopyFrom(
    manifest_to_wire(records.manifest_parts(v), protos.load())))
SUBMISSION_MANIFEST = _Field(_submission_manifest, lambda msg, name, v: getattr(msg, name).manifest.CopyFrom(
    manifest_to_wire(records.manifest_parts(v), protos.load())))

_REVEAL = [("model_id", OBJECT_ID), ("decryption_key", BYTES32), ("embedding", VECTOR)]
_COMMITMENTS = [("weights_commitment", BYTES32), ("embedding_commitment", BYTES32),
                ("decryption_key_commitment", BYTES32)]

# Chain kind -> its fields in chain order, each (name, wire field); the wire
# member is the kind's name in snake case and its fields carry the same names.
KIND_FIELDS = {
    "AddValidator": [(f, BYTES) for f in records.ADD_VALIDATOR_FIELDS],
    "RemoveValidator": [("pubkey_bytes", BYTES)],
    "ReportValidator": [("reportee", ADDRESS)],
    "UndoReportValidator": [("reportee", ADDRESS)],
    "UpdateValidatorMetadata": [(f, OPT_BYTES) for f in records.UPDATE_VALIDATOR_FIELDS],
    "SetCommissionRate": [("new_rate", U64)],
    "TransferCoin": [("coin", REF), ("amount", OPT_U64), ("recipient", ADDRESS)],
    "PayCoins": [("coins", REFS), ("amounts", AMOUNTS), ("recipients", ADDRESSES)],
    "TransferObjects": [("objects", REFS), ("recipient", ADDRESS)],
    "AddStake": [("address", ADDRESS), ("coin_ref", REF), ("amount", OPT_U64)],
    "WithdrawStake": [("staked_kelm", REF)],
    "CommitModel": [("manifest", MANIFEST), ("weights_commitment", BYTES32), ("architecture_version", U64),
                    ("embedding_commitment", BYTES32), ("decryption_key_commitment", BYTES32),
                    ("stake_amount", U64), ("commission_rate", U64)],
    "RevealModel": _REVEAL,
    "CommitModelUpdate": [("model_id", OBJECT_ID), ("manifest", MANIFEST)] + _COMMITMENTS,
    "RevealModelUpdate": _REVEAL,
    "AddStakeToModel": [("model_id", OBJECT_ID), ("coin_ref", REF), ("amount", OPT_U64)],
    "SetModelCommissionRate": [("model_id", OBJECT_ID), ("new_rate", U64)],
    "DeactivateModel": [("model_id", OBJECT_ID)],
    "ReportModel": [("model_id", OBJECT_ID)],
    "UndoReportModel": [("model_id", OBJECT_ID)],
    "SubmitData": [("target_id", OBJECT_ID), ("data_manifest", SUBMISSION_MANIFEST), ("model_id", OBJECT_ID),
                   ("embedding", VECTOR), ("distance_score", SCALAR), ("loss_score", VECTOR),
                   ("bond_coin", REF)],
    "ClaimRewards": [("target_id", OBJECT_ID)],
    "ReportSubmission": [("target_id", OBJECT_ID)],
    "UndoReportSubmission": [("target_id", OBJECT_ID)],
}
_WIRE_MEMBERS = {snake(name): name for name in records.TransactionKind.names()}


def kind_name(kind_msg):
    """The chain name of a wire kind's member, or None (no member, or one this network lacks)."""
    return _WIRE_MEMBERS.get(kind_msg.WhichOneof("kind"))


def kind_from_wire(kind_msg):
    name = kind_name(kind_msg)
    if name is None:
        member = kind_msg.WhichOneof("kind")
        raise WireError("transaction.kind", f"unsupported kind {member}" if member else "missing")
    member = getattr(kind_msg, snake(name))
    path = f"transaction.kind.{snake(name)}"
    return Variant(name, {field: codec.read(member, field, f"{path}.{field}") for field, codec in KIND_FIELDS[name]})


def transaction_to_wire(data, pb):
    """The kelm.rpc.Transaction of a user transaction's canonical data."""
    v1 = data.value
    kind = v1["kind"]
    tx = pb.Transaction(digest=crypto.b58encode(crypto.transaction_digest(data)), sender=crypto.address_text(v1["sender"]),
                        gas_payment=[ref_to_wire(ref, pb) for ref in v1["gas_payment"]])
    member = getattr(tx.kind, snake(kind.name))
    member.SetInParent()
    for field, codec in KIND_FIELDS[kind.name]:
        codec.write(member, field, kind.value[field])
    return tx


def signature_to_wire(raw, pb):
    """The kelm.rpc.UserSignature of a 97-byte simple signature."""
    return pb.UserSignature(scheme=0, simple=pb.SimpleSignature(scheme=0, signature=raw[1:65], public_key=raw[65:97]))


def transaction_data_candidates(tx):
    """The canonical transaction data a kelm.rpc.Transaction can stand for.

    Usually one. A PayCoins with an empty amounts list stands for both an
    empty list and an absent one, so both are offered and the digest decides.
    """
    if not tx.HasField("kind"):
        raise WireError("transaction.kind", "missing")
    if kind_name(tx.kind) in records.SYSTEM_KINDS:
        raise WireError("transaction.kind", f"{kind_name(tx.kind)} is reserved for the system")
    kind = kind_from_wire(tx.kind)
    data = {"kind": kind, "sender": _address(tx, "sender", "transaction.sender"),
            "gas_payment": _refs(tx, "gas_payment", "transaction.gas_payment")}
    candidates = [Variant("V1", data)]
    if kind.name == "PayCoins" and not kind.value["amounts"]:
        absent = dict(kind.value, amounts=None)
        candidates.append(Variant("V1", dict(data, kind=Variant("PayCoins", absent))))
    return candidates


def user_signature_from_wire(sig, path):
    """A kelm.rpc.UserSignature as a canonical user signature."""
    member = sig.WhichOneof("signature")
    if member == "simple":
        simple = sig.simple
        if simple.scheme != 0:
            raise WireError(path + ".simple.scheme", f"unsupported scheme {simple.scheme}")
        if len(simple.signature) != 64 or len(simple.public_key) != 32:
            raise WireError(path + ".simple", "an Ed25519 signature is 64 bytes and its key 32")
        return Variant("Signature", b"\x00" + simple.signature + simple.public_key)
    if member == "multisig":
        ms = sig.multisig
        members = []
        for i, m in enumerate(ms.committee.members):
            if m.public_key.scheme != 0 or len(m.public_key.public_key) != 32 or not 0 < m.weight < 256:
                raise WireError(f"{path}.multisig.committee.members[{i}]", "not an Ed25519 member of weight 1 to 255")
            members.append((Variant("Ed25519", m.public_key.public_key), m.weight))
        sigs = []
        for i, s in enumerate(ms.signatures):
            if s.scheme != 0 or len(s.signature) != 64:
                raise WireError(f"{path}.multisig.signatures[{i}]", "not a 64-byte Ed25519 signature")
            sigs.append(Variant("Ed25519", s.signature))
        value = {"sigs": sigs, "bitmap": ms.bitmap,
                 "multisig_pk": {"pk_map": members, "threshold": ms.committee.threshold}}
        if ms.bitmap >= 2**16 or ms.committee.threshold >= 2**16 or not records.multisig_is_sound(value):
            raise WireError(path + ".multisig", "not a well-formed multisig")
        return Variant("MultiSig", value)
    raise WireError(path, "missing signature")


# --- chain records to the wire ------------------------------------------------

def owner_to_wire(owner, pb):
    if owner.name == "AddressOwner":
        return pb.Owner(kind=1, address=crypto.address_text(owner.value))
    if owner.name == "Shared":
        return pb.Owner(kind=2, version=owner.value["initial_shared_version"])
    return pb.Owner(kind=3)


def object_to_wire(obj, pb):
    return pb.Object(object_id=crypto.address_text(obj.id), version=obj.version,
                     digest=crypto.b58encode(obj.digest), owner=owner_to_wire(obj.owner, pb),
                     object_type=obj.object_type, contents=obj.payload,
                     previous_transaction=crypto.b58encode(obj.previous_transaction))


def ref_to_wire(ref, pb):
    object_id, version, digest = ref
    return pb.ObjectReference(object_id=crypto.address_text(object_id), version=version,
                              digest=crypto.b58encode(digest))


def manifest_to_wire(manifest, pb):
    url, checksum, size = manifest
    return pb.Manifest(manifest_v1=pb.ManifestV1(
        url=url, metadata=pb.Metadata(metadata_v1=pb.MetadataV1(checksum=checksum, size=size))))


def timestamp(ms, pb):
    return pb.Timestamp(seconds=ms // 1000, nanos=ms % 1000 * 1_000_000)
