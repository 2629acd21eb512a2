// The Host rule over real sockets, on a loopback listener: which Host values
// reach the health check and the protocol, and that a refused one is refused
// before the token or the origin is looked at.
#include <gtest/gtest.h>

#include "testing/live_server.h"

namespace quillfen::mcp::testing {
namespace {

// raw is a request with the given header lines and nothing else.
std::string raw(std::string_view startLine, const std::vector<std::string>& lines) {
  // No header is added on the caller's behalf, so a case can leave Host out, repeat it or malform
  // it. A request with a body has to bring its own Content-Length line.
  std::string out = std::string(startLine) + "\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  // This CRLF is the blank line that ends the header block. Callers append a body after it, as the
  // initialize cases do.
  return out + "\r\n";
}

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(Host, LoopbackListenerTable) {
  // One allowed name has no port and one has 8443. The table shows the difference: the first is
  // served on any port, such as 9999, the second on 8443 or with no port given, but not on 8444.
  // The capitals in "Proxy.Example" check that the configured side is compared without regard to
  // case too.
  LiveServer ls([](Options& s) { s.AllowedHosts = {"Proxy.Example", "pinned.example:8443"}; });
  const std::string port = portOf(ls.addr());
  const std::string health = "GET /healthz HTTP/1.1";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int status;
  };
  // The statuses separate two kinds of refusal. A Host that parses but names another host or port
  // gets 421, one that does not parse gets 400. So localhost:1 is 421, while localhost:65536 is
  // 400 because a port ends at 65535.
  const Case cases[] = {
      {"address and port", {"Host: 127.0.0.1:" + port}, 200},
      {"address alone", {"Host: 127.0.0.1"}, 200},
      {"localhost and port", {"Host: localhost:" + port}, 200},
      {"upper case", {"Host: LocalHost:" + port}, 200},
      {"trailing dot", {"Host: localhost."}, 200},
      {"trailing dot and port", {"Host: localhost.:" + port}, 200},
      {"IPv6 loopback and port", {"Host: [::1]:" + port}, 200},
      {"IPv6 loopback alone", {"Host: [::1]"}, 200},
      {"IPv6 loopback spelt out", {"Host: [0:0:0:0:0:0:0:1]:" + port}, 200},
      {"IPv4-mapped loopback", {"Host: [::ffff:127.0.0.1]:" + port}, 200},
      {"another loopback address", {"Host: 127.0.0.2:" + port}, 200},
      {"white space around", {"Host:  localhost \t"}, 200},
      {"another port", {"Host: localhost:1"}, 421},
      {"address on another port", {"Host: 127.0.0.1:1"}, 421},
      {"a foreign name", {"Host: evil.example"}, 421},
      {"a foreign name on this port", {"Host: evil.example:" + port}, 421},
      {"localhost as a label", {"Host: localhost.evil.example"}, 421},
      {"a name under localhost", {"Host: agent.localhost"}, 421},
      {"two trailing dots", {"Host: localhost.."}, 421},
      {"a routable address", {"Host: 192.0.2.1:" + port}, 421},
      {"configured name, other case and any port", {"Host: proxy.example:9999"}, 200},
      {"configured name and port", {"Host: pinned.example:8443"}, 200},
      {"configured name without its port", {"Host: pinned.example"}, 200},
      {"configured name, another port", {"Host: pinned.example:8444"}, 421},
      {"unbracketed IPv6", {"Host: ::1"}, 400},
      {"unclosed bracket", {"Host: [::1"}, 400},
      {"a zone", {"Host: [fe80::1%25eth0]"}, 400},
      {"a port out of range", {"Host: localhost:65536"}, 400},
      {"a port that is no number", {"Host: localhost:http"}, 400},
      {"empty", {"Host: "}, 400},
      {"none", {}, 400},
      {"two", {"Host: localhost", "Host: localhost"}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row keeps a refusal that closes its connection from spoiling the
    // next row.
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(raw(health, c.lines)));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 421) { EXPECT_EQ(r->body, "{\"error\":\"host not served here\"}\n"); }
  }
}

// HTTP/1.0 has no Host field: a request without one names no other host.
TEST(Host, HTTP10WithoutHostIsServedAndWithAForeignOneRefused) {
  LiveServer ls;
  // The first element spells out std::pair because the list's element type is deduced from it; the
  // bare braces after it could not supply one.
  for (const auto& [lines, want] : {std::pair{std::vector<std::string>{}, 200},
                                    {{"Host: evil.example"}, 421},
                                    {{"Host: localhost"}, 200}}) {
    // The server closes after an HTTP/1.0 answer, so the connection cannot be shared between
    // rounds.
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(raw("GET /healthz HTTP/1.0", lines)));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want);
  }
}

TEST(Host, RefusedBeforeTokenOriginAndRoute) {
  LiveServer ls;
  // The body is a valid initialize with a correct length, so a refusal cannot be blamed on the
  // message or its framing.
  const std::string init = rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})");
  const std::string length = "Content-Length: " + std::to_string(init.size());
  const std::string evil = "Host: evil.example";
  struct Case {
    std::string name, request;
    int status;
  };
  // Some rows carry a second fault that has a status of its own, such as 401 for a missing token
  // or 403 for the origin, so 421 shows which check ran first. The last row is the control: it
  // equals the good-token row except for its Host, and is served.
  const Case cases[] = {
      {"no token", raw("POST /mcp HTTP/1.1", {evil, length}) + init, 421},
      {"a good token", raw("POST /mcp HTTP/1.1", {evil, AuthHeader(), length}) + init, 421},
      {"a refused origin too",
       raw("POST /mcp HTTP/1.1", {evil, AuthHeader(), "Origin: http://evil.example", length}) +
           init,
       421},
      {"a pre-flight", raw("OPTIONS /mcp HTTP/1.1", {evil, "Origin: http://localhost"}), 421},
      {"an unknown path", raw("GET /nowhere HTTP/1.1", {evil}), 421},
      {"the legacy stream", raw("GET /mcp/sse HTTP/1.1", {evil, AuthHeader()}), 421},
      {"the same, addressed to this host",
       raw("POST /mcp HTTP/1.1", {"Host: localhost", AuthHeader(), length}) + init, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(c.request));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // This header would mean that the token check had taken part in the answer.
    if (c.status == 421) { EXPECT_FALSE(r->Has("WWW-Authenticate")); }
  }
  EXPECT_EQ(ls.srv().SessionCount(), 1);  // only the request addressed here made one
}

TEST(Host, AStarLetsEveryHostThrough) {
  LiveServer ls([](Options& s) { s.AllowedHosts = {"*"}; });
  Wire w(ls.addr());
  // Both the name and port 1 would be refused under the default rule, so the star has to lift both
  // checks.
  ASSERT_TRUE(w.Send(raw("GET /healthz HTTP/1.1", {"Host: evil.example:1"})));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace quillfen::mcp::testing
