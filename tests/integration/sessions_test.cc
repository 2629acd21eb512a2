// Session lifetime over real sockets: the cap, the idle sessions a full table
// ends and its answers, the reaper, shutdown with open streams, and a random
// source that fails.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>

#include "base/crypto.h"
#include "mcp/registry.h"
#include "testing/live_server.h"
#include "testing/test_tools.h"

namespace quillfen::mcp::testing {
namespace {

// hold runs until its call is cancelled (10 s at most), as a long pull does;
// holding counts the calls under way.
std::atomic<int> holding{0};
void registerHold(Options& s) {
  s.Tools->Register("hold", "Runs until cancelled.", nullptr,
                       OnWorkers([](const RequestContext& ctx, std::string_view) -> Result<json::value> {
                         Call* call = CallOf(ctx);
                         if (call == nullptr) return Fail("no call");
                         ++holding;
                         pollfd p{.fd = call->CancelFd(), .events = POLLIN, .revents = 0};
                         ::poll(&p, 1, 10000);
                         return Fail(call->Cancelled() ? "stopped" : "never cancelled");
                       }));
}

int pingStatus(const LiveServer& ls, const std::string& sid) {
  Wire w(ls.addr());
  w.Send(Post("/mcp", rpc(9, "ping"), {"Mcp-Session-Id: " + sid}));
  auto r = w.ReadReply();
  return r ? r->status : 0;
}

// Clients that never end their sessions cannot lock others out: a full
// table ends its least recently used session with no stream open and no
// call in flight, which then answers 404; only a table of sessions all in
// use refuses, with a Retry-After a stream's next ping can honour.
TEST(Sessions, FullTableEndsTheLeastRecentlyUsedIdleSession) {
  LiveServer ls([](Options& s) {
    s.MaxSessions = 4;
    registerHold(s);
  });
  std::vector<std::string> sid;
  for (int i = 0; i < 4; ++i) sid.push_back(ls.Initialize());
  // The two oldest in use: sid[0] by an open stream, sid[1] by a call.
  Wire stream0(ls.addr());
  stream0.Send(Get("/mcp", {"Mcp-Session-Id: " + sid[0]}));
  ASSERT_TRUE(stream0.ReadHead());
  Wire call1(ls.addr());
  call1.Send(Post("/mcp", rpc(2, "tools/call", R"({"name":"hold"})"),
                  {"Mcp-Session-Id: " + sid[1]}));
  ASSERT_TRUE(LiveServer::WaitFor([] { return holding == 1; }));
  ASSERT_EQ(pingStatus(ls, sid[2]), 200);
  ASSERT_EQ(pingStatus(ls, sid[3]), 200);

  // Least recently used first: sid[2], then sid[3]; the ones in use stay.
  const std::string fifth = ls.Initialize();
  ASSERT_FALSE(fifth.empty());
  EXPECT_EQ(pingStatus(ls, sid[2]), 404);
  const std::string sixth = ls.Initialize();
  ASSERT_FALSE(sixth.empty());
  EXPECT_EQ(pingStatus(ls, sid[3]), 404);
  EXPECT_EQ(pingStatus(ls, sid[0]), 200);
  EXPECT_EQ(ls.srv().SessionCount(), 4);

  // Every session in use: refused, for both transports.
  Wire stream5(ls.addr()), stream6(ls.addr());
  stream5.Send(Get("/mcp", {"Mcp-Session-Id: " + fifth}));
  stream6.Send(Get("/mcp", {"Mcp-Session-Id: " + sixth}));
  ASSERT_TRUE(stream5.ReadHead());
  ASSERT_TRUE(stream6.ReadHead());
  for (const std::string& req : {Post("/mcp", rpc(1, "initialize")), Get("/mcp/sse")}) {
    Wire w(ls.addr());
    w.Send(req);
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Retry-After"), "26");  // the 15 s ping, its 10 s deadline, 1 s
    EXPECT_EQ(r->body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
  }
  EXPECT_EQ(pingStatus(ls, sid[1]), 200);  // its call is still in flight

  // The call's end frees its session, which then makes room.
  Wire cancel(ls.addr());
  cancel.Send(Post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                           R"("params":{"requestId":2}})",
                   {"Mcp-Session-Id: " + sid[1]}));
  ASSERT_TRUE(cancel.ReadReply());
  ASSERT_TRUE(call1.ReadReply());
  EXPECT_FALSE(ls.Initialize().empty());
  EXPECT_EQ(pingStatus(ls, sid[1]), 404);

  const auto logs = ls.Logs();
  const auto evictionLines = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("least recently used idle session(s)") != std::string::npos;
  });
  EXPECT_EQ(evictionLines, 1);  // three evictions within the minute
  EXPECT_TRUE(ls.Logged("mcp: session cap 4 reached: ended 1 least recently used idle "
                        "session(s) to admit new ones"));
  EXPECT_TRUE(ls.Logged("mcp: refusing initialize, session cap 4 reached"));
  EXPECT_TRUE(ls.Logged("mcp: refusing legacy SSE stream, session cap 4 reached"));
}

