// HTTP/1.1 behaviour of the listener over real sockets: the route table,
// the health endpoint, connection reuse, pipelining, request framing, size
// limits, the read-header timeout and many concurrent connections.
#include <gtest/gtest.h>

#include <future>
#include <span>

#include "testing/live_server.h"

namespace quillfen::mcp::testing {
namespace {

// An empty allow is compared as well, so such a row fails when the answer does carry an Allow
// value.
struct routeCase {
  std::string name, request;
  int status;
  std::string allow;  // expected Allow header, when any
};

// expectRoutes sends each request on a connection of its own and checks the
// status and Allow header of its answer.
void expectRoutes(const LiveServer& ls, std::span<const routeCase> cases) {
  for (const routeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(c.request));
    // An answer to HEAD declares the length of a body that never follows. Without this flag the
    // reader would wait for those bytes until its timeout.
    auto r = w.ReadReply(5s, c.request.starts_with("HEAD"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Allow"), c.allow);
  }
}

TEST(HTTP, RouteTable) {
  LiveServer ls;
  const std::string ping = rpc(1, "ping");
  // Paths match exactly once the query is removed: /healthz?x=1 is served, while /mcp/ and
  // /mcp/sse/x are 404. A known path with a wrong method is 405 and lists the right ones in Allow.
  // DELETE without a session is 400 instead, because the method is routed and only the session is
  // missing.
  const routeCase cases[] = {
      {"health", Get("/healthz"), 200, ""},
      {"health HEAD", Method("HEAD", "/healthz"), 200, ""},
      {"health POST", Post("/healthz", "x"), 405, "GET, HEAD"},
      {"streamable PUT", Method("PUT", "/mcp"), 405, "DELETE, GET, HEAD, POST"},
      {"legacy stream PUT", Method("PUT", "/mcp/sse"), 405, "DELETE, GET, HEAD, POST"},
      {"legacy message GET", Get("/mcp/message"), 405, "POST"},
      {"legacy message POST", Post("/mcp/message", ping), 200, ""},
      {"legacy stream POST", Post("/mcp/sse", ping), 200, ""},
      {"streamable DELETE without session", Method("DELETE", "/mcp"), 400, ""},
      {"legacy stream DELETE without session", Method("DELETE", "/mcp/sse"), 400, ""},
      {"unknown path", Get("/nope"), 404, ""},
      {"no sub-paths", Get("/mcp/sse/x"), 404, ""},
      {"no trailing slash", Post("/mcp/", ping), 404, ""},
      {"query does not matter", Get("/healthz?x=1"), 200, ""},
  };
  expectRoutes(ls, cases);
}

// With a refused token only the open path is routed: every other path, known or
// not, is refused before the router could tell which exist.
TEST(HTTP, RouteTableWithoutToken) {
  LiveServer ls;
  const std::vector<std::string> refused = {"Authorization: Bearer not-the-token"};
  // The health path stays open for wrong methods too, which still get 405 and Allow. It is open as
  // an exact path and not as a prefix: /healthz/ and /healthz/x need a token.
  const routeCase cases[] = {
      {"health", Get("/healthz", refused), 200, ""},
      {"health HEAD", Method("HEAD", "/healthz", refused), 200, ""},
      {"health POST", Post("/healthz", "x", refused), 405, "GET, HEAD"},
      {"health DELETE", Method("DELETE", "/healthz", refused), 405, "GET, HEAD"},
      {"below health", Get("/healthz/x", refused), 401, ""},
      {"health with a trailing slash", Get("/healthz/", refused), 401, ""},
      {"unknown path", Get("/nope", refused), 401, ""},
      {"streamable PUT", Method("PUT", "/mcp", refused), 401, ""},
      {"legacy message GET", Get("/mcp/message", refused), 401, ""},
  };
  expectRoutes(ls, cases);
}

TEST(HTTP, HealthBodyIsExact) {
  LiveServer ls;
  Wire w(ls.addr());
  w.Send(Get("/healthz"));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"ok"})");
  // The count is 2 braces, 8 characters for "status" with its quotes, 1 colon and 4 for "ok" with
  // its quotes, 15 in all. That leaves no room for the newline that the JSON error bodies end
  // with.
  EXPECT_EQ(r->body.size(), 15u);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->Header("Content-Length"), "15");

