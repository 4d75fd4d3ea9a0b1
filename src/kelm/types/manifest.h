// Manifests: where a file held outside the ledger lives (its URL), pinned
// down by the checksum of its bytes and its size. Model commits use one for
// the encrypted weights, data submissions for the submitted data.
//
//   Manifest            versioned: V1 (index 0) holding a ManifestV1
//   ManifestV1          {url, metadata}
//   Metadata            versioned: V1 (index 0) holding a MetadataV1
//   MetadataV1          {checksum, size}
//   SubmissionManifest  {manifest}; adds nothing to the manifest's bytes
//
// Canonical bytes of a manifest: 00, the URL text (ULEB128 length, UTF-8),
// 00, 20 and the 32 checksum bytes, the size (8 bytes little-endian).
//
// URLs are held parsed (WHATWG URL Standard) and always written as their
// normalized serialization, so canonical bytes, digests and signatures cover
// the normalized text, not the text a caller typed. A URL text read from
// canonical bytes is parsed; one the parser rejects fails the read with
// "{description}: {input quoted as in debug text}".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kelm/base/debug_text.h"
#include "kelm/base/error.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/bcs/reader.h"
#include "kelm/types/digest.h"
#include "kelm/types/versioned.h"
#include "kelm/url/url.h"

namespace kelm::types {

// A parsed URL inside a ledger record. Debug text: its normalized text,
// quoted; rendered as that text.
class ManifestUrl {
 public:
  // "about:blank"; exists so that records holding a URL can be decoded.
  ManifestUrl();
  explicit ManifestUrl(url::Url url) : url_(std::move(url)) {}

  // Fails with "{description}: {text quoted}" when the parser rejects the
  // text.
  static std::expected<ManifestUrl, base::Error> parse(std::string_view text);

  const url::Url& url() const { return url_; }
  // The normalized text: what is written.
  std::string_view as_str() const { return url_.href(); }

  template <class W>
  void write_bcs(W& writer) const {
    writer.write(std::string(as_str()));
  }
  void read_bcs(bcs::Reader& reader);
  void write_debug(base::DebugText& out) const { out.quoted(as_str()); }
  base::Render render() const { return base::Render::text(std::string(as_str())); }
  friend bool operator==(const ManifestUrl&, const ManifestUrl&) = default;

 private:
  url::Url url_;
};

struct MetadataV1 {
  Checksum checksum;  // of the file's bytes
  uint64_t size = 0;  // in bytes

  static constexpr auto describe() {
    return base::record("MetadataV1", base::field("checksum", &MetadataV1::checksum),
                        base::field("size", &MetadataV1::size));
  }
  friend bool operator==(const MetadataV1&, const MetadataV1&) = default;
};

struct Metadata {
  std::variant<VersionV1<MetadataV1>> value;

  Metadata() = default;
  explicit Metadata(MetadataV1 v1) : value(VersionV1<MetadataV1>{std::move(v1)}) {}
  const MetadataV1& v1() const { return std::get<0>(value).record; }

  static constexpr auto describe() { return base::enumeration("Metadata", &Metadata::value); }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct ManifestV1 {
  ManifestUrl url;
  Metadata metadata;

  static constexpr auto describe() {
    return base::record("ManifestV1", base::field("url", &ManifestV1::url),
                        base::field("metadata", &ManifestV1::metadata));
  }
  friend bool operator==(const ManifestV1&, const ManifestV1&) = default;
};

struct Manifest {
  std::variant<VersionV1<ManifestV1>> value;

  Manifest() = default;
  explicit Manifest(ManifestV1 v1) : value(VersionV1<ManifestV1>{std::move(v1)}) {}
  const ManifestV1& v1() const { return std::get<0>(value).record; }

  static constexpr auto describe() { return base::enumeration("Manifest", &Manifest::value); }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct SubmissionManifest {
  Manifest manifest;

  static constexpr auto describe() {
    return base::record("SubmissionManifest", base::field("manifest", &SubmissionManifest::manifest));
  }
  friend bool operator==(const SubmissionManifest&, const SubmissionManifest&) = default;
};

}  // namespace kelm::types
