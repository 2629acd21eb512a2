// The Streamable HTTP endpoint over real sockets: one table of POST exchanges,
// then the GET event stream and DELETE, and the same answers on the legacy
// event-stream path for clients that took it for the endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/registry.h"
#include "testing/live_server.h"
#include "testing/test_tools.h"

namespace quillfen::mcp::testing {
namespace {

// A string_view, so each use wraps it in std::string to go into a header list.
constexpr std::string_view jsonAccept = "Accept: application/json, text/event-stream";

// Each row initializes on a fresh connection against one shared server, so the sessions of earlier
// rows are still live while later ones are checked.
TEST(Streamable, InitializeNegotiatesAndCreatesASession) {
  LiveServer ls;
  struct Case {
    std::string params, want;
  };
  // A revision the server knows is granted as asked, 2024-11-05 included; anything else, a missing
  // version or no params at all gets 2025-11-25. On /mcp even 2024-11-05 creates a session, unlike
  // on /mcp/sse, where the last test expects it to be answered as legacy.
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      // a revision not served gets the newest that is
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {"", "2025-11-25"},
  };
  // Nothing ends a session here, so after the nth row the server must hold exactly n: 1 after the
  // first, 8 after the last.
  int sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Wire w(ls.addr());
    // The made-up session id must not be looked up: on other requests an unknown id is answered
    // 404, while initialize has to succeed and hand out its own.
    w.Send(Post("/mcp", rpc(1, "initialize", c.params), {std::string(jsonAccept),
                                                         "Mcp-Session-Id: ignored"}));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Header("MCP-Protocol-Version"), c.want);
    EXPECT_EQ(r->Str("/result/protocolVersion"), c.want);
    // Ids come from the random source, so the test can fix only the length.
    EXPECT_EQ(r->Header("Mcp-Session-Id").size(), 37u);
    EXPECT_EQ(ls.srv().SessionCount(), ++sessions);
  }
}

