// The proxy download client against local HTTP/2 servers (cleartext with
// prior knowledge, TLS with a test CA, and a forward proxy): outcomes and
// their texts, retries over entries, proxies, cancellation, concurrency,
// hostile bodies (decoding bombs, codings not asked for, huge error bodies,
// lengths that lie, bodies cut short by a clean reset) and what idle and
// dropped clients keep.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelm/base/log.h"
#include "kelm/sdk/proxy_client.h"
#include "runtime/runtime_test_support.h"
#include "sdk/open_connections.h"
#include "support/http_test_server.h"

namespace kelm::sdk {
namespace {

using namespace std::chrono_literals;
using kelm::testing::HttpRoute;
using kelm::testing::HttpTestServer;
using Result = std::expected<Body, ProxyError>;

constexpr const char* kProxyVariables[] = {"REQUEST_METHOD", "HTTP_PROXY", "http_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",      "all_proxy",  "NO_PROXY",    "no_proxy"};

// Sets or clears environment variables for one scope, restoring them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first, it->second->c_str(), 1);
      } else {
        unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string zstd_compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(n);
  return out;
}

std::string gzip_compress(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A zstd frame of RLE blocks, 4 bytes for each 128 KiB of zeros: 2 MiB that
// decode to 64 GiB.
std::string zstd_bomb(uint64_t decoded) {
  std::string frame = "\x28\xb5\x2f\xfd";
  frame += '\x00';                          // no content size, no checksum
  frame += static_cast<char>((17 - 10) << 3);  // a window of 128 KiB
  constexpr uint64_t kBlock = 128 << 10;
  for (uint64_t left = decoded; left > 0;) {
    const uint64_t size = std::min(kBlock, left);
    left -= size;
    const uint32_t header = static_cast<uint32_t>(size << 3) | (1u << 1) | (left == 0 ? 1u : 0u);
    frame += static_cast<char>(header & 0xff);
    frame += static_cast<char>((header >> 8) & 0xff);
    frame += static_cast<char>(header >> 16);
    frame += '\0';
  }
  return frame;
}
const std::string kBomb = zstd_bomb(uint64_t{64} << 30);

// An error body far past what is kept, and one whose cut falls inside a
// two-byte UTF-8 sequence.
constexpr size_t kHugeErrorRepeats = 64;  // MiB
const std::string kUtf8AtTheCut = std::string(kMaxErrorBody - 1, 'x') + "\xC3\xA9" + std::string(1000, 'y');

types::ObjectID object_id(uint8_t last) {
  types::Bytes32 bytes{};
  bytes[31] = last;
  return types::ObjectID(bytes);
}

const std::string kZstdText = [] {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "weights " + std::to_string(i) + "\n";
  return text;
}();

// A body of 64 KiB that differs per index, for the concurrent downloads.
std::string numbered_body(int i) {
  std::string unit = "body-" + std::to_string(i) + "-";
  unit.resize(16, '.');
  std::string body;
  for (int k = 0; k < 4096; ++k) body += unit;
  return body;
}
constexpr int kConcurrent = 40;

std::vector<HttpRoute> routes() {
  std::vector<HttpRoute> r = {
      {.path = "/ok", .body = "hello proxy"},
      {.path = "/empty", .body = ""},
      {.path = "/model/" + object_id(1).to_string(), .body = "model weights"},
      {.path = "/data/" + object_id(2).to_string(), .body = "submission data"},
      {.path = "/zstd", .body = zstd_compress(kZstdText), .headers = {{"content-encoding", "zstd"}}},
      {.path = "/not-utf8", .status = 500, .body = "bad \xff \xe2\x82 \xc0\x80 end"},
      {.path = "/broken", .body = std::string(100000, 'a'), .break_after = 5000},
      {.path = "/broken-404", .status = 404, .body = std::string(100000, 'b'), .break_after = 10},
      // Cut short by a reset that says NO_ERROR, without END_STREAM: with a
      // length, and without one, where only the reset tells the body is
      // not whole.
      {.path = "/cut", .body = std::string(100000, 'u'), .break_after = 5000, .break_code = 0},
      {.path = "/cut-unsized", .body = std::string(100000, 'u'), .no_length = true, .break_after = 5000,
       .break_code = 0},
      {.path = "/slow", .body = std::string(65536, 'c'), .chunk = 1024, .delay_ms = 100},
      {.path = "/slow-2", .body = std::string(65536, 'd'), .chunk = 4096, .delay_ms = 100},
      {.path = "/redirect", .status = 302, .body = "moved", .headers = {{"location", "/ok"}}},
      {.path = "/redirect-to-file", .status = 302, .headers = {{"location", "file:///etc/hostname"}}},
      // Codings: zstd (in any case) and identity are asked for, nothing else.
      {.path = "/gzip", .body = gzip_compress(kZstdText), .headers = {{"content-encoding", "gzip"}}},
      {.path = "/gzip-404", .status = 404, .body = gzip_compress("gone"), .headers = {{"content-encoding", "gzip"}}},
      {.path = "/zstd-twice", .body = zstd_compress(zstd_compress("x")), .headers = {{"content-encoding", "zstd,zstd"}}},
      {.path = "/zstd-upper", .body = zstd_compress(kZstdText), .headers = {{"content-encoding", "ZSTD"}}},
      {.path = "/identity", .body = "as is", .headers = {{"content-encoding", "identity"}}},
      // Lengths that lie.
      {.path = "/short", .body = std::string(500, 's'), .headers = {{"content-length", "1000"}}, .no_length = true},
      {.path = "/long", .body = std::string(500, 'l'), .headers = {{"content-length", "10"}}, .no_length = true},
      {.path = "/huge", .body = std::string(100, 'h'), .headers = {{"content-length", "1099511627776"}},
       .no_length = true},
      // Bodies no real server sends.
      {.path = "/bomb", .body = kBomb, .headers = {{"content-encoding", "zstd"}}, .chunk = 1 << 20},
      {.path = "/bomb-unsized", .body = kBomb, .headers = {{"content-encoding", "zstd"}}, .no_length = true,
       .chunk = 1 << 20},
      {.path = "/bomb-404", .status = 404, .body = kBomb, .headers = {{"content-encoding", "zstd"}}, .chunk = 1 << 20},
      {.path = "/huge-404", .status = 404, .body = std::string(1 << 20, 'e'), .repeat = kHugeErrorRepeats,
       .chunk = 1 << 20},
      {.path = "/utf8-404", .status = 404, .body = kUtf8AtTheCut},
      {.path = "/error-at-the-limit", .status = 503, .body = std::string(kMaxErrorBody, 'k')},
  };
  for (int i = 0; i < kConcurrent; ++i) r.push_back({.path = "/n/" + std::to_string(i), .body = numbered_body(i)});
  return r;
}

// A field of /proc/self/status, in KiB.
size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// How far the process's peak resident size rises over a span, in KiB,
// signed. The peak is first reset to the current size (clear_refs "5"),
// and the baseline is that reset peak, read from the same field as the end:
// the kernel folds each thread's page counts into the process's lazily, so
// a VmRSS taken before and a VmHWM taken after can disagree by hundreds of
// KiB either way, and their unsigned difference once read as 16 EiB.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    reset_ = clear.good();
    baseline_ = static_cast<long long>(status_kib("VmHWM:"));
  }
  // Whether the peak could be reset; without it the growth reads 0.
  bool reset() const { return reset_; }
  long long kib() const { return static_cast<long long>(status_kib("VmHWM:")) - baseline_; }

