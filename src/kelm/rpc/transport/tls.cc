/*
 * Runs the client side of TLS over two memory BIOs rather than a socket. The caller feeds received
 * ciphertext in, takes decrypted bytes out with read, hands plaintext to write and collects the
 * ciphertext OpenSSL produced with take_output. Every session is made from one process-wide
 * SSL_CTX built on first use, so all sessions share its roots, version floor and ALPN offer.
 * handshake must report kDone before write is used; failure texts come from error_text and are
 * kept in failure_.
 */
#include "kelm/rpc/transport/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <string_view>
#include <utility>

#include "kelm/rpc/transport/ca_roots.h"

namespace kelm::rpc::transport::detail {
namespace {

// The context every session is made from, built once: peer verification
// against the built-in web roots only, TLS 1.2 or later, ALPN "h2", no
// renegotiation (HTTP/2 forbids it; a server's request for one is declined
// with a warning alert). Null when OpenSSL cannot build it.
SSL_CTX* client_context() {
  // A function-local static is initialised once, on the first call, even when threads race; a null
  // result is kept too, so every later client call fails the same way.
  static SSL_CTX* const context = []() -> SSL_CTX* {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    // SSL_CTX_set_alpn_protos returns zero on success, unlike most OpenSSL calls, hence the test
    // for non-zero.
    if (SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) != 0) {
      SSL_CTX_free(c);
      return nullptr;
    }
    const std::string_view roots = web_root_certificates();
    BIO* bio = BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    // Reads one PEM certificate per pass until none is left; X509_STORE_add_cert takes its own
    // reference, so this one is dropped at once.
    while (X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    return c;
  }();
  return context;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::expected<TlsSession, std::string> TlsSession::client(const std::string& host) {
  SSL_CTX* context = client_context();
  if (context == nullptr) return std::unexpected(std::string("TLS setup failed: no TLS context"));
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_free and BIO_free accept null, so one cleanup covers whichever allocation failed.
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return std::unexpected(std::string("TLS setup failed: out of memory"));
  }
  BIO_set_mem_eof_return(in, -1);  // no bytes yet is "try again", not the end
  // From here the SSL object owns both BIOs: freeing it frees them, which is why the destructor
  // and move assignment free only ssl_.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // Built before the host is set, so the early return below frees ssl_ and its BIOs through the
  // destructor.
  TlsSession session(ssl, in, out);
  bool named = false;
  // An IP address is not sent as SNI and is matched against the certificate's addresses; a name is
  // both sent as SNI and required to match.
  if (is_ip_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) {
    ERR_clear_error();
    return std::unexpected("TLS setup failed: cannot use the host name \"" + host + "\"");
  }
  return session;
}

TlsSession::TlsSession(TlsSession&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      in_(std::exchange(other.in_, nullptr)),
      out_(std::exchange(other.out_, nullptr)),
      failure_(std::move(other.failure_)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    in_ = std::exchange(other.in_, nullptr);
    out_ = std::exchange(other.out_, nullptr);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Handshake TlsSession::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Handshake::kDone;
  // With memory BIOs the handshake only ever waits for more input; any other outcome is recorded
  // as a failure.
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Handshake::kWantInput;
  failure_ = error_text(result);
  return Handshake::kFailed;
}

bool TlsSession::negotiated_h2() const {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

void TlsSession::feed(std::span<const uint8_t> ciphertext) {
  while (!ciphertext.empty()) {
    // BIO_write takes an int length, so input over INT_MAX goes in several chunks.
    const int chunk = static_cast<int>(std::min<size_t>(ciphertext.size(), INT_MAX));
    const int written = BIO_write(in_, ciphertext.data(), chunk);
    if (written <= 0) return;  // out of memory: the reads that follow fail
    ciphertext = ciphertext.subspan(static_cast<size_t>(written));
  }
}

bool TlsSession::read(std::vector<uint8_t>& plaintext) {
  constexpr size_t kStep = 16384;
  // Grows the buffer by 16384 bytes, then trims it to what SSL_read returned: a 100-byte read
  // leaves it 100 bytes longer. It loops until OpenSSL wants more input, so everything fed so far
  // is drained in one call.
  for (;;) {
    const size_t before = plaintext.size();
    plaintext.resize(before + kStep);
    ERR_clear_error();
    const int result = SSL_read(ssl_, plaintext.data() + before, static_cast<int>(kStep));
    plaintext.resize(before + static_cast<size_t>(std::max(result, 0)));
    if (result > 0) continue;
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return true;
      case SSL_ERROR_ZERO_RETURN:
        failure_ = "the server closed the connection";
        return false;
      default:
        failure_ = "TLS error: " + error_text(result);
        return false;
    }
  }
}

bool TlsSession::write(std::span<const uint8_t> plaintext) {
  while (!plaintext.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(plaintext.size(), INT_MAX));
    ERR_clear_error();
    const int written = SSL_write(ssl_, plaintext.data(), chunk);
    if (written <= 0) {
      // With memory buffers, a write can wait for nothing but a handshake.
      const int kind = SSL_get_error(ssl_, written);
      failure_ = kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE
                     ? "TLS error: a handshake is under way, nothing can be sent"
                     : "TLS error: " + error_text(written);
      return false;
    }
    plaintext = plaintext.subspan(static_cast<size_t>(written));
  }
  return true;
}

void TlsSession::take_output(std::vector<uint8_t>& out) {
  // Appends exactly the bytes OpenSSL queued for the network, trimmed to what BIO_read returned.
  const size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return;
  const size_t before = out.size();
  out.resize(before + pending);
  const int got = BIO_read(out_, out.data() + before, static_cast<int>(pending));
  out.resize(before + static_cast<size_t>(std::max(got, 0)));
}

// OpenSSL's reason for the failure, with the certificate check's own reason
// when that is what failed: "certificate verify failed (self-signed
// certificate)".
std::string TlsSession::error_text(int result) const {
  // Takes the reason of the latest queued error; with none, a closed socket or clean shutdown
  // reads as the server closing, anything else as the numeric SSL_get_error kind.
  const int kind = SSL_get_error(ssl_, result);
  const unsigned long error = ERR_peek_last_error();
  std::string text;
  if (const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr) {
    text = reason;
  } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
    text = "the server closed the connection";
  } else {
    text = "TLS failure " + std::to_string(kind);
  }
  // A failed certificate check leaves its own code in the verify result, appended to say which
  // check failed.
  if (const long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  // Empties the error queue so a later call's text does not pick up these entries.
  ERR_clear_error();
  return text;
}

}  // namespace kelm::rpc::transport::detail
