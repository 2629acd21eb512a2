// Admission on the wire: the headers it adds reach every kind of answer
// (handlers', the router's, an event stream's, its own), and a server that
// requires client certificates refuses plain HTTP on loopback.
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/live_server.h"
#include "testing/test_certs.h"
#include "mcp/server.h"

namespace quillfen::mcp::testing {
namespace {

// Sends requests that end in different parts of the server and checks the headers and bodies that
// admission is responsible for. The first test covers Vary and the CORS headers on answers,
// refusals and an event stream; the second covers a server that demands client certificates but
// speaks plain HTTP. This helper counts a header name without regard to ASCII case, so a Vary
// added by two layers shows up as 2 instead of passing as present.
int count(const Reply& r, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : r.headers) n += EqualFoldASCII(k, name) ? 1 : 0;
  return n;
}

TEST(AdmissionWire, VaryAndCORSOnEveryAnswer) {
  LiveServer ls;
  const std::string session = "Mcp-Session-Id: " + ls.Initialize();
  const std::string loopback = "Origin: http://localhost:3000";
  const std::string init = rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})");
  // allowOrigin decides two checks: when set, the reply must echo that origin and carry
  // Access-Control-Expose-Headers; when empty, both must be absent.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string allowOrigin;  // empty: no CORS headers
  };
  // Refusals such as 401 and 405 still carry the CORS headers for an allowed origin, because a
  // browser hides the status from the page without them. The pre-flight row has no token value, as
  // browsers send no credentials with a pre-flight, and must still get 204.
  const Case cases[] = {
      {"health", Get("/healthz"), 200, ""},
      {"health from a loopback origin", Get("/healthz", {loopback}), 200,
       "http://localhost:3000"},
      {"transport answer", Post("/mcp", init, {loopback}), 200, "http://localhost:3000"},
      {"router 404", Get("/nope"), 404, ""},
      {"router 405", Method("PUT", "/mcp", {loopback}), 405, "http://localhost:3000"},
      {"transport refuses the origin", Post("/mcp", rpc(2, "ping"), {session, "Origin: https://evil.example"}),
       403, ""},
      {"admission refuses the token", Post("/mcp", init, {loopback, "Authorization: Bearer x"}),
       401, "http://localhost:3000"},
      {"pre-flight", Method("OPTIONS", "/mcp", {loopback, "Authorization:"}), 204,
       "http://localhost:3000"},
      {"foreign pre-flight", Method("OPTIONS", "/mcp", {"Origin: https://evil.example"}), 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(c.request);
    auto r = w.ReadReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(count(*r, "Vary"), 1);
    EXPECT_EQ(r->Header("Vary"), "Origin");
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(r->Has("Access-Control-Expose-Headers"), !c.allowOrigin.empty());
    EXPECT_FALSE(r->Has("Access-Control-Allow-Credentials"));
  }

  // an event stream's header carries them too
  Wire stream(ls.addr());
  // The stream stays open, so only its head is read.
  stream.Send(Get("/mcp", {session, loopback, "Accept: text/event-stream"}));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Vary"), "Origin");
  EXPECT_EQ(head->Header("Access-Control-Allow-Origin"), "http://localhost:3000");
}

TEST(AdmissionWire, ClientCAFileOnPlainLoopbackRequiresACertificateNobodyCanPresent) {
  LiveServer ls([](Options& s) { s.ClientCAFile = testcerts::Get().caCert; });
  EXPECT_TRUE(ls.Logged("[http]"));
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The rows fix the order of the checks: without a token the answer is \"unauthorized\", and only
  // a request with a token gets as far as \"client certificate required\". Health and pre-flight
  // need neither.
  const Case cases[] = {
      {"token", Post("/mcp", rpc(1, "ping")), 401,
       "{\"error\":\"client certificate required\"}\n"},
      {"legacy stream", Get("/mcp/sse"), 401, "{\"error\":\"client certificate required\"}\n"},
      {"no token", Post("/mcp", rpc(1, "ping"), {"Authorization:"}), 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"health", Get("/healthz"), 200, R"({"status":"ok"})"},
      {"pre-flight", Method("OPTIONS", "/mcp"), 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(c.request);
    auto r = w.ReadReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Both kinds of 401 share these headers. Only the start of the challenge is compared, so
    // parameters after the realm may vary.
    if (c.status == 401) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(r->Header("WWW-Authenticate").starts_with(R"(Bearer realm="quillfen-oci")"));
    }
  }
}

}  // namespace
}  // namespace quillfen::mcp::testing
