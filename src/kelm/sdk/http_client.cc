#include "kelm/sdk/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelm/base/invariant.h"
#include "kelm/rpc/transport/ca_roots.h"
#include "kelm/runtime/foreign.h"
#include "kelm/runtime/parallel.h"
#include "kelm/runtime/runtime.h"

namespace kelm::sdk {

// ---- Body ------------------------------------------------------------------

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// move_into copies ranges of this many bytes (a multiple of any page size)
// and gives each range's pages back once it is copied; from
// kParallelMoveFrom on, the ranges are copied on several threads: copying
// into fresh memory is mostly page faults, which threads take in parallel.
constexpr size_t kMoveRange = size_t{2} << 20;
constexpr size_t kParallelMoveFrom = size_t{16} << 20;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// `size` rounded up to whole pages; 0 when that overflows.
size_t whole_pages(size_t size) {
  const size_t page = page_size();
  return size > SIZE_MAX - (page - 1) ? 0 : (size + page - 1) / page * page;
}

// Fresh pages of a large buffer are faulted in one at a time as it is
// written; asking for huge pages spares most of those faults. Only a hint:
// a kernel that declines changes nothing.
void ask_for_huge_pages(void* mapping, size_t length) {
  if (length >= kHugePage) madvise(mapping, length, MADV_HUGEPAGE);
}

}  // namespace

void Body::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

bool Body::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity < kMappedFrom) {
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }
  const size_t length = whole_pages(capacity);
  if (length == 0) return false;
  void* mapping;
  if (mapped_) {
    mapping = mremap(data_, capacity_, length, MREMAP_MAYMOVE);
    if (mapping == MAP_FAILED) return false;
  } else {
    mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    if (size_ > 0) std::memcpy(mapping, data_, size_);  // less than kMappedFrom
    std::free(data_);
  }
  ask_for_huge_pages(mapping, length);
  data_ = static_cast<uint8_t*>(mapping);
  capacity_ = length;
  mapped_ = true;
  return true;
}

std::optional<std::span<uint8_t>> Body::extend(size_t count) {
  if (count > capacity_ - size_) {
    if (count > SIZE_MAX - size_) return std::nullopt;
    const size_t needed = size_ + count;
    constexpr size_t kFirst = 64 * 1024;
    const size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : std::max(capacity_ * 2, kFirst);
    if (!reserve(std::max(doubled, needed)) && !reserve(needed)) return std::nullopt;
  }
  const std::span<uint8_t> room(data_ + size_, count);
  size_ += count;
  return room;
}

bool Body::append(const void* bytes, size_t count) {
  if (count == 0) return true;
  auto room = extend(count);
  if (!room) return false;
  std::memcpy(room->data(), bytes, count);
  return true;
}

