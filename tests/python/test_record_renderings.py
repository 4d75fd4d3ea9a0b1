"""Golden renderings of the records that effects, checkpoints and objects
reach Python as: attribute names, their order, and each value's form. The
samples are built in C++ (tests/cpp/types/record_samples.h); the catalogue
samples fill each kind's fields from a counter starting at 1, so field n of
a kind holds 1, "s1", the id filled with 0x01 and so on."""
import base64
import struct

import pytest

import _kelm_testing as t
from renderings import (address, assert_renders_as, authority_name, b64, digest, filled, keyed, ns, object_id,
                        tensor)

ED25519_BASE64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
G1_BASE64 = b64(bytes.fromhex(
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"))
ZERO_DIGEST = "1" * 32
FEE = ns(base_fee=1, operation_fee=2, value_fee=3, total_fee=6)


def effects_v1(**fields):
    return ns(V1=ns(**fields))


EFFECTS = effects_v1(
    status="Success",
    executed_epoch=7,
    transaction_fee=FEE,
    transaction_digest=digest(0x10),
    gas_object_index=0,
    dependencies=[digest(0x11), digest(0x12)],
    version=13,
    # Inside tuples nothing becomes a namespace.
    changed_objects=[
        (object_id(0x21), {"input_state": {"Exist": ((11, digest(0x22)), {"AddressOwner": address(0xaa)})},
                           "output_state": {"ObjectWrite": (digest(0x23), {"Shared": {"initial_shared_version": 5}})},
                           "id_operation": "None"}),
        (object_id(0x24), {"input_state": "NotExist",
                           "output_state": {"ObjectWrite": (digest(0x25), "Immutable")},
                           "id_operation": "Created"}),
        (object_id(0x26), {"input_state": {"Exist": ((12, digest(0x27)), "Immutable")},
                           "output_state": "NotExist",
                           "id_operation": "Deleted"}),
    ],
    unchanged_shared_objects=[
        (object_id(0x31), {"ReadOnlyRoot": (3, digest(0x32))}),
        (object_id(0x33), {"MutateDeleted": 4}),
        (object_id(0x34), {"ReadDeleted": 5}),
        (object_id(0x35), {"Cancelled": 6}),
    ],
)

EFFECTS_MINIMAL = effects_v1(
    status="Success", executed_epoch=0, transaction_fee=ns(base_fee=0, operation_fee=0, value_fee=0, total_fee=0),
    transaction_digest=ZERO_DIGEST, gas_object_index=None, dependencies=[], version=0, changed_objects=[],
    unchanged_shared_objects=[])


def failed(error):
    return ns(Failure=ns(error=error))


STATUSES = [
    "Success",
    failed("InsufficientGas"),
    failed(ns(InsufficientBond=ns(required=1000, provided=10))),
    failed(ns(KelmError=ns(ObjectLockConflict=ns(obj_ref=(object_id(1), 3, digest(0x0d)),
                                                 pending_transaction=digest(0x0e))))),
]

OBJECTS = [
    ns(data=ns(object_type="Coin", version=9, contents=filled(0x51) + struct.pack("<Q", 1000)),
       owner=ns(AddressOwner=address(0xaa)), previous_transaction=digest(0x61)),
    ns(data=ns(object_type="SystemState", version=2, contents=filled(0x52)),
       owner=ns(Shared=ns(initial_shared_version=1)), previous_transaction=digest(0x62)),
    ns(data=ns(object_type="Coin", version=1, contents=filled(0x55) + b"\x01\x02"),
       owner="Immutable", previous_transaction=digest(0x66)),
]


@pytest.mark.parametrize("name, expected", [
    ("effects", EFFECTS),
    ("effects_minimal", EFFECTS_MINIMAL),
    ("statuses", STATUSES),
    ("objects", OBJECTS),
])
def test_effects_statuses_and_objects(name, expected):
    assert_renders_as(t.render_now(name), expected)


def test_owner_forms_inside_and_outside_tuples():
    objects = t.render_now("objects")
    change = t.render_now("effects").V1.changed_objects[0][1]
    # The same owner is a namespace on an object, a dict inside a change;
    # its address has no "0x", the object's id (its contents' first 32
    # bytes) has.
    assert objects[0].owner.AddressOwner == change["input_state"]["Exist"][1]["AddressOwner"] == "aa" * 32
    assert "0x" + objects[0].data.contents[:32].hex() == object_id(0x51)


def expected_committee(committee, epoch):
    """The committee of the samples, with member names read from the
    rendering (BLS keys cannot be derived here) and checked on their own:
    128 Base64 characters of 96 bytes, in ascending byte order."""
    names = [name for name, _ in committee.voting_rights]
    raw = [base64.b64decode(name) for name in names]
    assert all(len(name) == 128 and len(data) == 96 for name, data in zip(names, raw))
    assert raw == sorted(raw) and len(set(raw)) == len(raw)
    power = 10000 // len(names)
    return ns(
        epoch=epoch,
        voting_rights=[(name, power) for name in names],
        expanded_keys=keyed({name: name for name in names}),  # a member's name is its compressed key
        index_map=keyed({name: index for index, name in enumerate(names)}),
        authorities=keyed({name: ns(stake=power, address="/ip4/127.0.0.1/tcp/8080", hostname="host",
                                    protocol_key=ED25519_BASE64, network_key=ED25519_BASE64, authority_key=name)
                           for name in names}),
    )


def test_checkpoints():
    checkpoint = t.render_now("checkpoint")
    committee = checkpoint.data.end_of_epoch_data.nextEpochValidatorCommittee
    assert len(committee.voting_rights) == 2
    assert_renders_as(checkpoint, ns(
        data=ns(
            epoch=4, sequence_number=99, network_total_transactions=1000, content_digest=digest(0x71),
            previous_digest=digest(0x72), epoch_rolling_transaction_fees=FEE, timestamp_ms=1700000000000,
            checkpoint_commitments=[ns(ECMHLiveObjectSetDigest=ns(digest=digest(0x73))),
                                    ns(CheckpointArtifactsDigest=digest(0x74))],
            end_of_epoch_data=ns(nextEpochValidatorCommittee=expected_committee(committee, 5),
                                 nextEpochProtocolVersion=8,
                                 epochCommitments=[ns(CheckpointArtifactsDigest=digest(0x75))]),
            version_specific_data=[7, 8]),
        # The roaring bitmap {0, 2} in its portable serialization.
        auth_signature=ns(epoch=4, signature=G1_BASE64,
                          signers_map=bytes.fromhex("3a30000001000000000001001000000000000200")),
    ))
    assert_renders_as(t.render_now("genesis_checkpoint"), ns(
        data=ns(epoch=0, sequence_number=0, network_total_transactions=0, content_digest=ZERO_DIGEST,
                previous_digest=None, epoch_rolling_transaction_fees=ns(base_fee=0, operation_fee=0, value_fee=0,
                                                                       total_fee=0),
                timestamp_ms=0, checkpoint_commitments=[], end_of_epoch_data=None, version_specific_data=[]),
        auth_signature=ns(epoch=0, signature=G1_BASE64, signers_map=bytes.fromhex("3a30000000000000")),
    ))
    committee = t.render_now("committee")
    assert_renders_as(committee, expected_committee(committee, 5))


# The 50 execution failure kinds in index order: a name alone for a kind
# without fields, else (name, its fields).
FAILURE_KINDS = [
    "InsufficientGas",
    ("InvalidOwnership", ns(object_id=object_id(1), expected_owner=address(2), actual_owner=address(3))),
    ("ObjectNotFound", ns(object_id=object_id(1))),
    # Object types take the variant of their counter value modulo 4.
    ("InvalidObjectType", ns(object_id=object_id(1), expected_type="StakedKelm", actual_type="Target")),
    "InvalidTransactionType",
    ("InvalidArguments", ns(reason="s1")),
    "DuplicateValidator",
    ("DuplicateValidatorMetadata", ns(field="s1")),
    "MissingProofOfPossession",
    ("InvalidProofOfPossession", ns(reason="s1")),
    "NotAValidator",
    "ValidatorAlreadyRemoved",
    "AdvancedToWrongEpoch",
    "ModelNotFound",
    "NotModelOwner",
    "ModelNotActive",
    "ModelNotPending",
    "ModelAlreadyInactive",
    "ModelRevealEpochMismatch",
    "ModelEmbeddingCommitmentMismatch",
    "ModelDecryptionKeyCommitmentMismatch",
    "ModelNoPendingUpdate",
    "ModelArchitectureVersionMismatch",
    "ModelCommissionRateTooHigh",
    "ModelMinStakeNotMet",
    "NoActiveModels",
    "TargetNotFound",
    "TargetNotOpen",
    ("TargetExpired", ns(generation_epoch=1, current_epoch=2)),
    "TargetNotFilled",
    ("AuditWindowOpen", ns(fill_epoch=1, current_epoch=2)),
    "TargetAlreadyClaimed",
    ("ModelNotInTarget", ns(model_id=object_id(1), target_id=object_id(2))),
    ("EmbeddingDimensionMismatch", ns(expected=1, actual=2)),
    ("DistanceExceedsThreshold", ns(score=tensor(1.0), threshold=tensor(2.0))),
    ("InsufficientBond", ns(required=1, provided=2)),
    ("DataExceedsMaxSize", ns(size=1, max_size=2)),
    "InsufficientEmissionBalance",
    ("AuditWindowClosed", ns(fill_epoch=1, current_epoch=2)),
    "InsufficientCoinBalance",
    "CoinBalanceOverflow",
    "ArithmeticOverflow",
    "ValidatorNotFound",
    "StakingPoolNotFound",
    "CannotReportOneself",
    "ReportRecordNotFound",
    "InputObjectDeleted",
    "CertificateDenied",
    "ExecutionCancelledDueToSharedObjectCongestion",
    # A newtype: the catalogue's error (its first kind, a text) under KelmError.
    ("KelmError", ns(InvalidCommittee="s1")),
]


def text(name):
    return (name, "s1")


def number(name):
    return (name, 1)


def error_text(name):
    return (name, ns(error="s1"))


REF = (object_id(1), 2, digest(3))

# The 91 error kinds in index order. The committee of UnknownSigner is
# checked on its own below.
ERROR_KINDS = [
    text("InvalidCommittee"),
    text("SignatureKeyGenError"),
    "InvalidPrivateKey",
    text("KeyConversionError"),
    error_text("InvalidSignature"),
    "InvalidAddress",
    error_text("IncorrectSigner"),
    ("RpcError", ("s1", "s2")),
    "ValidatorHaltedAtEpochEnd",
    number("EpochEnded"),
    error_text("AdvanceEpochError"),
    "TimeoutError",
    error_text("TransactionOrchestratorLocalExecutionError"),
    text("FailedToSubmitToConsensus"),
    error_text("GenericAuthorityError"),
    number("MissingCommitteeAtEpoch"),
    error_text("QuorumDriverCommunicationError"),
    ("FailedToVerifyTxCertWithExecutedEffects", ns(validator_name=authority_name(1), error="s2")),
    # The nested error stays a dict inside its tuple.
    ("TooManyIncorrectAuthorities", ns(errors=[(authority_name(1), {"InvalidCommittee": "s2"})], action="s3")),
    ("WrongEpoch", ns(expected_epoch=1, actual_epoch=2)),
    ("SignerSignatureNumberMismatch", ns(expected=1, actual=2)),
    ("SignerSignatureAbsent", ns(expected="s1", actual=["s2"])),
    ("UnknownSigner", None),
    "InvalidAuthenticator",
    "CertificateRequiresQuorum",
    ("StakeAggregatorRepeatedSigner", ns(signer=authority_name(1), conflicting_sig=True)),
    ("ByzantineAuthoritySuspicion", ns(authority=authority_name(1), reason="s2")),
    ("InvalidDigestLength", ns(expected=1, actual=2)),
    ("QuorumFailedToGetEffectsQuorumWhenProcessingTransaction",
     ns(effects_map=keyed({digest(1): ([authority_name(2)], 3)}))),
    ("ErrorWhileProcessingCertificate", ns(err="s1")),
    "FullNodeCantHandleCertificate",
    "InvalidTransactionDigest",
    ("ObjectNotFound", ns(object_id=object_id(1), version=2)),
    ("ObjectLockConflict", ns(obj_ref=REF, pending_transaction=digest(4))),
    ("ObjectVersionUnavailableForConsumption", ns(provided_obj_ref=REF, current_version=4)),
    ("InvalidObjectDigest", ns(object_id=object_id(1), expected_digest=digest(2))),
    text("Storage"),
    ("ObjectLockAlreadyInitialized", ns(refs=[REF])),
    text("SystemStateReadError"),
    text("NetworkConfig"),
    text("NetworkClientConnection"),
    text("NetworkServerConnection"),
    ("PeerNotFound", filled(1).hex()),
    text("Consensus"),
    number("NoCommitteeForEpoch"),
    "UnexpectedOwnerType",
    "DuplicateObjectRefInput",
    text("SerializationFailure"),
    text("FailedVDF"),
    text("ShardSamplingError"),
    text("InvalidFinalityProof"),
    number("VerifiedCheckpointNotFound"),
    text("VerifiedCheckpointDigestNotFound"),
    "LatestCheckpointSequenceNumberNotFound",
    ("CheckpointContentsNotFound", digest(1)),
    error_text("TransactionSerializationError"),
    error_text("TransactionDeserializationError"),
    error_text("TransactionEffectsSerializationError"),
    error_text("TransactionEffectsDeserializationError"),
    error_text("ObjectSerializationError"),
    error_text("ObjectDeserializationError"),
    text("FileIOError"),
    ("GrpcMessageSerializeError", ns(type_info="s1", error="s2")),
    ("GrpcMessageDeserializeError", ns(type_info="s1", error="s2")),
    text("InvalidRequest"),
    ("TotalTransactionSizeTooLargeInBatch", ns(size=1, limit=2)),
    error_text("UnsupportedFeatureError"),
    "TooManyRequests",
    error_text("IncorrectUserSignature"),
    "GenesisTransactionNotFound",
    text("Unknown"),
    ("TransactionNotFound", ns(digest=digest(1))),
    ("TransactionsNotFound", ns(digests=[digest(1)])),
    "TooManyTransactionsPendingConsensus",
    ("ValidatorConsensusLagging", ns(round=1, last_committed_round=2)),
    text("ExecutionError"),
    "TxAlreadyFinalizedWithDifferentUserSigs",
    error_text("TransactionDenied"),
    "SharedObjectStartingVersionMismatch",
    "NotSharedObjectError",
    "InvalidSequenceNumber",
    "NotOwnedObjectError",
    ("MutableObjectUsedMoreThanOnce", ns(object_id=object_id(1))),
    "ObjectInputArityViolation",
    ("MutableParameterExpected", ns(object_id=object_id(1))),
    text("GasPaymentError"),
    "EncoderServiceUnavailable",
    "TransactionNotFinalized",
    "NotEmbedDataTransaction",
    text("TransactionFailed"),
    text("VdfComputationFailed"),
]


def expected_kinds(table):
    return [entry if isinstance(entry, str) else keyed({entry[0]: entry[1]}) for entry in table]


def test_the_fifty_execution_failure_kinds():
    assert len(FAILURE_KINDS) == 50
    assert_renders_as(t.render_now("execution_failures"), expected_kinds(FAILURE_KINDS))


def test_the_ninety_one_error_kinds():
    assert len(ERROR_KINDS) == 91
    rendered = t.render_now("kelm_errors")
    signer = rendered[22].UnknownSigner
    assert len(signer.committee.voting_rights) == 1
    table = list(ERROR_KINDS)
    table[22] = ("UnknownSigner", ns(signer="s1", index=2, committee=expected_committee(signer.committee, 1)))
    assert_renders_as(rendered, expected_kinds(table))


def test_a_failure_from_the_catalogue_is_reached_attribute_by_attribute():
    status = t.render_now("statuses")[3]
    conflict = status.Failure.error.KelmError.ObjectLockConflict
    assert conflict.obj_ref == (object_id(1), 3, digest(0x0d))
    assert isinstance(conflict.obj_ref, tuple)


def test_integers_keep_the_whole_unsigned_range():
    assert_renders_as(t.render_now("fee_extremes"),
                      ns(base_fee=0, operation_fee=1, value_fee=2**63, total_fee=2**64 - 1))