 private:
  bool reset_ = false;
  long long baseline_ = 0;
};

size_t entries_in(const char* directory) {
  size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

std::string text_of(const Result& result) {
  return result ? "body: " + std::string(result->text()) : "error: " + result.error().to_string();
}

class ProxyClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Short, so that tests can wait for the pool to empty.
    detail::set_io_idle_timeout(300ms);
    // The tests pick their proxies themselves.
    clear_env_ = new ScopedEnv({{"REQUEST_METHOD", nullptr}, {"HTTP_PROXY", nullptr}, {"http_proxy", nullptr},
                                {"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}, {"ALL_PROXY", nullptr},
                                {"all_proxy", nullptr}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}});
    runtime_ = runtime::testing::make_runtime(4).release();
    h2c_ = new HttpTestServer(HttpTestServer::Mode::kCleartext, routes());
    tls_ = new HttpTestServer(HttpTestServer::Mode::kTls, routes());
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete h2c_;
    delete runtime_;
    delete clear_env_;
  }

  static ProxyClient client_for(const std::string& url) {
    auto client = ProxyClient::from_url(url);
    EXPECT_TRUE(client.has_value()) << url;
    return std::move(*client);
  }

  static ProxyClient tls_client() {
    auto parsed = url::parse(tls_->url());
    std::vector<ValidatorProxy> entries{{*parsed, {}}};
    auto client = ProxyClient::create_with_roots(std::move(entries), ProxyConfig{}, tls_->ca_pem());
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  static Result fetch(const ProxyClient& client, const std::string& path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return runtime::testing::run(*runtime_, client.fetch_with_retry_and_timeout(path, timeout));
  }

  // Waits until the I/O thread has closed every pooled connection and
  // exited, so connections counted afterwards are new ones.
  static void wait_for_idle_close() {
    runtime::testing::wait_until([] { return !detail::io_thread_running() && io_threads() == 0; },
                                 "the I/O thread to exit");
  }

  // While one lives, the I/O thread keeps its connections however long a
  // busy machine pauses between two steps of a test; the suite's short idle
  // time comes back when it goes (read again within a second).
  struct LongIdleTime {
    LongIdleTime() { detail::set_io_idle_timeout(60s); }
    ~LongIdleTime() { detail::set_io_idle_timeout(300ms); }
    LongIdleTime(const LongIdleTime&) = delete;
    LongIdleTime& operator=(const LongIdleTime&) = delete;
  };

  // The threads named as the I/O thread names itself.
  static int io_threads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        count += std::getline(comm, name) && name == "kelm-http";
      }
      closedir(dir);
    }
    return count;
  }

  static inline ScopedEnv* clear_env_ = nullptr;
  static inline runtime::Runtime* runtime_ = nullptr;
  static inline HttpTestServer* h2c_ = nullptr;
  static inline HttpTestServer* tls_ = nullptr;
};

