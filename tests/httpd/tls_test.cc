// The loopback policy, the TLS context's start-up errors, the client CA file
// and reading a certificate into a Peer, with certificates made by openssl.
#include "httpd/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "testing/test_certs.h"
#include "httpd/server.h"

namespace quillfen::httpd {
namespace {

const testcerts::Certs& certs() { return testcerts::Get(); }

// Gives null both when the file cannot be opened and when it holds no readable certificate, so
// callers must check before using the pointer. The file can be closed straight after parsing,
// because the parsed certificate does not refer back to it.
x509Ptr loadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  x509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// opensslFingerprint asks the openssl command, so the DER hashing is checked
// against an implementation other than ours.
std::string opensslFingerprint(const std::string& path) {
  // The path is single-quoted so that the shell takes a path with spaces as one argument.
  const std::string cmd = "openssl x509 -in '" + path + "' -noout -fingerprint -sha256";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  // One line is enough: a SHA-256 fingerprint is 32 byte pairs joined by 31 colons, 95 characters,
  // plus a short label in front.
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  // The label has to go first, since it contains letters such as "a" and "f" that the hex filter
  // below would keep. Without an equals sign, npos + 1 wraps to 0 and the whole text stays, so
  // empty output gives an empty result instead of throwing.
  out = out.substr(out.find('=') + 1);
  std::string hex;
  // "AB:0C" becomes "ab0c": colons and the newline are dropped and the case is lowered to match
  // the form Peer uses. The cast is needed because isxdigit is undefined for negative char values.
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

TEST(TLS, IsLoopback) {
  struct Case {
    std::string_view addr;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.9.9.9", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.1.2.3", true},
      {"0.0.0.0", false},         {"::", false},           {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"192.168.1.20", false}, {"128.0.0.1", false},
      {"::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopback(boost::asio::ip::make_address(c.addr)), c.want);
  }
}

// Everything that follows the address in the refusal. It starts with a space because the rows
// append it directly to the address, and it is compared word for word.
constexpr std::string_view refusal =
    " without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

// The rule judges the address the socket was bound to, so only addresses
// this machine has appear here; nothing listens, as a refused socket is
// closed before listen() and an allowed one before Serve.
TEST(TLS, LoopbackPolicyJudgesTheBoundAddress) {
  struct Case {
    std::string addr, cert, key;
    std::string want;  // empty: allowed; else the start of the error
  };
  const std::string needsBoth = " needs BOTH a certificate and a key; only one was given";
  const auto& c = certs();
  // Port 0 lets the system pick a free port, so rows cannot clash with a running service. Messages
  // quote the address as it was configured: ":0" stays ":0" although it binds a wildcard. The last
  // two rows share an address without a port but fail differently: without TLS the policy has to
  // parse it first, while with both files the error comes from the listen step.
  const Case cases[] = {
      {"127.0.0.1:0", "", "", ""},
      {"127.9.9.9:0", "", "", ""},
      {"localhost:0", "", "", ""},
      {"127.0.0.1:0", "", "k.pem", ""},  // loopback: plain HTTP, half a pair is not checked
      {"0.0.0.0:0", "", "", "mcp: refusing to listen on 0.0.0.0:0" + std::string(refusal)},
      {"[::]:0", "", "", "mcp: refusing to listen on [::]:0" + std::string(refusal)},
      {":0", "", "", "mcp: refusing to listen on :0" + std::string(refusal)},
      {"[::ffff:0.0.0.0]:0", "", "", "mcp: refusing to listen on [::ffff:0.0.0.0]:0"},
      {"0.0.0.0:0", c.serverCert, c.serverKey, ""},
      {"0.0.0.0:0", "", "k.pem", "mcp: listening on 0.0.0.0:0" + needsBoth},
      {"0.0.0.0:0", "c.pem", "", "mcp: listening on 0.0.0.0:0" + needsBoth},
      {"127.0.0.1", "", "",
       "mcp: cannot parse listen address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"127.0.0.1", c.serverCert, c.serverKey, "mcp: listen tcp 127.0.0.1: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.addr + " cert=" + tc.cert + " key=" + tc.key);
    Server srv(Config{.Name = "mcp", .Addr = tc.addr, .TLS = {.CertFile = tc.cert, .KeyFile = tc.key}});
    auto r = srv.Listen();
    if (tc.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message().substr(0, tc.want.size()), tc.want) << r.error().Message();
    }
  }
}

TEST(TLS, ClientCAPool) {
  auto missing = ClientCAPool("mcp", certs().dir + "/absent.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "mcp: client CA " + certs().dir + "/absent.pem: open " +
                                           certs().dir + "/absent.pem: no such file or directory");
  // The cause must survive the added "client CA" text, so callers can still tell a missing file
  // from other failures.
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A readable PEM file without a certificate is an error, not an empty pool.
  auto keyOnly = ClientCAPool("mcp", certs().keyOnly);
  ASSERT_FALSE(keyOnly.has_value());
  EXPECT_EQ(keyOnly.error().Message(),
            "mcp: client CA " + certs().keyOnly + " contains no PEM certificates");

  // text and a key block around the one certificate are skipped
  auto bundle = ClientCAPool("mcp", certs().bundle);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  // This has to stop the test on a mismatch, as front() on an empty vector is undefined.
  ASSERT_EQ(bundle->size(), 1u);
  EXPECT_EQ(PeerFromCertificate(bundle->front().get()).CommonName, "Quillfen Test CA");
}

TEST(TLS, TLSConfigStartUpErrors) {
  const auto& c = certs();
  struct Case {
    const char* name;
    std::string cert, key, clientCA;
    std::string want;  // empty: a context; otherwise the error's start
  };
  // Several rows fix the order of the checks. A client CA without a key is refused first, then the
  // client CA file is read, then the certificate. The row with both a missing certificate and a
  // bad client CA shows this by expecting the client CA error. Only an empty path turns client
  // certificates off: two blanks are opened as a file name, hence the three spaces before the
  // colon in that message.
  const Case cases[] = {
      {"server certificate and key", c.serverCert, c.serverKey, "", ""},
      {"with client certificates", c.serverCert, c.serverKey, c.bundle, ""},
      {"client CA without a key", c.serverCert, "", c.caCert,
       "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
       "  Client certificates are presented during a TLS handshake, so requiring\n"
       "  them without serving TLS would silently verify nothing."},
      {"client CA path of blanks is still read", c.serverCert, c.serverKey, "  ",
       "mcp: client CA   : open   : no such file or directory"},
      {"client CA without certificates", c.serverCert, c.serverKey, c.keyOnly,
       "mcp: client CA " + c.keyOnly + " contains no PEM certificates"},
      {"client CA is checked before the certificate", c.dir + "/none.pem", c.serverKey,
       c.keyOnly, "mcp: client CA "},
      {"missing certificate", c.dir + "/none.pem", c.serverKey, "",
       "mcp: TLS certificate " + c.dir + "/none.pem: open " + c.dir + "/none.pem"},
      {"certificate file holding a key", c.serverKey, c.serverKey, "",
       "mcp: TLS certificate " + c.serverKey + " contains no PEM certificates"},
      {"no key", c.serverCert, "", "", "mcp: tlsCert is set but tlsKey is not; TLS needs both"},
      {"key file holding a certificate", c.serverCert, c.serverCert, "",
       "mcp: TLS key " + c.serverCert + " contains no PEM private key"},
      {"key of another certificate", c.serverCert, c.clientKey, "",
       "mcp: TLS key " + c.clientKey + " does not match the certificate " + c.serverCert},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = TLSContext("mcp", {.CertFile = tc.cert, .KeyFile = tc.key, .ClientCAFile = tc.clientCA});
    if (tc.want.empty()) {
      ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
      // A result can hold a value that is itself a null pointer, which the check above would let
      // through.
      EXPECT_NE(*ctx, nullptr);
    } else {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().Message().substr(0, tc.want.size()), tc.want)
          << ctx.error().Message();
    }
  }
}

TEST(TLS, PeerFromCertificate) {
  auto client = loadCert(certs().clientCert);
  ASSERT_NE(client, nullptr);
  const Peer p = PeerFromCertificate(client.get());
  EXPECT_EQ(p.CommonName, "agent-7");
  EXPECT_EQ(p.Serial, testcerts::ClientSerialDecimal);
  EXPECT_EQ(p.Fingerprint, opensslFingerprint(certs().clientCert));
  // 32 bytes give 64 hex digits. This also catches the case where the comparison above would pass
  // because both sides are empty, as opensslFingerprint returns an empty string when the command
  // yields nothing.
  EXPECT_EQ(p.Fingerprint.size(), 64u);
  EXPECT_EQ(p.Issuer, "Quillfen Test CA");
  // certificate order interleaves the kinds and holds an IP address
  const std::vector<std::string> sans = {"agent-7.example", "agent-7.internal",
                                         "spiffe://quillfen.test/agent/7", "ops@example.org"};
  EXPECT_EQ(p.SANs, sans);
  EXPECT_EQ(p.String(), "agent-7 (" + p.Fingerprint.substr(0, 12) + ")");
  auto text = EncodeJSON(json::value_from(p));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"commonName":"agent-7","serial":")" +
                       std::string(testcerts::ClientSerialDecimal) + R"(","fingerprint":")" +
                       p.Fingerprint +
                       R"(","issuer":"Quillfen Test CA","sans":["agent-7.example",)"
                       R"("agent-7.internal","spiffe://quillfen.test/agent/7","ops@example.org"]})");

  // no common name, a negative serial, no SANs
  auto bare = loadCert(certs().negativeSerialCert);
  ASSERT_NE(bare, nullptr);
  const Peer q = PeerFromCertificate(bare.get());
  EXPECT_EQ(q.CommonName, "");
  // A serial is a signed ASN.1 integer, so the minus sign has to survive the conversion to
  // decimal.
  EXPECT_EQ(q.Serial, "-42");
  EXPECT_TRUE(q.SANs.empty());
  // With no common name to show, the text is the whole fingerprint, not the 12-digit prefix used
  // for p.
  EXPECT_EQ(q.String(), q.Fingerprint);
  text = EncodeJSON(json::value_from(q));
  ASSERT_TRUE(text.has_value());
  // An empty commonName is still written, while an empty sans list is omitted.
  EXPECT_EQ(*text, R"({"commonName":"","serial":"-42","fingerprint":")" + q.Fingerprint +
                       R"(","issuer":"Quillfen Test CA"})");

  EXPECT_EQ(PeerString(nullptr), "anonymous");
  EXPECT_EQ(PeerString(&p), p.String());
}

}  // namespace
}  // namespace quillfen::httpd
