// TlsSession: the client side of one TLS connection, over memory buffers:
// the connection (connection.h) moves the bytes between it and the socket,
// so the session never touches a socket and every call on it runs under the
// connection's lock.
//
// Every session trusts only the web roots built into the library
// (ca_roots.h, never the system's store), sends the server's host name as
// SNI (not for an IP address), checks that the certificate names that host
// (or IP address), offers only ALPN "h2", speaks TLS 1.2 or later and
// declines renegotiation (HTTP/2 forbids it).
//
// Not thread-safe; moved, never copied.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelm::rpc::transport::detail {

class TlsSession {
 public:
  // Fails, with the reason, when OpenSSL cannot set the session up.
  static std::expected<TlsSession, std::string> client(const std::string& host);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  enum class Handshake { kDone, kWantInput, kFailed };
  // Drives the handshake on: call first, then after each `feed`. Bytes to
  // send are then in `take_output`; after kFailed, `failure` says why.
  Handshake handshake();
  std::string failure() const { return failure_; }
  // True once the handshake chose "h2".
  bool negotiated_h2() const;

  // Bytes from the network.
  void feed(std::span<const uint8_t> ciphertext);
  // Appends what the bytes fed so far decrypt to. False once the
  // connection is over: the server closed it ("the server closed the
  // connection") or TLS failed (the reason); see `failure`.
  bool read(std::vector<uint8_t>& plaintext);
  // Encrypts `plaintext` into the output. False when TLS cannot take all
  // of it (the session failed, or is in a handshake); `failure` then says
  // why ("TLS error: ...") and the session is of no further use.
  bool write(std::span<const uint8_t> plaintext);
  // Appends the bytes to send to `out`, and forgets them.
  void take_output(std::vector<uint8_t>& out);

 private:
  TlsSession(SSL* ssl, BIO* network_in, BIO* network_out) : ssl_(ssl), in_(network_in), out_(network_out) {}
  std::string error_text(int result) const;

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // network -> TLS (owned by ssl_)
  BIO* out_ = nullptr;  // TLS -> network (owned by ssl_)
  std::string failure_;
};

}  // namespace kelm::rpc::transport::detail