TEST_F(ProxyClientTest, ErrorTexts) {
  const std::pair<ProxyError, const char*> cases[] = {
      {ProxyError(ProxyError::NoValidators{}), "No validators have proxy addresses configured"},
      {ProxyError(ProxyError::AllValidatorsFailed{3, "Invalid URL: x"}), "All 3 validators failed, last error: Invalid URL: x"},
      {ProxyError(ProxyError::HttpClientBuild{"no"}), "Failed to build HTTP client: no"},
      {ProxyError(ProxyError::Network{"refused"}), "Network error: refused"},
      {ProxyError(ProxyError::ValidatorStatus{404, "not found"}), "Validator returned error 404: not found"},
      {ProxyError(ProxyError::InvalidProxyAddress{"x: y"}), "Invalid proxy address format: x: y"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST_F(ProxyClientTest, Construction) {
  // The URL is quoted as passed, untrimmed.
  for (std::string bad : {" not a url ", "http://[::1", "http://host:99999/"}) {
    const auto client = ProxyClient::from_url(bad);
    ASSERT_FALSE(client.has_value()) << bad;
    EXPECT_EQ(client.error().to_string(),
              "Invalid proxy address format: " + bad + ": " + url::parse(bad).error().description);
  }
  const auto empty = ProxyClient::create({}, ProxyConfig{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "No validators have proxy addresses configured");

  const auto client = client_for("http://127.0.0.1:9/base?q#f");
  ASSERT_EQ(client.entries().size(), 1u);
  EXPECT_EQ(client.entries()[0].url.href(), "http://127.0.0.1:9/base?q#f");
  EXPECT_EQ(client.entries()[0].authority.to_string(), "k#" + std::string(192, '0'));
  EXPECT_EQ(client.config().request_timeout, 30s);
  EXPECT_EQ(client.config().client_timeout, 600s);
}

// libcurl before 8.1.0 (Debian's 7.88 here) takes a stream reset with
// NO_ERROR for the end of a body that has no length, and reports nothing
// that tells it from a whole body (no callback, no CURLINFO, no verbose
// line): such a body comes back as if it were complete, as the README
// says. Later releases report the reset, which ends the download as a
// network error.
bool libcurl_takes_a_clean_reset_for_the_end() {
  return curl_version_info(CURLVERSION_NOW)->version_num < 0x080100;
}

TEST_F(ProxyClientTest, OutcomesOfOneEntry) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string all = "error: All 1 validators failed, last error: ";
  const std::string cut_unsized =
      libcurl_takes_a_clean_reset_for_the_end() ? "body: " + std::string(5000, 'u') : all + "Network error: ";
  struct Case {
    std::string path;
    std::string expected;  // the whole outcome, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"/ok", "body: hello proxy"},
      {"/empty", "body: "},
      {"/zstd", "body: " + kZstdText},
      {"/missing", all + "Validator returned error 404: not found"},
      {"/not-utf8", all + "Validator returned error 500: bad " + r + " " + r + " " + r + r + " end"},
      // A 2xx body that breaks off is a network error; a non-2xx one leaves
      // the body text empty.
      {"/broken", all + "Network error: ", true},
      {"/broken-404", all + "Validator returned error 404: "},
      {"/cut", all + "Network error: ", true},
      {"/cut-unsized", cut_unsized, !libcurl_takes_a_clean_reset_for_the_end()},
      {"/redirect", "body: hello proxy"},
      {"/redirect-to-file", all + "Network error: ", true},
      // A coding not asked for is refused, not decoded; of an error status
      // only the status remains.
      {"/gzip", all + "Network error: the body came in the content coding 'gzip', which was not asked for"},
      {"/gzip-404", all + "Validator returned error 404: "},
      {"/zstd-twice", all + "Network error: the body came in the content coding 'zstd', which was not asked for"},
      {"/zstd-upper", "body: " + kZstdText},
      {"/identity", "body: as is"},
      {"/short", all + "Network error: ", true},
      {"/long", all + "Network error: ", true},
      {"/huge", all + "Network error: ", true},
      {"/bomb", all + "Network error: the body decodes to more than 16 times its coded size (stopped at ", true},
      {"/bomb-unsized", all + "Network error: the body decodes to more than 16 times its coded size (stopped at ",
       true},
      // Error bodies: the first 64 KiB, decoded; a sequence cut in two is
      // left out.
      {"/bomb-404", all + "Validator returned error 404: " + std::string(kMaxErrorBody, '\0')},
      {"/huge-404", all + "Validator returned error 404: " + std::string(kMaxErrorBody, 'e')},
      {"/utf8-404", all + "Validator returned error 404: " + std::string(kMaxErrorBody - 1, 'x')},
      {"/error-at-the-limit", all + "Validator returned error 503: " + std::string(kMaxErrorBody, 'k')},
  };
  const ProxyClient client = client_for(h2c_->url());
  for (const auto& c : cases) {
    h2c_->settle();
    const size_t before = h2c_->count("REQUEST " + c.path);
    const std::string outcome = text_of(fetch(client, c.path));
    if (c.prefix) {
      EXPECT_TRUE(outcome.starts_with(c.expected)) << c.path << ": " << outcome;
      EXPECT_GT(outcome.size(), c.expected.size()) << c.path << ": the HTTP client's text is missing";
    } else {
      EXPECT_EQ(outcome, c.expected) << c.path;
    }
    // One entry, one request: never a retry.
    h2c_->settle();
    EXPECT_EQ(h2c_->count("REQUEST " + c.path), before + 1) << c.path;
  }
}

// What a hostile server sends is not held whole: a bomb stops decoding, an
// error body stops after its prefix (the server never finishes sending it),
// a huge announced length reserves nothing, and the process grows by far
// less than what was announced or encoded. Each bound is at least ten times
// below what the fault it guards would hold.
TEST_F(ProxyClientTest, HostileBodiesEndWithBoundedMemory) {
  struct Case {
    const char* path;
    long long bound_kib;
  };
  const Case cases[] = {
      // 64 GiB encoded; decoding stops at 16 times the 2 MiB coded (grows
      // by about 20 MiB).
      {"/bomb", 256 << 10},
      {"/bomb-unsized", 256 << 10},
      // 64 GiB encoded in an error body, of which 64 KiB are kept (grows by
      // about 200 KiB; decoding it to the 16-fold limit would hold 32 MiB).
      {"/bomb-404", 6 << 10},
      // 64 MiB of error body offered, 64 KiB kept (grows by about 256 KiB,
      // libcurl's buffer).
      {"/huge-404", 6 << 10},
      // 1 TiB announced: nothing is reserved for it.
      {"/huge", 6 << 10},
  };
  const ProxyClient client = client_for(h2c_->url());
  for (const auto& c : cases) {
    const PeakGrowth growth;
    ASSERT_TRUE(growth.reset()) << "/proc/self/clear_refs cannot reset the peak";
    const auto result = fetch(client, c.path);
    const long long kib = growth.kib();
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_LT(kib, c.bound_kib) << c.path << ": grew by " << kib << " KiB";
  }
  // 64 MiB were on offer; the client reset the stream after 64 KiB.
  h2c_->settle();
  EXPECT_EQ(h2c_->count("DONE /huge-404"), 0u);
}

TEST_F(ProxyClientTest, DownloadsReplaceTheNodeUrlsPathQueryAndFragment) {
  const ProxyClient client = client_for(h2c_->url() + "/node/base?x=1#frag");
  const auto model = runtime::testing::run(*runtime_, client.fetch_model(object_id(1)));
  EXPECT_EQ(text_of(model), "body: model weights");
  const auto data = runtime::testing::run(*runtime_, client.fetch_submission_data(object_id(2)));
  EXPECT_EQ(text_of(data), "body: submission data");
  h2c_->settle();
  EXPECT_EQ(h2c_->count("REQUEST /model/0x" + std::string(62, '0') + "01"), 1u);
  EXPECT_EQ(h2c_->count("REQUEST /data/0x" + std::string(62, '0') + "02"), 1u);
}

TEST_F(ProxyClientTest, TheTimeLimitCoversTheBody) {
  const ProxyClient client = client_for(h2c_->url());
  const auto result = fetch(client, "/slow", 500ms);
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().to_string();
  EXPECT_TRUE(text.starts_with("All 1 validators failed, last error: Network error: ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST_F(ProxyClientTest, FileNodeUrlIsNeverRead) {
  const ProxyClient client = client_for("file:///etc");
  const auto result = fetch(client, "/hostname");  // would be /hostname on disk
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("All 1 validators failed, last error: Network error: "))
      << result.error().to_string();
}

TEST_F(ProxyClientTest, EveryEntryIsTriedAndCounted) {
  auto entry = [](const std::string& url, uint8_t name) {
    std::array<uint8_t, 96> bytes{};
    bytes[0] = name;
    return ValidatorProxy{*url::parse(url), types::AuthorityPublicKeyBytes(bytes)};
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(kelm::testing::free_loopback_port());
  // An opaque URL cannot take a path: the entry counts, without a request.
  std::vector<ValidatorProxy> failing{entry(refused, 1), entry("mailto:node@example.com", 2), entry(h2c_->url(), 3)};
  {
    auto client = ProxyClient::create(failing, ProxyConfig{});
    ASSERT_TRUE(client.has_value());
    std::vector<std::string> warnings;
    std::mutex mutex;
    base::log::ScopedSink sink([&](const base::log::Event& e) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(e.target, "sdk::proxy_client");
      EXPECT_EQ(e.level, base::log::Level::kWarn);
      warnings.emplace_back(e.message);
    });
    const auto result = fetch(*client, "/missing");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().to_string().starts_with("All 3 validators failed, last error: ")) << result.error().to_string();
    ASSERT_EQ(warnings.size(), 2u);  // none for the entry without a URL
    for (const auto& warning : warnings) EXPECT_TRUE(warning.starts_with("Failed to fetch from validator k#0")) << warning;
  }
  {
    const auto base = url::parse("mailto:node@example.com");
    const auto result = fetch(client_for(std::string(base->href())), "/ok");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "All 1 validators failed, last error: Invalid URL: " + url::parse("/ok", &*base).error().description);
  }
  // One good entry among failing ones: found whatever the order.
  std::vector<ValidatorProxy> mixed{entry(refused, 1), entry("mailto:node@example.com", 2), entry(h2c_->url(), 3),
                                    entry(refused, 4)};
  auto client = ProxyClient::create(mixed, ProxyConfig{});
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(text_of(fetch(*client, "/ok")), "body: hello proxy");
}

// The order of the warnings shows the order tried: all six orders of three
// entries come up equally often.
TEST_F(ProxyClientTest, EntriesAreShuffledUniformlyOnEveryCall) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(kelm::testing::free_loopback_port());
  std::vector<ValidatorProxy> entries;
  for (uint8_t name : {'a', 'b', 'c'}) {
    std::array<uint8_t, 96> bytes{};
    bytes[95] = name;
    entries.push_back({*url::parse(refused), types::AuthorityPublicKeyBytes(bytes)});
  }
  auto client = ProxyClient::create(entries, ProxyConfig{});
  ASSERT_TRUE(client.has_value());
  std::string order;
  std::mutex mutex;
  base::log::ScopedSink sink([&](const base::log::Event& e) {
    std::lock_guard lock(mutex);
    // "Failed to fetch from validator k#...{name}: ...": the name is the
    // byte before the colon, in hex.
    const size_t colon = e.message.find(':');
    order += static_cast<char>(std::stoi(std::string(e.message.substr(colon - 2, 2)), nullptr, 16));
  });
  std::map<std::string, int> seen;
  constexpr int kRuns = 1200;
  for (int i = 0; i < kRuns; ++i) {
    order.clear();
    ASSERT_FALSE(fetch(*client, "/ok").has_value());
    ++seen[order];
  }
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [permutation, count] : seen) {
    // Expected 200 each, standard deviation about 13.
    EXPECT_GT(count, 130) << permutation;
    EXPECT_LT(count, 270) << permutation;
  }
}