void Body::move_into(std::span<uint8_t> out) {
  base::expect_invariant(out.size() == size_, "Body::move_into needs room for exactly the body");
  const size_t ranges = (size_ + kMoveRange - 1) / kMoveRange;
  auto move_range = [&](size_t range) {
    const size_t offset = range * kMoveRange;
    const size_t length = std::min(kMoveRange, size_ - offset);
    std::memcpy(out.data() + offset, data_ + offset, length);
    // A mapping starts on a page and every range but the last is whole
    // pages, so the range's pages are its own.
    if (mapped_) madvise(data_ + offset, whole_pages(length), MADV_DONTNEED);
  };
  if (size_ < kParallelMoveFrom) {
    for (size_t range = 0; range < ranges; ++range) move_range(range);
  } else {
    runtime::parallel_for(ranges, move_range);
  }
  release();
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

// What a client fixes when it is built. Shared by the client and its
// requests, which outlive it.
struct ClientSettings {
  std::chrono::milliseconds timeout;
  std::string custom_roots;
  std::string_view roots;  // custom_roots, or the built-in web roots
  ProxySettings http_proxy;
  ProxySettings https_proxy;
};

namespace {

using Outcome = std::expected<HttpResponse, HttpError>;

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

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

  std::shared_ptr<const ClientSettings> settings;  // holds the roots' memory
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  Body body;
  // The status of the response head being read and its content codings,
  // and the status of the last complete head that is not an interim (1xx)
  // or a redirect being followed.
  std::optional<uint16_t> head_status;
  bool head_has_location = false;
  std::string head_codings;
  std::optional<uint16_t> status;
  // The body is decoded from a content coding, so its size is bounded by
  // the coded bytes.
  bool decoded = false;
  // Reading stopped after kMaxErrorBody bytes of an error body.
  bool body_cut = false;
  std::optional<std::string> failure;  // ours, in place of libcurl's text
  std::optional<std::string> start_failure;
  std::optional<runtime::OneshotSender<Outcome>> done;

  void finish(Outcome outcome) {
    if (!done) return;
    (void)std::move(*done).send(std::move(outcome));  // the task may be gone
    done.reset();
  }

  void complete(CURLcode result) {
    if (result == CURLE_OK || body_cut) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      HttpResponse response;
      response.status = static_cast<uint16_t>(code);
      response.body = std::move(body);
      response.body_truncated = body_cut;
      finish(std::move(response));
      return;
    }
    std::string message;
    if (failure) {
      message = *failure;
    } else if (error[0] != '\0') {
      message = error.data();
    } else {
      message = curl_easy_strerror(result);
    }
    finish(std::unexpected(HttpError{std::move(message), status}));
  }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The content codings of a head, "zstd" or "identity" at most once each
// and in no other combination: the one coding asked for. Gives the coding
// that is refused, or nothing.
std::optional<std::string> refused_coding(std::string_view codings) {
  int zstd = 0;
  while (!codings.empty()) {
    const size_t comma = codings.find(',');
    const std::string_view token = trim(codings.substr(0, comma));
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    std::string name(token);
    for (char& c : name) c = lower(c);
    if (name.empty() || name == "identity") continue;
    if (name != "zstd" || ++zstd > 1) return std::string(token);
  }
  return std::nullopt;
}

// Follows the response heads: "HTTP/2 404 \r\n", header lines, "\r\n". A
// final head whose body comes in a coding not asked for ends the request
// before any of its body is read.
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
    transfer.head_codings.clear();
    transfer.status.reset();
  } else if (line == "\r\n" || line == "\n") {
    const uint16_t code = transfer.head_status.value_or(0);
    const bool interim = code < 200;
    const bool redirect = code >= 300 && code < 400 && transfer.head_has_location;
    if (!interim && !redirect) {
      transfer.status = code;
      if (auto refused = refused_coding(transfer.head_codings)) {
        transfer.failure = fmt::format("the body came in the content coding '{}', which was not asked for", *refused);
        return 0;  // ends the request
      }
      transfer.decoded = !trim(transfer.head_codings).empty();
    }
  } else if (starts_with_ignoring_case(line, "location:")) {
    transfer.head_has_location = true;
  } else if (starts_with_ignoring_case(line, "content-encoding:")) {
    if (!transfer.head_codings.empty()) transfer.head_codings += ',';
    transfer.head_codings += line.substr(std::string_view("content-encoding:").size());
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  const bool error_body = !transfer.status || !is_success(*transfer.status);
  if (error_body && transfer.body.size() + length > kMaxErrorBody) {
    // Enough of it for any real error text: the rest is not read.
    (void)transfer.body.append(data, kMaxErrorBody - transfer.body.size());
    transfer.body_cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.decoded) {
    curl_off_t coded = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &coded);
    const uint64_t bound = static_cast<uint64_t>(std::max<curl_off_t>(coded, 0)) * kMaxDecodedExpansion +
                           kDecodedAllowance;
    if (transfer.body.size() + length > bound) {
      transfer.failure = fmt::format(
          "the body decodes to more than {} times its coded size (stopped at {} bytes decoded from {})",
          kMaxDecodedExpansion, transfer.body.size() + length, coded);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!transfer.body.append(data, length)) {
    transfer.failure = fmt::format("out of memory for a body of more than {} bytes", transfer.body.size());
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// TLS connections offer "h2" alone by ALPN (libcurl would add "http/1.1").
CURLcode offer_only_h2(CURL*, void* ssl_ctx, void*) {
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  return SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(ssl_ctx), kH2, sizeof kH2) == 0 ? CURLE_OK
                                                                                     : CURLE_SSL_CONNECT_ERROR;
}

// Sets up `transfer` for a GET of `url`; an error text when libcurl refuses
// a setting.
std::optional<std::string> configure(Transfer& transfer, const url::Url& url, std::chrono::milliseconds timeout) {
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) return "cannot create a libcurl handle";
  const ClientSettings& settings = *transfer.settings;
  CURL* easy = transfer.easy;
  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl_easy_setopt(easy, option, value);
  };
  const std::string href(url.href());
  const bool tls = url.scheme() == "https";
  const ProxySettings* proxy =
      tls ? &settings.https_proxy : url.scheme() == "http" ? &settings.http_proxy : nullptr;
  curl_blob roots{const_cast<char*>(settings.roots.data()), settings.roots.size(), CURL_BLOB_NOCOPY};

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
  // Asks for zstd; libcurl would decode any coding it knows, so on_header
  // refuses the others first.
  set(CURLOPT_ACCEPT_ENCODING, "zstd");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, 256L * 1024);
  // A pooled connection idle this long is not reused.
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIoIdleTimeout.count()));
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

