// Every program's exit, not only the Python module's: a program that
// returns from main with TLS handshakes under way on the global runtime's
// workers and downloads under way on the HTTP client's I/O thread, or with
// the weight cipher under way on the blocking pool and the parallel helpers
// (OpenSSL first used after the runtime was built), ends with status 0 and
// prints nothing but its own line, so no sanitizer report: no thread group
// runs on into OpenSSL's cleanup at exit or the destruction of static
// objects. Each run is exit_probe.cc, a program of its
// own, since the runtime and the I/O thread live until their process ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace kelm::testing {
namespace {

constexpr size_t kDownloadsPerProbe = 4;  // as exit_probe.cc starts
// The runs of the probe: under AddressSanitizer, a process that stopped
// nothing before OpenSSL's cleanup reported in about half of its exits.
constexpr int kRuns = 5;

TEST(ProgramExit, WithTlsCallsAndDownloadsUnderWayIsClean) {
  // A body that takes minutes: no download ends before its probe does.
  HttpTestServer server(HttpTestServer::Mode::kTls,
                        {{.path = "/slow", .body = std::string(1 << 20, 's'), .chunk = 1024, .delay_ms = 100}});
  const std::filesystem::path ca_file =
      std::filesystem::temp_directory_path() / ("kelm-exit-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << server.ca_pem();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const size_t requests = server.count("REQUEST /slow");
    ChildProcess probe({KELM_SDK_EXIT_PROBE, std::to_string(server.port()), ca_file.string()});
    ASSERT_TRUE(probe.wait_for_count("busy", 1)) << ::testing::PrintToString(probe.lines());
    ASSERT_TRUE(server.wait_for("REQUEST /slow", requests + kDownloadsPerProbe));
    // Its standard input closes: the probe returns from main.
    const int status = probe.finish(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(probe.lines(), std::vector<std::string>{"busy"});
  }
  server.settle();
  EXPECT_EQ(server.count("DONE /slow"), 0u);  // each download was still under way at its exit
  std::filesystem::remove(ca_file);
}

TEST(ProgramExit, WithTheWeightCipherUnderWayIsClean) {
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    ChildProcess probe({KELM_SDK_EXIT_PROBE, "cipher"});
    ASSERT_TRUE(probe.wait_for_count("busy", 1)) << ::testing::PrintToString(probe.lines());
    const int status = probe.finish(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(probe.lines(), std::vector<std::string>{"busy"});
  }
}

}  // namespace
}  // namespace kelm::testing