  // HEAD goes out on the same connection and has to declare the same 15 bytes as GET did.
  w.Send(Method("HEAD", "/healthz"));
  auto h = w.ReadReply(5s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), "15");
  w.Send(Get("/nope"));  // a HEAD answer carries no body: the next answer follows at once
  auto n = w.ReadReply();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, "404 page not found\n");
  EXPECT_EQ(n->Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HTTP, ListeningLine) {
  LiveServer ls;
  // With the default paths both endpoints are announced, each with the revisions it speaks: one
  // stateless and four session revisions for the streamable endpoint, only 2024-11-05 for the
  // legacy stream.
  EXPECT_TRUE(ls.Logged("mcp: listening on " + ls.addr() +
                        " [http] (streamable=/mcp stateless=2026-07-28 "
                        "sessions=2025-11-25,2025-06-18,2025-03-26,2024-11-05, "
                        "legacy-sse=/mcp/sse sessions=2024-11-05)"));
}

TEST(HTTP, LegacyOnlyWhenPathIsTheStreamPath) {
  // The second argument sets the stream path. Here it equals the streamable endpoint's own path,
  // and the legacy transport wins the collision.
  LiveServer ls({}, "/mcp");
  EXPECT_TRUE(ls.Logged(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path=\"/mcp\" collides with the streamable "
      "endpoint, so only the deprecated 2024-11-05 transport is served. Set mcp.path to "
      "\"/mcp/sse\" (or any /sse path) to enable it."));
  EXPECT_TRUE(ls.Logged("(streamable=DISABLED, legacy-sse=/mcp sessions=2024-11-05)"));
  Wire w(ls.addr());
  // The request asks for 2025-06-18, so the 2024-11-05 in the answer cannot be an echo of it.
  w.Send(Post("/mcp", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->Has("Mcp-Session-Id"));  // the legacy handler answered
  EXPECT_EQ(r->Str("/result/protocolVersion"), "2024-11-05");
  // With the streamable endpoint disabled, DELETE is not a method of this path at all. In the
  // route table the same request is 400, for want of a session.
  w.Send(Method("DELETE", "/mcp"));
  auto d = w.ReadReply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 405);
}

TEST(HTTP, KeepAliveAndPipelining) {
  LiveServer ls;
  Wire w(ls.addr());
  // three requests in one write: answered in order on the same connection
  const std::string ping = rpc(7, "ping");
  // The server has to stop at the exact end of the ping body, or the third request would be
  // swallowed or misread.
  ASSERT_TRUE(w.Send(Get("/healthz") + Post("/mcp/message", ping) + Get("/nope")));
  auto a = w.ReadReply();
  auto b = w.ReadReply();
  auto c = w.ReadReply();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 200);
  // The id 7 ties this second answer to the second request, which proves the order.
  EXPECT_EQ(b->body, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
  EXPECT_EQ(c->status, 404);
  // Neither the 404 nor the end of the pipeline may close an HTTP/1.1 connection.
  EXPECT_FALSE(w.Closed(100ms));
  // HTTP/1.0 closes unless asked to keep the connection
  ASSERT_TRUE(w.Send("GET /healthz HTTP/1.0\r\n\r\n"));
  auto old = w.ReadReply();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_TRUE(w.Closed());
}