struct Command {
  enum class Kind { kStart, kCancel };
  Kind kind;
  std::shared_ptr<Transfer> transfer;
};

// The process's one I/O thread and its multi handle, which exist while there
// is work: the thread starts with the first request after an idle spell
// and, once no transfer has run for the idle time, stops taking commands,
// closes the multi handle (and with it every pooled connection and its
// wake-up descriptors) and exits. The threads are detached: a request that
// comes while one is closing starts the next at once, the two never sharing
// a handle, and nobody waits for a thread to end.
class IoThread {
 public:
  static IoThread& instance();

  // Queues a command, starting the thread when it is not running; an error
  // text when it cannot be started.
  std::optional<std::string> submit(Command command);

  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    idle_timeout_ = timeout;
  }
  void set_close_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    close_delay_ = delay;
  }
  // True from the start of a thread until every thread has closed everything.
  bool running() {
    std::lock_guard lock(mutex_);
    return live_threads_ > 0;
  }
  bool taking_requests() {
    std::lock_guard lock(mutex_);
    return multi_ != nullptr;
  }
  void park_for_exit(std::chrono::steady_clock::time_point deadline);

 private:
  void run(CURLM* multi);
  // Holds the calling I/O thread for the rest of the process.
  [[noreturn]] void park(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::vector<Command> inbox_;
  CURLM* multi_ = nullptr;  // while the thread takes commands
  int live_threads_ = 0;    // the one taking commands and those still closing
  std::chrono::milliseconds idle_timeout_ = kIoIdleTimeout;
  std::chrono::milliseconds close_delay_{0};
  // The process is exiting (park_http_thread_for_exit): no command is taken
  // and the threads park instead of going on.
  bool parking_ = false;
  int parked_ = 0;
  std::condition_variable parked_one_;
};

// Never freed: the thread may still be running when the process exits. A
// child made by fork() has none of the parent's threads (and may have a copy
// of its mutex taken), so it leaves the parent's instance alone.
std::atomic<IoThread*> g_io_thread{nullptr};
std::atomic<bool> g_fork_handler_installed{false};

void forget_io_thread_in_child() { g_io_thread.store(nullptr, std::memory_order_relaxed); }

IoThread& IoThread::instance() {
  IoThread* existing = g_io_thread.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  auto* fresh = new IoThread;
  if (!g_io_thread.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *existing;
  }
  if (!g_fork_handler_installed.exchange(true)) pthread_atfork(nullptr, nullptr, forget_io_thread_in_child);
  return *fresh;
}

std::optional<std::string> IoThread::submit(Command command) {
  std::lock_guard lock(mutex_);
  if (parking_) return "the process is exiting";
  if (multi_ == nullptr) {
    // Nothing runs, so a transfer to cancel has already finished.
    if (command.kind == Command::Kind::kCancel) return std::nullopt;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return "cannot create a libcurl multi handle";
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    try {
      std::thread([this, multi] {
        pthread_setname_np(pthread_self(), "kelm-http");
        run(multi);
      }).detach();
    } catch (const std::system_error& error) {
      curl_multi_cleanup(multi);
      return fmt::format("cannot start the HTTP client's thread: {}", error.what());
    }
    multi_ = multi;
    ++live_threads_;
  }
  inbox_.push_back(std::move(command));
  curl_multi_wakeup(multi_);
  return std::nullopt;
}

void IoThread::park_for_exit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (std::exchange(parking_, true)) return;  // parked once already
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  parked_one_.wait_until(lock, deadline, [this] { return parked_ == live_threads_; });
}

void IoThread::park(std::unique_lock<std::mutex>& lock) {
  ++parked_;
  parked_one_.notify_all();
  for (;;) parked_one_.wait(lock);
}