TEST_F(ProxyClientTest, LogsTheSuccessWithTheEntrysName) {
  std::vector<std::string> events;
  base::log::ScopedSink sink([&](const base::log::Event& e) {
    EXPECT_EQ(e.target, "sdk::proxy_client");
    events.push_back(std::string(base::log::level_name(e.level)) + " " + std::string(e.message));
  });
  const ProxyClient client = client_for(h2c_->url());
  ASSERT_TRUE(fetch(client, "/ok").has_value());
  ASSERT_FALSE(fetch(client, "/missing").has_value());
  const std::string name = "k#" + std::string(192, '0');
  EXPECT_EQ(events, (std::vector<std::string>{
                        "INFO Successfully fetched 11 bytes from validator " + name,
                        "WARN Failed to fetch from validator " + name + ": Validator returned error 404: not found",
                    }));
}

TEST_F(ProxyClientTest, ProxyFromTheEnvironment) {
  HttpTestServer proxy(HttpTestServer::Mode::kProxy);
  const std::string proxy_url = proxy.url();
  const std::string request = "PROXY GET " + h2c_->url() + "/ok HTTP/1.1";
  {
    ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}});
    EXPECT_EQ(text_of(fetch(client_for(h2c_->url()), "/ok")), "body: proxied");
    proxy.settle();
    EXPECT_EQ(proxy.count(request), 1u);
  }
  {
    ScopedEnv env({{"http_proxy", proxy_url.c_str()}, {"NO_PROXY", "127.0.0.1"}});
    EXPECT_EQ(text_of(fetch(client_for(h2c_->url()), "/ok")), "body: hello proxy");
  }
  {
    ScopedEnv env({{"ALL_PROXY", proxy_url.c_str()}, {"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(text_of(fetch(client_for(h2c_->url()), "/ok")), "body: hello proxy");
  }
  {
    // The variables are read when the client is built.
    std::optional<ProxyClient> client;
    {
      ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}});
      client.emplace(client_for(h2c_->url()));
    }
    EXPECT_EQ(text_of(fetch(*client, "/ok")), "body: proxied");
  }
  proxy.settle();
  EXPECT_EQ(proxy.count(request), 2u);

  // https goes through HTTPS_PROXY in a tunnel; the proxy's refusal is a
  // network error, not a status of the node.
  ScopedEnv env({{"HTTPS_PROXY", proxy_url.c_str()}});
  const auto refused = fetch(tls_client(), "/ok");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("All 1 validators failed, last error: Network error: "))
      << refused.error().to_string();
  proxy.settle();
  EXPECT_EQ(proxy.count("PROXY CONNECT 127.0.0.1:" + std::to_string(tls_->port()) + " HTTP/1.1"), 1u);
}

