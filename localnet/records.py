"""The ledger's records in their canonical form, declared once each.

These are the layouts the network signs and hashes: objects, transaction
data with its 27 kinds and their argument records, intents, user signatures
and signed transactions. The faucet, scoring and admin services' records are
at the end. Values are the plain data of `localnet.bcs`.
"""

import dataclasses
import math
import struct

from .bcs import (
    U8, U16, U64, Bool, Bytes, BcsError, ByteArray32, Enum, F32, Fixed, Inline, Mapped, Newtype, Option,
    Struct, Text, Tuple, Variant, Vec, from_bytes, to_bytes,
)

# --- identifiers -----------------------------------------------------------

Address = Newtype("AccountAddress", Fixed(32))
ObjectID = Newtype("ObjectID", Address)
Version = Newtype("Version", U64)


def digest_type(name):
    """A named 32-byte digest: two levels (the name, then "Digest")."""
    return Newtype(name, Newtype("Digest", ByteArray32()))


TransactionDigest = digest_type("TransactionDigest")
ObjectDigest = digest_type("ObjectDigest")
Checksum = Newtype("Checksum", ByteArray32())
DecryptionKey = Newtype("DecryptionKey", ByteArray32())

# (object id, version, object digest): 73 bytes, not a named container.
ObjectRef = Tuple(ObjectID, Version, ObjectDigest)

# --- objects ---------------------------------------------------------------

OBJECT_TYPES = ["SystemState", "Coin", "StakedKelm", "Target"]
ObjectType = Enum("ObjectType", [(name, None) for name in OBJECT_TYPES])

Owner = Enum("Owner", [
    ("AddressOwner", Address),
    ("Shared", Inline([("initial_shared_version", Version)])),
    ("Immutable", None),
])

ObjectData = Struct("ObjectData", [
    ("object_type", ObjectType),
    ("version", Version),
    ("contents", Bytes),
])

# `contents` begins with the object's 32-byte id.
Object = Struct("Object", [
    ("data", ObjectData),
    ("owner", Owner),
    ("previous_transaction", TransactionDigest),
])

# --- tensors ---------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Tensor:
    """A tensor of 32-bit floats: values in order and the shape."""
    values: tuple
    shape: tuple

    @staticmethod
    def vector(values):
        return Tensor(tuple(values), (len(values),))

    @staticmethod
    def scalar(value):
        return Tensor((value,), (1,))


def _tensor_from_bcs(raw):
    if raw["dtype"] != 0:
        raise BcsError(f"Unsupported KelmTensor dtype: {raw['dtype']}")
    data = raw["bytes"]
    if len(data) % 4:
        raise BcsError("Invalid byte chunk size")
    values = struct.unpack(f"<{len(data) // 4}f", data)
    if math.prod(raw["shape"]) != len(values):
        raise BcsError("tensor shape does not match its values")
    return Tensor(values, tuple(raw["shape"]))


def _tensor_to_bcs(tensor):
    return {"dtype": 0, "bytes": struct.pack(f"<{len(tensor.values)}f", *tensor.values), "shape": list(tensor.shape)}


KelmTensor = Mapped(
    Struct("KelmTensorBcs", [("dtype", U8), ("bytes", Bytes), ("shape", Vec(U64))]),
    _tensor_from_bcs, _tensor_to_bcs)

# --- manifests -------------------------------------------------------------

MetadataV1 = Struct("MetadataV1", [("checksum", Checksum), ("size", U64)])
Metadata = Enum("Metadata", [("V1", MetadataV1)])
ManifestV1 = Struct("ManifestV1", [("url", Text), ("metadata", Metadata)])
Manifest = Enum("Manifest", [("V1", ManifestV1)])
SubmissionManifest = Newtype("SubmissionManifest", Manifest)


def manifest(url, checksum, size):
    return Variant("V1", {"url": url, "metadata": Variant("V1", {"checksum": checksum, "size": size})})