TEST(HTTP, ChunkedRequestBody) {
  LiveServer ls;
  Wire w(ls.addr());
  const std::string body = rpc(3, "tools/call", R"({"name":"echo","arguments":{"a":1}})");
  // The cut falls inside the JSON text, so the call decodes only if the server joins both chunks.
  const std::string first = body.substr(0, 10), rest = body.substr(10);
  std::string req = "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\n" + AuthHeader() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  // Chunk sizes are written in hexadecimal: the 10 bytes of the first chunk are announced as "a".
  std::snprintf(size, sizeof size, "%zx\r\n", first.size());
  req += size + first + "\r\n";
  std::snprintf(size, sizeof size, "%zx\r\n", rest.size());
  // The chunk of size 0 ends the body and the empty line after it ends the trailer section.
  // Without them the server would go on waiting for data.
  req += size + rest + "\r\n0\r\n\r\n";
  ASSERT_TRUE(w.Send(req));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Str("/result/content/0/text"), R"({"echo":{"a":1}})");
  // fully read, so the connection stays usable
  w.Send(Get("/healthz"));
  auto again = w.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HTTP, AmbiguousFramingIsRefusedAndClosed) {
  LiveServer ls;
  // A complete request is glued behind each ambiguous one. A server that guessed where the body
  // ends could take it for the next request and answer it.
  const std::string smuggled = Get("/healthz");
  struct Case {
    std::string name, request;
    int status;
  };
  // No row carries a token, yet none expects 401: framing is judged before the token. In the first
  // two rows the length 5 covers exactly the five bytes of "0\r\n\r\n", so both readings agree on
  // the end, and the request is refused all the same. With lengths 3 and 4 the readings differ by
  // the final "d". A coding the server does not implement, with no length beside it, is 501
  // instead of 400.
  const Case cases[] = {
      {"length and chunked",
       "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"chunked and length",
       "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n0\r\n\r\n" + smuggled,
       400},
      {"length and another coding",
       "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: "
       "3\r\n\r\nabc" + smuggled,
       400},
      {"two differing lengths",
       "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabcd" + smuggled,
       400},
      {"coding other than chunked",
       "POST /mcp/message HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
      {"garbage request line", "HELLO\r\n\r\n" + smuggled, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(c.request));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // After a framing error nobody can tell where the next request starts, so the connection must
    // not be reused.
    EXPECT_TRUE(w.Closed());
    EXPECT_EQ(w.Pending(), "");  // the trailing request was never answered
  }
}

TEST(HTTP, EqualDuplicateLengthsAreOneLength) {
  LiveServer ls;
  Wire w(ls.addr());
  const std::string body = rpc(1, "ping");
  // Two equal lengths leave no doubt about where the body ends, unlike the pair 3 and 4 in the
  // test above, so the request is served.
  w.Send("POST /mcp/message HTTP/1.1\r\nHost: localhost\r\n" + AuthHeader() + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTP, HeaderBlockLimit) {
  LiveServer ls;
  {
    Wire w(ls.addr());
    // One field of 71680 bytes goes over the limit. With the 61440 bytes used below, the two cases
    // bracket the limit without pinning its exact value.
    const std::string big(70 * 1024, 'a');
    w.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n");
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(w.Closed());
  }
  {
    Wire w(ls.addr());  // just under the limit is fine
    const std::string big(60 * 1024, 'a');
    w.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n");
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HTTP, UnreadBodyClosesTheConnection) {
  LiveServer ls;
  // The origin is refused before the body is read: the body, itself a valid
  // request, must not be answered.
  const std::string inner = Get("/healthz");
  Wire w(ls.addr());
  // The body length is declared correctly, so the refusal comes from the origin alone.
  w.Send(Post("/mcp", inner, {"Origin: http://evil.example"}));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "{\"error\":\"origin not allowed\"}\n");
  // The refused body is still on its way when the answer is sent. Reusing the connection would
  // mean parsing those bytes as a request, so the answer announces the close that the next check
  // observes.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(w.Closed());
  EXPECT_EQ(w.Pending(), "");
}

TEST(HTTP, ExpectContinue) {
  LiveServer ls;
  Wire w(ls.addr());
  const std::string body = rpc(1, "ping");
  // Only the header block is sent here. The body is held back until the interim answer arrives, so
  // a server that waited for the body first would make the read below time out.
  w.Send("POST /mcp/message HTTP/1.1\r\nHost: localhost\r\n" + AuthHeader() +
         "\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  auto cont = w.ReadReply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  w.Send(body);
  // The final answer is a second reply to the same request, after the 100.
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTP, ThousandsOfConcurrentConnections) {
  // The cap is set well above the 2000 connections used, so that it is not what the test measures.
  LiveServer ls([](Options& s) { s.Limits.MaxConnections = 4096; });
  constexpr int n = 2000;
  std::vector<std::unique_ptr<Wire>> conns;
  conns.reserve(n);
  // The vector keeps each connection open until the test ends. Client and server ends live in one
  // process, so this needs about 4000 descriptors.
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Wire>(ls.addr()));
  // every connection is open at once; each asks twice over the same socket
  for (int round = 0; round < 2; ++round) {
    // All requests of a round are written before the first answer is read, so they are outstanding
    // together.
    for (auto& c : conns) ASSERT_TRUE(c->Send(Get("/healthz")));
    // Counting successes lets a failed run report how many connections were served instead of
    // stopping at the first bad one.
    int ok = 0;
    for (auto& c : conns) {
      auto r = c->ReadReply(10s);
      if (r && r->status == 200) ++ok;
    }
    EXPECT_EQ(ok, n) << "round " << round;
  }
}

TEST(HTTP, ShutdownClosesConnectionsAndReturnsClosed) {
  LiveServer ls;
  Wire idle(ls.addr());
  idle.Send(Get("/healthz"));
  // Reading the answer proves that the server has accepted the connection and that it is now idle
  // between requests when the stop comes.
  ASSERT_TRUE(idle.ReadReply());
  auto r = ls.Stop();
  // An orderly stop is reported as an error value too: ErrServerClosed is the expected outcome
  // here, not a failure.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrServerClosed));
  EXPECT_TRUE(idle.Closed(1s));
}

}  // namespace
}  // namespace quillfen::mcp::testing
