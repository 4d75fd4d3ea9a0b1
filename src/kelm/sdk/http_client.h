// A pooled HTTP/2 client for whole-body GET requests, for the proxy
// downloads.
//
// Requests speak HTTP/2 only, with prior knowledge: plain http from the first
// byte without an upgrade, https offering only "h2" by ALPN, TLS 1.2 to 1.3
// verified against the built-in web roots (the system's store is never
// read). Bodies are asked for with "accept-encoding: zstd"; a zstd body is
// decoded, and one in any other coding (gzip, br, ...) fails the request
// instead of being decoded. Only http and https URLs are fetched (up to 10
// redirects, also http and https only); any other scheme fails the request.
// Proxies come from the environment when the client is built (see
// `proxy_from_environment`).
//
// What a server can make the client hold is bounded:
//   - a decoded body may grow to at most kMaxDecodedExpansion times the
//     coded bytes received so far, plus kDecodedAllowance; past that the
//     request fails (a zstd bomb ends as an error, not as gigabytes);
//   - of a body whose status is not 2xx only the first kMaxErrorBody bytes
//     (after decoding) are read; the stream is then reset and the response
//     carries that prefix, marked `body_truncated`;
//   - Content-Length is never used to reserve memory: the body grows as its
//     bytes arrive, and one shorter or longer than announced fails.
//
// Every client of the process hands its transfers to one I/O thread, which
// drives one libcurl multi handle; `get` suspends the calling task until its
// transfer ends, so no runtime worker ever blocks on the network. Cancelling
// the task removes its transfer at once (an HTTP/2 stream is reset). The
// thread starts with the first request and, once no transfer has run for
// kIoIdleTimeout, closes every pooled connection and exits: an idle client
// costs neither a thread nor a descriptor, and clients dropped in any number
// leave nothing behind. Idle TLS connections are pooled for reuse (at most
// kMaxIdleConnections in all), shared by every client whose TLS and proxy
// settings match; cleartext requests get a connection each.
//
// Thread-safety: share one client (`std::shared_ptr`) between any number of
// tasks; `get` may run concurrently. A request needs nothing of the client
// once started: dropping the client does not end it.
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

#include <asio/awaitable.hpp>

#include "kelm/url/url.h"

namespace kelm::sdk {

// A body: bytes in one buffer of their own, move-only, so they travel up to
// the caller without being copied. Below kMappedFrom the buffer is a malloc'd
// block; from there on it is an anonymous mapping of its own, which asks for
// huge pages, grows by remapping (the bytes already there are never copied)
// and goes back to the kernel when the body is freed or drained, however
// long the process runs.
class Body {
 public:
  static constexpr size_t kMappedFrom = size_t{256} << 10;

  Body() = default;
  Body(Body&& other) noexcept { swap(other); }
  Body& operator=(Body&& other) noexcept {
    Body(std::move(other)).swap(*this);
    return *this;
  }
  ~Body() { release(); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Makes room for `capacity` bytes in all; false when the memory cannot be
  // had (the body is unchanged). Untouched room costs address space only.
  bool reserve(size_t capacity);
  // Appends, doubling the capacity when it runs out; false when the memory
  // cannot be had (nothing is appended).
  bool append(const void* bytes, size_t count);
  // Appends `count` bytes for the caller to write, and gives them; nullopt
  // when the memory cannot be had (nothing is appended).
  std::optional<std::span<uint8_t>> extend(size_t count);

  // Copies the bytes into `out`, exactly size() bytes, giving the body's
  // pages back to the kernel range by range as they are copied, so that the
  // two hold the same bytes only for the ranges being copied (2 MiB each;
  // large bodies are copied on several threads); the body is empty
  // afterwards.
  void move_into(std::span<uint8_t> out);

 private:
  void swap(Body& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }
  void release() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

struct HttpResponse {
  uint16_t status = 0;
  Body body;
  // The status is not 2xx and the body went on past kMaxErrorBody bytes:
  // `body` holds only their prefix.
  bool body_truncated = false;
};

// The bounds and idle rules described at the top. Error texts run to a few
// hundred bytes, HTML error pages to a few kilobytes; weights are ciphertext,
// which no coding shrinks, and real data rarely shrinks tenfold.
inline constexpr size_t kMaxErrorBody = size_t{64} << 10;
inline constexpr uint64_t kMaxDecodedExpansion = 16;
inline constexpr uint64_t kDecodedAllowance = uint64_t{16} << 20;
inline constexpr std::chrono::seconds kIoIdleTimeout{10};
inline constexpr long kMaxIdleConnections = 10;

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
  // PEM roots trusted for TLS in place of the built-in web roots; empty for
  // the built-in ones. For tests against a local CA.
  std::string ca_roots_pem;
};

// For the process's exit: the I/O thread takes no further request (one made
// later fails) and parks for good once its round returns, before it would
// touch a connection again (ending it would run its thread-exit code while
// the process destroys its static objects); waits until `deadline` for it.
// Transfers in flight never complete. Any thread, any number of times (the
// first call waits). The first HttpClient registers it as a C exit hook
// (see HttpClient::create), so every program parks the thread at exit.
void park_http_thread_for_exit(std::chrono::steady_clock::time_point deadline);

namespace detail {
struct ClientSettings;

// The I/O thread's idle time before it closes its connections and exits
// (kIoIdleTimeout unless changed), for tests; and whether one runs now (or
// is still closing its connections).
void set_io_idle_timeout(std::chrono::milliseconds timeout);
bool io_thread_running();
// For tests: how long an I/O thread that has stopped taking requests waits
// before it closes its connections (none unless changed), so that a test
// can start a request while one winds down.
void set_io_close_delay(std::chrono::milliseconds delay);
// For tests: whether an I/O thread takes requests now; false from the
// moment it has stopped taking them to close (a request then starts a new
// thread) and while none runs.
bool io_thread_taking_requests();
}  // namespace detail

class HttpClient {
 public:
  // Builds the client; reads the proxy variables now. No thread starts and
  // nothing is opened. The error is a text for "Failed to build HTTP client:
  // {}".
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientConfig config);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs `url` and reads the whole body (of a status other than 2xx, its
  // first kMaxErrorBody bytes), with `timeout` (or the client's) as the
  // limit of the whole request. Any status is a response; an error is a
  // failure to connect, to speak TLS or HTTP/2, the time limit, a scheme
  // other than http and https, a body that broke off or does not match its
  // Content-Length, a content coding other than zstd, a body decoding past
  // its bound, or memory that cannot be had.
  asio::awaitable<std::expected<HttpResponse, HttpError>> get(
      const url::Url& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  explicit HttpClient(std::shared_ptr<const detail::ClientSettings> settings) : settings_(std::move(settings)) {}

  std::shared_ptr<const detail::ClientSettings> settings_;
};

}  // namespace kelm::sdk
