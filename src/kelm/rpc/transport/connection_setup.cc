/*
 * Opens the client side of a connection. It resolves the host on the blocking pool, unless the
 * host is an address literal. It then tries each address in turn until one TCP connect succeeds,
 * tunes that socket, and runs the TLS handshake over it when TLS is on, requiring "h2". connect
 * races all of this against the connect timeout and always passes the outcome, a transport or an
 * error text, to start_session. start_session, under the mutex, either ends the calls or builds
 * the nghttp2 client session and starts reading, writing, the SETTINGS deadline and keep-alive.
 * stage_ names the step under way so that a timeout message can say where it stopped.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kelm/rpc/transport/connection_io.h"
#include "kelm/runtime/timeout.h"

namespace kelm::rpc::transport::detail {
namespace {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The server's addresses in the resolver's order, or the resolver's text.
// Blocks: runs on the blocking pool.
std::expected<std::vector<tcp::endpoint>, std::string> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as decimal text in the service argument; AF_UNSPEC asks for both IPv4 and
  // IPv6 answers.
  const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0) {
    // With EAI_SYSTEM the cause is in errno; every other code has its own text from gai_strerror.
    return std::unexpected(std::string(result == EAI_SYSTEM ? system_error_text(errno) : ::gai_strerror(result)));
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint endpoint;
      // Only IPv4 and IPv6 entries reach here, so ai_addrlen is the size of a sockaddr_in or
      // sockaddr_in6, which the endpoint's storage holds.
      std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
      out.push_back(endpoint);
    }
  }
  ::freeaddrinfo(found);
  // An answer made only of other address families counts as a failure.
  if (out.empty()) return std::unexpected(std::string("no address"));
  return out;
}

}  // namespace

asio::awaitable<void> Connection::Io::connect(std::shared_ptr<Io> self) {
  std::expected<Transport, std::string> opened = std::unexpected(std::string("cancelled"));
  try {
    if (settings_.connect_timeout) {
      // An empty result means the limit passed first. stage_ then names the step that was cut off,
      // such as "resolving" or "TLS handshake".
      auto raced = co_await runtime::timeout(*settings_.connect_timeout, open_transport());
      if (raced) {
        opened = std::move(*raced);
      } else {
        opened =
            std::unexpected(fmt::format("timed out after {} ({})", duration_text(*settings_.connect_timeout), stage_));
      }
    } else {
      opened = co_await open_transport();
    }
  } catch (const std::exception& e) {
    // This also catches the system_error thrown when an operation is aborted, so cancellation
    // still ends in an error text.
    opened = std::unexpected(std::string(e.what()));  // cancelled: the owner is gone (see close)
  }
  // Runs on success, failure and cancellation alike, so the calls waiting on this connection
  // always get an outcome.
  self->start_session(std::move(opened));
}

auto Connection::Io::open_transport() -> asio::awaitable<std::expected<Transport, std::string>> {
  const HttpUri& uri = settings_.uri;
  const uint16_t port = uri.port_or_default();
  std::vector<tcp::endpoint> endpoints;
  asio::error_code error;
  // A numeric host skips the resolver and the trip to the blocking pool.
  const asio::ip::address literal = asio::ip::make_address(uri.host, error);
  if (!error) {
    endpoints.emplace_back(literal, port);
  } else {
    stage_ = "resolving";
    // The host is copied into the lambda so that the lookup on the blocking pool holds its own
    // string.
    auto lookup = [host = uri.host, port] { return resolve(host, port); };
    auto found = co_await rt_.spawn_blocking(std::move(lookup));
    if (!found) co_return std::unexpected(fmt::format("cannot resolve host \"{}\": {}", uri.host, found.error()));
    endpoints = std::move(*found);
  }

  stage_ = "connecting";
  std::string failures;
  std::optional<tcp::socket> connected;
  for (const auto& endpoint : endpoints) {
    tcp::socket attempt(rt_.executor());
    co_await attempt.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    // An abort means the connect was cancelled: it is thrown to connect's catch instead of moving
    // on to the next address.
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    if (!error) {
      // Registered afresh: the connect left the socket watched for
      // writability, which every ACK would then report to the reactor.
      connected.emplace(rt_.executor());
      // The connected descriptor moves into a new socket object, and the failed attempts' sockets
      // close as each loop iteration ends.
      connected->assign(endpoint.protocol(), attempt.release(error), error);
      if (error) co_return std::unexpected(error.message());
      break;
    }
    if (!failures.empty()) failures += ", ";
    failures += fmt::format("{} ({})", error.message(), endpoint_text(endpoint));
  }
  if (!connected) co_return std::unexpected(std::move(failures));
  // Turns Nagle's delay off so small frames leave at once; a failure here is not checked.
  connected->set_option(tcp::no_delay(true), error);
  // The socket holds back few unsent bytes (socket_output.h), so frames of
  // other streams never queue behind megabytes of an upload there either.
  // Best effort: a kernel without it keeps its own buffer sizes.
  const int unsent = SocketOutput::kSocketUnsent;
  ::setsockopt(connected->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  // Set before TLS starts, because the handshake limit is measured from this moment.
  tcp_up_at_ = Clock::now();
  if (!settings_.tls) co_return Transport{std::move(*connected), std::nullopt};

  stage_ = "TLS handshake";
  std::expected<TlsSession, std::string> session = std::unexpected(std::string());
  // handshake_limit returns a value only when there is no connect timeout. When there is one, the
  // race in connect already bounds the handshake.
  if (const auto limit = handshake_limit()) {
    auto raced = co_await runtime::timeout(limit->second, tls_handshake(*connected));
    if (!raced) co_return std::unexpected(fmt::format("timed out after {} ({})", duration_text(limit->second), stage_));
    session = std::move(*raced);
  } else {
    session = co_await tls_handshake(*connected);
  }
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return Transport{std::move(*connected), std::move(*session)};
}

// A client TLS session on `socket`, handshake done and "h2" negotiated.
asio::awaitable<std::expected<TlsSession, std::string>> Connection::Io::tls_handshake(tcp::socket& socket) {
  // The session is made for the URI's host name and fails early if it cannot be created.
  auto session = TlsSession::client(settings_.uri.host);
  if (!session) co_return std::unexpected(std::move(session.error()));
  asio::error_code error;
  // Holds one read from the socket per round, at most 16384 bytes.
  std::vector<uint8_t> buffer(16384);
  std::vector<uint8_t> output;
  for (;;) {
    const TlsSession::Handshake step = session->handshake();
    output.clear();
    // Output is written before the done and failed checks, so the final handshake flight, or
    // whatever the session produced on failure, still reaches the server.
    session->take_output(output);
    if (!output.empty()) {
      co_await asio::async_write(socket, asio::buffer(output), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) throw std::system_error(error);
      if (error) co_return std::unexpected("TLS handshake failed: " + error.message());
    }
    if (step == TlsSession::Handshake::kDone) break;
    if (step == TlsSession::Handshake::kFailed)
      co_return std::unexpected("TLS handshake failed: " + session->failure());
    const size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    // End of stream gets its own message, since the error text alone would not say that the server
    // hung up.
    if (error == asio::error::eof)
      co_return std::unexpected(std::string("TLS handshake failed: the server closed the connection"));
    if (error) co_return std::unexpected("TLS handshake failed: " + error.message());
    // Only the `n` bytes actually read are fed to the session.
    session->feed(std::span<const uint8_t>(buffer.data(), n));
  }
  // A finished handshake is still refused when ALPN did not settle on "h2".
  if (!session->negotiated_h2()) {
    co_return std::unexpected(std::string("the server does not speak HTTP/2 (TLS negotiated no \"h2\")"));
  }
  co_return std::move(*session);
}

// Where there is no connect timeout, the limit on TLS and the server's
// SETTINGS once the TCP connection is up: its start and length.
std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> Connection::Io::handshake_limit() const {
  // Returns no value when the connect timeout exists, since it already covers the handshake, or
  // when no handshake timeout is set.
  if (settings_.connect_timeout || !settings_.handshake_timeout) return std::nullopt;
  return std::pair(tcp_up_at_, *settings_.handshake_timeout);
}

// The limit on the wait for the server's SETTINGS: its start and length.
std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> Connection::Io::settings_limit() const {
  // The connect timeout, counted from started_at_, also bounds the wait for SETTINGS.
  if (settings_.connect_timeout) return std::pair(started_at_, *settings_.connect_timeout);
  return handshake_limit();
}

void Connection::Io::start_session(std::expected<Transport, std::string> opened) {
  std::unique_lock lock(mutex_);
  // The channel closed while connecting: the calls end with that reason, and the opened transport,
  // if any, is dropped with `opened`.
  if (closed_) {
    phase_ = Phase::kDead;
    death_ =
        Status(StatusCode::kUnavailable, fmt::format("failed to connect to {}: the channel was closed", host_port_));
    end_all_calls_locked();
    finish_turn(lock, false);
    return;
  }
  if (!opened) {
    die_locked(std::move(opened.error()));
    finish_turn(lock, false);
    return;
  }
  socket_ = std::move(opened->socket);
  tls_ = std::move(opened->tls);
  // On failure, die_locked tears down whatever part of the session exists, and the calls end with
  // UNAVAILABLE.
  if (!create_session_locked()) {
    die_locked("cannot set up HTTP/2");
    finish_turn(lock, false);
    return;
  }
  phase_ = Phase::kOpen;
  // The handshake's last read may have left decrypted bytes in the TLS session. Delivering an
  // empty span makes them get processed now.
  if (tls_) deliver_locked({});  // what arrived with the end of the handshake
  // Each step can kill the connection, so the phase is checked again before the next one.
  if (phase_ == Phase::kOpen) flush_locked();
  if (phase_ == Phase::kOpen) {
    arm_read_locked();
    keep_alive_.heard(Clock::now());
    // The deadline is the limit's start plus its length, for example started_at_ plus 10s. It is
    // armed only while SETTINGS have not yet arrived.
    if (const auto limit = settings_limit(); limit && !settings_received_) {
      settings_timer_.expires_at(limit->first + limit->second);
      settings_timer_.async_wait([self = shared_from_this()](std::error_code e) { self->on_settings_deadline(e); });
    }
    wake_keep_alive_locked();
  }
  finish_turn(lock, false);
}

bool Connection::Io::create_session_locked() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  // From here the callbacks and options objects are freed on every path, whether or not the
  // session is made.
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Io::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Io::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Io::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Io::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Io::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Io::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Io::on_frame_not_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Io::on_error);
  // With this option nghttp2 sends no WINDOW_UPDATE by itself; received data must be marked as
  // consumed before the windows reopen.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // `this` is the user data that nghttp2 hands back to each static callback.
  const int made = nghttp2_session_client_new2(&session_, callbacks, this, options);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(options);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  // Turns server push off, sets the per-stream window, and caps the size of the header list the
  // server may send.
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
  };
  // Setting the local window on stream 0 raises the connection-level window to kConnectionWindow.
  // Both calls must succeed for the session to count as set up.
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}
}  // namespace kelm::rpc::transport::detail
