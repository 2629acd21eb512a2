// A blocking OpenSSL client for TLS tests: one connection, a handshake shaped
// by the options (protocol versions, suites, client certificate, resumed
// session), then HTTP/1.1 round trips whose answers carry a Content-Length.
// Every read and write is bounded by a 5 s socket timeout.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/live_server.h"

namespace quillfen::mcp::testing {

struct TLSOptions {
  std::string certFile, keyFile;  // client certificate; empty: none
  int maxVersion = 0;             // e.g. TLS1_2_VERSION; 0: the library's best
  std::string ciphers;            // suites up to TLS 1.2; empty: the library's list
  // legacy lowers the client's own security level so that it offers what the
  // server must refuse (TLS 1.1) instead of refusing it first.
  bool legacy = false;
  std::shared_ptr<SSL_SESSION> resume;  // a session of an earlier connection
  int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0: the kernel's
};

class TLSConn {
 public:
  // TLSConn connects to `addr` and shakes hands, verifying that the server's
  // certificate is for "localhost" and issued by `caFile`.
  TLSConn(const std::string& addr, const std::string& caFile, const TLSOptions& opts = {});
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  bool Connected() const { return connected_; }
  // Error is the first failure's reason as OpenSSL words it ("tlsv1 alert
  // unknown ca"); empty while nothing failed.
  const std::string& Error() const { return error_; }

  // Roundtrip sends one request and reads its answer; nullopt (and Error)
  // when the connection fails first.
  std::optional<Reply> Roundtrip(const std::string& request);

  // Send writes raw bytes (a request in pieces, requests never read back);
  // false when the connection fails or stays full for 5 s.
  bool Send(std::string_view bytes);
  // Closed waits up to `timeout` for the server to close the connection,
  // reading and dropping whatever arrives meanwhile.
  bool Closed(std::chrono::milliseconds timeout);

  std::string Version() const;  // "TLSv1.3"
  bool Reused() const;
  std::shared_ptr<SSL_SESSION> Session() const;
  // Renegotiate asks the server for a new handshake on this TLS 1.2
  // connection; false (and Error) when the server refuses.
  bool Renegotiate();

 private:
  bool fail(const std::string& what);
  bool fill();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string error_;
  std::string raw_;  // received, not yet consumed
};

}  // namespace quillfen::mcp::testing
