// The stateless era of the Streamable endpoint over real sockets: one table
// of raw exchanges for its rules (every status and error code, the base64
// form and white space of Mcp-Name, which POSTs it takes at all), then its
// event streams: progress, the cancel that closing one is, the audit report
// of such a call, and subscriptions/listen. Last, revision 2025-11-25 of a
// session.
#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <regex>

#include "mcp/auditwire.h"
#include "mcp/registry.h"
#include "integration/audited.h"
#include "testing/live_server.h"
#include "testing/test_tools.h"

namespace quillfen::mcp::testing {
namespace {

// Requests to /mcp name both forms, because the answer to a POST may be plain JSON or an event
// stream.
constexpr std::string_view bothAccept = "Accept: application/json, text/event-stream";
constexpr std::string_view modernVersion = "MCP-Protocol-Version: 2026-07-28";
// These are the two members a modern request cannot do without: the table in WireRules gets -32602
// when either is missing. Unlike the params given to modern(), this text is a complete object with
// its closing brace.
constexpr std::string_view meta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

// modern is a request with the _meta every modern request carries, merged
// into `params` (an object text without its closing brace, or empty).
std::string modern(int id, std::string_view method, std::string_view params = "",
                   std::string_view metaText = meta) {
  // An input of {"name":"echo" becomes {"name":"echo","_meta":{...}}, and an empty one becomes
  // {"_meta":{...}}. Params that are already closed would give broken JSON. In
  // {"name":"echo","arguments":{"a":1} the one closing brace belongs to the arguments, so the
  // object is still open as required.
  std::string p = params.empty() ? "{" : std::string(params) + ",";
  return rpc(id, method, p + "\"_meta\":" + std::string(metaText) + "}");
}

// The extra lines are appended and replace nothing. Passing a header that is already in the list
// therefore sends it twice, which the repeated-header cases rely on. Mcp-Name is not filled in, so
// a tool call has to pass it.
std::vector<std::string> headers(std::string_view method, std::vector<std::string> more = {}) {
  std::vector<std::string> h = {std::string(bothAccept), std::string(modernVersion),
                                "Mcp-Method: " + std::string(method)};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

// "waits" reports one step, then waits up to 10 s for a cancel the way a
// pull does: in poll(2) on the call's descriptor.
void registerWaits(Options& s) {
  // This has the shape of a LiveServer options callback, so a test can hand the function over
  // directly.
  s.Tools->Register("waits", "Waits for a cancel.", nullptr,
                       OnWorkers([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                         Call* call = CallOf(ctx);
                         if (call == nullptr) return Fail("no call");
                         // The report tells the client that the tool is running. It becomes a
                         // frame only when the request carried a progress token.
                         call->Progress("waiting");
                         // The descriptor becomes readable on a cancel, so the wait ends at once
                         // and needs no polling loop.
                         pollfd p{.fd = call->CancelFd(), .events = POLLIN, .revents = 0};
                         ::poll(&p, 1, 10000);
                         // The result of poll is not looked at: Cancelled() alone tells a cancel
                         // from the end of the 10 seconds.
                         return Fail(call->Cancelled() ? "stopped" : "never cancelled");
                       }));
}

// Wraps the JSON of one message frame in a Reply, so that At and Str can read it. The whole frame
// has to match, with the data on one line. Any other form, such as a ": ping" comment or a frame
// with an id line, leaves the body empty, and callers use that to detect it.
Reply dataOf(const std::string& frame) {
  Reply r;
  std::smatch m;
  if (std::regex_search(frame, m, std::regex("^event: message\ndata: (.*)\n\n$"))) r.body = m[1].str();
  return r;
}

TEST(Modern, WireRules) {
  // An origin is configured so that the refused-origin row fails against a real list that does not
  // hold its value.
  LiveServer ls([](Options& s) { s.AllowedOrigins = {"https://app.example"}; });
  // The Mcp-Name rows share this one body, so a difference in their status can only come from the
  // header.
  const std::string echo = modern(7, "tools/call", R"({"name":"echo","arguments":{"a":1})");
  const std::string read = modern(8, "resources/read", R"({"uri":"file:///é")");
  const std::string discover = modern(3, "server/discover");
  // A legacy-era ping names no revision at all.
  const std::string bare = rpc(2, "ping");

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    // On a row with another status than 200, an empty code only means that the error code is not
    // checked.
    std::string code;  // error.code; empty: a result
    // Values are compared as JSON text, so an expected string keeps its quotes. An empty expected
    // value means that the member is absent, as with ttlMs on a tool call. In a pointer, ~1 stands
    // for a slash inside a member name.
    std::vector<std::pair<std::string, std::string>> want;  // JSON pointer, JSON text
  };
  // Faults in the request's envelope come with HTTP 400, a method that does not exist with 404,
  // and an unknown tool or resource with 200 and -32602. The rows also fix an order of checks. A
  // header of 2099-01-01 over a body of 2026-07-28 is a mismatch, -32020; only when both say
  // 2099-01-01 is it an unsupported revision, -32022. A ping without _meta is -32602, and one with
  // it reaches the method lookup and gets -32601.
  const Case cases[] = {
      {"discover", headers("server/discover"), discover, 200, "",
       {{"/id", "3"},
        {"/result/resultType", R"("complete")"},
        {"/result/supportedVersions",
         R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])"},
        {"/result/capabilities", R"({"prompts":{},"resources":{},"tools":{}})"},
        {"/result/_meta/io.modelcontextprotocol~1serverInfo",
         R"({"name":"quillfen-mcp","version":"0.1.0"})"},
        {"/result/ttlMs", "3600000"},
        {"/result/cacheScope", R"("public")"}}},
      {"tools/list", headers("tools/list"), modern(4, "tools/list"), 200, "",
       {{"/result/tools/0/name", R"("about")"},
        {"/result/resultType", R"("complete")"},
        {"/result/ttlMs", "3600000"},
        {"/result/cacheScope", R"("public")"}}},
      {"resources/list", headers("resources/list"), modern(4, "resources/list"), 200, "",
       {{"/result/resources", "[]"}, {"/result/cacheScope", R"("private")"}}},
      {"resources/templates/list", headers("resources/templates/list"),
       modern(4, "resources/templates/list"), 200, "",
       {{"/result/resourceTemplates", "[]"}, {"/result/ttlMs", "3600000"}}},
      {"prompts/list", headers("prompts/list"), modern(4, "prompts/list"), 200, "",
       {{"/result/prompts", "[]"}, {"/result/cacheScope", R"("public")"}}},
      {"tool call", headers("tools/call", {"Mcp-Name: echo"}), echo, 200, "",
       {{"/result/content/0/text", R"("{\"echo\":{\"a\":1}}")"},
        {"/result/resultType", R"("complete")"},
        {"/result/_meta/io.modelcontextprotocol~1serverInfo/name", R"("quillfen-mcp")"},
        {"/result/ttlMs", ""}}},
      {"white space around Mcp-Name", headers("tools/call", {"Mcp-Name: \t echo  "}), echo, 200,
       "", {}},
      {"base64 Mcp-Name", headers("tools/call", {"Mcp-Name: =?base64?ZWNobw==?="}), echo, 200, "",
       {}},
      {"base64 Mcp-Name without padding", headers("tools/call", {"Mcp-Name: =?base64?ZWNobw?="}),
       echo, 200, "", {}},
      {"base64 of a non-ASCII URI", headers("resources/read", {"Mcp-Name: =?base64?ZmlsZTovLy/DqQ==?="}),
       read, 200, "-32602", {{"/id", "8"}, {"/error/data", R"({"uri":"file:///é"})"}}},
      {"unknown tool", headers("tools/call", {"Mcp-Name: nope"}),
       modern(9, "tools/call", R"({"name":"nope")"), 200, "-32602",
       {{"/id", "9"}, {"/error/message", R"("Unknown tool: nope")"}}},
      {"missing _meta", headers("server/discover"), rpc(11, "server/discover", "{}"), 400,
       "-32602", {{"/id", "11"}}},
      {"no params", headers("server/discover"), rpc(12, "server/discover"), 400, "-32602",
       {{"/id", "12"}}},
      {"_meta without the revision", headers("server/discover"),
       modern(13, "server/discover", "", R"({"io.modelcontextprotocol/clientCapabilities":{}})"),
       400, "-32602", {{"/id", "13"}}},
      {"_meta without capabilities", headers("server/discover"),
       modern(14, "server/discover", "",
              R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       400, "-32602", {}},
      {"capabilities not an object", headers("server/discover"),
       modern(15, "server/discover", "",
              R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
              R"("io.modelcontextprotocol/clientCapabilities":[]})"),
       400, "-32602", {}},
      {"no revision header", {std::string(bothAccept), "Mcp-Method: server/discover"}, discover,
       400, "-32020", {{"/id", "3"}}},
      {"revision header unlike _meta",
       {std::string(bothAccept), "MCP-Protocol-Version: 2099-01-01", "Mcp-Method: server/discover"},
       discover, 400, "-32020", {}},
      {"unsupported revision",
       {std::string(bothAccept), "MCP-Protocol-Version: 2099-01-01", "Mcp-Method: server/discover"},
       modern(16, "server/discover", "",
              R"({"io.modelcontextprotocol/protocolVersion":"2099-01-01",)"
              R"("io.modelcontextprotocol/clientCapabilities":{}})"),
       400, "-32022",
       {{"/id", "16"},
        {"/error/data/requested", R"("2099-01-01")"},
        {"/error/data/supported/0", R"("2026-07-28")"}}},
      {"a session revision asked statelessly",
       {std::string(bothAccept), "MCP-Protocol-Version: 2025-06-18", "Mcp-Method: server/discover"},
       modern(17, "server/discover", "",
              R"({"io.modelcontextprotocol/protocolVersion":"2025-06-18",)"
              R"("io.modelcontextprotocol/clientCapabilities":{}})"),
       400, "-32022", {{"/error/data/requested", R"("2025-06-18")"}}},
      {"no Mcp-Method", {std::string(bothAccept), std::string(modernVersion)}, discover, 400,
       "-32020", {}},
      {"Mcp-Method unlike the body", headers("tools/list"), discover, 400, "-32020", {}},
      {"Mcp-Method in another case", headers("Server/Discover"), discover, 400, "-32020", {}},
      // Member names and values are read as JSON: escapes decoded, names in any case, the
      // last of a repeated member counting.
      {"escaped _meta in another case", headers("server/discover"),
       modern(22, "server/discover", "",
              R"({"IO.modelcontextprotocol\/protocolVersion":"2026\u002d07-28",)"
              R"("io.modelcontextprotocol/CLIENTCAPABILITIES":{"x":[1,{"y":2}]}})"),
       200, "", {{"/id", "22"}, {"/result/resultType", R"("complete")"}}},
      {"escaped tool name", headers("tools/call", {"Mcp-Name: echo"}),
       modern(23, "tools/call", R"({"name":"ech\u006f","arguments":{"a":1})"), 200, "",
       {{"/result/content/0/text", R"("{\"echo\":{\"a\":1}}")"}}},
      {"a later _meta without the revision", headers("server/discover"),
       rpc(24, "server/discover",
           R"({"_meta":)" + std::string(meta) +
               R"(,"_META":{"io.modelcontextprotocol/clientCapabilities":{}}})"),
       400, "-32602", {{"/id", "24"}}},
      {"no Mcp-Name", headers("tools/call"), echo, 400, "-32020", {{"/id", "7"}}},
      {"Mcp-Name unlike the body", headers("tools/call", {"Mcp-Name: fail"}), echo, 400, "-32020",
       {}},
      {"base64 of another name", headers("tools/call", {"Mcp-Name: =?base64?ZmFpbA==?="}), echo,
       400, "-32020", {}},
      {"not base64", headers("tools/call", {"Mcp-Name: =?base64?e*ho?="}), echo, 400, "-32020",
       {}},
      {"markers in another case", headers("tools/call", {"Mcp-Name: =?BASE64?ZWNobw==?="}), echo,
       400, "-32020", {}},
      // A mirrored header comes once, whatever its values: an intermediary may
      // read another of them than the server does.
      {"repeated Mcp-Name", headers("tools/call", {"Mcp-Name: echo", "Mcp-Name: fail"}), echo, 400,
       "-32020",
       {{"/id", "7"}, {"/error/message", R"("Header mismatch: Mcp-Name header repeated")"}}},
      {"repeated Mcp-Name of one value", headers("tools/call", {"Mcp-Name: echo", "Mcp-Name: echo"}),
       echo, 400, "-32020", {}},
      {"repeated Mcp-Name where none is read", headers("tools/list", {"Mcp-Name: a", "mcp-name: b"}),
       modern(4, "tools/list"), 400, "-32020", {}},
      {"repeated Mcp-Method", headers("server/discover", {"Mcp-Method: server/discover"}), discover,
       400, "-32020",
       {{"/error/message", R"("Header mismatch: Mcp-Method header repeated")"}}},
      {"repeated revision header", headers("server/discover", {std::string(modernVersion)}),
       discover, 400, "-32020",
       {{"/error/message", R"("Header mismatch: MCP-Protocol-Version header repeated")"}}},
      {"a session revision, then a modern one",
       {std::string(bothAccept), "MCP-Protocol-Version: 2025-06-18", std::string(modernVersion),
        "Mcp-Method: server/discover"},
       rpc(25, "server/discover"), 400, "-32020", {{"/id", "25"}}},
      {"unknown method", headers("tools/lost"), modern(18, "tools/lost"), 404, "-32601",
       {{"/id", "18"}}},
      {"ping is gone", headers("ping"), modern(19, "ping"), 404, "-32601", {}},
      {"initialize with per-request fields", headers("initialize"), modern(20, "initialize"), 404,
       "-32601", {}},
      {"a modern revision header alone selects this era", headers("ping"), bare, 400, "-32602",
       {}},
      {"a notification", headers("notifications/initialized"),
       R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":)" +
           std::string(meta) + "}}",
       202, "", {}},
      {"a client response", headers(""), R"({"jsonrpc":"2.0","id":21,"result":{}})", 400,
       "-32600", {{"/id", "21"}}},
      {"refused origin", headers("server/discover", {"Origin: http://evil.example"}), discover, 403,
       "", {}},
      // A session id keeps a request in its session, whatever it carries.
      {"with a session id", headers("server/discover", {"Mcp-Session-Id: sess-unknown"}), discover,
       404, "", {}},
      {"neither a session nor a revision", {std::string(bothAccept)}, bare, 400, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection per row keeps a refusal that closes the socket from reaching the next exchange.
    Wire w(ls.addr());
    ASSERT_TRUE(w.Send(Post("/mcp", c.body, c.headers)));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // This endpoint hands out no session in the stateless era, not even to the row that sends
    // initialize.
    EXPECT_FALSE(r->Has("Mcp-Session-Id"));
    if (c.status == 202) { EXPECT_EQ(r->body, ""); }
    if (!c.code.empty()) {
      EXPECT_EQ(r->At("/error/code"), c.code) << r->body;
      // An answer holds either an error or a result, so a coded error must come without a result,
      // and further down a plain 200 without an error.
      EXPECT_EQ(r->At("/result"), "");
    }
    if (c.code.empty() && c.status == 200) { EXPECT_EQ(r->At("/error"), "") << r->body; }
    for (const auto& [pointer, want] : c.want) EXPECT_EQ(r->At(pointer), want) << pointer;
  }
  // The count covers the whole table: no row, accepted or refused, may leave a session behind.
  EXPECT_EQ(ls.srv().SessionCount(), 0);
}

TEST(Modern, ProgressOnItsOwnStreamThenTheAnswer) {
  LiveServer ls([](Options& s) {
    s.Tools->Register("steps", "Two steps.", nullptr,
                         OnWorkers([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                           CallOf(ctx)->Progress("one");
                           // The pause keeps the two reports apart in time, so the first can go
                           // out while the tool is still at work.
                           std::this_thread::sleep_for(300ms);
                           CallOf(ctx)->Progress("two");
                           return json::value(2);
                         }));
  });
  Wire w(ls.addr());
  // A _meta of its own replaces the default, so the revision and capabilities have to be repeated
  // beside the token. The progress token is what turns the answer into an event stream; a call
  // without one is answered as JSON.
  w.Send(Post("/mcp", modern(5, "tools/call", R"({"name":"steps")", R"({"progressToken":"p",)"
                                                 R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                                 R"("io.modelcontextprotocol/clientCapabilities":{}})"),
              headers("tools/call", {"Mcp-Name: steps"})));
  // Only the head is read here, because the body is a stream whose frames are taken one at a time
  // below.
  auto head = w.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  std::vector<Reply> frames;
  // The loop ends when no further frame comes, which may be the end of the stream or the timeout.
  // The StreamEnded check at the bottom tells the two apart.
  while (auto f = w.ReadFrame(10s)) {
    frames.push_back(dataOf(*f));
    EXPECT_NE(frames.back().body, "") << "a frame with an event id or another form: " << *f;
  }
  // One progress frame and the answer are enough to pass; the test does not insist that both
  // reports arrive.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().Str("/method"), "notifications/progress");
  EXPECT_EQ(frames.front().Str("/params/progressToken"), "p");
  // The answer has to be the last frame and carry the request's id, so nothing may follow it on
  // the stream.
  EXPECT_EQ(frames.back().At("/id"), "5");
  EXPECT_EQ(frames.back().Str("/result/content/0/text"), "2");
  EXPECT_EQ(frames.back().Str("/result/resultType"), "complete");
  EXPECT_TRUE(w.StreamEnded());
}

// Closing the connection is the cancel, whether the answer was to come as
// an event stream or as JSON; the call is audited like a session's.
TEST(Modern, ClosingTheConnectionCancelsTheCall) {
  // The collector is declared before the server and so is destroyed after it. In the other order a
  // late audit report could reach an observer whose vector is gone.
  audited audit;
  LiveServer ls(registerWaits);
  // The same two members as in the default _meta, with a progress token added to ask for the event
  // stream.
  const std::string withToken =
      R"({"progressToken":1,"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}})";
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "event stream" : "JSON");
    // The collector keeps the reports of both rounds, so a new one is recognised by the count
    // growing.
    const size_t before = audit.seen().size();
    const auto started = std::chrono::steady_clock::now();
    {
      Wire w(ls.addr());
      w.Send(Post("/mcp",
                  modern(6, "tools/call", R"({"name":"waits","arguments":{"k":1})",
                         stream ? std::string_view(withToken) : meta),
                  headers("tools/call", {"Mcp-Name: waits"})));
      if (stream) {
        // Waiting for the first progress frame proves that the tool has started, so the close
        // below hits a running call and not a queued one.
        ASSERT_TRUE(w.ReadHead());
        auto first = w.ReadFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(dataOf(*first).Str("/method"), "notifications/progress");
      } else {
        // The JSON form shows no sign of progress. Silence for 300 ms stands in for the proof that
        // the call is still pending.
        EXPECT_FALSE(w.ReadReply(300ms));
      }
    }  // closed here
    // The report is made on the server's side some time after the client has gone, so it has to be
    // waited for.
    ASSERT_TRUE(LiveServer::WaitFor([&] { return audit.seen().size() > before; }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not the tool's 10 s
    const auditedCall got = audit.seen().back();
    EXPECT_EQ(got.tool, "waits");
    // Only the arguments are reported, not the whole params with the name and _meta.
    EXPECT_EQ(got.args, R"({"k":1})");
    EXPECT_EQ(got.result, "failure");
    // The audit names the cancel itself, not the "stopped" text the tool returned.
    EXPECT_EQ(got.errText, "request cancelled");
  }
}

TEST(Modern, ACallIsAuditedLikeASessionCall) {
  audited audit;
  LiveServer ls;
  const std::string sid = ls.Initialize();
  // The object is left open on purpose: modern() adds _meta and the closing brace, and the session
  // call below adds only the brace. With "b" before "a", the check on the arguments also shows
  // that they are reported in the order they were sent, not sorted.
  const std::string params = R"({"name":"echo","arguments":{"b":2,"a":1})";
  Wire w(ls.addr());
  w.Send(Post("/mcp", modern(1, "tools/call", params), headers("tools/call", {"Mcp-Name: echo"})));
  ASSERT_TRUE(w.ReadReply());
  // The session id makes this a session call, although it uses the same path and connection as the
  // stateless one.
  w.Send(Post("/mcp", rpc(2, "tools/call", params + "}"),
              {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
  ASSERT_TRUE(w.ReadReply());
  // There is no wait here, so each call has to be reported before its answer is sent.
  const auto seen = audit.seen();
  // Exactly two reports: the initialize that opened the session is not a tool call and leaves
  // none.
  ASSERT_EQ(seen.size(), 2u);
  for (const auditedCall& c : seen) {
    EXPECT_EQ(c.tool, "echo");
    EXPECT_EQ(c.args, R"({"b":2,"a":1})");
    EXPECT_EQ(c.result, "success");
  }
}

TEST(Modern, ListenAcknowledgesAnEmptyFilterThenKeepsAlive) {
  // The interval is cut to one second so that a ping falls within the three seconds allowed below.
  LiveServer ls([](Options& s) { s.KeepAlive = 1s; });
  Wire w(ls.addr());
  w.Send(Post("/mcp",
              modern(31, "subscriptions/listen",
                     R"({"notifications":{"toolsListChanged":true,"resourceSubscriptions":["x"]})"),
              headers("subscriptions/listen")));
  auto head = w.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  auto ack = w.ReadFrame();
  ASSERT_TRUE(ack);
  const Reply a = dataOf(*ack);
  EXPECT_EQ(a.Str("/method"), "notifications/subscriptions/acknowledged");
  // The subscription is known by the id of the request that opened it, kept as the number 31 and
  // not turned into a string.
  EXPECT_EQ(a.At("/params/_meta/io.modelcontextprotocol~1subscriptionId"), "31");
  // The client asked for two kinds of notification. The empty object tells it that neither was
  // granted, yet the stream stays open.
  EXPECT_EQ(a.At("/params/notifications"), "{}");
  auto ping = w.ReadFrame(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, ": ping\n\n");
  // The server is stopped while the stream is open, so a listener must not hold up the shutdown.
  EXPECT_TRUE(ls.Stop().error().Is(ErrServerClosed));
  EXPECT_TRUE(w.StreamEnded());
}

// openListen sends a subscriptions/listen on `w` and reads the head of its
// answer.
std::optional<Reply> openListen(Wire& w, int id) {
  // An empty filter is enough to take a place. The stream lasts only as long as the caller keeps
  // `w`, since destroying it closes the connection.
  w.Send(Post("/mcp", modern(id, "subscriptions/listen", R"({"notifications":{})"),
              headers("subscriptions/listen")));
  return w.ReadHead();
}

TEST(Modern, ListenStreamsHaveACapOfTheirOwn) {
  // A cap of 2 lets the third stream show the refusal.
  LiveServer ls([](Options& s) { s.MaxListenStreams = 2; });
  // Holding the connections here keeps both places taken while the third request is made.
  std::vector<std::unique_ptr<Wire>> open;
  for (int id = 1; id <= 2; ++id) {
    open.push_back(std::make_unique<Wire>(ls.addr()));
    auto head = openListen(*open.back(), id);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    ASSERT_TRUE(open.back()->ReadFrame());  // the acknowledgement
  }
  Wire over(ls.addr());
  // This one is sent by hand and not through openListen, because a refusal is an ordinary reply
  // whose body is checked too.
  over.Send(Post("/mcp", modern(3, "subscriptions/listen", R"({"notifications":{})"),
                 headers("subscriptions/listen")));
  auto refused = over.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->body, "{\"error\":\"listen stream capacity reached; retry shortly\"}\n");
  EXPECT_TRUE(ls.Logged("mcp: refusing subscriptions/listen, listen stream cap 2 reached"));
  // Other requests are still served, and a closed stream frees its place.
  Wire other(ls.addr());
  other.Send(Post("/mcp", modern(4, "tools/list"), headers("tools/list")));
  auto list = other.ReadReply();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // Destroying the first connection gives back one of the two places.
  open.front().reset();
  // The server notices a closed connection only after a while, so the attempt is repeated. Each
  // try uses a new connection, which is closed again when the try ends.
  EXPECT_TRUE(LiveServer::WaitFor([&] {
    Wire again(ls.addr());
    auto head = openListen(again, 5);
    return head && head->status == 200;
  }));
}

TEST(Modern, AListenStreamEndsAfterItsLifetime) {
  LiveServer ls([](Options& s) {
    // With a single place, a second stream can be accepted only if the first one really gave its
    // place back.
    s.MaxListenStreams = 1;
    s.ListenLifetime = 1s;
  });
  Wire w(ls.addr());
  auto head = openListen(w, 1);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto ack = w.ReadFrame();
  ASSERT_TRUE(ack);
  EXPECT_EQ(dataOf(*ack).Str("/method"), "notifications/subscriptions/acknowledged");
  // Five seconds leave room beyond the one-second lifetime. The client does nothing in between, so
  // the end comes from the server.
  EXPECT_TRUE(w.StreamEnded(5s));
  // The connection is closed with the stream and not kept for another request.
  EXPECT_TRUE(w.Closed());
  // Its place is free again for the client's next stream.
  EXPECT_TRUE(LiveServer::WaitFor([&] {
    Wire again(ls.addr());
    auto next = openListen(again, 2);
    return next && next->status == 200;
  }));
}

TEST(Modern, Revision20251125IsGrantedToASession) {
  LiveServer ls;
  Wire w(ls.addr());
  // No revision header is sent yet: a session's revision is agreed in the body of initialize, and
  // this header with a modern value would select the stateless rules.
  w.Send(Post("/mcp", rpc(1, "initialize", R"({"protocolVersion":"2025-11-25"})"),
              {std::string(bothAccept)}));
  auto init = w.ReadReply();
  ASSERT_TRUE(init);
  // The granted revision is stated twice, in the header and in the result, and the two have to
  // agree.
  EXPECT_EQ(init->Header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(init->Str("/result/protocolVersion"), "2025-11-25");
  // The id comes from the answer's header and is what ties the next request to this session.
  const std::string session = "Mcp-Session-Id: " + init->Header("Mcp-Session-Id");
  // Answers of such a session are those of the earlier revisions, with no
  // per-request fields: a tool's failure is a result marked as an error.
  w.Send(Post("/mcp", rpc(2, "tools/call", R"({"name":"fail","arguments":{}})"),
              {std::string(bothAccept), session, "MCP-Protocol-Version: 2025-11-25"}));
  auto call = w.ReadReply();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Header("MCP-Protocol-Version"), "2025-11-25");
  // Comparing the whole body proves that resultType and the per-request _meta are absent, which
  // single lookups would miss. The tool's error is JSON text inside a JSON string, hence the
  // doubled escapes.
  EXPECT_EQ(call->body,
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{"
            "\\\"error\\\":\\\"boom\\\"}\"}],\"isError\":true}}\n");
}

}  // namespace
}  // namespace quillfen::mcp::testing
