// Round trips of the SDK client alone (no Python) against a running node,
// for comparison with the Python client benchmark, which runs it against
// the same stand-in node (bench/python_client_bench.py):
//
//   kelm_node_call_bench URL CALLS SECONDS [CLIENTS]
//
// For get_chain_name and get_balance it prints one line each:
//   "{method} {p50 µs} {p99 µs} {calls/s} {switches per call}"
// where p50 and p99 come from CALLS sequential calls on one client, and
// calls/s from CLIENTS clients (8 unless given; sharing the process's pool
// of connections to the node) calling one after another for SECONDS: one
// client's node calls go out one at a time, so CLIENTS is the number of
// calls in flight. Switches per call are the process's context switches over
// the sequential calls, divided by CALLS: every hand-over of a call between
// threads costs one when the receiving thread sleeps, so the count tracks
// the hops along the path whatever else the machine is doing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "kelm/runtime/runtime.h"
#include "kelm/sdk/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelm::sdk::KelmClient;

constexpr int kDefaultClients = 8;

struct Method {
  const char* name;
  asio::awaitable<bool> (*call)(const KelmClient&);
};

asio::awaitable<bool> chain_name(const KelmClient& client) { co_return (co_await client.get_chain_name()).has_value(); }

asio::awaitable<bool> balance(const KelmClient& client) {
  const auto address = kelm::types::KelmAddress::from_str(std::string(64, '7'));
  co_return (co_await client.get_balance(*address)).has_value();
}

constexpr Method kMethods[] = {{"get_chain_name", chain_name}, {"get_balance", balance}};

template <class T>
T run(kelm::runtime::Runtime& rt, asio::awaitable<T> work) {
  auto result = rt.spawn(std::move(work)).join_blocking();
  if (!result) {
    std::fprintf(stderr, "task failed: %s\n", result.error().message().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// Voluntary and involuntary context switches of the whole process so far.
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

asio::awaitable<std::vector<double>> sequential(const KelmClient& client, const Method& method, int calls,
                                                double& switches) {
  for (int i = 0; i < std::max(calls / 10, 10); ++i) (void)co_await method.call(client);  // warm up
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(calls));
  const long switches_before = context_switches();
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!co_await method.call(client)) {
      std::fprintf(stderr, "%s failed\n", method.name);
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  switches = static_cast<double>(context_switches() - switches_before) / calls;
  std::sort(samples.begin(), samples.end());
  co_return samples;
}

asio::awaitable<long> calls_until(const KelmClient& client, const Method& method, Clock::time_point deadline) {
  long done = 0;
  while (Clock::now() < deadline) {
    (void)co_await method.call(client);
    ++done;
  }
  co_return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s URL CALLS SECONDS [CLIENTS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int calls = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int client_count = argc == 5 ? std::atoi(argv[4]) : kDefaultClients;
  if (calls < 1 || seconds <= 0 || client_count < 1) {
    std::fprintf(stderr, "CALLS, SECONDS and CLIENTS must be positive\n");
    return 2;
  }
  auto rt = kelm::runtime::Runtime::global();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().c_str());
    return 1;
  }
  std::vector<KelmClient> clients;
  for (int i = 0; i < client_count; ++i) {
    auto client = run(**rt, kelm::sdk::KelmClientBuilder().build(url));
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
      return 1;
    }
    clients.push_back(std::move(*client));
  }
  for (const Method& method : kMethods) {
    double switches = 0;
    const std::vector<double> samples = run(**rt, sequential(clients[0], method, calls, switches));
    const double p50 = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<kelm::runtime::TaskHandle<long>> running;
    for (const KelmClient& client : clients) running.push_back((*rt)->spawn(calls_until(client, method, deadline)));
    long total = 0;
    for (auto& task : running) total += task.join_blocking().value_or(0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s %.1f %.1f %.0f %.2f\n", method.name, p50, p99, static_cast<double>(total) / elapsed, switches);
  }
  return 0;
}