// All rows share one session, each over its own connection. No row may end that session, or the
// rows after it would see 404 instead of what they test.
TEST(Streamable, PostExchanges) {
  // Written in mixed case on purpose: the rows below send it in lower case and are admitted, while
  // the same host with port 444 is refused.
  LiveServer ls([](Options& s) { s.AllowedOrigins = {"https://App.Example"}; });
  // An older revision than the newest is negotiated so that the second row can tell two things
  // apart: it sends 2025-06-18 in its header and must still be answered with the session's own
  // 2025-03-26.
  const std::string sid = ls.Initialize("2025-03-26");
  ASSERT_FALSE(sid.empty());
  const std::string session = "Mcp-Session-Id: " + sid;
  const std::string ping = rpc(2, "ping");
  const std::string exact = [&] {  // a ping padded to exactly 1048576 bytes
    std::string b = ping;
    // The spaces go in before the last character, the closing brace, so the body stays one valid
    // JSON object. A ping of n bytes gains 1048576 - n spaces; for n = 40 that is 1048536,
    // inserted at index 39.
    b.insert(b.size() - 1, 1048576 - b.size(), ' ');
    return b;
  }();

  // An empty wantBody or wantProtocol means the row does not check it, not that it must be empty.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string wantBody;      // exact body, when given
    std::string wantProtocol;  // MCP-Protocol-Version header, when given
  };
  // Problems with headers, origin or session are told by the HTTP status, while a malformed
  // JSON-RPC message gets 200 with the error in the body; an oversized body gets both, 413 and a
  // JSON-RPC error. The batch row starts with a space, tab, CR and LF, so the array must be
  // recognised after leading whitespace. The two initialize and session rows with no headers
  // differ in outcome because initialize needs no session, yet does need an id.
  const Case cases[] = {
      {"ping", {session}, ping, 200, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n",
       "2025-03-26"},
      {"other supported revision header", {session, "MCP-Protocol-Version: 2025-06-18"}, ping,
       200, "", "2025-03-26"},
      {"unsupported revision header", {session, "MCP-Protocol-Version: 2099-01-01"}, ping, 400,
       "{\"error\":\"unsupported MCP-Protocol-Version: 2099-01-01\"}\n", ""},
      {"repeated revision header",
       {session, "MCP-Protocol-Version: 2025-06-18", "MCP-Protocol-Version: 2025-03-26"}, ping,
       400, "{\"error\":\"MCP-Protocol-Version header repeated\"}\n", ""},
      {"no session header", {}, ping, 400, "{\"error\":\"Mcp-Session-Id header required\"}\n",
       ""},
      {"unknown session", {"Mcp-Session-Id: sess-unknown"}, ping, 404,
       "{\"error\":\"unknown or expired session\"}\n", ""},
      {"refused origin", {session, "Origin: http://evil.example"}, ping, 403,
       "{\"error\":\"origin not allowed\"}\n", ""},
      {"loopback origin", {session, "Origin: http://localhost:5173"}, ping, 200, "", ""},
      {"loopback v6 origin", {session, "Origin: http://[::1]:8080"}, ping, 200, "", ""},
      {"other loopback address", {session, "Origin: http://127.0.0.2"}, ping, 403, "", ""},
      {"null origin", {session, "Origin: null"}, ping, 403, "", ""},
      {"configured origin, other case", {session, "Origin: https://app.example"}, ping, 200, "",
       ""},
      {"configured origin, other port", {session, "Origin: https://app.example:444"}, ping, 403,
       "", ""},
      {"html only", {session, "Accept: text/html"}, ping, 406,
       "{\"error\":\"Accept must allow application/json or text/event-stream\"}\n", ""},
      {"any type", {session, "Accept: */*"}, ping, 200, "", ""},
      {"batch", {session}, " \t\r\n[" + ping + "]", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"JSON-RPC batching is not "
       "supported (removed in MCP revision 2025-06-18)\"}}\n",
       ""},
      {"invalid json", {session}, "{nope", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n", ""},
      {"neither method nor id", {session}, R"({"jsonrpc":"2.0","id":null})", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"message has neither method "
       "nor id\"}}\n",
       ""},
      {"initialize without id", {}, R"({"jsonrpc":"2.0","method":"initialize"})", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"initialize requires an id "
       "(it is a request, not a notification)\"}}\n",
       ""},
      {"notification", {session}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202, "", ""},
      {"client response", {session}, R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, "", ""},
      {"tool call", {session}, rpc(4, "tools/call", R"({"name":"echo","arguments":{"x":"<"}})"),
       200,
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"echo\":{\"x\":\"\\u003c\"}}"}]}})"
       "\n",
       "2025-03-26"},
      {"failing tool", {session}, rpc(5, "tools/call", R"({"name":"fail"})"), 200,
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{"
       "\\\"error\\\":\\\"boom\\\"}\"}],\"isError\":true}}\n",
       ""},
      {"body of exactly the limit", {session}, exact, 200,
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n", ""},
      {"body one byte over", {session}, exact + " ", 413,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"request body exceeds "
       "1048576 bytes\"}}\n",
       ""},
      // unread bytes are left behind: the connection is not reused
      {"body far over", {session}, exact + std::string(100000, ' '), 413, "", ""},
  };
  // A new connection per row keeps one that the server closes, as after the oversized body, from
  // affecting the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(Post("/mcp", c.body, c.headers)));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.wantBody.empty()) { EXPECT_EQ(r->body, c.wantBody); }
    // The 202 rows leave wantBody empty, which the line above skips, so their empty body is
    // checked here.
    if (c.status == 202) { EXPECT_EQ(r->body, ""); }
    // The revision header belongs to 200 answers only; an accepted notification (202) must lack it
    // just as the refusals do.
    if (c.status != 200) { EXPECT_FALSE(r->Has("MCP-Protocol-Version")); }
    if (!c.wantProtocol.empty()) { EXPECT_EQ(r->Header("MCP-Protocol-Version"), c.wantProtocol); }
    // 1048577 is the limit plus one byte, the size of the "one byte over" row, which is therefore
    // not required to close. Only the last row, at 1148576 bytes, is.
    if (c.body.size() > 1048577) { EXPECT_TRUE(w.Closed()); }
  }
  EXPECT_EQ(ls.srv().SessionCount(), 1);  // "initialize without id" made none
}

