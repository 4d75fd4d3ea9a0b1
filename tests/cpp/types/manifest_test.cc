// Manifests and the argument records: the manifest layout, URL
// normalization on writing and reading, read failures with their texts, and
// the byte vectors of the small argument records.
#include <gtest/gtest.h>

#include "kelm/bcs/bcs.h"
#include "kelm/types/arguments.h"
#include "kelm/url/url.h"
#include "kind_samples.h"

namespace kelm::types {
namespace {

using namespace samples;

std::vector<uint8_t> bytes_of(std::string_view hex) { return *base::from_hex(hex); }
std::string hex_of(const auto& value) { return base::to_hex(*bcs::to_bcs_bytes(value)); }

// A manifest's canonical hex around a URL text given as is.
std::string manifest_hex(std::string_view url_text) {
  return "00" + base::to_hex(*bcs::to_bcs_bytes(std::string(url_text))) + "00" "20" + repeat("cc", 32) +
         "0500000000000000";
}

// The parser's own description of why `text` is not a URL, then the text
// quoted as in debug text.
std::string url_error(std::string_view text, std::string_view quoted) {
  return url::parse(text).error().description + ": " + std::string(quoted);
}

TEST(Manifest, Layout) {
  const Manifest m = manifest();
  EXPECT_EQ(hex_of(m), kManifestHex);
  EXPECT_EQ(bcs::to_bcs_bytes(m)->size(), 53u);
  EXPECT_EQ(*bcs::from_bcs_bytes<Manifest>(bytes_of(kManifestHex)), m);
  // The submission wrapper adds nothing to the bytes.
  EXPECT_EQ(hex_of(SubmissionManifest{m}), kManifestHex);
  EXPECT_EQ(m.v1().url.as_str(), "http://a/");
  EXPECT_EQ(m.v1().metadata.v1().size, 5u);
}

TEST(Manifest, UrlsAreWrittenNormalized) {
  struct Case {
    std::string typed, normalized;
  };
  const Case cases[] = {
      {"HTTP://A", "http://a/"},
      {"https://Example.COM:443/x/../y", "https://example.com/y"},
      {"http://a/b c?d e", "http://a/b%20c?d%20e"},
      {"  http://a/\t", "http://a/"},
  };
  for (const auto& c : cases) {
    auto url = ManifestUrl::parse(c.typed);
    ASSERT_TRUE(url.has_value()) << c.typed;
    EXPECT_EQ(url->as_str(), c.normalized);
    // Built from the typed text: written as the normalized text.
    EXPECT_EQ(hex_of(manifest(c.typed)), manifest_hex(c.normalized)) << c.typed;
    // Read from bytes that carry the typed text: accepted, and rewritten in
    // normalized form.
    auto read = bcs::from_bcs_bytes<Manifest>(bytes_of(manifest_hex(c.typed)));
    ASSERT_TRUE(read.has_value()) << c.typed << ": " << read.error().message;
    EXPECT_EQ(hex_of(*read), manifest_hex(c.normalized)) << c.typed;
    EXPECT_NE(manifest_hex(c.typed), manifest_hex(c.normalized));
  }
}

TEST(Manifest, ReadFailures) {
  struct Case {
    std::string hex, error;
  };
  const std::string url = "09" + text_hex("http://a/");
  const Case cases[] = {
      {"01" + url + "00" "20" + repeat("cc", 32) + "0500000000000000",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"00" + url + "01" "20" + repeat("cc", 32) + "0500000000000000",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"00" + url + "00" "1f" + repeat("cc", 31) + "0500000000000000",
       "invalid length 31, expected an byte array of size 32"},
      {"00" + url + "00" "20" + repeat("cc", 32) + "05000000", "unexpected end of input"},
      {manifest_hex("not a url"), url_error("not a url", "\"not a url\"")},
      {manifest_hex("rel\"x"), url_error("rel\"x", "\"rel\\\"x\"")},
      {manifest_hex(""), url_error("", "\"\"")},
      {manifest_hex("http://[::1"), url_error("http://[::1", "\"http://[::1\"")},
      {"00" "02" "68ff" "00" "20" + repeat("cc", 32) + "0500000000000000", "malformed utf8"},
  };
  for (const auto& c : cases) {
    auto r = bcs::from_bcs_bytes<Manifest>(bytes_of(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message, c.error) << c.hex;
  }
  // Building from the same text fails with the same message.
  EXPECT_EQ(ManifestUrl::parse("rel\"x").error().message, url_error("rel\"x", "\"rel\\\"x\""));
}

TEST(Manifest, DebugText) {
  EXPECT_EQ(base::debug_text(SubmissionManifest{manifest()}),
            "SubmissionManifest { manifest: V1(ManifestV1 { url: \"http://a/\", metadata: V1(MetadataV1 { checksum: "
            "Checksum(" +
                Checksum(filled(0xcc)).to_string() + "), size: 5 }) }) }");
}

TEST(ArgumentRecords, ByteVectors) {
  UpdateValidatorMetadataArgs only_last;
  only_last.next_epoch_proof_of_possession = ByteString{0xab};
  EXPECT_EQ(hex_of(only_last), repeat("00", 7) + "0101ab");
  EXPECT_EQ(hex_of(UpdateValidatorMetadataArgs{}), repeat("00", 8));
  EXPECT_EQ(hex_of(AddValidatorArgs{}), repeat("00", 8));
  EXPECT_EQ(hex_of(RemoveValidatorArgs{}), "00");
  EXPECT_EQ(hex_of(ClaimRewardsArgs{kTarget}), repeat("44", 32));
  EXPECT_EQ(hex_of(GenesisTransaction{}), "00");
  EXPECT_EQ(*bcs::from_bcs_bytes<UpdateValidatorMetadataArgs>(bytes_of(repeat("00", 7) + "0101ab")), only_last);
}

}  // namespace
}  // namespace kelm::types
