// Downloads of model weights and submission data from the proxy endpoints
// of full nodes: GET "/model/{id}" and "/data/{id}" over HTTP/2.
//
// A `ProxyClient` holds a never-empty list of entries (endpoints) and tries
// them, in a fresh random order per download, until one answers 2xx; the
// body comes back exactly as received (after zstd decoding), without being
// copied. Every entry gets one request with the download's time limit,
// which covers connecting through the last body byte. Built by `from_url`,
// the list holds the one node URL, so a download sends one request. What a
// server can make a download hold is bounded as http_client.h describes: a
// decoding bomb or a coding not asked for is a Network error, and the text
// of an error status is the first kMaxErrorBody (64 KiB) bytes of its body,
// decoded, without a UTF-8 sequence the cut split.
//
// A `ProxyClient` is a value: copies share one pooled HTTP client and
// nothing changes after construction. Downloads may run concurrently from
// any number of tasks; the client must outlive each download. Cancelling the
// task of a download abandons its request at once.
//
// Errors: construction fails with NoValidators, HttpClientBuild or
// InvalidProxyAddress; a download fails only with AllValidatorsFailed, whose
// last_error is the display text of the last entry's failure (a Network or
// ValidatorStatus error, or "Invalid URL: {}").
//
// Events (through base/log.h, target "sdk::proxy_client"): info "Successfully
// fetched {} bytes from validator {}" after a download; warning "Failed to
// fetch from validator {}: {}" after each failed request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kelm/sdk/http_client.h"
#include "kelm/types/address.h"
#include "kelm/types/authority_keys.h"
#include "kelm/url/url.h"

namespace kelm::sdk {

class ProxyError {
 public:
  // "No validators have proxy addresses configured"
  struct NoValidators {
    friend bool operator==(const NoValidators&, const NoValidators&) = default;
  };
  // "All {} validators failed, last error: {}"
  struct AllValidatorsFailed {
    uint64_t count = 0;  // entries tried
    std::string last_error;
    friend bool operator==(const AllValidatorsFailed&, const AllValidatorsFailed&) = default;
  };
  // "Failed to build HTTP client: {}"
  struct HttpClientBuild {
    std::string text;
    friend bool operator==(const HttpClientBuild&, const HttpClientBuild&) = default;
  };
  // "Network error: {}"
  struct Network {
    std::string text;
    friend bool operator==(const Network&, const Network&) = default;
  };
  // "Validator returned error {}: {}", the status as a bare number
  struct ValidatorStatus {
    uint16_t status = 0;
    std::string body;  // its first 64 KiB, lossily decoded UTF-8; empty when it could not be read
    friend bool operator==(const ValidatorStatus&, const ValidatorStatus&) = default;
  };
  // "Invalid proxy address format: {}"
  struct InvalidProxyAddress {
    std::string text;
    friend bool operator==(const InvalidProxyAddress&, const InvalidProxyAddress&) = default;
  };
  using Variant =
      std::variant<NoValidators, AllValidatorsFailed, HttpClientBuild, Network, ValidatorStatus, InvalidProxyAddress>;

  explicit ProxyError(Variant variant) : variant_(std::move(variant)) {}

  const Variant& variant() const { return variant_; }
  // The variant's template filled with its fields.
  std::string to_string() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  Variant variant_;
};

// One endpoint: the base URL of its downloads, and the authority that names
// it in log events (as "k#" and 192 hex digits).
struct ValidatorProxy {
  url::Url url;
  types::AuthorityPublicKeyBytes authority;
};

struct ProxyConfig {
  // The limit of one GET, connecting through the last body byte.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The HTTP client's limit for requests that bring none of their own (every
  // download brings its own).
  std::chrono::milliseconds client_timeout{std::chrono::seconds(600)};
};

class ProxyClient {
 public:
  using Download = asio::awaitable<std::expected<Body, ProxyError>>;

  // One entry for `url` (an absolute URL, parsed without a base) with an
  // all-zero authority, and the default limits (30 s per request, 600 s
  // for the client). InvalidProxyAddress "{url}: {parser error}" when the
  // URL does not parse.
  static std::expected<ProxyClient, ProxyError> from_url(std::string_view url);

  // NoValidators for an empty list (before any HTTP client is built);
  // HttpClientBuild when the HTTP client cannot be built.
  static std::expected<ProxyClient, ProxyError> create(std::vector<ValidatorProxy> entries, ProxyConfig config);

  // As `create`, trusting only the PEM roots `ca_roots_pem` for TLS; for
  // tests against a local certificate authority.
  static std::expected<ProxyClient, ProxyError> create_with_roots(std::vector<ValidatorProxy> entries,
                                                                  ProxyConfig config, std::string ca_roots_pem);

  // GET "/model/{id}" and "/data/{id}", the id as "0x" and 64 hex digits.
  Download fetch_model(types::ObjectID model_id) const;
  Download fetch_submission_data(types::ObjectID target_id) const;

  // GET `path`, resolved against each entry's URL as a WHATWG relative
  // reference (a path from "/" replaces the URL's path, query and
  // fragment), with the configured request timeout.
  Download fetch_with_retry(std::string path) const;
  Download fetch_with_retry_and_timeout(std::string path, std::chrono::milliseconds timeout) const;

  const std::vector<ValidatorProxy>& entries() const { return entries_; }
  const ProxyConfig& config() const { return config_; }

 private:
  ProxyClient(std::vector<ValidatorProxy> entries, ProxyConfig config, std::shared_ptr<HttpClient> client)
      : entries_(std::move(entries)), config_(config), client_(std::move(client)) {}

  static std::expected<ProxyClient, ProxyError> build(std::vector<ValidatorProxy> entries, ProxyConfig config,
                                                      std::string ca_roots_pem);

  std::vector<ValidatorProxy> entries_;
  ProxyConfig config_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace kelm::sdk
