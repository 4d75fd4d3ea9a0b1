#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace kelm::rpc::testing {

// Named latches. The steps that waited for a gate are resumed on the gates'
// own thread, never inline on a gRPC thread or under a call's lock.
class Gates {
 public:
  // thread_ is declared last, so the mutex, condition variable and containers are already
  // constructed when run() starts using them.
  Gates() : thread_([this] { run(); }) {}
  // run() exits only once ready_ is empty, so steps already released still run before the join.
  // Steps still sitting in waiting_ are dropped without running.
  ~Gates() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // True when `name` is open; otherwise `resume` runs once it opens.
  bool pass_or_wait(const std::string& name, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    // A gate stays open for good: a later caller passes at once, and its `resume` is neither
    // stored nor run.
    if (open_.contains(name)) return true;
    waiting_.emplace(name, std::move(resume));
    return false;
  }

  void open(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      // Opening a gate that is already open does nothing. Every waiter under the name was released
      // the first time, in one batch.
      if (!open_.insert(name).second) return;
      auto [first, last] = waiting_.equal_range(name);
      for (auto it = first; it != last; ++it) ready_.push_back(std::move(it->second));
      waiting_.erase(first, last);
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;  // stopping
      auto resume = std::move(ready_.front());
      ready_.pop_front();
      // The lock is released while a step runs, because the step calls write_next, which may call
      // pass_or_wait or open. Both take the same non-recursive mutex, so holding it would
      // deadlock.
      lock.unlock();
      resume();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_;
  // A multimap, because several calls can wait on the same gate name.
  std::multimap<std::string, std::function<void()>> waiting_;
  std::deque<std::function<void()>> ready_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

// Joins the buffer's slices into one string. The result of Dump is ignored, so a failed dump
// yields an empty string.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// Copies the bytes into a single slice.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// One call: read the request, then play the script. A step behind a closed
// gate is resumed from the gates' thread; `alive` tells that thread whether
// the call still exists.
class ScriptedCall final : public grpc::ServerGenericBidiReactor {
 public:
  // gRPC owns the reactor until OnDone, where it deletes itself. The constructor registers the
  // call for resume, counts it as open, and starts reading the one request.
  ScriptedCall(grpc::GenericCallbackServerContext* context, ScriptedReply reply,
               std::function<void(ReceivedCall)> record, std::shared_ptr<std::atomic<int>> cancelled,
               std::shared_ptr<std::atomic<int>> open, std::shared_ptr<Gates> gates)
      : context_(context),
        reply_(std::move(reply)),
        record_(std::move(record)),
        cancelled_(std::move(cancelled)),
        open_(std::move(open)),
        gates_(std::move(gates)),
        alive_(std::make_shared<Alive>()) {
    alive_->call = this;
    ++*open_;
    StartRead(&request_);
  }

 private:
  // Shared between the call and any step queued on a gate, so a step that runs after OnDone finds
  // the call pointer null instead of a freed object.
  struct Alive {
    std::mutex mutex;
    ScriptedCall* call = nullptr;  // null once the call is done
  };

  // The call is recorded even when the read fails; the request is then left empty. Headers added
  // here go out on StartSendInitialMetadata, or, when send_headers is false, with the first write
  // or the Finish.
  void OnReadDone(bool ok) override {
    ReceivedCall call;
    call.path = context_->method();
    if (ok) call.request = to_string(request_);
    for (const auto& [key, value] : context_->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    call.peer = context_->peer();
    record_(std::move(call));
    std::lock_guard lock(mutex_);
    // OnCancel may already have finished the call before the request arrived.
    if (finished_) return;
    for (const auto& [key, value] : reply_.headers) context_->AddInitialMetadata(key, value);
    if (reply_.send_headers) StartSendInitialMetadata();
    write_next();
  }

  void OnSendInitialMetadataDone(bool) override {}

  // Called with `mutex_` held.
  void write_next() {
    // Gates are keyed by message index; for example, wait_before[0] is checked before the first
    // message. The entry is erased so that when resume re-enters write_next, the same gate is not
    // waited on again.
    if (auto gate = reply_.wait_before.find(next_message_); gate != reply_.wait_before.end()) {
      const std::string name = gate->second;
      reply_.wait_before.erase(gate);  // passed once
      std::weak_ptr<Alive> alive = alive_;
      // A weak pointer keeps a queued step from extending the call's lifetime. If the gate is
      // closed, this returns and the gates' thread continues from here later.
      if (!gates_->pass_or_wait(name, [alive] { resume(alive); })) return;
    }
    // Only one write is in flight at a time; OnWriteDone starts the next one.
    if (next_message_ < reply_.messages.size()) {
      outgoing_ = to_buffer(reply_.messages[next_message_++]);
      StartWrite(&outgoing_);
      return;
    }
    // A hanging call stays open until the client cancels or the server shuts down.
    if (reply_.hang) return;  // until OnCancel
    for (const auto& [key, value] : reply_.trailers) context_->AddTrailingMetadata(key, value);
    finish(reply_.status);
  }

  // On the gates' thread, once the gate a step waited for is open.
  static void resume(const std::weak_ptr<Alive>& weak) {
    // Locks alive->mutex before the call's mutex. OnDone takes only alive->mutex, so a call cannot
    // be deleted while a step is running it.
    auto alive = weak.lock();
    if (!alive) return;
    std::lock_guard alive_lock(alive->mutex);
    if (alive->call == nullptr) return;
    std::lock_guard lock(alive->call->mutex_);
    if (!alive->call->finished_) alive->call->write_next();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (ok) {
      // next_message_ was already advanced, so the index is that of the message just written. For
      // example, open_after[0] opens once the first message's write completes, when next_message_
      // is 1.
      if (auto gate = reply_.open_after.find(next_message_ - 1); gate != reply_.open_after.end()) {
        gates_->open(gate->second);
      }
      write_next();
    } else {
      // A failed write means the client is gone, so the call ends as CANCELLED.
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    }
  }

  void OnCancel() override {
    // Counted before the lock, once for every OnCancel, even if the call had already finished.
    ++*cancelled_;
    std::lock_guard lock(mutex_);
    finish(grpc::Status::CANCELLED);
  }

  // Called with `mutex_` held.
  void finish(grpc::Status status) {
    // write_next, a failed write and OnCancel can all reach this point, and Finish must be called
    // at most once.
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  // The pointer is cleared first so that any queued step sees null. open_when_done opens only
  // here, so a step waiting on it follows the complete end of the call, not just its last write.
  void OnDone() override {
    {
      std::lock_guard lock(alive_->mutex);
      alive_->call = nullptr;
    }
    if (!reply_.open_when_done.empty()) gates_->open(reply_.open_when_done);
    --*open_;
    delete this;
  }

  grpc::GenericCallbackServerContext* context_;
  ScriptedReply reply_;
  std::function<void(ReceivedCall)> record_;
  std::shared_ptr<std::atomic<int>> cancelled_;
  std::shared_ptr<std::atomic<int>> open_;
  std::shared_ptr<Gates> gates_;
  std::shared_ptr<Alive> alive_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer outgoing_;
  size_t next_message_ = 0;
  std::recursive_mutex mutex_;  // gRPC may run a reaction inline
  bool finished_ = false;
};

}  // namespace

class FakeServer::Service final : public grpc::CallbackGenericService {
 public:
  Service(std::shared_ptr<State> state, std::shared_ptr<std::atomic<int>> cancelled,
          std::shared_ptr<std::atomic<int>> open, std::shared_ptr<Gates> gates)
      : state_(std::move(state)), gates_(std::move(gates)), cancelled_(std::move(cancelled)), open_(std::move(open)) {}

  // Chooses this call's script under the state lock. The queued scripts for a path are used in
  // order, and once they run out, every call gets a copy of the path's standing script.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    ScriptedReply reply;
    {
      std::lock_guard lock(state_->mutex);
      auto queued = state_->call_scripts.find(context->method());
      auto it = state_->scripts.find(context->method());
      if (queued != state_->call_scripts.end() && !queued->second.empty()) {
        reply = std::move(queued->second.front());
        queued->second.pop_front();
      } else if (it != state_->scripts.end()) {
        reply = it->second;
      } else {
        // An unscripted method gets UNIMPLEMENTED with no initial metadata.
        reply.send_headers = false;
        reply.status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
      }
    }
    // The shared state is captured by shared_ptr, so recording does not depend on the service
    // object.
    auto record = [state = state_](ReceivedCall call) {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(std::move(call));
    };
    // Released to gRPC as a raw pointer; the reactor deletes itself in OnDone.
    return new ScriptedCall(context, std::move(reply), std::move(record), cancelled_, open_, gates_);
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Gates> gates_;
  std::shared_ptr<std::atomic<int>> cancelled_;
  std::shared_ptr<std::atomic<int>> open_;
};

FakeServer::FakeServer(const FakeServerOptions& options) {
  // A port of 0 asks for an ephemeral port. AddListeningPort writes the bound port into port_,
  // which stays 0 if binding fails.
  const int port = options.port;
  gates_ = std::make_shared<Gates>();
  service_ = std::make_unique<Service>(state_, cancelled_, open_, gates_);
  grpc::ServerBuilder builder;
  // The connection-age and ping-interval arguments are applied only when they are positive, so a
  // zero keeps gRPC's defaults.
  if (options.max_connection_age_ms > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, options.max_connection_age_ms);
  }
  if (options.min_ping_interval_without_data_ms > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               options.min_ping_interval_without_data_ms);
  }
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // -1 removes the limit on the size of messages the server sends.
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    std::fprintf(stderr, "fake server: cannot listen on 127.0.0.1:%d\n", port);
    std::abort();
  }
}