TEST(Streamable, StreamPingsAndEndsOnDelete) {
  // A short interval lets two pings arrive within the test, and it also sets the Retry-After
  // expected further down.
  LiveServer ls([](Options& s) { s.KeepAlive = 1s; });
  const std::string sid = ls.Initialize();
  const std::string session = "Mcp-Session-Id: " + sid;

  Wire stream(ls.addr());
  stream.Send(Get("/mcp", {"Accept: text/event-stream", session}));
  // Only the head can be read as a whole: the body of an event stream has no end until the session
  // or the connection goes.
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(head->chunked);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.ReadFrame(3s), ": ping\n\n");
  EXPECT_EQ(stream.ReadFrame(3s), ": ping\n\n");
  // Two pings 1 s apart put the second about 2 s after the stream opened. The clock starts only
  // once the head has been read, so 200 ms are allowed for that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 1800ms);

  {  // one stream per session; the wait is the keep-alive interval plus 11 s
    Wire second(ls.addr());
    second.Send(Get("/mcp", {session}));
    auto r = second.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->Header("Retry-After"), "12");
    EXPECT_EQ(r->body,
              "{\"error\":\"a stream is already open for this session; retry shortly\"}\n");
  }

  Wire del(ls.addr());
  // Sent on a connection of its own while the stream is still open, so the DELETE itself has to
  // end the stream.
  del.Send(Method("DELETE", "/mcp", {session}));
  auto d = del.ReadReply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 204);
  EXPECT_TRUE(stream.StreamEnded());
  // The same connection goes on after the 204, and the deleted session is now unknown to a ping.
  del.Send(Post("/mcp", rpc(3, "ping"), {session}));
  auto after = del.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
  // Deleting twice is not silently accepted: the second DELETE finds no session and gets 404 like
  // any other request.
  del.Send(Method("DELETE", "/mcp", {session}));
  auto again = del.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST(Streamable, StreamRulesAndReopening) {
  LiveServer ls;
  const std::string session = "Mcp-Session-Id: " + ls.Initialize();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Accept is stricter than for POST: a GET can only be answered with an event stream, so
  // text/event-stream itself must be allowed. Each row breaks one rule and must be refused with a
  // complete reply.
  const Case cases[] = {
      {"html only", {session, "Accept: text/html"}, 406,
       "{\"error\":\"Accept must include text/event-stream\"}\n"},
      {"no session", {}, 400, "{\"error\":\"Mcp-Session-Id header required\"}\n"},
      {"unknown session", {"Mcp-Session-Id: sess-x"}, 404,
       "{\"error\":\"unknown or expired session\"}\n"},
      {"refused origin", {session, "Origin: https://evil.example"}, 403,
       "{\"error\":\"origin not allowed\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(Get("/mcp", c.headers));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }

  {
    // The block keeps this stream open while the second GET is tried; leaving it destroys both
    // connections, which is how the client goes away.
    Wire first(ls.addr());
    first.Send(Get("/mcp", {session}));
    ASSERT_TRUE(first.ReadHead());
    Wire second(ls.addr());
    second.Send(Get("/mcp", {session}));
    auto r = second.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->Header("Retry-After"), "26");  // 15 s keep-alive + 11
  }  // the first stream's client goes away

  // its session outlives the stream, and a new stream may open
  EXPECT_TRUE(LiveServer::WaitFor([&] {
    // The server may notice the lost client only after a while and answer 409 until then, so each
    // attempt opens a new connection and tries again. ReadHead serves both outcomes, as a stream
    // that opens has no complete reply to wait for.
    Wire again(ls.addr());
    again.Send(Get("/mcp", {session}));
    auto r = again.ReadHead();
    return r && r->status == 200;
  }));
  // Neither the refused GETs nor the repeated attempts created a session or cost the existing one.
  EXPECT_EQ(ls.srv().SessionCount(), 1);
}

// "step" reports one step and answers a little later, so the report is
// sent before the answer.
void registerStep(Options& s) {
  // Short enough for the GET stream's ping to be read within 3 s, yet longer than the tool's 300
  // ms, so that the frame after the progress report is the answer and not a ping.
  s.KeepAlive = 1s;
  s.Tools->Register("step", "Reports a step.", nullptr,
                       OnWorkers([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                         Call* call = CallOf(ctx);
                         // A missing call becomes a tool error instead of a null dereference on
                         // the next line.
                         if (call == nullptr) return Fail("no call");
                         call->Progress("one");
                         std::this_thread::sleep_for(300ms);
                         return json::value(1);
                       }));
}

// A client that took the event-stream URL for a Streamable endpoint (the
// backward-compatibility probe: initialize posted to the URL it was given)
// is served there as on the endpoint; a legacy client is served as before.
TEST(Streamable, ServedOnTheEventStreamPath) {
  LiveServer ls(registerStep);
  // The stateless form names its revision in _meta instead of negotiating it through initialize,
  // and the headers below repeat the same revision and method. Asked for in initialize, 2026-07-28
  // is not granted: the first test gets 2025-11-25 for it.
  const std::string discover =
      rpc(3, "server/discover",
          R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
          R"("io.modelcontextprotocol/clientCapabilities":{}}})");
  const std::vector<std::string> modernHeaders = {
      std::string(jsonAccept), "MCP-Protocol-Version: 2026-07-28", "Mcp-Method: server/discover"};
  // session is checked both ways: when false, the answer must carry no Mcp-Session-Id.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    bool session;         // answered with a new Streamable session
    std::string granted;  // result.protocolVersion, when given
  };
  // The requested revision decides who answers an initialize. From 2025-03-26 on it is Streamable,
  // even for 2099-01-01, which is granted 2025-11-25; an older, missing or malformed one gets the
  // legacy answer 2024-11-05 and no session header.
  const Case cases[] = {
      {"newest", {std::string(jsonAccept)},
       rpc(1, "initialize", R"({"protocolVersion":"2025-11-25"})"), true, "2025-11-25"},
      {"oldest Streamable", {}, rpc(1, "initialize", R"({"protocolVersion":"2025-03-26"})"), true,
       "2025-03-26"},
      {"a later revision not served", {std::string(jsonAccept)},
       rpc(1, "initialize", R"({"protocolVersion":"2099-01-01"})"), true, "2025-11-25"},
      {"legacy revision", {}, rpc(1, "initialize", R"({"protocolVersion":"2024-11-05"})"), false,
       "2024-11-05"},
      {"no revision", {}, rpc(1, "initialize"), false, "2024-11-05"},
      {"not a revision", {}, rpc(1, "initialize", R"({"protocolVersion":"draft"})"), false,
       "2024-11-05"},
      {"sessionless ping", {}, rpc(2, "ping"), false, ""},
      {"stateless request", modernHeaders, discover, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(Post("/mcp/sse", c.body, c.headers));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Has("Mcp-Session-Id"), c.session);
    // For the ping and the stateless row granted is empty, so this also checks that their results
    // name no protocolVersion.
    EXPECT_EQ(r->Str("/result/protocolVersion"), c.granted);
    if (c.session) {
      EXPECT_EQ(r->Header("MCP-Protocol-Version"), c.granted);
    }
    // Picked by the row's name, so the two strings have to change together.
    if (c.name == "stateless request") {
      EXPECT_EQ(r->Str("/result/resultType"), "complete");  // the stateless era answered
    }
  }
  // Three rows have session set, and those are the only sessions: the legacy initializes, the ping
  // and the stateless request leave none behind.
  EXPECT_EQ(ls.srv().SessionCount(), 3);

  // The session from a probe lives on the event-stream path too: requests,
  // progress as an event stream, its GET stream, and DELETE.
  Wire w(ls.addr());
  // This connection is kept for the plain requests of the session; the call and the streams below
  // use their own.
  w.Send(Post("/mcp/sse", rpc(1, "initialize", R"({"protocolVersion":"2025-11-25"})")));
  auto init = w.ReadReply();
  ASSERT_TRUE(init);
  const std::string session = "Mcp-Session-Id: " + init->Header("Mcp-Session-Id");
  w.Send(Post("/mcp/sse", rpc(2, "ping"), {session}));
  auto ping = w.ReadReply();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(ping->body, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");

  Wire call(ls.addr());
  // The progressToken asks for progress reports, and with an Accept that allows both types the
  // POST is answered as an event stream: first the report, then the result as the last message.
  call.Send(Post("/mcp/sse",
                 rpc(4, "tools/call", R"({"name":"step","_meta":{"progressToken":"t"}})"),
                 {std::string(jsonAccept), session}));
  auto head = call.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  auto progress = call.ReadFrame();
  ASSERT_TRUE(progress);
  EXPECT_NE(progress->find(R"("method":"notifications/progress")"), std::string::npos)
      << *progress;
  auto answer = call.ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("id":4,"result":)"), std::string::npos) << *answer;

  Wire stream(ls.addr());
  stream.Send(Get("/mcp/sse", {session}));
  auto opened = stream.ReadHead();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(stream.ReadFrame(3s), ": ping\n\n");  // no endpoint event: not a legacy stream
  Wire second(ls.addr());
  second.Send(Get("/mcp/sse", {session}));
  auto refused = second.ReadReply();
  ASSERT_TRUE(refused);
  // The limit of one stream per session holds on this path too.
  EXPECT_EQ(refused->status, 409);

  // A legacy message naming this session in the query stays legacy: not found
  // among legacy sessions, answered in the body only.
  w.Send(Post("/mcp/sse?sessionId=" + init->Header("Mcp-Session-Id"), rpc(5, "ping")));
  auto legacy = w.ReadReply();
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->status, 200);
  // The missing revision header tells the legacy answer from a Streamable one, which carried it
  // for the ping above.
  EXPECT_FALSE(legacy->Has("MCP-Protocol-Version"));

  w.Send(Method("DELETE", "/mcp/sse", {session}));
  auto deleted = w.ReadReply();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // The DELETE sent on the legacy path ends the GET stream opened there, as it does on /mcp.
  EXPECT_TRUE(stream.StreamEnded(3s));
  w.Send(Post("/mcp/sse", rpc(6, "ping"), {session}));
  auto gone = w.ReadReply();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

}  // namespace
}  // namespace quillfen::mcp::testing
