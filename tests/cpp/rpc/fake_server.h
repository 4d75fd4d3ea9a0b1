// An in-process gRPC server on 127.0.0.1 with an ephemeral port, answering
// every call of a method path with a scripted reply, for the transport and
// client tests. Built on gRPC's callback generic service, so it sees and
// sends raw message bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace kelm::rpc::testing {

struct ScriptedReply {
  std::vector<std::pair<std::string, std::string>> headers;
  // False with no messages: the status alone, as a trailers-only response.
  bool send_headers = true;
  std::vector<std::string> messages;
  grpc::Status status = grpc::Status::OK;
  std::vector<std::pair<std::string, std::string>> trailers;
  // Sends the headers (if asked) and the messages, then never ends the
  // call: it ends only when the client cancels.
  bool hang = false;
};

struct ReceivedCall {
  std::string path;
  std::string request;  // the request message's bytes
  std::multimap<std::string, std::string> metadata;
  std::string peer;     // "ipv4:127.0.0.1:{client port}"
};

class FakeServer {
 public:
  // Listens on an ephemeral port, or on `port` (to bring a server back).
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later call of `path` gets `reply`; an unscripted path gets
  // UNIMPLEMENTED.
  void script(const std::string& path, ScriptedReply reply);

  std::vector<ReceivedCall> calls() const;
  // Calls that ended because the client cancelled them.
  int cancelled_calls() const { return cancelled_->load(); }
  // Calls that are still open.
  int open_calls() const { return open_->load(); }

 private:
  class Service;
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, ScriptedReply> scripts;
    std::vector<ReceivedCall> calls;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A port on 127.0.0.1 that takes TCP connections and never answers: it
// listens (the kernel completes the handshakes) but never reads or writes.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits (deadlock guard: 30 s) for a client to connect, and keeps the
  // connection open and silent.
  void wait_for_connection();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening,
// kept until destruction.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kelm::rpc::testing
