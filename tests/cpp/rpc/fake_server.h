// An in-process gRPC server on 127.0.0.1 with an ephemeral port, answering
// every call of a method path with a scripted reply, for the transport and
// client tests. Built on gRPC's callback generic service, so it sees and
// sends raw message bytes.
//
// Calls can be ordered against each other with gates: named latches that a
// reply waits for before one of its steps, and that replies (or the test)
// open. A call waiting at a closed gate sends nothing until it opens; a
// client that cancels it meanwhile still cancels it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Gates. Before writing messages[i], wait until the gate named
  // `wait_before[i]` is open; the index messages.size() stands for the end
  // (the status, or hanging).
  std::map<size_t, std::string> wait_before;
  // Opens the gate `open_after[i]` once messages[i] has been written.
  std::map<size_t, std::string> open_after;
  // Opens this gate once the call is over (answered or cancelled).
  std::string open_when_done;
};

class Gates;  // fake_server.cc

struct ReceivedCall {
  std::string path;
  std::string request;  // the request message's bytes
  std::multimap<std::string, std::string> metadata;
  std::string peer;     // "ipv4:127.0.0.1:{client port}"
};

// How the server runs: its port (0: an ephemeral one), gRPC's maximum
// connection age (0: none), after which the server winds a connection
// down with GOAWAY, as deployments do to rebalance their clients, and the
// shortest time between two PINGs it takes without a strike while it sends
// no DATA or HEADERS (GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS;
// 0: gRPC's default, 5 minutes; it allows two strikes and answers the
// third with GOAWAY ENHANCE_YOUR_CALM "too_many_pings").
struct FakeServerOptions {
  int port = 0;
  int max_connection_age_ms = 0;
  int min_ping_interval_without_data_ms = 0;
};

class FakeServer {
 public:
  // Listens on an ephemeral port, or on `port` (to bring a server back).
  explicit FakeServer(int port = 0) : FakeServer(FakeServerOptions{.port = port}) {}
  explicit FakeServer(const FakeServerOptions& options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later call of `path` gets `reply`; an unscripted path gets
  // UNIMPLEMENTED.
  void script(const std::string& path, ScriptedReply reply);
  // The next calls of `path` get these replies, one each, in order; once
  // they are used up, `path` answers as if only `script` had been used.
  void script_calls(const std::string& path, std::vector<ScriptedReply> replies);

  // Opens a gate (from the test); opening an open gate does nothing.
  void open_gate(const std::string& name);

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
    std::map<std::string, std::deque<ScriptedReply>> call_scripts;
    std::vector<ReceivedCall> calls;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<Gates> gates_;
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

// A port on 127.0.0.1 served by an HTTP/1.1-only server: it answers every
// connection with "HTTP/1.1 400 Bad Request", whatever it receives, and
// closes it. (A call that finds its connection already closed as it starts
// goes out again on a new one.)
class Http1OnlyPort {
 public:
  Http1OnlyPort();
  ~Http1OnlyPort();
  int port() const { return port_; }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kelm::rpc::testing
