#include "kelm/sdk/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/rpc/transport/ca_roots.h"
#include "kelm/runtime/foreign.h"

namespace kelm::sdk {

// ---- Body ------------------------------------------------------------------

bool Body::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

bool Body::append(const void* bytes, size_t count) {
  if (count == 0) return true;
  if (count > capacity_ - size_) {
    if (count > SIZE_MAX - size_) return false;
    const size_t needed = size_ + count;
    constexpr size_t kFirst = 64 * 1024;
    const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : std::max(capacity_ * 2, kFirst);
    if (!reserve(std::max(doubled, needed)) && !reserve(needed)) return false;
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
  return true;
}

// ---- Proxies from the environment -------------------------------------------

namespace {

// The variables of one setting, in the order they are read.
struct EnvNames {
  const char* upper;
  const char* lower;
};

struct SchemeProxyNames {
  std::string_view scheme;
  EnvNames names;
};

constexpr SchemeProxyNames kSchemeProxy[] = {
    {"http", {"HTTP_PROXY", "http_proxy"}},
    {"https", {"HTTPS_PROXY", "https_proxy"}},
};
constexpr EnvNames kAllProxy = {"ALL_PROXY", "all_proxy"};
constexpr EnvNames kNoProxy = {"NO_PROXY", "no_proxy"};

std::optional<std::string> read(const EnvLookup& env, EnvNames names) {
  for (const char* name : {names.upper, names.lower}) {
    if (name == nullptr) continue;
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

ProxySettings proxy_from_environment(std::string_view scheme, const EnvLookup& env) {
  if (read(env, {"REQUEST_METHOD", nullptr})) return {};
  std::optional<std::string> proxy;
  for (const auto& row : kSchemeProxy) {
    if (row.scheme == scheme) proxy = read(env, row.names);
  }
  if (!proxy) proxy = read(env, kAllProxy);
  return {proxy.value_or(""), read(env, kNoProxy).value_or("")};
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- Transfers and the I/O thread ---------------------------------------------

namespace detail {
namespace {

using Outcome = std::expected<HttpResponse, HttpError>;

// The up-front reservation from a declared Content-Length stops here: a
// larger body has to arrive before it is held.
constexpr size_t kMaxReserve = size_t{1} << 30;

// One request: its easy handle and what the callbacks gather. Configured on
// the calling task's thread; from `submit` on, touched only by the I/O
// thread until it sends the outcome.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  Body body;
  bool reserved = false;
  // The status of the response head being read, and of the last complete
  // head that is not an interim (1xx) or a redirect being followed.
  std::optional<uint16_t> head_status;
  bool head_has_location = false;
  std::optional<uint16_t> status;
  std::optional<std::string> write_failure;
  std::optional<runtime::OneshotSender<Outcome>> done;

  void finish(Outcome outcome) {
    if (!done) return;
    (void)std::move(*done).send(std::move(outcome));  // the task may be gone
    done.reset();
  }

  void complete(CURLcode result) {
    if (result == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      HttpResponse response;
      response.status = static_cast<uint16_t>(code);
      response.body = std::move(body);
      finish(std::move(response));
      return;
    }
    std::string message;
    if (write_failure) {
      message = *write_failure;
    } else if (error[0] != '\0') {
      message = error.data();
    } else {
      message = curl_easy_strerror(result);
    }
    finish(std::unexpected(HttpError{std::move(message), status}));
  }
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] | 0x20) : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// Follows the response heads: "HTTP/2 404 \r\n", header lines, "\r\n".
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    uint16_t code = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      code = static_cast<uint16_t>(code * 10 + (line[i] - '0'));
    }
    transfer.head_status = code;
    transfer.head_has_location = false;
    transfer.status.reset();
  } else if (line == "\r\n" || line == "\n") {
    const uint16_t code = transfer.head_status.value_or(0);
    const bool interim = code < 200;
    const bool redirect = code >= 300 && code < 400 && transfer.head_has_location;
    if (!interim && !redirect) transfer.status = code;
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer.head_has_location = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.reserved) {
    // Room for the whole body at once when its length is declared (with
    // content coding, the coded length: the buffer grows from there).
    transfer.reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      (void)transfer.body.reserve(std::min(static_cast<size_t>(length), kMaxReserve));
    }
  }
  if (!transfer.body.append(data, size * count)) {
    transfer.write_failure =
        fmt::format("out of memory for a body of more than {} bytes", transfer.body.size());
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// TLS connections offer "h2" alone by ALPN (libcurl would add "http/1.1").
CURLcode offer_only_h2(CURL*, void* ssl_ctx, void*) {
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  return SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(ssl_ctx), kH2, sizeof kH2) == 0 ? CURLE_OK
                                                                                     : CURLE_SSL_CONNECT_ERROR;
}

struct Command {
  enum class Kind { kStart, kCancel };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
};

}  // namespace

// The multi handle and its I/O thread's inbox. Shared by the client, the
// thread and every request in flight, so it outlives whichever lets go last.
class CurlDriver {
 public:
  CurlDriver(HttpClientConfig config)
      : multi_(curl_multi_init()),
        timeout_(config.timeout),
        custom_roots_(std::move(config.ca_roots_pem)),
        roots_(custom_roots_.empty() ? rpc::transport::web_root_certificates() : std::string_view(custom_roots_)),
        http_proxy_(proxy_from_environment("http", process_env)),
        https_proxy_(proxy_from_environment("https", process_env)) {
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, config.max_idle_connections);
  }
  ~CurlDriver() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  bool ok() const { return multi_ != nullptr; }
  std::chrono::milliseconds default_timeout() const { return timeout_; }

  // Sets up `transfer` for a GET of `url`; an error text when libcurl
  // refuses a setting.
  std::optional<std::string> configure(Transfer& transfer, const url::Url& url, std::chrono::milliseconds timeout);

  // Queues a command for the I/O thread; false once the client is stopping.
  bool submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      inbox_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  // The I/O thread's loop, until `stop`.
  void run();

 private:
  CURLM* multi_;
  std::chrono::milliseconds timeout_;
  std::string custom_roots_;
  std::string_view roots_;
  ProxySettings http_proxy_;
  ProxySettings https_proxy_;

  std::mutex mutex_;
  std::vector<Command> inbox_;
  bool stopping_ = false;
};

std::optional<std::string> CurlDriver::configure(Transfer& transfer, const url::Url& url,
                                                 std::chrono::milliseconds timeout) {
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) return "cannot create a libcurl handle";
  CURL* easy = transfer.easy;
  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl_easy_setopt(easy, option, value);
  };
  const std::string href(url.href());
  const bool tls = url.scheme() == "https";
  const ProxySettings* proxy = tls ? &https_proxy_ : url.scheme() == "http" ? &http_proxy_ : nullptr;
  curl_blob roots{const_cast<char*>(roots_.data()), roots_.size(), CURL_BLOB_NOCOPY};

  set(CURLOPT_URL, href.c_str());  // copied by libcurl
  set(CURLOPT_PATH_AS_IS, 1L);     // the path is already in its WHATWG form
  // Nothing but http and https, also when following redirects: another
  // scheme (file:, ftp:, ...) fails the request instead of being fetched.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  set(CURLOPT_SSL_CTX_FUNCTION, offer_only_h2);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  // The built-in roots only: without the two NULLs libcurl would still
  // consult the system's CA file and directory.
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_ACCEPT_ENCODING, "zstd");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, 256L * 1024);
  if (tls) {
    set(CURLOPT_PIPEWAIT, 1L);  // share one connection rather than open more
  } else {
    // libcurl 7.88 breaks a second request on a reused or shared
    // prior-knowledge cleartext connection ("Error in the HTTP2 framing
    // layer"), so each cleartext request gets a connection of its own that
    // no other request joins. Drop these two once libcurl is fixed; TLS
    // connections are pooled.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  // Always set, so libcurl never reads the proxy variables itself. A proxy
  // tunnel's own answer stays out of the header callback: its status is not
  // the server's.
  set(CURLOPT_PROXY, proxy != nullptr ? proxy->proxy.c_str() : "");
  set(CURLOPT_NOPROXY, proxy != nullptr ? proxy->no_proxy.c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, transfer.error.data());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_PRIVATE, &transfer);
  if (failed != CURLE_OK) return fmt::format("cannot set up the request: {}", curl_easy_strerror(failed));
  return std::nullopt;
}