void IoThread::run(CURLM* multi) {
  using Clock = std::chrono::steady_clock;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  std::vector<Command> commands;
  Clock::time_point idle_since = Clock::now();
  std::chrono::milliseconds close_delay{0};
  for (;;) {
    std::chrono::milliseconds idle_left;
    {
      std::unique_lock lock(mutex_);
      if (parking_) park(lock);
      commands.swap(inbox_);
      const auto idle_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
      idle_left = idle_timeout_ - idle_for;
      if (commands.empty() && active.empty() && idle_left <= std::chrono::milliseconds::zero()) {
        multi_ = nullptr;  // the next request starts a new thread
        close_delay = close_delay_;
        break;
      }
    }
    for (auto& command : commands) {
      Transfer& transfer = *command.transfer;
      if (command.kind == Command::Kind::kStart) {
        if (const CURLMcode added = curl_multi_add_handle(multi, transfer.easy); added != CURLM_OK) {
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
        curl_multi_remove_handle(multi, transfer.easy);
        transfer.done.reset();
        active.erase(found);
      }
    }
    commands.clear();

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // read before the handle is removed
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi, easy);
      auto found = active.find(transfer);
      if (found == active.end()) continue;
      const std::shared_ptr<Transfer> finished = std::move(found->second);
      active.erase(found);
      finished->complete(result);
    }
    if (!active.empty()) idle_since = Clock::now();
    // Idle, it wakes when the idle time is up (or a command comes).
    const long wait_ms = active.empty() ? std::clamp<long>(static_cast<long>(idle_left.count()), 1, 1000) : 1000;
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin
    }
  }
  if (close_delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(close_delay);
  std::unique_lock lock(mutex_);
  if (parking_) park(lock);
  lock.unlock();
  curl_multi_cleanup(multi);
  lock.lock();
  // Ending now would run its thread-exit code (OpenSSL's per-thread
  // cleanup among it) while the process exits.
  if (parking_) park(lock);
  --live_threads_;
}

}  // namespace

void set_io_idle_timeout(std::chrono::milliseconds timeout) { IoThread::instance().set_idle_timeout(timeout); }
bool io_thread_running() { return IoThread::instance().running(); }
void set_io_close_delay(std::chrono::milliseconds delay) { IoThread::instance().set_close_delay(delay); }
bool io_thread_taking_requests() { return IoThread::instance().taking_requests(); }

}  // namespace detail

void park_http_thread_for_exit(std::chrono::steady_clock::time_point deadline) {
  if (detail::IoThread* thread = detail::g_io_thread.load(std::memory_order_acquire)) thread->park_for_exit(deadline);
}

namespace {

void park_http_thread_at_exit() { park_http_thread_for_exit(std::chrono::steady_clock::now() + runtime::kExitWait); }

}  // namespace

// ---- HttpClient ----------------------------------------------------------------

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientConfig config) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  // The I/O thread parks at the process's exit, in a C exit hook of its
  // own: exit hooks run last-registered first, interleaved with the
  // destructors of static objects, and this one is registered after
  // OpenSSL's cleanup (which OpenSSL registers at its first use, at the
  // latest in curl_global_init above) and before any transfer can start. So
  // the thread parks before that cleanup and before the statics made so far
  // go, whether or not a global runtime exists and whichever came first.
  // (The Python module parks it earlier, at the end of the interpreter's
  // finalization; the hook then finds it parked.)
  static const bool parks_at_exit = std::atexit(park_http_thread_at_exit) == 0;
  (void)parks_at_exit;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_HTTP2) == 0) return std::unexpected(std::string("libcurl has no HTTP/2 support"));
  auto settings = std::make_shared<detail::ClientSettings>();
  settings->timeout = config.timeout;
  settings->custom_roots = std::move(config.ca_roots_pem);
  settings->roots = settings->custom_roots.empty() ? rpc::transport::web_root_certificates()
                                                   : std::string_view(settings->custom_roots);
  settings->http_proxy = proxy_from_environment("http", process_env);
  settings->https_proxy = proxy_from_environment("https", process_env);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::get(
    const url::Url& url, std::optional<std::chrono::milliseconds> timeout) {
  using detail::Command;
  auto transfer = std::make_shared<detail::Transfer>();
  transfer->settings = settings_;
  if (auto refused = detail::configure(*transfer, url, timeout.value_or(settings_->timeout))) {
    co_return std::unexpected(HttpError{std::move(*refused), std::nullopt});
  }
  // Named, not temporaries: see "g++ 12" in runtime/task.h.
  auto start = [transfer](runtime::OneshotSender<detail::Outcome> done) {
    transfer->done.emplace(std::move(done));
    if (auto failed = detail::IoThread::instance().submit(Command{Command::Kind::kStart, transfer})) {
      transfer->start_failure = std::move(*failed);
      transfer->done.reset();
    }
  };
  auto cancel = [transfer] { (void)detail::IoThread::instance().submit(Command{Command::Kind::kCancel, transfer}); };
  auto outcome = co_await runtime::await_foreign<detail::Outcome>(std::move(start), std::move(cancel));
  if (!outcome) {
    co_return std::unexpected(HttpError{transfer->start_failure.value_or("the HTTP request was dropped"), std::nullopt});
  }
  co_return std::move(*outcome);
}

}  // namespace kelm::sdk
