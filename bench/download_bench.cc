// Proxy downloads from local HTTP/2 servers on loopback, through the SDK's
// client alone (no Python; bench/python_hot_paths.py measures the module):
//
//   throughput   256 MiB from nghttpd (cleartext, prior knowledge) beside the
//                curl command line fetching the same file from the same
//                server into /dev/null, taking turns; best and median.
//   memory       peak (growth of VmHWM over the RSS before the download) and
//                held (growth of the RSS with the body alive), over the body
//                size: plain from nghttpd with and without Content-Length,
//                zstd from support/h2_server.py with and without it.
//   plateau      the RSS over 600 downloads of 4 MiB, one after another.
//
// Run: build/bench/kelm_download_bench [--runs N]
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelm/runtime/runtime.h"
#include "kelm/sdk/proxy_client.h"
#include "support/http_test_server.h"

namespace {

using kelm::sdk::ProxyClient;
using Clock = std::chrono::steady_clock;

// Sizes are in bytes. The big body is 256 blocks of one MiB and the small one is 4, both whole
// numbers of blocks, as the file-writing loops and is_blocks expect.
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBodySize = 256 * kMiB;
constexpr size_t kSmallSize = 4 * kMiB;
constexpr int kPlateauDownloads = 600;

// The body's bytes: a fixed xorshift stream (incompressible, like
// ciphertext), the same 1 MiB block over and over.
std::string block() {
  std::string out(kMiB, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ull;
  // Steps 8 bytes at a time. kMiB is a multiple of 8, so the last memcpy still fits inside the
  // block.
  for (size_t i = 0; i < out.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The state is copied in host byte order. main calls block() once and uses that copy both to
    // write the files and to check bodies, so both sides match.
    std::memcpy(out.data() + i, &state, 8);
  }
  return out;
}

// Requires the body to be exactly `size` bytes and every unit-sized slice to equal `unit`. Callers
// always pass a size that is a whole number of units.
bool is_blocks(const kelm::sdk::Body& body, const std::string& unit, size_t size) {
  if (body.size() != size) return false;
  for (size_t at = 0; at < size; at += unit.size()) {
    if (std::memcmp(body.data() + at, unit.data(), unit.size()) != 0) return false;
  }
  return true;
}

// VmRSS or VmHWM of this process, in bytes.
size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line reads like "VmHWM:   2048 kB". Skipping the field plus one character leaves the
    // number, which stoul reads up to " kB". It is then scaled from kB, so 2048 becomes 2097152. A
    // field that is not found gives 0.
    if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field) + 1)) * 1024;
  }
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Tries a fresh loopback connection up to 500 times, 20 ms apart (about 10 s). Each socket is
// closed after its attempt, and the function returns true on the first success.
bool wait_until_listening(int port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// `port` is declared before `process`, so it already holds a free port when the constructor builds
// nghttpd's arguments. With `length` false, nghttpd is started with --no-content-length.
struct Nghttpd {
  int port = kelm::testing::free_loopback_port();
  kelm::testing::ChildProcess process;
  Nghttpd(const std::string& dir, bool length)
      : process(length ? std::vector<std::string>{KELM_NGHTTPD, "--no-tls", "-d", dir, std::to_string(port)}
                       : std::vector<std::string>{KELM_NGHTTPD, "--no-tls", "--no-content-length", "-d", dir,
                                                  std::to_string(port)}) {}
  // The server is terminated when the object leaves scope. In main that happens at the end of the
  // inner block, before the directory is removed.
  ~Nghttpd() { process.terminate(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// `seconds` is wall time. `peak` and `held` are memory growth divided by the body size.
struct Download {
  bool ok = false;
  double seconds = 0;
  double peak = 0;  // over the body size
  double held = 0;
};

Download download(kelm::runtime::Runtime& runtime, const ProxyClient& client, const std::string& path,
                  const std::string& unit, size_t size) {
  Download out;
  // Resetting the peak first makes VmHWM start from the current RSS, so peak growth is measured
  // from `before`. Example: before is 100 MiB and VmHWM ends at 612 MiB for a 256 MiB body, so
  // peak is 512/256 = 2.00.
  reset_peak();
  const size_t before = status_bytes("VmRSS:");
  const auto start = Clock::now();
  auto task = runtime.spawn(client.fetch_with_retry(path));
  auto result = task.join_blocking();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.peak = static_cast<double>(status_bytes("VmHWM:") - before) / static_cast<double>(size);
  // This is read while `result` still owns the body, so the body counts toward `held`.
  out.held = static_cast<double>(status_bytes("VmRSS:") - before) / static_cast<double>(size);
  // There are two layers of failure. An empty `result` means the task itself failed. An empty
  // `*result` means the fetch returned an error.
  if (!result || !*result) {
    std::printf("  %s: failed: %s\n", path.c_str(),
                result ? (*result).error().to_string().c_str() : result.error().message().c_str());
    return out;
  }
  out.ok = is_blocks(**result, unit, size);
  if (!out.ok) std::printf("  %s: wrong body (%zu bytes)\n", path.c_str(), (**result).size());
  return out;
}

// curl's time for `url` into /dev/null, in seconds; 0 when it fails.
double curl_seconds(const std::string& url) {
  // -w prints only curl's total time, and the body goes to /dev/null. The URL is single-quoted for
  // the shell.
  const std::string command = "curl --http2-prior-knowledge -s -o /dev/null -w '%{time_total}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, pipe);
  const int status = pclose(pipe);
  // Gives 0 for empty output or a nonzero exit. The caller keeps only positive times.
  return n > 0 && status == 0 ? std::atof(text) : 0;
}

// Takes its values by copy, so sorting leaves the caller's order alone. For an even count it picks
// the upper middle: 7 values give index 3, 4 give index 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// MiB/s for the big body. For example, 0.5 s gives 256 / 0.5 = 512.
double rate(double seconds) { return static_cast<double>(kBodySize) / seconds / static_cast<double>(kMiB); }

// Compresses one block at level 1 into a buffer sized by ZSTD_compressBound, then shrinks it to
// the frame's real length.
std::string zstd_frame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  // Reads "--runs N" anywhere in the arguments. N below 1, or text atoi reads as 0, becomes 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // Load averages are printed before and after, so runs taken on a busy machine can be spotted.
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("load %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  // mkdtemp rewrites the X's in place, so dir_template then holds the created directory's path.
  char dir_template[] = "/tmp/kelm-download-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string unit = block();
  std::filesystem::create_directory(dir + "/d");
  {
    std::ofstream big(dir + "/d/big", std::ios::binary);
    for (size_t at = 0; at < kBodySize; at += unit.size()) big.write(unit.data(), static_cast<std::streamsize>(unit.size()));
    std::ofstream small(dir + "/d/small", std::ios::binary);
    for (size_t at = 0; at < kSmallSize; at += unit.size()) small.write(unit.data(), static_cast<std::streamsize>(unit.size()));
  }
  auto runtime = kelm::runtime::Runtime::create(kelm::runtime::RuntimeOptions{.worker_threads = 2});
  if (!runtime) {
    std::printf("no runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  bool ok = true;
  {
    Nghttpd sized(dir, true);
    Nghttpd unsized(dir, false);
    const std::string frame = zstd_frame(unit);
    // Each zstd route sends the one compressed block 256 times (kBodySize / kMiB). A correct
    // client therefore decodes 256 copies of the block, which download checks with is_blocks.
    const std::vector<kelm::testing::HttpRoute> routes = {
        {.path = "/d/zstd", .body = frame, .repeat = kBodySize / kMiB, .headers = {{"content-encoding", "zstd"}},
         .chunk = kMiB},
        {.path = "/d/zstd-unsized", .body = frame, .repeat = kBodySize / kMiB,
         .headers = {{"content-encoding", "zstd"}}, .no_length = true, .chunk = kMiB},
    };
    kelm::testing::HttpTestServer h2(kelm::testing::HttpTestServer::Mode::kCleartext, routes);
    // nghttpd runs as a child process, so its ports may not accept connections right after it
    // starts.
    if (!wait_until_listening(sized.port) || !wait_until_listening(unsized.port)) {
      std::printf("nghttpd did not start\n");
      return 1;
    }
    auto from_sized = ProxyClient::from_url(sized.url());
    auto from_unsized = ProxyClient::from_url(unsized.url());
    auto from_h2 = ProxyClient::from_url(h2.url());
    if (!from_sized || !from_unsized || !from_h2) return 1;
    (void)download(**runtime, *from_sized, "/d/small", unit, kSmallSize);  // sets up what every download needs

    std::vector<double> ours, theirs;
    // Each run does one ProxyClient download, then curl fetches the same file from the same
    // server, so both see similar machine conditions. A failed download stops the loop; a failed
    // curl run only leaves out its sample.
    for (int run = 0; run < runs && ok; ++run) {
      const Download d = download(**runtime, *from_sized, "/d/big", unit, kBodySize);
      ok = d.ok;
      ours.push_back(d.seconds);
      if (const double s = curl_seconds(sized.url() + "/d/big"); s > 0) theirs.push_back(s);
    }
    if (ok && !theirs.empty()) {
      std::printf("256 MiB from nghttpd, %d runs each, taking turns (best, median):\n", runs);
      std::printf("  ProxyClient  %6.0f MiB/s  %6.0f MiB/s\n", rate(*std::min_element(ours.begin(), ours.end())),
                  rate(median(ours)));
      // The ratio is curl's time over ProxyClient's. For example, curl at 0.4 s and ProxyClient at
      // 0.2 s gives 2.00x, and above 1 means ProxyClient was faster.
      std::printf("  curl         %6.0f MiB/s  %6.0f MiB/s   ratio %.2fx (best), %.2fx (median)\n",
                  rate(*std::min_element(theirs.begin(), theirs.end())), rate(median(theirs)),
                  *std::min_element(theirs.begin(), theirs.end()) / *std::min_element(ours.begin(), ours.end()),
                  median(theirs) / median(ours));
    }

    std::printf("memory over the body size (peak, held):\n");
    struct Row {
      const char* label;
      const ProxyClient* client;
      const char* path;
    };
    // The four rows cross plain and zstd bodies with and without Content-Length. All of them must
    // decode to the same 256 MiB.
    const Row rows[] = {
        {"plain, with length", &*from_sized, "/d/big"},
        {"plain, no length", &*from_unsized, "/d/big"},
        {"zstd, with length", &*from_h2, "/d/zstd"},
        {"zstd, no length", &*from_h2, "/d/zstd-unsized"},
    };
    // A row is printed even if its download fails. The check at the top then stops the remaining
    // rows.
    for (const Row& row : rows) {
      if (!ok) break;
      const Download d = download(**runtime, *row.client, row.path, unit, kBodySize);
      ok = d.ok;
      std::printf("  %-20s peak %.2fx  held %.2fx  %6.0f MiB/s\n", row.label, d.peak, d.held, rate(d.seconds));
    }

    size_t highest = 0;
    // RSS is sampled after every small download. Comparing the highest sample with the final RSS
    // shows whether memory keeps growing or levels off.
    for (int i = 0; i < kPlateauDownloads && ok; ++i) {
      ok = download(**runtime, *from_sized, "/d/small", unit, kSmallSize).ok;
      highest = std::max(highest, status_bytes("VmRSS:"));
    }
    if (ok) {
      // These figures are in decimal MB (1e6), unlike the MiB used elsewhere.
      std::printf("%d downloads of 4 MiB: RSS at most %.0f MB, %.0f MB at the end\n", kPlateauDownloads,
                  static_cast<double>(highest) / 1e6, static_cast<double>(status_bytes("VmRSS:")) / 1e6);
    }
  }
  // By this point the servers have been terminated, because their scope has ended.
  std::filesystem::remove_all(dir);
  getloadavg(load, 3);
  std::printf("load afterwards %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return ok ? 0 : 1;
}