def manifest_parts(value):
    """(url, checksum, size) of a manifest value."""
    v1 = value.value
    meta = v1["metadata"].value
    return v1["url"], meta["checksum"], meta["size"]

# --- transaction kinds -----------------------------------------------------


def _record(name, fields):
    return Struct(name, fields)


GenesisTransaction = _record("GenesisTransaction", [("objects", Vec(Object))])
ConsensusCommitPrologueV1 = _record("ConsensusCommitPrologueV1", [
    ("epoch", U64), ("round", U64), ("sub_dag_index", Option(U64)), ("commit_timestamp_ms", U64),
    ("consensus_commit_digest", digest_type("ConsensusCommitDigest")),
    ("additional_state_digest", digest_type("AdditionalConsensusStateDigest")),
])
ChangeEpoch = _record("ChangeEpoch", [
    ("epoch", U64), ("epoch_start_timestamp_ms", U64), ("protocol_version", Newtype("ProtocolVersion", U64)),
    ("fees", U64), ("epoch_randomness", Bytes),
])
ADD_VALIDATOR_FIELDS = ["pubkey_bytes", "network_pubkey_bytes", "worker_pubkey_bytes", "proof_of_possession",
                        "net_address", "p2p_address", "primary_address", "proxy_address"]
AddValidatorArgs = _record("AddValidatorArgs", [(f, Bytes) for f in ADD_VALIDATOR_FIELDS])
RemoveValidatorArgs = _record("RemoveValidatorArgs", [("pubkey_bytes", Bytes)])
UPDATE_VALIDATOR_FIELDS = ["next_epoch_network_address", "next_epoch_p2p_address", "next_epoch_primary_address",
                           "next_epoch_proxy_address", "next_epoch_protocol_pubkey", "next_epoch_worker_pubkey",
                           "next_epoch_network_pubkey", "next_epoch_proof_of_possession"]
UpdateValidatorMetadataArgs = _record("UpdateValidatorMetadataArgs",
                                      [(f, Option(Bytes)) for f in UPDATE_VALIDATOR_FIELDS])
CommitModelArgs = _record("CommitModelArgs", [
    ("manifest", Manifest), ("weights_commitment", digest_type("ModelWeightsCommitment")),
    ("architecture_version", U64), ("embedding_commitment", digest_type("EmbeddingCommitment")),
    ("decryption_key_commitment", digest_type("DecryptionKeyCommitment")), ("stake_amount", U64),
    ("commission_rate", U64),
])
_REVEAL_FIELDS = [("model_id", ObjectID), ("decryption_key", DecryptionKey), ("embedding", KelmTensor)]
RevealModelArgs = _record("RevealModelArgs", _REVEAL_FIELDS)
RevealModelUpdateArgs = _record("RevealModelUpdateArgs", _REVEAL_FIELDS)
CommitModelUpdateArgs = _record("CommitModelUpdateArgs", [
    ("model_id", ObjectID), ("manifest", Manifest), ("weights_commitment", digest_type("ModelWeightsCommitment")),
    ("embedding_commitment", digest_type("EmbeddingCommitment")),
    ("decryption_key_commitment", digest_type("DecryptionKeyCommitment")),
])
SubmitDataArgs = _record("SubmitDataArgs", [
    ("target_id", ObjectID), ("data_manifest", SubmissionManifest), ("model_id", ObjectID),
    ("embedding", KelmTensor), ("distance_score", KelmTensor), ("loss_score", KelmTensor), ("bond_coin", ObjectRef),
])
ClaimRewardsArgs = _record("ClaimRewardsArgs", [("target_id", ObjectID)])

_MODEL = [("model_id", ObjectID)]
_TARGET = [("target_id", ObjectID)]

