"""The network's own canonical codec, checked against the byte vectors that
the data model and the auxiliary services publish, and its BLS points."""

import pytest

from localnet import bcs, bls, crypto, records
from localnet.bcs import BcsError, Variant


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


@pytest.mark.parametrize("value,hex_", [(0, "00"), (127, "7f"), (128, "8001"), (300, "ac02"),
                                        (2**31 - 1, "ffffffff07")])
def test_uleb128_lengths(value, hex_):
    w = bcs.Writer()
    w.length(value)
    assert bytes(w.out) == h(hex_)
    assert bcs.Reader(h(hex_)).length() == value


@pytest.mark.parametrize("schema,hex_,error", [
    (bcs.Bytes, "8000", "ULEB128 encoding was not minimal in size"),
    (bcs.Bytes, "ffffffff10", "ULEB128-encoded integer did not fit in the target size"),
    (bcs.Bytes, "8080808080", "ULEB128-encoded integer did not fit in the target size"),
    (bcs.Bytes, "8080808008", "exceeded max sequence length: 2147483648"),
    (bcs.Bytes, "0501020304", "unexpected end of input"),
    (bcs.U64, "", "unexpected end of input"),
    (bcs.Option(bcs.U8), "02", "expected option type"),
    (bcs.Bool, "02", "expected boolean"),
    (bcs.U8, "0100", "remaining input"),
    (records.TransactionData, "01", "invalid value: integer `1`, expected variant index 0 <= i < 1"),
    (records.TransactionKind, "1b", "invalid value: integer `27`, expected variant index 0 <= i < 27"),
    (records.Checksum, "1f" + "00" * 31, "invalid length 31, expected an byte array of size 32"),
    (records.KelmTensor, "01 04 0000803f 01 0100000000000000", "Unsupported KelmTensor dtype: 1"),
    (records.Intent, "090001", "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8"),
    (records.Intent, "000101", "invalid value: 1, expected 0"),
    (records.Intent, "000002", "invalid value: 2, expected 0 or 1"),
    (records.HealthResponse, "02", "expected boolean"),
    (records.AdvanceEpochResponse, "05000000000000", "unexpected end of input"),
])
def test_decoding_errors(schema, hex_, error):
    with pytest.raises(BcsError) as e:
        bcs.from_bytes(schema, h(hex_))
    assert str(e.value) == error


def test_depth_limit_counts_named_containers():
    schema = bcs.U8
    for i in range(500):
        schema = bcs.Newtype(f"N{i}", schema)
    assert bcs.from_bytes(schema, b"\x07") == 7
    # One more level: the innermost container is the 501st entered.
    with pytest.raises(BcsError, match="exceeded max container depth while entering: N0$"):
        bcs.from_bytes(bcs.Newtype("outer", schema), b"\x07")


def test_published_byte_forms():
    checksum = bytes(range(32))
    manifest = records.manifest("http://a/", checksum, 5)
    cases = [
        (records.KelmTensor, records.Tensor.scalar(1.0), "00 04 0000803f 01 0100000000000000"),
        (records.Manifest, manifest, "00 09" + b"http://a/".hex() + "00 20" + checksum.hex() + "0500000000000000"),
        (records.GasRequest, {"recipient": "abc"}, "03616263"),
        (records.UpdateValidatorMetadataArgs,
         {f: (b"\xab" if f == "next_epoch_proof_of_possession" else None) for f in records.UPDATE_VALIDATOR_FIELDS},
         "00" * 7 + "0101ab"),
        (records.ScoreRequest, {"data_url": "u", "data_checksum": "c", "data_size": 3, "model_manifests": [],
                                "target_embedding": [1.0], "seed": 0},
         "01 75 01 63 0300000000000000 00 01 0000803f 0000000000000000"),
        (records.ScoreRequest, {"data_url": "u", "data_checksum": "c", "data_size": 3, "model_manifests": [
            {"url": "w", "checksum": "c", "size": 7, "decryption_key": None}], "target_embedding": [], "seed": 9},
         "01 75 01 63 0300000000000000 01 01 77 01 63 0700000000000000 00 00 0900000000000000"),
        (records.ManifestInput, {"url": "w", "checksum": "c", "size": 7, "decryption_key": "k"},
         "01 77 01 63 0700000000000000 01 01 6b"),
        (records.ScoreResponse, {"winner": 2, "loss_score": [0.5], "embedding": [], "distance": []},
         "0200000000000000 01 0000003f 00 00"),
        (records.AdvanceEpochResponse, {"epoch": 5}, "0500000000000000"),
        (records.HealthResponse, {"healthy": True}, "01"),
        (records.TransactionKind, Variant("SetCommissionRate", {"new_rate": 1}), "08 0100000000000000"),
    ]
    for schema, value, hex_ in cases:
        assert bcs.to_bytes(schema, value) == h(hex_), schema
        assert bcs.from_bytes(schema, h(hex_)) == value, schema
    assert len(bcs.to_bytes(records.Manifest, manifest)) == 53