TEST_F(ProxyClientTest, TlsOffersOnlyH2AndKeepsTheConnection) {
  const ProxyClient client = tls_client();
  wait_for_idle_close();
  const LongIdleTime hold;  // the connection is kept between the downloads
  tls_->settle();
  const size_t connections = tls_->count("CONNECTION");
  EXPECT_EQ(text_of(fetch(client, "/ok")), "body: hello proxy");
  EXPECT_EQ(text_of(fetch(client, "/zstd")), "body: " + kZstdText);
  EXPECT_EQ(text_of(fetch(client, "/missing")), "error: All 1 validators failed, last error: Validator returned error 404: not found");
  // The server prefers http/1.1 and took h2: the client offered nothing else.
  tls_->settle();
  EXPECT_EQ(tls_->count("ALPN h2"), tls_->count("CONNECTION"));
  EXPECT_EQ(tls_->count("CONNECTION"), connections + 1);
  // The copies share the pool.
  const ProxyClient copy = client;
  EXPECT_EQ(text_of(fetch(copy, "/ok")), "body: hello proxy");
  tls_->settle();
  EXPECT_EQ(tls_->count("CONNECTION"), connections + 1);

  // Only the built-in web roots are trusted by default.
  const auto untrusted = fetch(client_for(tls_->url()), "/ok");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().to_string().starts_with("All 1 validators failed, last error: Network error: "))
      << untrusted.error().to_string();
}