# The 27 kinds in index order. Record kinds hold their argument record; the
# others declare their fields inline. Field orders differ between kinds on
# purpose (AddStake: address before coin; TransferCoin: coin first).
TransactionKind = Enum("TransactionKind", [
    ("GenesisTransaction", GenesisTransaction),
    ("ConsensusCommitPrologue", ConsensusCommitPrologueV1),
    ("ChangeEpoch", ChangeEpoch),
    ("AddValidator", AddValidatorArgs),
    ("RemoveValidator", RemoveValidatorArgs),
    ("ReportValidator", Inline([("reportee", Address)])),
    ("UndoReportValidator", Inline([("reportee", Address)])),
    ("UpdateValidatorMetadata", UpdateValidatorMetadataArgs),
    ("SetCommissionRate", Inline([("new_rate", U64)])),
    ("TransferCoin", Inline([("coin", ObjectRef), ("amount", Option(U64)), ("recipient", Address)])),
    ("PayCoins", Inline([("coins", Vec(ObjectRef)), ("amounts", Option(Vec(U64))), ("recipients", Vec(Address))])),
    ("TransferObjects", Inline([("objects", Vec(ObjectRef)), ("recipient", Address)])),
    ("AddStake", Inline([("address", Address), ("coin_ref", ObjectRef), ("amount", Option(U64))])),
    ("WithdrawStake", Inline([("staked_kelm", ObjectRef)])),
    ("CommitModel", CommitModelArgs),
    ("RevealModel", RevealModelArgs),
    ("CommitModelUpdate", CommitModelUpdateArgs),
    ("RevealModelUpdate", RevealModelUpdateArgs),
    ("AddStakeToModel", Inline(_MODEL + [("coin_ref", ObjectRef), ("amount", Option(U64))])),
    ("SetModelCommissionRate", Inline(_MODEL + [("new_rate", U64)])),
    ("DeactivateModel", Inline(_MODEL)),
    ("ReportModel", Inline(_MODEL)),
    ("UndoReportModel", Inline(_MODEL)),
    ("SubmitData", SubmitDataArgs),
    ("ClaimRewards", ClaimRewardsArgs),
    ("ReportSubmission", Inline(_TARGET)),
    ("UndoReportSubmission", Inline(_TARGET)),
])

SYSTEM_KINDS = {"GenesisTransaction", "ConsensusCommitPrologue", "ChangeEpoch"}

TransactionDataV1 = Struct("TransactionDataV1", [
    ("kind", TransactionKind), ("sender", Address), ("gas_payment", Vec(ObjectRef)),
])
TransactionData = Enum("TransactionData", [("V1", TransactionDataV1)])

# --- intents and signatures ------------------------------------------------


def _intent_from_bcs(raw):
    if raw["scope"] > 8:
        raise BcsError(f"invalid value: {raw['scope']}, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8")
    if raw["version"] != 0:
        raise BcsError(f"invalid value: {raw['version']}, expected 0")
    if raw["app_id"] > 1:
        raise BcsError(f"invalid value: {raw['app_id']}, expected 0 or 1")
    return raw


Intent = Mapped(Struct("Intent", [("scope", U8), ("version", U8), ("app_id", U8)]), _intent_from_bcs, dict)
TRANSACTION_INTENT = {"scope": 0, "version": 0, "app_id": 1}
IntentMessage = Struct("IntentMessage", [("intent", Intent), ("value", TransactionData)])

PublicKey = Enum("PublicKey", [("Ed25519", Fixed(32))])
CompressedSignature = Enum("CompressedSignature", [("Ed25519", Fixed(64))])
MultiSigPublicKey = Struct("MultiSigPublicKey", [("pk_map", Vec(Tuple(PublicKey, U8))), ("threshold", U16)])
MultiSig = Struct("MultiSig", [("sigs", Vec(CompressedSignature)), ("bitmap", U16), ("multisig_pk", MultiSigPublicKey)])

SIGNATURE_FLAGS = {"ED25519": 0, "BLS12381": 1, "MultiSig": 2}
INVALID_VALUE = "Invalid value was given to the function"


