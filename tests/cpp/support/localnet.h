// The local network (localnet/, a node, faucet, scoring and admin service
// written separately in Python) as a child process on free ports, for tests
// that talk to real services. It ends with this object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/blake2b.h"
#include "kelm/types/crypto.h"
#include "support/http_test_server.h"

namespace kelm::testing {

class LocalNet {
 public:
  LocalNet()
      : process_({"/usr/bin/env", "PYTHONPATH=" KELM_SOURCE_DIR, "/usr/bin/python3", "-m", "localnet",
                  "--port-base", "0", "--exit-with-stdin"}) {
    const bool ready = process_.wait_until([](const std::vector<std::string>& lines) { return !lines.empty(); });
    if (!ready) {
      std::fprintf(stderr, "the local network did not start\n");
      std::abort();
    }
    // "localnet ready node=http://127.0.0.1:{port} faucet=... scoring=... admin=..."
    const std::string line = process_.lines().front();
    node_url_ = url_after(line, "node=");
    faucet_url_ = url_after(line, "faucet=");
    scoring_url_ = url_after(line, "scoring=");
    admin_url_ = url_after(line, "admin=");
  }

  const std::string& node_url() const { return node_url_; }
  const std::string& faucet_url() const { return faucet_url_; }
  const std::string& scoring_url() const { return scoring_url_; }
  const std::string& admin_url() const { return admin_url_; }

  // A genesis account's key: Blake2b-256 of "{seed}/{label}".
  static types::KelmKeyPair account(std::string_view label) {
    base::Blake2b256 hash;
    hash.update("localnet/");
    hash.update(label);
    const base::Hash32 secret = hash.finish();
    return types::KelmKeyPair(std::span<const uint8_t, 32>(secret));
  }

 private:
  static std::string url_after(const std::string& line, std::string_view key) {
    const size_t start = line.find(key);
    if (start == std::string::npos) return "";
    const size_t from = start + key.size();
    return line.substr(from, line.find(' ', from) - from);
  }

  ChildProcess process_;
  std::string node_url_, faucet_url_, scoring_url_, admin_url_;
};

}  // namespace kelm::testing