TEST_F(ProxyClientTest, ManyConcurrentDownloadsOnOneClient) {
  for (HttpTestServer* server : {h2c_, tls_}) {
    const ProxyClient client = server == tls_ ? tls_client() : client_for(server->url());
    std::vector<runtime::TaskHandle<Result>> tasks;
    for (int i = 0; i < kConcurrent; ++i) {
      tasks.push_back(runtime_->spawn(client.fetch_with_retry("/n/" + std::to_string(i))));
    }
    std::vector<std::string> outcomes;
    for (auto& task : tasks) {
      auto result = runtime::testing::finish(task);
      outcomes.push_back(result ? text_of(*result) : result.error().message());
    }
    for (int i = 0; i < kConcurrent; ++i) {
      EXPECT_TRUE(outcomes[static_cast<size_t>(i)] == "body: " + numbered_body(i))
          << server->url() << " /n/" << i << ": " << outcomes[static_cast<size_t>(i)].substr(0, 200);
    }
  }
}

TEST_F(ProxyClientTest, CancellingADownloadResetsItsStream) {
  for (HttpTestServer* server : {h2c_, tls_}) {
    const ProxyClient client = server == tls_ ? tls_client() : client_for(server->url());
    server->settle();
    const size_t requests = server->count("REQUEST /slow");
    const size_t ended = server->count("RESET /slow") + server->count("CLOSED /slow");
    auto task = runtime_->spawn(client.fetch_with_retry("/slow"));
    ASSERT_TRUE(server->wait_for("REQUEST /slow", requests + 1));
    task.cancel();
    const auto result = runtime::testing::finish(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    // The server learns at once that nobody reads the body any more.
    const bool stream_ended = server->wait_until([&](const std::vector<std::string>& events) {
      return static_cast<size_t>(std::count(events.begin(), events.end(), "RESET /slow") +
                                 std::count(events.begin(), events.end(), "CLOSED /slow")) > ended;
    });
    EXPECT_TRUE(stream_ended) << server->url() << " saw: " << ::testing::PrintToString(server->events());
    EXPECT_EQ(server->count("DONE /slow"), 0u);
  }
  // The pooled TLS connection still serves.
  EXPECT_EQ(text_of(fetch(tls_client(), "/ok")), "body: hello proxy");
}

// Two downloads share one TLS connection: cancelling one resets its stream
// alone, and the other goes on.
TEST_F(ProxyClientTest, CancellingOneOfTwoDownloadsOnAConnection) {
  const ProxyClient client = tls_client();
  wait_for_idle_close();
  tls_->settle();
  const size_t connections = tls_->count("CONNECTION");
  const size_t resets = tls_->count("RESET /slow");
  const size_t first = tls_->count("REQUEST /slow");
  const size_t second = tls_->count("REQUEST /slow-2");
  auto cancelled = runtime_->spawn(client.fetch_with_retry("/slow"));
  ASSERT_TRUE(tls_->wait_for("REQUEST /slow", first + 1));
  auto kept = runtime_->spawn(client.fetch_with_retry("/slow-2"));
  ASSERT_TRUE(tls_->wait_for("REQUEST /slow-2", second + 1));
  cancelled.cancel();
  ASSERT_FALSE(runtime::testing::finish(cancelled).has_value());
  EXPECT_TRUE(tls_->wait_for("RESET /slow", resets + 1)) << ::testing::PrintToString(tls_->events());
  const auto result = runtime::testing::finish(kept);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text_of(*result), "body: " + std::string(65536, 'd'));
  tls_->settle();
  EXPECT_EQ(tls_->count("CONNECTION"), connections + 1);
}

