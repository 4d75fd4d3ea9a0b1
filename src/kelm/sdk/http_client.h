// A pooled HTTP/2 client for whole-body GET requests, for the proxy
// downloads.
//
// Requests speak HTTP/2 only, with prior knowledge: plain http from the first
// byte without an upgrade, https offering only "h2" by ALPN, TLS 1.2 to 1.3
// verified against the built-in web roots (the system's store is never
// read). Bodies are asked for with "accept-encoding: zstd" and decoded.
// Only http and https URLs are fetched (up to 10 redirects, also http and
// https only); any other scheme fails the request. Proxies come from the
// environment when the client is built (see `proxy_from_environment`).
//
// One `HttpClient` owns one libcurl multi handle driven by an I/O thread of
// its own; `get` hands its transfer to that thread and suspends the calling
// task until the transfer ends, so no runtime worker ever blocks on the
// network. Cancelling the task removes its transfer at once (an HTTP/2
// stream is reset). Idle connections are kept for reuse by later requests.
//
// Thread-safety: share one client (`std::shared_ptr`) between any number of
// tasks; `get` may run concurrently. The client stops its thread when
// destroyed; requests still running then fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <asio/awaitable.hpp>

#include "kelm/url/url.h"

namespace kelm::sdk {

// A response body: one malloc'd buffer, grown in place by doubling (large
// blocks grow by remapping, without copying). Move-only, so it travels up
// to the caller without being copied.
class Body {
 public:
  Body() = default;
  Body(Body&& other) noexcept { swap(other); }
  Body& operator=(Body&& other) noexcept {
    Body(std::move(other)).swap(*this);
    return *this;
  }
  ~Body() { std::free(data_); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Makes room for `capacity` bytes in all; false when the memory cannot be
  // had (the body is unchanged).
  bool reserve(size_t capacity);
  // Appends, doubling the capacity when it runs out; false when the memory
  // cannot be had (nothing is appended).
  bool append(const void* bytes, size_t count);

 private:
  void swap(Body& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct HttpResponse {
  uint16_t status = 0;
  Body body;
};

struct HttpError {
  std::string message;
  // The response's status when its head had arrived before the request
  // failed (the body then broke off), so callers can tell a failed body
  // from a failed request.
  std::optional<uint16_t> status;
};

// The proxy a request uses, and the hosts that bypass it.
struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // curl's NOPROXY list; empty: none
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// Reads a variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy settings for requests of `scheme` ("http" or "https"): none when
// REQUEST_METHOD is set (a CGI environment); otherwise HTTP_PROXY or
// http_proxy (HTTPS_PROXY or https_proxy for https), else ALL_PROXY or
// all_proxy, upper case first. The bypass list is NO_PROXY or no_proxy. An
// empty variable counts as unset.
ProxySettings proxy_from_environment(std::string_view scheme, const EnvLookup& env);

// The process environment, for `proxy_from_environment`.
std::optional<std::string> process_env(const char* name);

struct HttpClientConfig {
  // The limit of a request that brings none of its own: from the start of
  // connecting until the whole body has been read.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // Idle connections kept for reuse.
  long max_idle_connections = 10;
  // PEM roots trusted for TLS in place of the built-in web roots; empty for
  // the built-in ones. For tests against a local CA.
  std::string ca_roots_pem;
};

namespace detail {
class CurlDriver;
}

class HttpClient {
 public:
  // Builds the client and starts its I/O thread; reads the proxy variables
  // now. The error is a text for "Failed to build HTTP client: {}".
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientConfig config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `url` and reads the whole body, with `timeout` (or the client's)
  // as the limit of the whole request. Any status is a response; an error
  // is a failure to connect, to speak TLS or HTTP/2, the time limit, a
  // scheme other than http and https, or a body that broke off.
  asio::awaitable<std::expected<HttpResponse, HttpError>> get(
      const url::Url& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  HttpClient(std::shared_ptr<detail::CurlDriver> driver, std::thread io_thread);

  std::shared_ptr<detail::CurlDriver> driver_;
  std::thread io_thread_;
};

}  // namespace kelm::sdk
