// TLS for the listener. The bearer token travels in a header, so three rules
// keep it off the network in clear text and tell who holds a client
// certificate:
//   - the loopback policy: plain HTTP only on a loopback address;
//   - the server's TLS context: TLS 1.2 or later with forward-secret AEAD
//     suites only, and, when a client CA file is set, a client certificate
//     required and verified against exactly that file;
//   - reading a verified client certificate into a Peer.
// Everything but peerFromConnection runs once, on the thread that starts the
// listener; peerFromConnection runs on the I/O thread after each handshake.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/agentctx.h"

namespace quillfen::mcp {

class Server;

// isLoopbackAddr reports whether a host text names the loopback interface:
// localhost (and *.localhost), 127.0.0.0/8, ::1 and the IPv4-mapped forms.
// Brackets, surrounding blanks and letter case do not matter; an empty host
// (every interface), 0.0.0.0, :: and names that need a resolver are not.
bool isLoopbackAddr(std::string_view host);

// requireTLSOffLoopback refuses to serve plain HTTP on an address that is
// not loopback. There is deliberately no setting that turns it off.
[[nodiscard]] Result<void> requireTLSOffLoopback(const Server& srv);

// requireClientCert: every request must carry a verified client certificate
// (ClientCAFile is not blank).
bool requireClientCert(const Server& srv);

struct x509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// clientCAPool reads every PEM certificate of the file at `path`; other PEM
// blocks and text between blocks are skipped. A file without a single
// certificate is an error.
[[nodiscard]] Result<std::vector<x509Ptr>> clientCAPool(const std::string& path);

// tlsConfig builds the listener's TLS context from TLSCertFile, TLSKeyFile
// and ClientCAFile. Called only when TLSCertFile is set. Client CA problems
// are reported before certificate and key problems.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> tlsConfig(const Server& srv);

// peerFromCertificate reads a certificate into a Peer.
Peer peerFromCertificate(X509* cert);

// peerFromConnection is the client certificate of a finished handshake when
// it was presented and verified; null otherwise (plain HTTP never gets here).
std::shared_ptr<const Peer> peerFromConnection(SSL* ssl);

}  // namespace quillfen::mcp
