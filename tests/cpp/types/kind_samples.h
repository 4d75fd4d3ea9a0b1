// Sample values shared by the transaction-kind and transaction-data tests:
// one kind of each of the 27 variants, in index order, with distinct byte
// patterns so that a field written in the wrong place shows.
#pragma once

#include <string>
#include <vector>

#include "kelm/base/hex.h"
#include "kelm/types/transaction_kind.h"

namespace kelm::types::samples {

// Builds fixed sample values for transaction-kind tests, with distinct byte patterns so a
// misplaced field shows in hex. one_of_each_kind returns 27 TransactionKind values, one per
// variant in index order. Its parts come from the shared constants and helpers above it, such as
// coin refs, manifest() and embedding(). Several constants have matching hex strings that spell
// out their expected BCS bytes.
inline Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}
// The hex of the text's raw bytes, with no length prefix; callers add the length byte themselves.
inline std::string text_hex(std::string_view text) {
  return base::to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
inline std::string repeat(std::string_view hex_byte, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}

// Each identifier fills all 32 bytes with its own value (aa, 33, 44, …), so any field written in
// the wrong place shows in the hex.
inline const KelmAddress kAddress(filled(0xaa));
inline const ObjectID kModel(filled(0x33));
inline const ObjectID kTarget(filled(0x44));
inline const ObjectRef kCoin{ObjectID(filled(0x01)), Version(3), ObjectDigest(filled(0x0d))};
inline const ObjectRef kOtherCoin{ObjectID(filled(0x02)), Version(4), ObjectDigest(filled(0x0e))};
// The canonical hex of kCoin and kOtherCoin: 73 bytes each.
inline const std::string kCoinHex = repeat("01", 32) + "0300000000000000" "20" + repeat("0d", 32);
// 32 id bytes, version 4 as an 8-byte little-endian integer, the digest length byte 0x20, then 32
// digest bytes: 32 + 8 + 1 + 32 = 73.
inline const std::string kOtherCoinHex = repeat("02", 32) + "0400000000000000" "20" + repeat("0e", 32);

// "http://a/" is already normalized: 9 bytes of text.
inline Manifest manifest(std::string_view url = "http://a/") {
  // The checksum is filled with cc, and the size is 5, the last eight bytes of kManifestHex.
  return Manifest(ManifestV1{*ManifestUrl::parse(url), Metadata(MetadataV1{Checksum(filled(0xcc)), 5})});
}
inline const std::string kManifestHex = "00" "09" + text_hex("http://a/") + "00" "20" +
                                        repeat("cc", 32) + "0500000000000000";

inline KelmTensor embedding() { return *KelmTensor::create({0.5f, -1.0f}, {2}); }
// "08" counts 8 data bytes: 0.5f and -1.0f as little-endian IEEE floats. Then "01" gives one
// dimension, and 2 is that dimension as an 8-byte integer.
inline const std::string kEmbeddingHex = "00" "08" "0000003f" "000080bf" "01" "0200000000000000";

inline Object genesis_object() {
  return Object(ObjectData::new_with_id(ObjectID(filled(0x55)), {ObjectType::Coin{}}, Version(1),
                                        std::vector<uint8_t>{1, 2}),
                {ImmutableOwner{}}, TransactionDigest(filled(0x66)));
}

// One kind of each variant, in index order.
inline std::vector<TransactionKind> one_of_each_kind() {
  const ConsensusCommitPrologueV1 prologue{1, 2, 3, 4, ConsensusCommitDigest(filled(0x77)),
                                           AdditionalConsensusStateDigest(filled(0x78))};
  const types::ChangeEpoch change_epoch{5, 6, ProtocolVersion(7), 8, {9, 10}};
  const AddValidatorArgs add_validator{{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}};
  // Present and absent fields alternate, and {{}} is a present but empty value, so an empty field
  // cannot be confused with nullopt.
  const UpdateValidatorMetadataArgs update_metadata{{{1}}, std::nullopt, {{3}}, std::nullopt,
                                                    {{}},  std::nullopt, {{7}}, std::nullopt};
  const CommitModelArgs commit{manifest(),
                               ModelWeightsCommitment(filled(0x91)),
                               2,
                               EmbeddingCommitment(filled(0x92)),
                               DecryptionKeyCommitment(filled(0x93)),
                               1000,
                               25};
  const CommitModelUpdateArgs commit_update{kModel, manifest("https://b.example/w"),
                                            ModelWeightsCommitment(filled(0x94)), EmbeddingCommitment(filled(0x95)),
                                            DecryptionKeyCommitment(filled(0x96))};
  // Covers three tensor shapes: a two-element vector, a scalar, and an empty tensor with shape
  // {0}.
  const SubmitDataArgs submit{kTarget,      SubmissionManifest{manifest()},
                              kModel,       embedding(),
                              KelmTensor::scalar(0.25f), *KelmTensor::create({}, {0}),
                              kCoin};
  // The order must follow the variant index: element i is variant i, 27 in all.
  return {
      {kind::GenesisTransaction{{{genesis_object()}}}},
      {kind::ConsensusCommitPrologue{prologue}},
      {kind::ChangeEpoch{change_epoch}},
      {kind::AddValidator{add_validator}},
      {kind::RemoveValidator{{{1, 2}}}},
      {kind::ReportValidator{kAddress}},
      {kind::UndoReportValidator{kAddress}},
      {kind::UpdateValidatorMetadata{update_metadata}},
      {kind::SetCommissionRate{1}},
      {kind::TransferCoin{kCoin, 5, kAddress}},
      {kind::PayCoins{{kCoin, kOtherCoin}, std::vector<uint64_t>{5, 6}, {kAddress}}},
      {kind::TransferObjects{{kCoin, kOtherCoin}, kAddress}},
      {kind::AddStake{kAddress, kCoin, std::nullopt}},
      {kind::WithdrawStake{kCoin}},
      {kind::CommitModel{commit}},
      {kind::RevealModel{{kModel, DecryptionKey(filled(0x97)), embedding()}}},
      {kind::CommitModelUpdate{commit_update}},
      {kind::RevealModelUpdate{{kModel, DecryptionKey(filled(0x97)), embedding()}}},
      {kind::AddStakeToModel{kModel, kCoin, 9}},
      {kind::SetModelCommissionRate{kModel, 11}},
      {kind::DeactivateModel{kModel}},
      {kind::ReportModel{kModel}},
      {kind::UndoReportModel{kModel}},
      {kind::SubmitData{submit}},
      {kind::ClaimRewards{{kTarget}}},
      {kind::ReportSubmission{kTarget}},
      {kind::UndoReportSubmission{kTarget}},
  };
}

}  // namespace kelm::types::samples
