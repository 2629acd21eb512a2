/*
 * A blocking TLS client for tests that speaks just enough HTTP/1.1 to send a request and parse the
 * reply. The constructor connects and completes the handshake; connected_ is set as its last step,
 * and the sending and reading methods test it first. Bytes read beyond the current reply wait in
 * raw_ for the next one. Failures go through fail, which keeps the first error, and a recorded
 * error also stops the destructor from attempting an orderly close.
 */
#include "testing/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/netaddr.h"
#include "base/text.h"

namespace quillfen::mcp::testing {

TLSConn::TLSConn(const std::string& addr, const std::string& caFile, const TLSOptions& opts) {
  // fail reads this thread's OpenSSL error queue, so an entry left by earlier work would be
  // reported as this connection's error.
  ERR_clear_error();
  auto hp = SplitHostPort(addr);
  if (!hp) {
    fail("bad address " + addr);
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->Port)));
  ::inet_pton(AF_INET, hp->Host.c_str(), &sa.sin_addr);
  // Five seconds bound each blocking read and write, so a silent server fails the test instead of
  // hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set before connect, because the TCP window scale is settled during connection set-up.
  if (opts.receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opts.receiveBuffer, sizeof opts.receiveBuffer);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fail(std::string("connect: ") + std::strerror(errno));
    return;
  }

  ctx_ = SSL_CTX_new(TLS_client_method());
  // The server closes without close_notify after "Connection: close".
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Security level 0 admits the old protocol versions and weak algorithms that OpenSSL's higher
  // levels refuse.
  if (opts.legacy) {
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  }
  if (opts.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, opts.maxVersion);
  // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately and stay
  // enabled.
  if (!opts.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, opts.ciphers.c_str()) != 1) {
    fail("cipher list");
    return;
  }
  if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
    fail("server CA");
    return;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (!opts.certFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx_, opts.certFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx_, opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    fail("client certificate");
    return;
  }

  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The name is "localhost" whatever address was dialled, so the server certificate must cover
  // that name and chain to caFile.
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set1_host(ssl_, "localhost");
  // The session has to be in place before SSL_connect, which offers it to the server.
  if (opts.resume) SSL_set_session(ssl_, opts.resume.get());
  // Under TLS 1.3 this can succeed before the server has judged the client certificate; a refusal
  // then appears at the first read.
  if (SSL_connect(ssl_) != 1) {
    fail("handshake");
    return;
  }
  connected_ = true;
}

TLSConn::~TLSConn() {
  // An orderly close keeps the session resumable; OpenSSL marks it spent
  // otherwise (so would a client session cache when the context goes).
  if (connected_ && error_.empty()) SSL_shutdown(ssl_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Prefers OpenSSL's reason, then `what` with the errno text if errno is set. Callers clear errno
// before their I/O so that an old value is not appended. It returns false so that they can return
// its result directly.
bool TLSConn::fail(const std::string& what) {
  if (!error_.empty()) return false;
  const unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  error_ = reason != nullptr ? reason : what + (errno != 0 ? ": " + std::string(std::strerror(errno)) : "");
  ERR_clear_error();
  return false;
}

bool TLSConn::fill() {
  char buf[16384];
  errno = 0;
  const int n = SSL_read(ssl_, buf, sizeof buf);
  if (n <= 0) return fail("read");
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<Reply> TLSConn::Roundtrip(const std::string& request) {
  if (!connected_) return std::nullopt;
  errno = 0;
  if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
    fail("write");
    return std::nullopt;
  }
  size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  const std::string head = raw_.substr(0, end);
  // What remains in raw_ is the start of the body, or even of a later reply.
  raw_.erase(0, end + 4);

  Reply r;
  size_t eol = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the three characters from position 9 are "200".
  r.status = std::stoi(head.substr(9, 3));
  while (eol != std::string::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    // The last header has no line end left, since the search for the blank line cut it off; npos
    // then takes the rest.
    const std::string line = head.substr(start, eol == std::string::npos ? eol : eol - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
  }
  // Without Content-Length the body is taken as empty, and any bytes that follow stay in raw_.
  const size_t length = r.Has("Content-Length") ? std::stoul(r.Header("Content-Length")) : 0;
  while (raw_.size() < length)
    if (!fill()) return std::nullopt;
  r.body = raw_.substr(0, length);
  raw_.erase(0, length);
  return r;
}

bool TLSConn::Send(std::string_view bytes) {
  if (!connected_) return false;
  errno = 0;
  // One SSL_write can carry at most an int's worth of bytes, so the loop advances by what was
  // accepted. Empty input succeeds without a write.
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return fail("write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TLSConn::Closed(std::chrono::milliseconds timeout) {
  if (!connected_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    // Bytes already decrypted inside OpenSSL do not make the socket readable, so poll is used only
    // when none are pending.
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
    }
    const int n = SSL_read(ssl_, buf, sizeof buf);
    // Data that arrives while waiting for the close is discarded.
    if (n > 0) continue;
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    ERR_clear_error();
    // An orderly close and a fatal error both count as closed. Setting error_ keeps the destructor
    // from calling SSL_shutdown on the finished connection.
    error_ = "closed";
    return true;
  }
}

bool TLSConn::Renegotiate() {
  // SSL_renegotiate only schedules the handshake, and it is refused under TLS 1.3.
  if (!connected_ || SSL_renegotiate(ssl_) != 1) return fail("renegotiate");
  // The new handshake runs while the next record is read.
  if (SSL_do_handshake(ssl_) != 1) return fail("renegotiate");
  char byte;
  // Peeking drives the handshake but leaves the application byte for the next read.
  if (SSL_peek(ssl_, &byte, 1) <= 0) return fail("renegotiate");
  return true;
}

std::string TLSConn::Version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

bool TLSConn::Reused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::shared_ptr<SSL_SESSION> TLSConn::Session() const {
  // SSL_get1_session adds a reference that the deleter gives back, so the session can outlive this
  // connection and be passed as opts.resume. TLS 1.3 tickets arrive after the handshake, so read
  // something first.
  SSL_SESSION* s = ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr;
  return std::shared_ptr<SSL_SESSION>(s, [](SSL_SESSION* p) {
    if (p != nullptr) SSL_SESSION_free(p);
  });
}

}  // namespace quillfen::mcp::testing