FakeServer::~FakeServer() {
  // Shutdown with an immediate deadline cancels hanging calls, so their OnCancel and OnDone run
  // before Wait returns.
  server_->Shutdown(std::chrono::system_clock::now());  // cancels what is still open
  server_->Wait();
}

// Replaces any earlier standing script for this path.
void FakeServer::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path] = std::move(reply);
}

// Appended to the path's queue; each new call on the path takes the next reply.
void FakeServer::script_calls(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(state_->mutex);
  auto& queue = state_->call_scripts[path];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

void FakeServer::open_gate(const std::string& name) { gates_->open(name); }

// Returns a copy taken under the lock, so the caller can inspect it while calls keep arriving.
std::vector<ReceivedCall> FakeServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; aborts on failure,
// which only a broken test machine can cause.
int bound_socket(int& port) {
  // Binding to port 0 lets the kernel choose the port, and getsockname reads the choice back into
  // host byte order.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "test port: cannot bind\n");
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is bound but never listens, so the port stays reserved while connection attempts to
// it are refused.
RefusedPort::RefusedPort() { fd_ = bound_socket(port_); }
RefusedPort::~RefusedPort() { ::close(fd_); }

SilentPort::SilentPort() {
  fd_ = bound_socket(port_);
  // Once the socket listens, the kernel completes handshakes for up to the backlog, but nothing is
  // ever read or written.
  if (::listen(fd_, 16) != 0) {
    std::fprintf(stderr, "silent port: cannot listen\n");
    std::abort();
  }
}
SilentPort::~SilentPort() {
  for (int fd : accepted_) ::close(fd);
  ::close(fd_);
}

void SilentPort::wait_for_connection() {
  pollfd waiting{fd_, POLLIN, 0};
  // Waits up to 30 s for a pending connection. The accepted socket is kept open until the
  // destructor, so the client's connection stays silent instead of closing.
  if (::poll(&waiting, 1, 30000) != 1) {
    std::fprintf(stderr, "deadlock guard: no connection to the silent port\n");
    std::abort();
  }
  accepted_.push_back(::accept(fd_, nullptr, nullptr));
}

Http1OnlyPort::Http1OnlyPort() {
  fd_ = bound_socket(port_);
  if (::listen(fd_, 4) != 0) {
    std::fprintf(stderr, "HTTP/1.1 port: cannot listen\n");
    std::abort();
  }
  // Each connection gets a 400 reply after up to 4096 bytes of its request are read, with a 5 s
  // wait for them. The loop ends after 30 s with no client, or when accept fails.
  thread_ = std::thread([fd = fd_] {
    for (;;) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 30000) != 1) return;  // nobody came
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;  // shut down by the destructor
      pollfd request{client, POLLIN, 0};
      char buffer[4096];
      if (::poll(&request, 1, 5000) == 1) (void)::recv(client, buffer, sizeof buffer, 0);
      // The terminating NUL is excluded from the bytes sent. MSG_NOSIGNAL prevents SIGPIPE if the
      // client has already gone.
      static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::close(client);
    }
  });
}

Http1OnlyPort::~Http1OnlyPort() {
  ::shutdown(fd_, SHUT_RDWR);  // ends a poll still waiting for a client
  // Joined before the close, so the thread never uses a descriptor that has been closed or reused.
  thread_.join();
  ::close(fd_);
}

}  // namespace kelm::rpc::testing