void CurlDriver::run() {
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  std::vector<Command> commands;
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      commands.swap(inbox_);
      stopping = stopping_;
    }
    for (auto& command : commands) {
      Transfer& transfer = *command.transfer;
      if (command.kind == Command::Kind::kStart) {
        if (stopping) {
          transfer.done.reset();
        } else if (const CURLMcode added = curl_multi_add_handle(multi_, transfer.easy); added != CURLM_OK) {
          transfer.finish(std::unexpected(HttpError{curl_multi_strerror(added), std::nullopt}));
        } else {
          active.emplace(&transfer, std::move(command.transfer));
        }
      } else if (auto found = active.find(&transfer); found != active.end()) {
        // Removing the handle resets its stream. libcurl queues that reset
        // but sends it only with the connection's next traffic, so a
        // connection that no other request uses is closed instead, which
        // tells the server just as well. Dropping the sender unsent tells
        // the cancelled task that the transfer has let go of it.
        curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, 1L);
        curl_multi_remove_handle(multi_, transfer.easy);
        transfer.done.reset();
        active.erase(found);
      }
    }
    commands.clear();
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // read before the handle is removed
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi_, easy);
      auto found = active.find(transfer);
      if (found == active.end()) continue;
      const std::shared_ptr<Transfer> finished = std::move(found->second);
      active.erase(found);
      finished->complete(result);
    }
    if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin
    }
  }
  for (auto& [transfer, holder] : active) {
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->done.reset();
  }
}

}  // namespace detail

