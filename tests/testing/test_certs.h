// Real X.509 material for TLS tests, made once per test process by the
// `openssl` command in a private temporary folder (removed at exit): two
// certificate authorities and the server and client certificates the tests
// need. Every file is PEM. Header-only so both the unit and the integration
// tests can use it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillfen::testcerts {

// The client certificate's serial, in hex for openssl and decimal as a Peer
// shows it, and its SANs in certificate order (IP included; a Peer drops it).
inline constexpr const char* ClientSerialHex = "0x1F2E3D4C5B6A7988";
inline constexpr const char* ClientSerialDecimal = "2246800662264969608";
inline constexpr const char* ClientSANs =
    "DNS:agent-7.example,IP:10.0.0.7,URI:spiffe://quillfen.test/agent/7,DNS:agent-7.internal,"
    "email:ops@example.org";

struct Certs {
  std::string dir;
  std::string caCert, caKey;         // "Quillfen Test CA"
  std::string otherCACert;           // "Other CA", trusted by nobody here
  std::string serverCert, serverKey; // CN localhost; SANs localhost, 127.0.0.1
  std::string clientCert, clientKey; // CN agent-7 by the test CA, clientAuth
  std::string strangerCert, strangerKey;    // client certificate by the other CA
  std::string serverOnlyCert, serverOnlyKey;  // by the test CA, EKU serverAuth only
  std::string negativeSerialCert;    // by the test CA, serial -42, no SANs, no CN
  std::string keyOnly;               // a private key block and nothing else
  std::string bundle;                // text, a key block, then the test CA certificate

  ~Certs() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

namespace detail {

inline bool run(const std::string& dir, const std::string& command) {
  const std::string full = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  ADD_FAILURE() << "openssl failed: " << command;
  return false;
}

inline void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// leaf makes NAME.key and NAME.pem signed by CA (a prefix of ca.pem/ca.key).
inline bool leaf(const std::string& dir, const std::string& name, const std::string& subject,
                 const std::string& ca, const std::string& serial, const std::string& ext) {
  write(dir + "/" + name + ".ext", ext);
  return run(dir, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                      name + ".key -subj '" + subject + "' -out " + name + ".csr") &&
         run(dir, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                      ".key -set_serial " + serial + " -days 2 -extfile " + name + ".ext -out " +
                      name + ".pem");
}

inline Certs make() {
  Certs c;
  char tmpl[] = "/tmp/quillfen-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return c;
  }
  c.dir = tmpl;
  const std::string& d = c.dir;
  const auto path = [&](const std::string& f) { return d + "/" + f; };
  const std::string newCA =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
  run(d, newCA + "-keyout ca.key -out ca.pem -subj '/CN=Quillfen Test CA'");
  run(d, newCA + "-keyout other.key -out other.pem -subj '/CN=Other CA'");
  leaf(d, "server", "/CN=localhost", "ca", "1000",
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  leaf(d, "client", "/O=Quillfen/CN=agent-7", "ca", ClientSerialHex,
       std::string("subjectAltName=") + ClientSANs + "\nextendedKeyUsage=clientAuth\n");
  leaf(d, "stranger", "/CN=stranger", "other", "7", "extendedKeyUsage=clientAuth\n");
  leaf(d, "serveronly", "/CN=server-only", "ca", "8", "extendedKeyUsage=serverAuth\n");
  leaf(d, "negative", "/O=Quillfen", "ca", "-42", "basicConstraints=CA:FALSE\n");

  c.caCert = path("ca.pem");
  c.caKey = path("ca.key");
  c.otherCACert = path("other.pem");
  c.serverCert = path("server.pem");
  c.serverKey = path("server.key");
  c.clientCert = path("client.pem");
  c.clientKey = path("client.key");
  c.strangerCert = path("stranger.pem");
  c.strangerKey = path("stranger.key");
  c.serverOnlyCert = path("serveronly.pem");
  c.serverOnlyKey = path("serveronly.key");
  c.negativeSerialCert = path("negative.pem");
  c.keyOnly = path("client.key");
  c.bundle = path("bundle.pem");
  write(c.bundle, "Authorities for agent clients\n" + read(path("other.key")) + "\nsee below\n" +
                      read(c.caCert) + "trailing words\n");
  return c;
}

}  // namespace detail

// Get makes the material on first use; later calls share it.
inline const Certs& Get() {
  static const Certs certs = detail::make();
  return certs;
}

}  // namespace quillfen::testcerts