// Clients share one I/O thread, which closes the pooled connections and
// exits once idle: a client made, used once and dropped leaves no thread and
// no descriptor behind, and the next request starts the thread afresh.
TEST_F(ProxyClientTest, IdleAndDroppedClientsKeepNothing) {
  const ProxyClient tls = tls_client();
  wait_for_idle_close();
  {
    const LongIdleTime hold;  // nothing closes before it is counted
    EXPECT_EQ(text_of(fetch(tls, "/ok")), "body: hello proxy");
    EXPECT_EQ(kelm::sdk::testing::open_connections_to(tls_->port()), 1);
  }
  wait_for_idle_close();
  EXPECT_EQ(kelm::sdk::testing::open_connections_to(tls_->port()), 0);
  EXPECT_EQ(text_of(fetch(tls, "/ok")), "body: hello proxy");

  wait_for_idle_close();
  const size_t threads = entries_in("/proc/self/task");
  const size_t descriptors = entries_in("/proc/self/fd");
  {
    // One I/O thread for the whole loop, also when a pause between two
    // downloads outlasts the short idle time (a successor would overlap
    // the old thread while it closes).
    const LongIdleTime hold;
    for (int i = 0; i < 300; ++i) {
      const ProxyClient client = i % 2 == 0 ? client_for(h2c_->url()) : tls_client();
      ASSERT_EQ(text_of(fetch(client, "/ok")), "body: hello proxy") << i;
    }
    // The I/O thread, its wake-up pair and one pooled TLS connection at
    // most (other tests' helper threads may come and go meanwhile).
    EXPECT_EQ(io_threads(), 1);
    EXPECT_LE(entries_in("/proc/self/task"), threads + 1);
    EXPECT_LE(entries_in("/proc/self/fd"), descriptors + 4);
  }
  wait_for_idle_close();
  EXPECT_LE(entries_in("/proc/self/task"), threads);
  EXPECT_LE(entries_in("/proc/self/fd"), descriptors);
}

// A request that comes while the idle I/O thread is closing its connections
// starts the next thread at once and is served; nothing waits for the old
// thread, which still closes its own connection and exits.
TEST_F(ProxyClientTest, ARequestWhileTheIoThreadClosesIsServedByANewOne) {
  const ProxyClient tls = tls_client();
  wait_for_idle_close();
  detail::set_io_close_delay(4s);
  EXPECT_EQ(text_of(fetch(tls, "/ok")), "body: hello proxy");
  // Idle after 300 ms; closing for the 4 s after that. Waits for the moment
  // it stops taking requests, not for a time that a busy machine may
  // overrun.
  runtime::testing::wait_until([] { return !detail::io_thread_taking_requests(); },
                               "the I/O thread to stop taking requests");
  EXPECT_TRUE(detail::io_thread_running());
  EXPECT_EQ(text_of(fetch(tls, "/ok")), "body: hello proxy");
  EXPECT_EQ(io_threads(), 2);  // the new thread, and the old one still closing
  detail::set_io_close_delay(0ms);
  wait_for_idle_close();
  EXPECT_EQ(kelm::sdk::testing::open_connections_to(tls_->port()), 0);
}

}  // namespace
}  // namespace kelm::sdk