// ---- HttpClient ----------------------------------------------------------------

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientConfig config) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_HTTP2) == 0) return std::unexpected(std::string("libcurl has no HTTP/2 support"));
  auto driver = std::make_shared<detail::CurlDriver>(std::move(config));
  if (!driver->ok()) return std::unexpected(std::string("cannot create a libcurl multi handle"));
  try {
    std::thread io_thread([driver] {
      pthread_setname_np(pthread_self(), "kelm-http");
      driver->run();
    });
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(driver), std::move(io_thread)));
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start the HTTP client's thread: {}", error.what()));
  }
}

HttpClient::HttpClient(std::shared_ptr<detail::CurlDriver> driver, std::thread io_thread)
    : driver_(std::move(driver)), io_thread_(std::move(io_thread)) {}

HttpClient::~HttpClient() {
  driver_->stop();
  // Requests hold the driver, not the client, so the last client handle is
  // never dropped on the I/O thread; joining is safe.
  io_thread_.join();
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::get(
    const url::Url& url, std::optional<std::chrono::milliseconds> timeout) {
  using detail::Command;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto refused = driver_->configure(*transfer, url, timeout.value_or(driver_->default_timeout()))) {
    co_return std::unexpected(HttpError{std::move(*refused), std::nullopt});
  }
  // Named, not temporaries: see "g++ 12" in runtime/task.h.
  auto start = [driver = driver_, transfer](runtime::OneshotSender<detail::Outcome> done) {
    transfer->done.emplace(std::move(done));
    if (!driver->submit(Command{Command::Kind::kStart, transfer})) transfer->done.reset();
  };
  auto cancel = [driver = driver_, transfer] { (void)driver->submit(Command{Command::Kind::kCancel, transfer}); };
  auto outcome = co_await runtime::await_foreign<detail::Outcome>(std::move(start), std::move(cancel));
  if (!outcome) co_return std::unexpected(HttpError{"the HTTP client was shut down", std::nullopt});
  co_return std::move(*outcome);
}

}  // namespace kelm::sdk