TEST(Sessions, ReaperExpiresIdleSessions) {
  // TTL 2 s gives a 1 s reaper; a session with an open stream is touched by
  // its pings and survives, an idle one does not.
  LiveServer ls([](Options& s) { s.SessionTTL = 2s; });
  const std::string idle = ls.Initialize();
  const std::string watched = ls.Initialize();
  Wire stream(ls.addr());
  stream.Send(Get("/mcp", {"Mcp-Session-Id: " + watched}));
  ASSERT_TRUE(stream.ReadHead());

  // Expiry takes at most about 3 s, the 2 s TTL plus one reaper period, so 6 s leaves slack.
  EXPECT_TRUE(LiveServer::WaitFor([&] { return ls.srv().SessionCount() == 1; }, 6s));
  EXPECT_TRUE(ls.Logged("mcp: reaped 1 idle session(s), 1 live"));
  Wire w(ls.addr());
  w.Send(Post("/mcp", rpc(1, "ping"), {"Mcp-Session-Id: " + idle}));
  auto gone = w.ReadReply();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  // The count alone can't tell which session went; this ping and the one above do.
  w.Send(Post("/mcp", rpc(2, "ping"), {"Mcp-Session-Id: " + watched}));
  auto alive = w.ReadReply();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

TEST(Sessions, ShutdownEndsStreamsAndServing) {
  LiveServer ls;
  const std::string sid = ls.Initialize();
  Wire streamable(ls.addr());
  streamable.Send(Get("/mcp", {"Mcp-Session-Id: " + sid}));
  ASSERT_TRUE(streamable.ReadHead());
  Wire legacy(ls.addr());
  legacy.Send(Get("/mcp/sse"));
  ASSERT_TRUE(legacy.ReadHead());
  ASSERT_TRUE(legacy.ReadFrame());
  EXPECT_EQ(ls.srv().SessionCount(), 2);

  // A clean stop is reported as the error ErrServerClosed, so a result holding a value would be
  // the failure.
  auto r = ls.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrServerClosed));
  EXPECT_TRUE(streamable.StreamEnded(2s));
  EXPECT_TRUE(legacy.StreamEnded(2s));
  EXPECT_EQ(ls.srv().SessionCount(), 0);
}

TEST(Sessions, FailingRandomSourceAbandonsTheRequest) {
  LiveServer ls;
  SetRandomSourceForTest([](size_t) -> Result<std::string> { return Fail("entropy gone"); });
  for (const std::string& req : {Post("/mcp", rpc(1, "initialize")), Get("/mcp/sse")}) {
    Wire w(ls.addr());
    w.Send(req);
    EXPECT_FALSE(w.ReadReply(2s));
    EXPECT_TRUE(w.Closed());
  }
  // Must come before the Initialize below, which needs a working source for its session id.
  SetRandomSourceForTest({});
  EXPECT_TRUE(ls.Logged("mcp: secure random source unavailable for a session id: entropy gone"));
  EXPECT_EQ(ls.srv().SessionCount(), 0);
  EXPECT_FALSE(ls.Initialize().empty());  // and the server keeps serving
}

}  // namespace
}  // namespace quillfen::mcp::testing
