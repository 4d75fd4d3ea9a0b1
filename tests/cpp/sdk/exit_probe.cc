// A program that returns from main while TLS calls and downloads are under
// way, or while the weight cipher is, run by exit_test.cc:
//
//   sdk_exit_probe PORT CA_FILE
//   sdk_exit_probe cipher
//
// PORT is a TLS server on 127.0.0.1 (support/h2_server.py) whose certificate
// the CA in CA_FILE signed. The probe builds the global runtime first, as a
// program of its own may. Eight tasks then call the server over the node
// transport without end, each on a connection of its own: every call fails
// at the certificate (the transport trusts the web roots alone), so
// handshakes are always under way on the runtime's workers. Four tasks
// download its "/slow" with the HTTP client, which trusts CA_FILE. Once 20
// calls have ended it prints "busy", and it returns from main at the first
// line on its standard input, or when that closes. Its standard error goes
// to its standard output, so that whoever runs it reads a sanitizer's report
// among its lines.
//
// With "cipher" the probe builds the global runtime before anything uses
// OpenSSL, then four tasks encrypt weights of 8 MiB on the blocking pool
// without end (each on the pool's thread and the parallel helpers): OpenSSL
// is first used by the cipher, after the runtime exists. Once 20 have ended
// it prints "busy" and returns as above.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelm/rpc/transport/call.h"
#include "kelm/rpc/transport/channel.h"
#include "kelm/runtime/runtime.h"
#include "kelm/sdk/http_client.h"
#include "kelm/sdk/weight_crypto.h"
#include "kelm/url/url.h"

namespace {

using namespace kelm;

constexpr int kCallers = 8;
constexpr int kDownloads = 4;
constexpr long kRoundsBeforeExit = 20;
constexpr int kCiphers = 4;
constexpr size_t kCipherBytes = size_t{8} << 20;

constinit std::atomic<long> rounds_ended{0};

std::expected<std::optional<std::string>, rpc::transport::Status> as_text(std::span<const uint8_t> body) {
  return std::string(body.begin(), body.end());
}

asio::awaitable<void> call_without_end(rpc::transport::Channel channel) {
  for (;;) {
    rpc::transport::CallRequest request;
    request.path = "/probe.Service/Call";
    request.body = {1, 2, 3};
    (void)co_await rpc::transport::call_unary<std::string>(channel, std::move(request), rpc::transport::CallLimits{},
                                                           as_text);
    ++rounds_ended;
  }
}

asio::awaitable<void> download(std::shared_ptr<sdk::HttpClient> client, url::Url url) {
  (void)co_await client->get(url, std::nullopt);
}

int fail(const std::string& why) {
  std::printf("%s\n", why.c_str());
  return 1;
}

asio::awaitable<void> cipher_without_end(runtime::Runtime* runtime) {
  const sdk::WeightsKey key{};
  std::vector<uint8_t> weights(kCipherBytes, 7);
  for (;;) {
    co_await runtime->spawn_blocking([&] { sdk::apply_weights_cipher(key, weights, weights); });
    ++rounds_ended;
  }
}

// Returns from main once `rounds_ended` has reached kRoundsBeforeExit and a
// line (or the end) came on standard input.
int exit_when_busy(const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rounds_ended.load() < kRoundsBeforeExit) {
    if (std::chrono::steady_clock::now() > give_up) return fail(std::string("the ") + what + " never ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("busy\n");
  std::string line;
  std::getline(std::cin, line);
  return 0;  // exit() with the work under way
}

}  // namespace

int main(int argc, char** argv) {
  dup2(STDOUT_FILENO, STDERR_FILENO);
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && std::string(argv[1]) == "cipher") {
    auto runtime = runtime::Runtime::global();
    if (!runtime) return fail("no runtime: " + runtime.error());
    for (int i = 0; i < kCiphers; ++i) (void)(*runtime)->spawn(cipher_without_end(*runtime));
    return exit_when_busy("ciphers");
  }
  if (argc != 3) return fail("usage: sdk_exit_probe PORT CA_FILE | cipher");
  const std::string server = std::string("127.0.0.1:") + argv[1];
  std::stringstream ca_pem;
  ca_pem << std::ifstream(argv[2]).rdbuf();

  auto runtime = runtime::Runtime::global();
  if (!runtime) return fail("no runtime: " + runtime.error());
  const auto uri = rpc::transport::parse_http_uri("https://" + server);
  if (!uri) return fail(uri.error());
  for (int i = 0; i < kCallers; ++i) {
    // Options that differ give each caller a connection of its own.
    const rpc::transport::LazyChannelOptions options{.keep_alive_interval = std::chrono::milliseconds(5000 + i)};
    auto channel = rpc::transport::Channel::open_lazy(*uri, options);
    if (!channel) return fail(channel.error().message);
    // Dropping a task's handle leaves it running.
    (void)(*runtime)->spawn(call_without_end(std::move(*channel)));
  }
  auto client = sdk::HttpClient::create(sdk::HttpClientConfig{.ca_roots_pem = ca_pem.str()});
  if (!client) return fail(client.error());
  const auto slow = url::parse("https://" + server + "/slow");
  if (!slow) return fail("bad URL");
  for (int i = 0; i < kDownloads; ++i) (void)(*runtime)->spawn(download(*client, *slow));

  return exit_when_busy("TLS calls");  // with handshakes and downloads under way
}
