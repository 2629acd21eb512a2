// TLS serving over real sockets with certificates made by openssl: which
// handshakes the listener accepts (protocol versions, suites, client
// certificates), what a verified certificate becomes in the request context,
// and how the listener treats clients that never finish a handshake.
#include <gtest/gtest.h>

#include "testing/test_certs.h"
#include "testing/tls_client.h"
#include "mcp/registry.h"
#include "mcp/server.h"

namespace quillfen::mcp::testing {
namespace {

const testcerts::Certs& certs() { return testcerts::Get(); }

// whoami answers what admission put into the request context.
void registerWhoami(Options& s) {
  s.Tools->Register("whoami", "Who is calling.", nullptr,
                       AtOnce([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                         json::object o;
                         const Peer* peer = ClientIdentity(ctx);
                         // No verified certificate becomes a JSON null, which tests can tell from
                         // a peer with empty fields.
                         o["peer"] = peer != nullptr ? json::value_from(*peer) : json::value();
                         const Caller* caller = CallerOf(ctx);
                         o["tokenID"] = caller != nullptr ? caller->TokenID : "";
                         o["remote"] = caller != nullptr ? caller->RemoteAddr : "";
                         return json::value(std::move(o));
                       }));
}

// ClientCAFile alone decides about client certificates: with it the listener refuses clients that
// have none, without it they connect and have no peer.
void serveTLS(Options& s, bool clientCerts) {
  s.TLSCertFile = certs().serverCert;
  s.TLSKeyFile = certs().serverKey;
  if (clientCerts) s.ClientCAFile = certs().caCert;
  registerWhoami(s);
}

TLSOptions withClientCert() {
  return TLSOptions{.certFile = certs().clientCert, .keyFile = certs().clientKey};
}

// whoami runs initialize and a whoami call on one connection and answers the
// tool's JSON text.
std::string whoami(TLSConn& c, std::string* session = nullptr) {
  // The tool call needs a session id, so initialize has to come first.
  auto init = c.Roundtrip(Post("/mcp", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
  // Without a reply the reason lies in the TLS layer, so the connection's error is reported.
  // ADD_FAILURE does not stop the test; callers notice the empty string, which is no valid JSON.
  if (!init || init->status != 200) {
    ADD_FAILURE() << "initialize: " << (init ? std::to_string(init->status) : c.Error());
    return {};
  }
  const std::string id = init->Header("Mcp-Session-Id");
  // Handed out for the resumption test, which goes on with the same MCP session over a second
  // connection.
  if (session != nullptr) *session = id;
  auto call = c.Roundtrip(
      Post("/mcp", rpc(2, "tools/call", R"({"name":"whoami"})"), {"Mcp-Session-Id: " + id}));
  if (!call || call->status != 200) {
    ADD_FAILURE() << "whoami: " << (call ? call->body : c.Error());
    return {};
  }
  return call->Str("/result/content/0/text");
}

TEST(TLS, Handshakes) {
  LiveServer ls([](Options& s) { serveTLS(s, true); });
  const auto& c = certs();
  struct Case {
    const char* name;
    TLSOptions opts;
    std::string wantVersion;  // empty: refused
    std::string wantError;    // the client's reason when refused
  };
  // Each refused row is wrong in one respect: the CBC and TLS 1.1 rows still present a good
  // certificate, so only suite or version can fail them. OpenSSL bars TLS 1.1 at its usual
  // security level, hence SECLEVEL=0, which lets the refusal come from the server. A missing
  // certificate has an alert of its own only in TLS 1.3; TLS 1.2 reports a general handshake
  // failure.
  const Case cases[] = {
      {"verified client certificate", withClientCert(), "TLSv1.3", ""},
      {"TLS 1.2 with AES-GCM",
       {.certFile = c.clientCert, .keyFile = c.clientKey, .maxVersion = TLS1_2_VERSION,
        .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "TLSv1.2", ""},
      {"TLS 1.2 with ChaCha20-Poly1305",
       {.certFile = c.clientCert, .keyFile = c.clientKey, .maxVersion = TLS1_2_VERSION,
        .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"},
       "TLSv1.2", ""},
      {"TLS 1.2 offering only CBC suites",
       {.certFile = c.clientCert, .keyFile = c.clientKey, .maxVersion = TLS1_2_VERSION,
        .ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"},
       "", "sslv3 alert handshake failure"},
      {"TLS 1.1 only",
       {.certFile = c.clientCert, .keyFile = c.clientKey, .maxVersion = TLS1_1_VERSION,
        .ciphers = "DEFAULT:@SECLEVEL=0", .legacy = true},
       "", "tlsv1 alert protocol version"},
      {"no client certificate", {}, "", "tlsv13 alert certificate required"},
      {"no client certificate over TLS 1.2", {.maxVersion = TLS1_2_VERSION}, "",
       "sslv3 alert handshake failure"},
      {"certificate by another CA", {.certFile = c.strangerCert, .keyFile = c.strangerKey}, "",
       "tlsv1 alert unknown ca"},
      {"certificate without clientAuth",
       {.certFile = c.serverOnlyCert, .keyFile = c.serverOnlyKey}, "",
       "sslv3 alert unsupported certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Connected() is not asserted, since a TLS 1.3 client that will be refused may still count as
    // connected at this point.
    TLSConn conn(ls.addr(), c.caCert, tc.opts);
    // TLS 1.3 clients finish before the server has checked their
    // certificate; the verdict arrives with the first answer.
    auto r = conn.Roundtrip(Get("/healthz"));
    if (tc.wantVersion.empty()) {
      EXPECT_FALSE(r.has_value());
      // These are OpenSSL's reason strings, compared whole. The sslv3 or tlsv1 in them is part of
      // the alert's name and does not tell which version was in use.
      EXPECT_EQ(conn.Error(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << conn.Error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(conn.Version(), tc.wantVersion);
  }
  // Checked once for the whole table: at least one refused handshake must have been logged with
  // the client's address.
  EXPECT_TRUE(ls.Logged("mcp: TLS handshake error from 127.0.0.1:"));
}

TEST(TLS, PeerReachesTheRequestContext) {
  LiveServer ls([](Options& s) { serveTLS(s, true); });
  TLSConn conn(ls.addr(), certs().caCert, withClientCert());
  ASSERT_TRUE(conn.Connected()) << conn.Error();
  // The tool's result arrives as text inside the answer, so it is parsed a second time here.
  auto got = ParseJSON(whoami(conn));
  ASSERT_TRUE(got.has_value());
  const json::object& o = got->as_object();
  EXPECT_EQ(o.at("tokenID"), "quillfen_live");
  EXPECT_EQ(o.at("remote"), "127.0.0.1");
  const json::object& peer = o.at("peer").as_object();
  EXPECT_EQ(peer.at("commonName"), "agent-7");
  EXPECT_EQ(peer.at("serial"), testcerts::ClientSerialDecimal);
  EXPECT_EQ(peer.at("issuer"), "Quillfen Test CA");
  EXPECT_EQ(peer.at("fingerprint").as_string().size(), 64u);
  // Arrays compare in order, so this fixes the sequence as well: DNS names, then the URI, then the
  // email address.
  EXPECT_EQ(peer.at("sans"), (json::array{"agent-7.example", "agent-7.internal",
                                          "spiffe://quillfen.test/agent/7", "ops@example.org"}));
}

TEST(TLS, ResumedSessionKeepsThePeer) {
  LiveServer ls([](Options& s) { serveTLS(s, true); });
  std::string session, first;
  std::shared_ptr<SSL_SESSION> ticket;
  {
    TLSConn conn(ls.addr(), certs().caCert, withClientCert());
    first = whoami(conn, &session);  // TLS 1.3 tickets arrive with the answers
    // Taken after whoami has read its answers; right after the handshake a TLS 1.3 client may not
    // hold a ticket yet.
    ticket = conn.Session();
  }
  ASSERT_FALSE(first.empty());
  TLSOptions opts = withClientCert();
  // A resumed handshake does not send the client certificate again, so the server has to recover
  // the peer from the resumed TLS session.
  opts.resume = ticket;
  TLSConn again(ls.addr(), certs().caCert, opts);
  ASSERT_TRUE(again.Connected()) << again.Error();
  // No initialize this time: the MCP session from the first connection is used on the second, as
  // it is not tied to a connection.
  auto call = again.Roundtrip(
      Post("/mcp", rpc(3, "tools/call", R"({"name":"whoami"})"), {"Mcp-Session-Id: " + session}));
  ASSERT_TRUE(call.has_value()) << again.Error();
  // Without this check a full handshake, which presents the certificate anew, would pass the
  // comparison below and prove nothing about resumption.
  EXPECT_TRUE(again.Reused());
  EXPECT_EQ(call->status, 200) << call->body;
  EXPECT_EQ(call->Str("/result/content/0/text"), first);
}

TEST(TLS, WithoutClientCAFileNoCertificateIsAskedFor) {
  LiveServer ls([](Options& s) { serveTLS(s, false); });
  TLSConn conn(ls.addr(), certs().caCert);
  ASSERT_TRUE(conn.Connected()) << conn.Error();
  auto got = ParseJSON(whoami(conn));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->as_object().at("peer").is_null());
  // the token is still required over TLS
  auto refused = conn.Roundtrip(Post("/mcp", rpc(1, "ping"), {"Authorization: Bearer wrong"}));
  ASSERT_TRUE(refused.has_value()) << conn.Error();
  // The same connection was served a moment ago with a valid token, so the token is checked per
  // request and not once per connection.
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_TRUE(ls.Logged("[https]"));
}

TEST(TLS, ClientRenegotiationIsRefused) {
  LiveServer ls([](Options& s) { serveTLS(s, false); });
  // Capped at TLS 1.2 because TLS 1.3 has no renegotiation to refuse.
  TLSConn conn(ls.addr(), certs().caCert, {.maxVersion = TLS1_2_VERSION});
  ASSERT_TRUE(conn.Connected()) << conn.Error();
  EXPECT_FALSE(conn.Renegotiate());
  // The client's reason shows that the server declined with an alert, rather than the connection
  // just breaking.
  EXPECT_EQ(conn.Error(), "no renegotiation");
}

TEST(TLS, PlainHTTPToTheTLSPortIsToldSo) {
  LiveServer ls([](Options& s) { serveTLS(s, false); });
  // A plain socket sends readable HTTP where a ClientHello is due; the answer must come back
  // unencrypted, or this client could not read it.
  Wire w(ls.addr());
  w.Send(Get("/healthz"));
  auto r = w.ReadReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.");
  EXPECT_TRUE(w.Closed());
}

// A client that connects and never starts its handshake, and one that stops
// halfway through it, are closed when the read-header timeout runs out; one
// mid-handshake does not hold up Shutdown.
TEST(TLS, HandshakeIsBoundedByTheHeaderTimeout) {
  LiveServer ls([](Options& s) {
    serveTLS(s, true);
    s.Limits.HeaderTimeout = 2s;
  });
  Wire silent(ls.addr());
  Wire partial(ls.addr());
  // The header announces 0x0200 = 512 bytes that never follow. The explicit length 5 matters:
  // built from the literal alone, the string would stop at the zero byte after four.
  partial.Send(std::string("\x16\x03\x01\x02\x00", 5));  // a ClientHello record header only
  // Still open after 1 s, so it is the 2 s timeout that closes it and not an early refusal.
  EXPECT_FALSE(silent.Closed(1s));
  EXPECT_TRUE(silent.Closed(4s));
  // Both connections were opened together, so once the silent one has timed out this one is due as
  // well and 1 s is enough.
  EXPECT_TRUE(partial.Closed(1s));
  EXPECT_FALSE(ls.Logged("handshake error"));  // a client timing out is not news

  Wire pending(ls.addr());
  // Three bytes are not even a whole record header, so the handshake is surely unfinished when
  // Stop is called.
  pending.Send(std::string("\x16\x03\x01", 3));
  EXPECT_TRUE(ls.Stop().error().Is(ErrServerClosed));
  EXPECT_TRUE(pending.Closed(2s));
}

}  // namespace
}  // namespace quillfen::mcp::testing
