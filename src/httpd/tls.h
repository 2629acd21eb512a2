// TLS for the listener. A bearer token travels in a header, so three rules
// keep it off the network in clear text and tell who holds a client
// certificate:
//   - the loopback rule (IsLoopback): plain HTTP only on an address actually
//     bound to loopback, judged by the listener after binding;
//   - the server's TLS context: TLS 1.2 or later with forward-secret AEAD
//     suites only, and, when a client CA file is set, a client certificate
//     required and verified against exactly that file;
//   - reading a verified client certificate into a Peer.
// Errors begin with `who`, the name of the server they belong to. Everything
// but PeerFromConnection runs once, on the thread that starts the listener;
// PeerFromConnection runs on the I/O thread after each handshake.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpd/peer.h"

namespace quillfen::httpd {

// TLSFiles names the PEM files of a TLS listener. TLS is on when CertFile is
// set; client certificates are required when ClientCAFile is not blank.
struct TLSFiles {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;
};

// IsLoopback: 127.0.0.0/8, ::1 and the IPv4-mapped forms of 127.0.0.0/8.
// The unspecified addresses (every interface) are not loopback.
bool IsLoopback(const boost::asio::ip::address& addr);

struct x509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// ClientCAPool reads every PEM certificate of the file at `path`; other PEM
// blocks and text between blocks are skipped. A file without a single
// certificate is an error.
[[nodiscard]] Result<std::vector<x509Ptr>> ClientCAPool(const std::string& who,
                                                        const std::string& path);

// TLSContext builds the listener's TLS context. Called only when CertFile is
// set. Client CA problems are reported before certificate and key problems.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> TLSContext(
    const std::string& who, const TLSFiles& files);

// PeerFromCertificate reads a certificate into a Peer.
Peer PeerFromCertificate(X509* cert);

// PeerFromConnection is the client certificate of a finished handshake when
// it was presented and verified; null otherwise.
std::shared_ptr<const Peer> PeerFromConnection(SSL* ssl);

}  // namespace quillfen::httpd
