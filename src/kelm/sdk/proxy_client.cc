/*
 * Picks an endpoint for each download and turns each outcome into a ProxyError. A download copies
 * and shuffles the entry list, resolves the path against each entry's URL, and sends one GET per
 * entry through the shared HTTP client, stopping at the first 2xx body. failure_of classifies
 * every other outcome, and its display text becomes the running last_error. Construction goes
 * through build, which rejects an empty list before making the client, so every download has at
 * least one entry to try.
 */
#include "kelm/sdk/proxy_client.h"

#include <sodium.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kelm/base/invariant.h"
#include "kelm/base/log.h"
#include "kelm/base/utf8.h"

namespace kelm::sdk {
namespace {

// Target of both log events written by downloads.
constexpr std::string_view kLogTarget = "sdk::proxy_client";

std::string display(const ProxyError::NoValidators&) { return "No validators have proxy addresses configured"; }
std::string display(const ProxyError::AllValidatorsFailed& e) {
  return fmt::format("All {} validators failed, last error: {}", e.count, e.last_error);
}
std::string display(const ProxyError::HttpClientBuild& e) { return "Failed to build HTTP client: " + e.text; }
std::string display(const ProxyError::Network& e) { return "Network error: " + e.text; }
std::string display(const ProxyError::ValidatorStatus& e) {
  return fmt::format("Validator returned error {}: {}", e.status, e.body);
}
std::string display(const ProxyError::InvalidProxyAddress& e) { return "Invalid proxy address format: " + e.text; }

// Uniform Fisher-Yates from libsodium's generator, anew on every call.
void shuffle(std::vector<ValidatorProxy>& entries) {
  // randombytes_uniform needs libsodium set up first. sodium_init returns 0 on first success and 1
  // when already initialised, so >= 0 accepts both, and calling it on every shuffle does no harm.
  base::expect_invariant(sodium_init() >= 0, "libsodium failed to initialise");
  for (size_t i = entries.size(); i > 1; --i) {
    // j is uniform in [0, i-1], so position i-1 may keep its own entry. E.g. for 3 entries, i runs
    // 3 then 2, drawing from 3 and then 2 values, which gives 6 equally likely orders.
    const size_t j = randombytes_uniform(static_cast<uint32_t>(i));
    if (j != i - 1) std::swap(entries[i - 1], entries[j]);
  }
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// The text of an error body. A body cut short may end inside a UTF-8
// sequence; that tail is left out rather than shown as a replacement
// character.
std::string error_text(const HttpResponse& response) {
  std::string_view bytes = response.body.text();
  // Only a truncated body is trimmed; a complete one goes to utf8_lossy as received.
  if (response.body_truncated) {
    // A sequence is at most 4 bytes: look back over at most 3 continuation
    // bytes for its lead byte.
    size_t lead = bytes.size();
    // E.g. a body ending E2 82 (two bytes of a three-byte sequence): back 1 finds continuation
    // 0x82 and back 2 finds lead 0xE2. Length 3 runs past the end, so both bytes are dropped. A
    // body ending E2 82 AC fits and stays whole. If the last four bytes are all continuations,
    // lead stays at the end and nothing is cut.
    for (size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
      const auto byte = static_cast<uint8_t>(bytes[bytes.size() - back]);
      if ((byte & 0xC0) != 0x80) {
        lead = bytes.size() - back;
        break;
      }
    }
    if (lead < bytes.size()) {
      const auto byte = static_cast<uint8_t>(bytes[lead]);
      // The length comes from the lead byte: below 0x80 is 1, 0xC0..0xDF is 2, 0xE0..0xEF is 3,
      // and 0xF0 and up is 4.
      const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (lead + length > bytes.size()) bytes = bytes.substr(0, lead);
    }
  }
  return base::utf8_lossy(bytes);
}

// The failure of one request that got an answer or an error: a non-2xx
// status (with the body text, or none when the body broke off) or a
// network error.
std::optional<ProxyError> failure_of(const std::expected<HttpResponse, HttpError>& response) {
  if (!response) {
    const auto& error = response.error();
    // An error that carries a non-2xx status had no readable body, so the status is reported with
    // empty text. Any other error, including one with a 2xx status, becomes a Network error.
    if (error.status && !is_success(*error.status)) return ProxyError(ProxyError::ValidatorStatus{*error.status, ""});
    return ProxyError(ProxyError::Network{error.message});
  }
  if (is_success(response->status)) return std::nullopt;
  return ProxyError(ProxyError::ValidatorStatus{response->status, error_text(*response)});
}

}  // namespace

std::string ProxyError::to_string() const {
  // Dispatches to the display overload of the held alternative, so each variant's text is written
  // in one place.
  return std::visit([](const auto& v) { return display(v); }, variant_);
}

std::expected<ProxyClient, ProxyError> ProxyClient::from_url(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) {
    // The message puts the rejected text ahead of the parser's description.
    return std::unexpected(ProxyError(ProxyError::InvalidProxyAddress{fmt::format("{}: {}", url, parsed.error().description)}));
  }
  std::vector<ValidatorProxy> entries;
  // The default-constructed authority only names this entry in log events.
  entries.push_back(ValidatorProxy{std::move(*parsed), types::AuthorityPublicKeyBytes()});
  return create(std::move(entries), ProxyConfig{});
}

std::expected<ProxyClient, ProxyError> ProxyClient::create(std::vector<ValidatorProxy> entries, ProxyConfig config) {
  return build(std::move(entries), config, "");
}

std::expected<ProxyClient, ProxyError> ProxyClient::create_with_roots(std::vector<ValidatorProxy> entries,
                                                                      ProxyConfig config, std::string ca_roots_pem) {
  return build(std::move(entries), config, std::move(ca_roots_pem));
}

std::expected<ProxyClient, ProxyError> ProxyClient::build(std::vector<ValidatorProxy> entries, ProxyConfig config,
                                                          std::string ca_roots_pem) {
  // Checked before the HTTP client is built, so an empty list never creates one.
  if (entries.empty()) return std::unexpected(ProxyError(ProxyError::NoValidators{}));
  HttpClientConfig http;
  // client_timeout is only the client's default; every download passes its own timeout to get.
  http.timeout = config.client_timeout;
  http.ca_roots_pem = std::move(ca_roots_pem);
  auto client = HttpClient::create(std::move(http));
  if (!client) return std::unexpected(ProxyError(ProxyError::HttpClientBuild{std::move(client.error())}));
  return ProxyClient(std::move(entries), config, std::move(*client));
}

ProxyClient::Download ProxyClient::fetch_model(types::ObjectID model_id) const {
  return fetch_with_retry("/model/" + model_id.to_string());
}

ProxyClient::Download ProxyClient::fetch_submission_data(types::ObjectID target_id) const {
  return fetch_with_retry("/data/" + target_id.to_string());
}

ProxyClient::Download ProxyClient::fetch_with_retry(std::string path) const {
  return fetch_with_retry_and_timeout(std::move(path), config_.request_timeout);
}

ProxyClient::Download ProxyClient::fetch_with_retry_and_timeout(std::string path,
                                                                std::chrono::milliseconds timeout) const {
  // A copy per call: concurrent downloads each get their own order, and the shared entries_ keep
  // their configured order.
  std::vector<ValidatorProxy> order = entries_;
  shuffle(order);
  std::string last_error;
  uint64_t tried = 0;
  for (const ValidatorProxy& entry : order) {
    // This counts every entry, including those whose URL fails to resolve, so after a full pass it
    // equals entries_.size().
    ++tried;
    // The path is resolved with the entry's URL as its base.
    auto target = url::parse(path, &entry.url);
    if (!target) {
      last_error = "Invalid URL: " + target.error().description;
      continue;
    }
    // Suspends only this task, with the per-download timeout covering the whole request.
    auto response = co_await client_->get(*target, timeout);
    std::optional<ProxyError> failure = failure_of(response);
    if (!failure) {
      base::log::info(kLogTarget, "Successfully fetched {} bytes from validator {}", response->body.size(),
                      entry.authority.to_string());
      co_return std::move(response->body);
    }
    // Each failure overwrites the last, so only the final entry's text reaches
    // AllValidatorsFailed.
    last_error = failure->to_string();
    base::log::warn(kLogTarget, "Failed to fetch from validator {}: {}", entry.authority.to_string(), last_error);
  }
  co_return std::unexpected(ProxyError(ProxyError::AllValidatorsFailed{tried, std::move(last_error)}));
}

}  // namespace kelm::sdk
