// The canonical-body codec with the scoring and admin records, the
// conversion errors, and the primitive parsers of the wire-facing types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/rpc/api/conversion_error.h"
#include "kelm/rpc/codec/auxiliary_records.h"
#include "kelm/rpc/codec/bcs_codec.h"
#include "kelm/rpc/types/wire_types.h"
#include "test_util.h"

namespace kelm::rpc {
namespace {

using proto::testing::hex;
using proto::testing::unhex;

// Encodes a record onto a body that already holds one byte, so the test can show that the encoder
// only appends. It returns the hex of the appended bytes alone.
template <class T>
std::string encode_hex(const T& record) {
  std::vector<uint8_t> body{0xee};  // the encoder appends
  auto encoded = codec::BcsEncoder<T>::encode(record, body);
  EXPECT_TRUE(encoded);
  // The sentinel must survive; an encoder that cleared or overwrote the body would fail here.
  EXPECT_EQ(body.front(), 0xee);
  // subspan(1) drops the sentinel, so a record that encodes to nothing yields "".
  return hex(std::span<const uint8_t>(body).subspan(1));
}

// "none", "status: {message}", or the record's debug text.
template <class T>
std::string decode_outcome(std::string_view body_hex) {
  const auto body = unhex(body_hex);
  // A failed decode is an error, and an empty body decodes to an empty optional rather than a
  // record.
  auto decoded = codec::BcsDecoder<T>::decode(body);
  if (!decoded) {
    // Every decode failure is kInternal with only a message, and no metadata or details.
    EXPECT_EQ(decoded.error().code, transport::StatusCode::kInternal);
    EXPECT_TRUE(decoded.error().metadata.empty() && decoded.error().details.empty());
    return "status: " + decoded.error().message;
  }
  // With an empty body, each response type tried here comes back as "none".
  if (!*decoded) return "none";
  base::DebugText out;
  base::write_debug(out, **decoded);
  return out.take();
}

TEST(BcsCodecTest, RequestVectors) {
  // The manifest is laid out as a length-prefixed "w" (01 77), a length-prefixed "c" (01 63), the
  // epoch 7 as eight little-endian bytes, then the optional key's tag: 00 for none, or 01 followed
  // by the length-prefixed "k" (01 6b).
  codec::ManifestInput manifest{"w", "c", 7, std::nullopt};
  EXPECT_EQ(encode_hex(manifest), "01770163070000000000000000");
  manifest.decryption_key = "k";
  EXPECT_EQ(encode_hex(manifest), "0177016307000000000000000101" "6b");

  // The empty model_manifests encode as a count of 00. The one-float embedding is a count of 01
  // followed by 0000803f, which is 1.0f in little-endian order. Seed 0 fills the last eight bytes.
  codec::ScoreRequest request{"u", "c", 3, {}, {1.0f}, 0};
  EXPECT_EQ(encode_hex(request), "0175016303000000000000000001" "0000803f" "0000000000000000");
  // One manifest adds a count of 01 and the manifest's own 13 bytes. The now-empty embedding
  // shrinks to the count 00, and seed 9 becomes 0900000000000000.
  request.model_manifests = {codec::ManifestInput{"w", "c", 7, std::nullopt}};
  request.target_embedding = {};
  request.seed = 9;
  EXPECT_EQ(encode_hex(request),
            "01750163030000000000000001" "01770163070000000000000000" "00" "0900000000000000");

  // Records with no fields encode to zero bytes.
  EXPECT_EQ(encode_hex(codec::HealthRequest{}), "");
  EXPECT_EQ(encode_hex(codec::AdvanceEpochRequest{}), "");
}

TEST(BcsCodecTest, ResponseOutcomes) {
  using codec::AdvanceEpochResponse;
  using codec::HealthResponse;
  using codec::ScoreResponse;
  // Each case holds an instantiation of decode_outcome, so one table can mix response types.
  struct Case {
    std::string (*decode)(std::string_view);
    const char* body;
    std::string expected;
  };
  // ScoreResponse is an 8-byte winner followed by three length-prefixed sequences, with 3F000000
  // read as 0.5. One extra byte is remaining input, and cutting the float short ends the input
  // early. "81 00" spells 1 in two bytes, which is not minimal. "80 80 80 80 08" is 8 << 28, or
  // 2147483648.
  const std::vector<Case> cases = {
      {decode_outcome<ScoreResponse>, "02 00 00 00 00 00 00 00 01 00 00 00 3F 00 00",
       "ScoreResponse { winner: 2, loss_score: [0.5], embedding: [], distance: [] }"},
      {decode_outcome<ScoreResponse>, "02 00 00 00 00 00 00 00 01 00 00 00 3F 00 00 00", "status: remaining input"},
      {decode_outcome<ScoreResponse>, "02 00 00 00 00 00 00 00 01 00 00 00", "status: unexpected end of input"},
      {decode_outcome<ScoreResponse>, "02 00 00 00 00 00 00 00 81 00",
       "status: ULEB128 encoding was not minimal in size"},
      {decode_outcome<ScoreResponse>, "02 00 00 00 00 00 00 00 80 80 80 80 08",
       "status: exceeded max sequence length: 2147483648"},
      {decode_outcome<ScoreResponse>, "", "none"},
      {decode_outcome<AdvanceEpochResponse>, "05 00 00 00 00 00 00 00", "AdvanceEpochResponse { epoch: 5 }"},
      {decode_outcome<AdvanceEpochResponse>, "05 00 00 00 00 00 00", "status: unexpected end of input"},
      {decode_outcome<AdvanceEpochResponse>, "", "none"},
      {decode_outcome<HealthResponse>, "01", "HealthResponse { healthy: true }"},
      {decode_outcome<HealthResponse>, "00", "HealthResponse { healthy: false }"},
      {decode_outcome<HealthResponse>, "02", "status: expected boolean"},
      {decode_outcome<HealthResponse>, "01 00", "status: remaining input"},
      {decode_outcome<HealthResponse>, "", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.expected) << "body: " << c.body;
}

TEST(ConversionErrorTest, Texts) {
  const auto missing = TryFromProtoError::missing("version");
  const auto invalid_address = TryFromProtoError::invalid("object_id", types::AddressParseError{});
  // An invalid field can wrap another TryFromProtoError; its description is the full message of
  // the error it wraps.
  const auto nested = TryFromProtoError::invalid("object", TryFromProtoError::missing("owner"));
  const auto twice = TryFromProtoError::invalid("transaction", nested);
  struct Case {
    // The cases hold references to the errors above, which outlive the vector.
    const TryFromProtoError& error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {missing, "error converting from protobuf: field: version reason: FIELD_MISSING"},
      {invalid_address,
       "error converting from protobuf: field: object_id reason: FIELD_INVALID description: Unable to parse "
       "Address (must be hex string of length 32)"},
      {nested,
       "error converting from protobuf: field: object reason: FIELD_INVALID description: error converting from "
       "protobuf: field: owner reason: FIELD_MISSING"},
      {twice,
       "error converting from protobuf: field: transaction reason: FIELD_INVALID description: error converting "
       "from protobuf: field: object reason: FIELD_INVALID description: error converting from protobuf: field: "
       "owner reason: FIELD_MISSING"},
  };
  // Nesting is shown by recursion: twice wraps nested, which wraps missing. This gives three
  // "error converting from protobuf" prefixes in one message.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);

  // A missing field has an empty description, no source and no localized message.
  EXPECT_EQ(missing.field_violation().field, "version");
  EXPECT_EQ(missing.field_violation().description, "");
  EXPECT_FALSE(missing.has_source());
  EXPECT_FALSE(missing.field_violation().localized_message.has_value());
}

TEST(ConversionErrorTest, InvalidKeepsItsCause) {
  const auto text_cause = TryFromProtoError::invalid("owner", "unknown OwnerKind");
  EXPECT_EQ(text_cause.field_violation().description, "unknown OwnerKind");
  // A text cause is kept as its source, typed as std::string.
  ASSERT_NE(text_cause.source<std::string>(), nullptr);
  EXPECT_EQ(*text_cause.source<std::string>(), "unknown OwnerKind");

  const types::DigestParseError digest_error{types::Base58Error{types::Base58Error::Kind::kTooLong}};
  const auto digest = TryFromProtoError::invalid("digest", digest_error);
  EXPECT_EQ(digest.field_violation().reason, "FIELD_INVALID");
  EXPECT_EQ(digest.field_violation().description, "Unable to parse Digest (must be Base58 string of length 32)");
  ASSERT_NE(digest.source<types::DigestParseError>(), nullptr);
  EXPECT_EQ(*digest.source<types::DigestParseError>(), digest_error);
  // source<T>() returns nullptr when T is not the stored cause's type.
  EXPECT_EQ(digest.source<std::string>(), nullptr);

  // An SdkTypeConversionError contributes its own text as the description.
  const auto sdk = TryFromProtoError::invalid("epoch", SdkTypeConversionError{"bad epoch"});
  EXPECT_EQ(sdk.field_violation().description, "bad epoch");
}

TEST(ConversionErrorTest, PlainErrors) {
  EXPECT_EQ(error_reason_text(ErrorReason::kUnknown), "ERROR_REASON_UNKNOWN");
  EXPECT_EQ(error_reason_text(ErrorReason::kFieldInvalid), "FIELD_INVALID");
  EXPECT_EQ(error_reason_text(ErrorReason::kFieldMissing), "FIELD_MISSING");
  using Kind = ConversionError::Kind;
  // Each Kind adds its own prefix to the given text.
  EXPECT_EQ((ConversionError{Kind::kAuthorityKey, "x"}).message(), "Invalid authority key: x");
  EXPECT_EQ((ConversionError{Kind::kProtocolKey, "x"}).message(), "Invalid protocol key: x");
  EXPECT_EQ((ConversionError{Kind::kNetworkKey, "x"}).message(), "Invalid network key: x");
  EXPECT_EQ((ConversionError{Kind::kMultiaddr, "x"}).message(), "Invalid multiaddr: x");
}

// "ok: {64 hex digits}" or "error".
std::string address_outcome(std::string_view text) {
  // A parsed address is 32 bytes, so success prints 64 hex digits.
  auto bytes = types::hex_address_bytes(text);
  return bytes ? "ok: " + hex(*bytes) : "error";
}

TEST(WireTypesTest, HexAddressBytes) {
  const std::string zeros(64, '0');
  const std::string digits64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Short input is right-aligned and zero-padded, and an odd digit count gains a leading 0: "abc"
  // ends in 0abc. The "0x" prefix is optional, but only in lowercase. "0x" alone gives all zeros,
  // while "" is an error. More than 64 digits is an error, and mixed-case digits come out
  // lowercase.
  const std::vector<Case> cases = {
      {"0x", "ok: " + zeros},
      {"0x1", "ok: " + zeros.substr(2) + "01"},
      {"abc", "ok: " + zeros.substr(4) + "0abc"},
      {"f", "ok: " + zeros.substr(2) + "0f"},
      {"0", "ok: " + zeros},
      {"x", "error"},
      {"0X12", "error"},
      {"", "error"},
      {"0x" + std::string(65, '1'), "error"},
      {digits64, "ok: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"0x" + digits64, "ok: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {std::string(65, '1'), "error"},
      {"0xg1", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_outcome(c.text), c.expected) << "input: " << c.text;

  // Within a pair the later digit is checked first.
  auto both_bad = types::hex_address_bytes("gh");
  ASSERT_FALSE(both_bad);
  // Both letters are bad, and the error names 'h', the second one.
  EXPECT_EQ(both_bad.error().character, 'h');
  // Too many digits fails with kTooLong, distinct from a bad-character error.
  EXPECT_EQ(types::hex_address_bytes("0x" + std::string(65, '1')).error().kind, types::HexError::Kind::kTooLong);
}

TEST(WireTypesTest, Base58DigestBytes) {
  const std::string zeros(64, '0');
  struct Case {
    std::string text;
    std::string expected;
  };
  // The decoded bytes are left-aligned in 32 bytes, and each leading '1' adds a zero byte. So "2"
  // gives 01 first and "12" gives 0001. Thirty-two '1's fill the digest exactly, and a 33rd
  // overflows it. Characters outside the alphabet are errors: '0', 'O', 'I', 'l' and a non-ASCII
  // byte.
  const std::vector<Case> cases = {
      {"", "ok: " + zeros},
      {"1", "ok: " + zeros},
      {"2", "ok: 01" + zeros.substr(2)},
      {"12", "ok: 0001" + zeros.substr(4)},
      {std::string(32, '1'), "ok: " + zeros},
      {std::string(33, '1'), "error"},
      // 2^256 - 1 is 44 digits and fits; one more leading digit does not.
      {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", "ok: " + std::string(64, 'f')},
      {"2JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", "error"},
      {std::string(100000, '2'), "error"},
      {"0", "error"},
      {"O", "error"},
      {"I", "error"},
      {"l", "error"},
      {"\xc3\xa9", "error"},
  };
  for (const auto& c : cases) {
    auto bytes = types::base58_digest_bytes(c.text);
    // The input is cut to 50 characters in failure output, which keeps the 100000-digit case
    // readable.
    EXPECT_EQ(bytes ? "ok: " + hex(*bytes) : "error", c.expected) << "input: " << c.text.substr(0, 50);
  }
}

TEST(WireTypesTest, ObjectTypeTexts) {
  for (auto type : {types::ObjectType::kSystemState, types::ObjectType::kCoin, types::ObjectType::kStakedKelm,
                    types::ObjectType::kTarget}) {
    // Each listed type's text parses back to the same type.
    EXPECT_EQ(types::parse_object_type(types::object_type_text(type)), type);
  }
  EXPECT_EQ(types::object_type_text(types::ObjectType::kCoin), "Coin");
  // Matching is exact and case-sensitive, with no trimming. The error appends the input unchanged
  // after "Unknown object type: ".
  for (const char* text : {"coin", " Coin", "Coin ", "", "StakedKELM"}) {
    auto parsed = types::parse_object_type(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), std::string("Unknown object type: ") + text);
  }
}

}  // namespace
}  // namespace kelm::rpc