def test_consensus_commit_prologue_sizes():
    prologue = {"epoch": 1, "round": 2, "sub_dag_index": None, "commit_timestamp_ms": 4,
                "consensus_commit_digest": bytes(32), "additional_state_digest": bytes(32)}
    assert len(bcs.to_bytes(records.ConsensusCommitPrologueV1, prologue)) == 91
    assert len(bcs.to_bytes(records.ConsensusCommitPrologueV1, dict(prologue, sub_dag_index=3))) == 99


def test_multisig_byte_form():
    ms = {"sigs": [Variant("Ed25519", b"\x5c" * 64)], "bitmap": 1,
          "multisig_pk": {"pk_map": [(Variant("Ed25519", b"\x11" * 32), 1)], "threshold": 1}}
    raw = records.generic_signature_to_bytes(Variant("MultiSig", ms))
    assert raw == h("02 01 00" + "5c" * 64 + "0100 01 00" + "11" * 32 + "01 0100")
    assert records.generic_signature_from_bytes(raw) == Variant("MultiSig", ms)
    for broken in (dict(ms, bitmap=1024), dict(ms, sigs=[]),
                   dict(ms, multisig_pk={"pk_map": ms["multisig_pk"]["pk_map"] * 2, "threshold": 1})):
        with pytest.raises(BcsError, match="Invalid value was given to the function"):
            records.generic_signature_from_bytes(records.generic_signature_to_bytes(Variant("MultiSig", broken)))


def _signed_bytes(signatures=None, count=1, intent="000001"):
    data = Variant("V1", {"kind": Variant("SetCommissionRate", {"new_rate": 1}), "sender": bytes(32),
                          "gas_payment": []})
    sigs = signatures if signatures is not None else [b"\x00" + bytes(96)]
    body = h(intent) + bcs.to_bytes(records.TransactionData, data)
    out = bytes([count]) + body * count + bytes([len(sigs)])
    return out + b"".join(bytes([len(s)]) + s for s in sigs)


@pytest.mark.parametrize("raw,error", [
    (_signed_bytes(count=0)[:1], "Expected a vec of size 1"),
    (_signed_bytes() + b"\x00", "remaining input"),
    (_signed_bytes([b""]), "Expected input of length at least 0"),
    (_signed_bytes([b"\x00" * 96]), "Invalid signature was given to the function"),
    (_signed_bytes([b"\x01"]), "Invalid value was given to the function"),
    (_signed_bytes(intent="000002"), "invalid value: 2, expected 0 or 1"),
])
def test_signed_transaction_errors(raw, error):
    with pytest.raises(BcsError) as e:
        bcs.from_bytes(records.SignedTransaction, raw)
    assert str(e.value) == error


def test_signed_transaction_without_signatures_decodes():
    signed = bcs.from_bytes(records.SignedTransaction, _signed_bytes([]))
    assert signed["data"]["tx_signatures"] == []


@pytest.mark.parametrize("text,expected", [
    ("0x", bytes(32)), ("0x1", bytes(31) + b"\x01"), ("AB" * 32, b"\xab" * 32), ("0x" + "0" * 64, bytes(32)),
    ("0x" + "0" * 65, None), ("1" * 63, None), ("0X01", None), (" 0x1", None), ("0x 1", None), ("0xg", None),
])
def test_address_text(text, expected):
    if expected is None:
        with pytest.raises(ValueError):
            crypto.parse_address(text)
    else:
        assert crypto.parse_address(text) == expected


def test_base58_digests():
    assert crypto.b58encode(bytes(32)) == "1" * 32
    assert crypto.parse_digest("1" * 32) == bytes(32)
    digest = crypto.blake2b256(b"x")
    assert crypto.parse_digest(crypto.b58encode(digest)) == digest
    for bad in ("1" * 31, "0" + "1" * 31, ""):
        with pytest.raises(ValueError):
            crypto.parse_digest(bad)


def test_bls_points():
    # The standard generators' compressed encodings.
    assert bls.g1_point(1).hex().startswith("97f1d3a73197d7942695638c4fa9ac0f")
    assert bls.g2_point(1).hex().startswith("93e02b6052719f607dacd3a088274f65")
    for curve, point in ((bls.G1, bls.g1_point), (bls.G2, bls.g2_point)):
        assert curve.mul(curve.generator, bls.R) is None
        for k in (2, 123456789, bls.R - 1):
            encoded = point(k)
            assert curve.compress(curve.decompress(encoded)) == encoded
        infinity = bytes([0xC0]) + bytes(len(point(1)) - 1)
        assert curve.decompress(infinity) is None
        assert curve.decompress(point(5)[:-1]) is None


def test_bls_refuses_points_outside_the_subgroup():
    # An x whose curve point exists but lies outside the prime-order subgroup.
    for x in range(1, 100):
        y = bls.Fp2.sqrt(bls.Fp2.add(bls.Fp2.mul(bls.Fp2.mul((x, 0), (x, 0)), (x, 0)), bls.G2.b))
        if y is not None:
            break
    point = ((x, 0), y)
    assert bls.G2.on_curve(point) and bls.G2.mul(point, bls.R) is not None
    assert bls.G2.decompress(bls.G2.compress(point)) is None
