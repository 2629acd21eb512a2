#include "httpd/tls.h"

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace quillfen::httpd {

namespace {

// Before TLS 1.3 only ECDHE key exchange with an AEAD cipher: forward secrecy,
// no CBC padding oracles, no static RSA. TLS 1.3 keeps OpenSSL's suites, which
// are all of that kind.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sessions resumed across handshakes need a context id; any constant does.
constexpr std::string_view sessionIDContext = "quillfen-httpd";

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// opensslReason is the reason of the oldest queued OpenSSL error, and empties
// the thread's queue so nothing stale is reported later.
std::string opensslReason() {
  const unsigned long e = ERR_peek_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  std::string out = reason != nullptr ? reason : "unknown TLS library error";
  ERR_clear_error();
  return out;
}

std::unique_ptr<BIO, bioFree> memoryBIO(const std::string& text) {
  return std::unique_ptr<BIO, bioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// pemCertificates parses every "CERTIFICATE" block of a PEM text, in order.
// Other blocks, blocks with headers, text between blocks and certificates
// that do not parse are skipped.
std::vector<x509Ptr> pemCertificates(const std::string& text) {
  std::vector<x509Ptr> out;
  auto bio = memoryBIO(text);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      x509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) out.push_back(std::move(cert));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return out;
}

std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// commonName is the last CN attribute of a name, the most specific one.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  int at = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    at = i;
  if (at < 0) return {};
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

std::string serialText(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "<nil>";
  char* dec = BN_bn2dec(bn);
  std::string out = dec != nullptr ? dec : "<nil>";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::string fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out = HexLower(Sha256({reinterpret_cast<const char*>(der), static_cast<size_t>(n)}));
  OPENSSL_free(der);
  return out;
}

// subjectAltNames: DNS names, then URIs, then e-mail addresses, each in
// certificate order. IP addresses and other kinds are left out.
std::vector<std::string> subjectAltNames(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  std::vector<std::string> dns, uris, emails;
  const auto bytes = [](const ASN1_IA5STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  };
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    switch (gn->type) {
      case GEN_DNS: dns.push_back(bytes(gn->d.dNSName)); break;
      case GEN_URI: uris.push_back(bytes(gn->d.uniformResourceIdentifier)); break;
      case GEN_EMAIL: emails.push_back(bytes(gn->d.rfc822Name)); break;
      default: break;
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), uris.begin(), uris.end());
  dns.insert(dns.end(), emails.begin(), emails.end());
  return dns;
}

// useCertificateAndKey installs the listener's own chain and key.
Result<void> useCertificateAndKey(SSL_CTX* ctx, const std::string& who,
                                  const std::string& certFile, const std::string& keyFile) {
  auto certText = ReadFile(certFile);
  if (!certText)
    return Fail(Error::Wrap(who + ": TLS certificate " + certFile + ": " + certText.error().Message(),
                            certText.error()));
  auto chain = pemCertificates(*certText);
  if (chain.empty()) return Fail(who + ": TLS certificate " + certFile + " contains no PEM certificates");
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
    return Fail(who + ": TLS certificate " + certFile + ": " + opensslReason());
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      return Fail(who + ": TLS certificate " + certFile + ": " + opensslReason());
  }

  if (TrimSpace(keyFile).empty())
    return Fail(who + ": tlsCert is set but tlsKey is not; TLS needs both");
  auto keyText = ReadFile(keyFile);
  if (!keyText)
    return Fail(Error::Wrap(who + ": TLS key " + keyFile + ": " + keyText.error().Message(),
                            keyText.error()));
  auto bio = memoryBIO(*keyText);
  std::unique_ptr<EVP_PKEY, pkeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Fail(who + ": TLS key " + keyFile + " contains no PEM private key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(who + ": TLS key " + keyFile + " does not match the certificate " + certFile);
  }
  return {};
}

// requireVerifiedClients makes every handshake present a client certificate
// that chains to one of `authorities` and allows client authentication.
void requireVerifiedClients(SSL_CTX* ctx, const std::vector<x509Ptr>& authorities) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // empty: no system roots are trusted
  for (const auto& ca : authorities) {
    X509_STORE_add_cert(store, ca.get());
    SSL_CTX_add_client_CA(ctx, ca.get());  // names the acceptable issuers to the client
  }
  ERR_clear_error();  // a certificate listed twice is reported, and harmless
  // Every certificate of the file is a trust anchor, an intermediate too.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // Refuses a certificate whose extended key usage leaves out clientAuth.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

}  // namespace

bool IsLoopback(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

Result<std::vector<x509Ptr>> ClientCAPool(const std::string& who, const std::string& path) {
  auto text = ReadFile(path);
  if (!text)
    return Fail(Error::Wrap(who + ": client CA " + path + ": " + text.error().Message(), text.error()));
  auto certs = pemCertificates(*text);
  if (certs.empty()) return Fail(who + ": client CA " + path + " contains no PEM certificates");
  return certs;
}

Result<std::shared_ptr<boost::asio::ssl::context>> TLSContext(const std::string& who,
                                                              const TLSFiles& files) {
  std::vector<x509Ptr> authorities;
  if (!files.ClientCAFile.empty()) {
    if (files.CertFile.empty() || files.KeyFile.empty())
      return Fail(who +
          ": clientCAFile is set but tlsCert/tlsKey are not.\n"
          "  Client certificates are presented during a TLS handshake, so requiring\n"
          "  them without serving TLS would silently verify nothing.");
    auto pool = ClientCAPool(who, files.ClientCAFile);
    if (!pool) return Fail(pool.error());
    authorities = std::move(*pool);
  }

  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return Fail(who + ": TLS context: " + opensslReason());
  // The asio context owns the handle from here on, on every path.
  auto ctx = std::make_shared<boost::asio::ssl::context>(raw);

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(raw, tls12Ciphers) != 1)
    return Fail(who + ": TLS ciphers: " + opensslReason());
  SSL_CTX_set_session_id_context(raw, reinterpret_cast<const unsigned char*>(sessionIDContext.data()),
                                 static_cast<unsigned int>(sessionIDContext.size()));

  if (auto r = useCertificateAndKey(raw, who, files.CertFile, files.KeyFile); !r) return Fail(r.error());
  if (!authorities.empty()) requireVerifiedClients(raw, authorities);
  return ctx;
}

Peer PeerFromCertificate(X509* cert) {
  Peer p;
  p.CommonName = commonName(X509_get_subject_name(cert));
  p.Serial = serialText(X509_get0_serialNumber(cert));
  p.Fingerprint = fingerprint(cert);
  p.Issuer = commonName(X509_get_issuer_name(cert));
  p.SANs = subjectAltNames(cert);
  return p;
}

std::shared_ptr<const Peer> PeerFromConnection(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  // A resumed session keeps the certificate and the outcome of its check.
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return nullptr;
  return std::make_shared<const Peer>(PeerFromCertificate(cert));
}

}  // namespace quillfen::httpd
