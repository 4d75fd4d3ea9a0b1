// Transaction kinds: the byte layout of every kind (written out by hand),
// names and indices, round trips, decode errors and copy semantics.
#include <gtest/gtest.h>

#include "kelm/bcs/bcs.h"
#include "kind_samples.h"

namespace kelm::types {
namespace {

using namespace samples;

// Turns hex written in the test into bytes, taking the decoder's result without a check.
std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
// Serializes a value with BCS and returns its bytes as hex, the form the expected layouts are
// written in.
std::string hex_of(const auto& value) { return base::to_hex(*bcs::to_bcs_bytes(value)); }
// BCS writes a u64 as eight little-endian bytes, so u64(5) is "0500000000000000"; building it
// through the encoder keeps the expectations tied to it.
std::string u64(uint64_t v) { return base::to_hex(*bcs::to_bcs_bytes(v)); }
// A 32-byte value behind its ULEB128 length prefix: 0x20 is 32, so d32("66") is "20" followed by
// 32 copies of "66".
std::string d32(std::string_view hex_byte) { return "20" + repeat(hex_byte, 32); }

// The canonical bytes of one_of_each_kind(), field by field.
std::vector<std::string> expected_layouts() {
  // These ids go out as 32 raw bytes with no length prefix, unlike the d32 values.
  const std::string address = repeat("aa", 32), model = repeat("33", 32), target = repeat("44", 32);
  // One object in the list (count 01); its 0x22 prefix is 34, the 32 bytes of 55 plus the two
  // bytes 01 02, so the contents begin with a full 32-byte id.
  const std::string genesis_object = "01" + u64(1) + "22" + repeat("55", 32) + "0102" + "02" + d32("66");
  // RevealModel (0x0f) and RevealModelUpdate (0x11) both use this, so their argument bytes are
  // identical.
  const std::string reveal = model + d32("97") + kEmbeddingHex;
  const std::string other_manifest = "00" "13" + text_hex("https://b.example/w") + "00" +
                                     d32("cc") + u64(5);
  // Each layout starts with the variant index as one byte, because indices up to 26 (0x1a) fit in
  // a single ULEB128 byte; an optional field is 00 when absent and 01 followed by the value when
  // present.
  return {
      "00" "01" + genesis_object,
      "01" + u64(1) + u64(2) + "01" + u64(3) + u64(4) + d32("77") + d32("78"),
      "02" + u64(5) + u64(6) + u64(7) + u64(8) + "02090a",
      "03" "0101" "0102" "0103" "0104" "0105" "0106" "0107" "0108",
      "04" "020102",
      "05" + address,
      "06" + address,
      "07" "010101" "00" "010103" "00" "0100" "00" "010107" "00",
      "08" + u64(1),
      "09" + kCoinHex + "01" + u64(5) + address,             // coin, amount, recipient
      "0a" "02" + kCoinHex + kOtherCoinHex + "01" "02" + u64(5) + u64(6) + "01" + address,
      "0b" "02" + kCoinHex + kOtherCoinHex + address,
      "0c" + address + kCoinHex + "00",                       // address, coin, amount
      "0d" + kCoinHex,
      "0e" + kManifestHex + d32("91") + u64(2) + d32("92") + d32("93") + u64(1000) + u64(25),
      "0f" + reveal,
      "10" + model + other_manifest + d32("94") + d32("95") + d32("96"),
      "11" + reveal,
      "12" + model + kCoinHex + "01" + u64(9),
      "13" + model + u64(11),
      "14" + model,
      "15" + model,
      "16" + model,
      "17" + target + kManifestHex + model + kEmbeddingHex + "00" "040000803e" "01" + u64(1) + "00" "00" "01" + u64(0) +
          kCoinHex,
      "18" + target,
      "19" + target,
      "1a" + target,
  };
}

// Ties sample order to variant order and checks each kind against its hand-written bytes.
TEST(TransactionKind, LayoutOfEveryKind) {
  const auto kinds = one_of_each_kind();
  const auto layouts = expected_layouts();
  // 27 kinds, indices 0 through 26; ASSERT stops the test before the loop could index past either
  // list.
  ASSERT_EQ(kinds.size(), 27u);
  ASSERT_EQ(layouts.size(), 27u);
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Fails if the samples are reordered or a variant is inserted, since position i must hold
    // variant i.
    EXPECT_EQ(kinds[i].value.index(), i);
    // The kind's name is printed on a mismatch so the failing entry is easy to find.
    EXPECT_EQ(hex_of(kinds[i]), layouts[i]) << kinds[i].name();
  }
}

// Decoding each encoding must give back an equal kind that re-encodes to the same bytes, so each
// sample has one encoding the decoder accepts.
TEST(TransactionKind, EveryKindRoundTrips) {
  for (const auto& kind : one_of_each_kind()) {
    const auto bytes = *bcs::to_bcs_bytes(kind);
    auto back = bcs::from_bcs_bytes<TransactionKind>(bytes);
    // The streamed message is only built when the assertion fails, so error() is never called on a
    // result that holds a value.
    ASSERT_TRUE(back.has_value()) << kind.name() << ": " << back.error().message;
    EXPECT_EQ(*back, kind) << kind.name();
    EXPECT_EQ(*bcs::to_bcs_bytes(*back), bytes) << kind.name();
  }
}

// name() must give the variant names in the same order as the indices in expected_layouts.
TEST(TransactionKind, NamesInIndexOrder) {
  const std::vector<std::string> expected = {
      "GenesisTransaction", "ConsensusCommitPrologue", "ChangeEpoch",       "AddValidator",
      "RemoveValidator",    "ReportValidator",         "UndoReportValidator", "UpdateValidatorMetadata",
      "SetCommissionRate",  "TransferCoin",            "PayCoins",          "TransferObjects",
      "AddStake",           "WithdrawStake",           "CommitModel",       "RevealModel",
      "CommitModelUpdate",  "RevealModelUpdate",       "AddStakeToModel",   "SetModelCommissionRate",
      "DeactivateModel",    "ReportModel",             "UndoReportModel",   "SubmitData",
      "ClaimRewards",       "ReportSubmission",        "UndoReportSubmission"};
  std::vector<std::string> names;
  for (const auto& kind : one_of_each_kind()) names.emplace_back(kind.name());
  EXPECT_EQ(names, expected);
}

// A coin reference is 73 bytes (32-byte id, eight-byte version, 33-byte prefixed digest), so
// TransferCoin is 1 + 73 + 1 + 8 + 32 = 115 bytes with an amount and 1 + 73 + 1 + 32 = 107
// without.
TEST(TransactionKind, Lengths) {
  const TransactionKind with_amount{kind::TransferCoin{kCoin, 5, kAddress}};
  const TransactionKind without_amount{kind::TransferCoin{kCoin, std::nullopt, kAddress}};
  EXPECT_EQ(bcs::to_bcs_bytes(with_amount)->size(), 115u);
  EXPECT_EQ(bcs::to_bcs_bytes(without_amount)->size(), 107u);
  // Byte 74 is the option tag that follows the kind tag and the 73-byte coin reference.
  EXPECT_EQ(bcs::to_bcs_bytes(without_amount)->at(74), 0x00);

  // A default prologue is 91 bytes and setting sub_dag_index adds eight, so it is an optional u64
  // that starts absent (one 00 byte) and becomes 01 plus eight bytes.
  ConsensusCommitPrologueV1 prologue;
  EXPECT_EQ(bcs::to_bcs_bytes(prologue)->size(), 91u);
  prologue.sub_dag_index = 0;
  EXPECT_EQ(bcs::to_bcs_bytes(prologue)->size(), 99u);

  // Default-built kinds: genesis writes an empty object count, and AddValidator and
  // UpdateValidatorMetadata each write eight zero bytes after the tag.
  EXPECT_EQ(hex_of(TransactionKind{kind::GenesisTransaction{}}), "0000");
  EXPECT_EQ(hex_of(TransactionKind{kind::AddValidator{}}), "03" + repeat("00", 8));
  EXPECT_EQ(hex_of(TransactionKind{kind::UpdateValidatorMetadata{}}), "07" + repeat("00", 8));
}

// An absent amount list encodes as 00 and an empty one as 01 00, and each decodes back to its own
// form.
TEST(TransactionKind, PayCoinsAmountsAbsentAndEmptyDiffer) {
  const std::string address = repeat("aa", 32);
  const std::pair<std::optional<std::vector<uint64_t>>, std::string> cases[] = {
      {std::nullopt, "0a" "01" + kCoinHex + "00" "01" + address},
      {std::vector<uint64_t>{}, "0a" "01" + kCoinHex + "0100" "01" + address},
  };
  for (const auto& [amounts, hex] : cases) {
    const TransactionKind kind{kind::PayCoins{{kCoin}, amounts, {kAddress}}};
    EXPECT_EQ(hex_of(kind), hex);
    EXPECT_EQ(*bcs::from_bcs_bytes<TransactionKind>(bytes_of(hex)), kind);
  }
  // Lists of different lengths, repeated references, nothing at all: no
  // check ties the fields together.
  const TransactionKind odd{kind::PayCoins{{kCoin, kCoin, kCoin}, std::vector<uint64_t>{1}, {}}};
  EXPECT_EQ(*bcs::from_bcs_bytes<TransactionKind>(*bcs::to_bcs_bytes(odd)), odd);
}

// ClaimRewards and ReportSubmission carry the same target bytes, so only the first byte, 0x18
// versus 0x19, tells them apart.
TEST(TransactionKind, SameTargetDifferentKinds) {
  const auto claim = *bcs::to_bcs_bytes(TransactionKind{kind::ClaimRewards{{kTarget}}});
  const auto report = *bcs::to_bcs_bytes(TransactionKind{kind::ReportSubmission{kTarget}});
  EXPECT_EQ(claim[0], 0x18);
  EXPECT_EQ(report[0], 0x19);
  EXPECT_TRUE(std::equal(claim.begin() + 1, claim.end(), report.begin() + 1, report.end()));
  // A revealed model and a revealed update with the same values: the
  // argument bytes are identical.
  const RevealModelArgs reveal{kModel, DecryptionKey(filled(1)), embedding()};
  const RevealModelUpdateArgs reveal_update{kModel, DecryptionKey(filled(1)), embedding()};
  EXPECT_EQ(*bcs::to_bcs_bytes(reveal), *bcs::to_bcs_bytes(reveal_update));
}

TEST(TransactionKind, DecodeErrors) {
  struct Case {
    std::string hex, error;
  };
  // Each hex input is paired with the decoder's exact message, or "ok". 1b is index 27, one past
  // the last kind; ff01 is ULEB128 255; 8000 is a non-minimal zero; 8080808008 is 2^31, over the
  // sequence limit, while ffffffff07 is 2^31 - 1 and is accepted as a count; 1f is a 31-byte
  // prefix where 32 is required; a trailing 00 after DeactivateModel's id is left over.
  const Case cases[] = {
      {"1a" + repeat("44", 32), "ok"},
      {"1b" + repeat("44", 32), "invalid value: integer `27`, expected variant index 0 <= i < 27"},
      {"ff01", "invalid value: integer `255`, expected variant index 0 <= i < 27"},
      {"8000", "ULEB128 encoding was not minimal in size"},
      {"", "unexpected end of input"},
      {"09" + kCoinHex + "02" + repeat("aa", 32), "expected option type"},
      {"09" + kCoinHex + "01" + u64(5) + repeat("aa", 31), "unexpected end of input"},
      {"0a" "8080808008", "exceeded max sequence length: 2147483648"},
      // A forged count with nothing behind it fails on the first element.
      {"0b" "ffffffff07", "unexpected end of input"},
      {"0d" + repeat("01", 32) + u64(3) + "1f" + repeat("0d", 31),
       "invalid length 31, expected an byte array of size 32"},
      {"0f" + repeat("33", 32) + "1f" + repeat("97", 31) + kEmbeddingHex,
       "invalid length 31, expected an byte array of size 32"},
      {"0f" + repeat("33", 32) + d32("97") + "01" "040000803f" "01" + u64(1), "Unsupported KelmTensor dtype: 1"},
      {"0e" "01", "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"00" "01" "01" + u64(1) + "00" "02" "20" + repeat("66", 32),
       "Object contents of 0 bytes are shorter than the 32-byte object id"},
      {"14" + repeat("33", 32) + "00", "remaining input"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<TransactionKind>(bytes_of(c.hex));
    // Success is mapped to "ok" so valid and invalid inputs share one table, and the input hex is
    // printed with any mismatch.
    EXPECT_EQ(r ? "ok" : r.error().message, c.error) << c.hex;
  }
}

// Copying a TransactionKind leaves genesis objects at the same address, so the copy does not
// duplicate object contents.
TEST(TransactionKind, GenesisCopiesShareObjects) {
  const TransactionKind original{kind::GenesisTransaction{{{genesis_object()}}}};
  const TransactionKind copy = original;
  const auto& a = std::get<kind::GenesisTransaction>(original.value).args.objects[0];
  const auto& b = std::get<kind::GenesisTransaction>(copy.value).args.objects[0];
  // Compares addresses, not values: equal contents held in separate storage would fail here.
  EXPECT_EQ(&*a, &*b);
}

// Struct-like kinds print their fields directly, kinds that wrap an args struct print it inside
// parentheses, and a present optional amount prints as Some(5).
TEST(TransactionKind, DebugText) {
  // A coin reference prints as its id with 0x, the version inside Version(), and the digest
  // through its to_string().
  const std::string coin_debug = "(0x" + repeat("01", 32) + ", Version(3), o#" + std::get<2>(kCoin).to_string() + ")";
  EXPECT_EQ(base::debug_text(TransactionKind{kind::TransferCoin{kCoin, 5, kAddress}}),
            "TransferCoin { coin: " + coin_debug + ", amount: Some(5), recipient: " + repeat("aa", 32) + " }");
  EXPECT_EQ(base::debug_text(TransactionKind{kind::ClaimRewards{{kTarget}}}),
            "ClaimRewards(ClaimRewardsArgs { target_id: 0x" + repeat("44", 32) + " })");
  EXPECT_EQ(base::debug_text(TransactionKind{kind::ChangeEpoch{{5, 6, ProtocolVersion(7), 8, {9, 10}}}}),
            "ChangeEpoch(ChangeEpoch { epoch: 5, epoch_start_timestamp_ms: 6, protocol_version: ProtocolVersion(7), "
            "fees: 8, epoch_randomness: [9, 10] })");
  EXPECT_EQ(base::debug_text(TransactionKind{kind::SetCommissionRate{1}}), "SetCommissionRate { new_rate: 1 }");
}

}  // namespace
}  // namespace kelm::types
