// Session lifetime over real sockets: the cap and its answers, the reaper,
// shutdown with open streams, and a random source that fails.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "testing/live_server.h"

namespace quillfen::mcp::testing {
namespace {

// Each test starts its own LiveServer with the options it needs, drives it over Wire connections
// and compares what the client sees with the server's log or its session count. Sessions come from
// two places, an initialize POST to /mcp and a GET of /mcp/sse, and both use up the same cap. A
// test that depends on an open stream reads its head first, so the server has already answered
// before the next step runs.
TEST(Sessions, CapAnswers503ForBothTransports) {
  LiveServer ls([](Options& s) { s.MaxSessions = 2; });
  ASSERT_FALSE(ls.Initialize().empty());
  Wire legacy(ls.addr());
  legacy.Send(Get("/mcp/sse"));
  auto head = legacy.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);

  // The cap of 2 is used up here: Initialize made one session and the legacy stream the other.
  // Both refusals go over w in turn, so the first 503 must leave the connection open.
  Wire w(ls.addr());
  w.Send(Post("/mcp", rpc(1, "initialize")));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Retry-After"), "5");
  EXPECT_EQ(r->body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
  w.Send(Get("/mcp/sse"));
  auto l = w.ReadReply();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 503);
  EXPECT_EQ(l->Header("Retry-After"), "5");
  EXPECT_TRUE(ls.Logged("mcp: refusing initialize, session cap 2 reached"));
  EXPECT_TRUE(ls.Logged("mcp: refusing legacy SSE stream, session cap 2 reached"));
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
