#include "kelm/rpc/transport/reply_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kelm/rpc/transport/ca_roots.h"
#include "kelm/rpc/transport/frame_scanner.h"
#include "kelm/runtime/runtime.h"
#include "kelm/runtime/select.h"
#include "kelm/runtime/sleep.h"
#include "kelm/runtime/timeout.h"

namespace kelm::rpc::transport {
namespace {

using asio::ip::tcp;
using Local = asio::local::stream_protocol;
using TlsStream = asio::ssl::stream<tcp::socket>;

struct Settings {
  HttpUri server;
  ReplyGuardOptions options;
  runtime::Runtime* runtime;
};

// The TLS client context all guards share: peer verification against the
// built-in web roots only.
asio::ssl::context& tls_context() {
  static asio::ssl::context* context = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_peer);
    const std::string_view roots = web_root_certificates();
    BIO* bio = BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(c->native_handle());
    while (X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return c;
  }();
  return *context;
}

// The server's addresses, in the resolver's order; none when the lookup
// fails. Runs on a blocking-pool thread.
std::vector<tcp::endpoint> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<tcp::endpoint> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      out.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Opens the connection to the server: TCP to the first address that takes
// it, then TLS for https. Null when it cannot be made.
struct Upstream {
  std::optional<tcp::socket> plain;
  std::optional<TlsStream> tls;
};

asio::awaitable<std::optional<Upstream>> open_upstream(std::shared_ptr<const Settings> settings) {
  const auto executor = co_await asio::this_coro::executor;
  const HttpUri& server = settings->server;
  auto lookup = [host = server.host, port = server.port_or_default()] { return resolve(host, port); };
  const std::vector<tcp::endpoint> endpoints = co_await settings->runtime->spawn_blocking(std::move(lookup));
  std::optional<tcp::socket> socket;
  for (const auto& endpoint : endpoints) {
    tcp::socket attempt(executor);
    asio::error_code error;
    co_await attempt.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      socket.emplace(std::move(attempt));
      break;
    }
  }
  if (!socket) co_return std::nullopt;
  asio::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  Upstream upstream;
  if (!settings->options.tls) {
    upstream.plain.emplace(std::move(*socket));
    co_return upstream;
  }

  TlsStream& tls = upstream.tls.emplace(std::move(*socket), tls_context());
  SSL* ssl = tls.native_handle();
  if (!is_ip_literal(server.host)) SSL_set_tlsext_host_name(ssl, server.host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(server.host));
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  asio::error_code error;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_length);
  if (error || std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) != "h2") {
    co_return std::nullopt;
  }
  co_return upstream;
}

// gRPC's side to the server's: passed unchanged, watched for the streams
// gRPC opens and resets.
template <class Stream>
asio::awaitable<void> relay_requests(Local::socket& client, Stream& server, RequestScanner& requests,
                                     ReplyScanner& replies) {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    asio::error_code error;
    const size_t n = co_await client.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error || !requests.scan(std::span(buffer.data(), n), replies)) co_return;
    co_await asio::async_write(server, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

// The server's side to gRPC's, through the reply scanner.
template <class Stream>
asio::awaitable<void> relay_replies(Stream& server, Local::socket& client, ReplyScanner& replies) {
  std::vector<uint8_t> buffer(64 * 1024);
  std::vector<uint8_t> out;
  for (;;) {
    asio::error_code error;
    const size_t n = co_await server.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    out.clear();
    if (error || !replies.scan(std::span(buffer.data(), n), out)) co_return;
    co_await asio::async_write(client, asio::buffer(out), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

// One connection of gRPC's, relayed until either side ends it.
asio::awaitable<void> relay(Local::socket client, std::shared_ptr<const Settings> settings) {
  std::optional<Upstream> upstream;
  if (settings->options.connect_timeout) {
    auto opened = co_await runtime::timeout(*settings->options.connect_timeout, open_upstream(settings));
    if (opened) upstream = std::move(*opened);
  } else {
    upstream = co_await open_upstream(settings);
  }
  if (!upstream) co_return;  // closing `client` tells gRPC

  ReplyScanner replies(settings->options.max_message_bytes);
  RequestScanner requests;
  if (upstream->tls) {
    (void)co_await runtime::select(relay_requests(client, *upstream->tls, requests, replies),
                                   relay_replies(*upstream->tls, client, replies));
  } else {
    (void)co_await runtime::select(relay_requests(client, *upstream->plain, requests, replies),
                                   relay_replies(*upstream->plain, client, replies));
  }
}

// Only this process may come through the guard.
bool from_this_process(Local::socket& client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(client.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.pid == ::getpid();
}

asio::awaitable<void> accept_connections(int listening_fd, std::shared_ptr<const Settings> settings) {
  const auto io = settings->runtime->executor();
  Local::acceptor acceptor(io);
  asio::error_code error;
  acceptor.assign(Local(), listening_fd, error);
  if (error) {
    ::close(listening_fd);
    co_return;
  }
  for (;;) {
    Local::socket client(io);
    co_await acceptor.async_accept(client, asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;  // the guard is gone
    if (error) {
      co_await runtime::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let some go
      continue;
    }
    if (!from_this_process(client)) continue;
    (void)settings->runtime->spawn(relay(std::move(client), settings));
  }
}

// The runtime the guards run on: one of their own, with one worker, never
// shut down. A relay hands every read straight on; on the shared runtime
// each of its steps (a read done, a write done, the other direction's turn)
// may wake another idle worker, about twenty thread hand-overs per call
// instead of the two a relay needs. Relaying is light work, so one thread
// carries every connection of the process.
std::expected<runtime::Runtime*, std::string> relay_runtime() {
  static std::mutex mutex;
  static runtime::Runtime* built = nullptr;
  std::lock_guard lock(mutex);
  if (built != nullptr) return built;
  auto created = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 1});
  if (!created) return std::unexpected(std::move(created.error()));
  built = created->release();  // its thread runs until the process ends
  return built;
}

}  // namespace

struct ReplyGuard::Listener {
  runtime::TaskHandle<void> accepting;
};

std::expected<std::shared_ptr<ReplyGuard>, std::string> ReplyGuard::start(HttpUri server,
                                                                          const ReplyGuardOptions& options) {
  auto rt = relay_runtime();
  if (!rt) return std::unexpected(rt.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("cannot open the reply guard's socket"));
  // A name in the abstract namespace (no file) that says where it leads, as
  // gRPC's connection errors show it, unique by the process and a count.
  static std::atomic<uint64_t> count{0};
  std::string name = "kelm-guard-to-" + server.host_port();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':'; }, '_');
  name += fmt::format("-{}-{}", ::getpid(), count.fetch_add(1));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.resize(std::min(name.size(), sizeof address.sun_path - 1));
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return std::unexpected(std::string("cannot listen on the reply guard's socket"));
  }
  auto settings = std::make_shared<const Settings>(Settings{std::move(server), options, *rt});
  auto listener = std::make_shared<Listener>(Listener{(*rt)->spawn(accept_connections(fd, settings))});
  return std::shared_ptr<ReplyGuard>(new ReplyGuard(std::move(listener), "unix-abstract:" + name));
}

ReplyGuard::~ReplyGuard() { listener_->accepting.cancel(); }

}  // namespace kelm::rpc::transport
