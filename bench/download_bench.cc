// Proxy downloads of a 256 MiB body from local HTTP/2 servers on loopback:
// throughput, and the peak resident memory of the whole process over the
// body size. Aims: at least 1 GB/s, at most 1.2x the body.
//
//   with length      nghttpd (cleartext, prior knowledge) serving a file:
//                    Content-Length is known, the buffer is made once.
//   without length   support/h2_server.py, no Content-Length: the buffer
//                    grows by doubling. Its throughput is the Python
//                    server's, not the client's.
//
// Run: build/bench/kelm_download_bench
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

constexpr size_t kBodySize = size_t{256} << 20;
constexpr int kRuns = 5;

// The body's bytes: a fixed xorshift stream, so it can be checked afterwards
// without keeping a copy.
struct Stream {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(out + i, &state, std::min<size_t>(8, n - i));
    }
  }
};

bool matches_stream(const kelm::sdk::Body& body) {
  if (body.size() != kBodySize) return false;
  Stream stream;
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t at = 0; at < body.size(); at += chunk.size()) {
    stream.fill(chunk.data(), chunk.size());
    if (std::memcmp(body.data() + at, chunk.data(), chunk.size()) != 0) return false;
  }
  return true;
}

// VmRSS or VmHWM of this process, in bytes.
size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoul(line.substr(std::strlen(field) + 1)) * 1024;
  }
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

// Downloads `path` `runs` times; prints one line per run and a summary.
bool measure(const char* label, kelm::runtime::Runtime& runtime, const ProxyClient& client, const std::string& path,
             int runs, bool check_stream) {
  std::vector<double> rates;
  double worst_ratio = 0;
  for (int run = 0; run < runs; ++run) {
    reset_peak();
    const size_t before = status_bytes("VmRSS:");
    const auto start = Clock::now();
    auto task = runtime.spawn(client.fetch_with_retry(path));
    auto result = task.join_blocking();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t peak = status_bytes("VmHWM:");
    if (!result || !*result) {
      std::printf("%s: download failed: %s\n", label,
                  result ? (*result).error().to_string().c_str() : result.error().message().c_str());
      return false;
    }
    const kelm::sdk::Body& body = **result;
    if (body.size() != kBodySize || (check_stream && !matches_stream(body))) {
      std::printf("%s: wrong body (%zu bytes)\n", label, body.size());
      return false;
    }
    const double rate = static_cast<double>(body.size()) / seconds / 1e9;
    const double ratio = static_cast<double>(peak) / static_cast<double>(body.size());
    rates.push_back(rate);
    worst_ratio = std::max(worst_ratio, ratio);
    std::printf("%s run %d: %.2f GB/s, peak RSS %.1f MiB = %.3fx body (%.1f MiB before)\n", label, run + 1, rate,
                static_cast<double>(peak) / (1 << 20), ratio, static_cast<double>(before) / (1 << 20));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%s: best %.2f GB/s, median %.2f GB/s; worst peak RSS %.3fx the body\n\n", label, rates.back(),
              rates[rates.size() / 2], worst_ratio);
  return true;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/kelm-download-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  {
    std::ofstream file(dir + "/body", std::ios::binary);
    Stream stream;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t at = 0; at < kBodySize; at += chunk.size()) {
      stream.fill(chunk.data(), chunk.size());
      file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  auto runtime = kelm::runtime::Runtime::create(kelm::runtime::RuntimeOptions{.worker_threads = 2});
  if (!runtime) {
    std::printf("no runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  bool ok = true;
  {
    const int port = kelm::testing::free_loopback_port();
    kelm::testing::ChildProcess nghttpd({KELM_NGHTTPD, "--no-tls", "-d", dir, std::to_string(port)});
    if (!wait_until_listening(port)) {
      std::printf("nghttpd did not start\n");
      return 1;
    }
    auto client = ProxyClient::from_url("http://127.0.0.1:" + std::to_string(port));
    ok = ok && client && measure("with length", **runtime, *client, "/body", kRuns, true);
    nghttpd.terminate();
  }
  {
    const kelm::testing::HttpRoute unsized{.path = "/body",
                                           .body = std::string(1 << 20, 'x'),
                                           .repeat = kBodySize >> 20,
                                           .no_length = true,
                                           .chunk = 4 << 20};
    kelm::testing::HttpTestServer server(kelm::testing::HttpTestServer::Mode::kCleartext, {unsized});
    auto client = ProxyClient::from_url(server.url());
    ok = ok && client && measure("without length", **runtime, *client, "/body", 1, false);
  }
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