def multisig_is_sound(ms):
    """The structural rules of a multisig; nothing about the signatures."""
    members = ms["multisig_pk"]["pk_map"]
    keys = [pk.value for pk, _ in members]
    return (1 <= len(ms["sigs"]) <= len(members)
            and ms["bitmap"] < 1024
            and ms["multisig_pk"]["threshold"] != 0
            and 1 <= len(members) <= 10
            and all(weight != 0 for _, weight in members)
            and sum(weight for _, weight in members) >= ms["multisig_pk"]["threshold"]
            and len(set(keys)) == len(keys))


def generic_signature_from_bytes(data):
    """A user signature's byte form: a 97-byte simple signature or 0x02 + multisig."""
    if not data:
        raise BcsError("Expected input of length at least 0")
    if data[0] == 0:
        if len(data) != 97:
            raise BcsError("Invalid signature was given to the function")
        return Variant("Signature", bytes(data))
    if data[0] == 2:
        try:
            ms = from_bytes(MultiSig, data[1:])
        except BcsError:
            raise BcsError(INVALID_VALUE) from None
        if not multisig_is_sound(ms):
            raise BcsError(INVALID_VALUE)
        return Variant("MultiSig", ms)
    raise BcsError(INVALID_VALUE)


def generic_signature_to_bytes(sig):
    if sig.name == "Signature":
        return sig.value
    return b"\x02" + to_bytes(MultiSig, sig.value)


GenericSignature = Newtype("GenericSignature",
                           Mapped(Bytes, generic_signature_from_bytes, generic_signature_to_bytes))

SenderSignedTransaction = Struct("SenderSignedTransaction", [
    ("intent_message", IntentMessage), ("tx_signatures", Vec(GenericSignature)),
])


def _size_one(items):
    if len(items) != 1:
        raise BcsError("Expected a vec of size 1")
    return items[0]


SenderSignedData = Newtype("SenderSignedData", Mapped(Vec(SenderSignedTransaction), _size_one, lambda tx: [tx]))
# A user-signed transaction: the signed data and an empty authority signature.
SignedTransaction = Struct("Envelope", [("data", SenderSignedData), ("auth_signature", Struct("EmptySignInfo", []))])

# --- auxiliary services ----------------------------------------------------

GasRequest = Struct("GasRequest", [("recipient", Text)])
GasCoinInfo = Struct("GasCoinInfo", [("amount", U64), ("id", Text), ("transfer_tx_digest", Text)])
GasResponse = Struct("GasResponse", [("status", Text), ("coins_sent", Vec(GasCoinInfo))])

ManifestInput = Struct("ManifestInput", [
    ("url", Text), ("checksum", Text), ("size", U64), ("decryption_key", Option(Text)),
])
ScoreRequest = Struct("ScoreRequest", [
    ("data_url", Text), ("data_checksum", Text), ("data_size", U64), ("model_manifests", Vec(ManifestInput)),
    ("target_embedding", Vec(F32)), ("seed", U64),
])
ScoreResponse = Struct("ScoreResponse", [
    ("winner", U64), ("loss_score", Vec(F32)), ("embedding", Vec(F32)), ("distance", Vec(F32)),
])
HealthRequest = Struct("HealthRequest", [])
HealthResponse = Struct("HealthResponse", [("healthy", Bool)])
AdvanceEpochRequest = Struct("AdvanceEpochRequest", [])
AdvanceEpochResponse = Struct("AdvanceEpochResponse", [("epoch", U64)])

# --- payloads of the objects this network creates ---------------------------
# The client carries these unread; they are this network's own layouts.

CoinPayload = U64
StakedKelmPayload = Struct("StakedKelm", [
    ("pool_id", ObjectID), ("stake_activation_epoch", U64), ("principal", U64),
])
TargetPayload = Struct("Target", [
    ("status", Text), ("generation_epoch", U64), ("reward_pool", U64), ("bond_amount", U64),
    ("distance_threshold", F32), ("embedding", Vec(F32)), ("model_ids", Vec(ObjectID)),
    ("fill_epoch", Option(U64)), ("submitter", Option(Address)), ("winning_model_id", Option(ObjectID)),
])
SystemStatePayload = Struct("SystemStateSummary", [("epoch", U64), ("protocol_version", U64)])
