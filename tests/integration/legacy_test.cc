// The legacy event-stream transport over real sockets: the endpoint event,
// answers on the stream and in the POST body, the queue that drops rather than
// waits, body cutting, and a session that lives exactly as long as its stream.
#include <gtest/gtest.h>

#include <regex>

#include "testing/live_server.h"

namespace quillfen::mcp::testing {
namespace {

// openLegacy opens GET `path` and answers the session id from the endpoint event.
std::string openLegacy(Wire& w, const std::string& path = "/mcp/sse",
                       const std::string& messagePath = "/mcp/message") {
  w.Send(Get(path));
  auto head = w.ReadHead();
  if (!head || head->status != 200) return {};
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->Header("X-Accel-Buffering"), "no");
  auto frame = w.ReadFrame();
  if (!frame) return {};
  std::smatch m;
  const std::regex endpoint("event: endpoint\ndata: " + messagePath +
                            "\\?sessionId=(sess-[A-Za-z0-9_-]{32})\n\n");
  EXPECT_TRUE(std::regex_match(*frame, m, endpoint)) << *frame;
  return m.size() > 1 ? m[1].str() : std::string();
}

TEST(Legacy, EndpointEventNamesTheMessagePath) {
  LiveServer ls({}, "/events");
  Wire w(ls.addr());
  EXPECT_FALSE(openLegacy(w, "/events", "/events/message").empty());
}

TEST(Legacy, AnswersTravelInTheBodyAndOnTheStream) {
  LiveServer ls;
  Wire stream(ls.addr());
  const std::string sid = openLegacy(stream);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(ls.srv().SessionCount(), 1);

  Wire post(ls.addr());
  // both message paths behave the same; initialize always speaks 2024-11-05
  for (const std::string path : {"/mcp/message", "/mcp/sse"}) {
    SCOPED_TRACE(path);
    post.Send(Post(path + "?sessionId=" + sid,
                   rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
    auto r = post.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->Str("/result/protocolVersion"), "2024-11-05");
    ASSERT_EQ(r->body.back(), '\n');
    EXPECT_EQ(stream.ReadFrame(), "event: message\ndata: " + r->body + "\n");
  }

  // A notification is answered in the body but never on the stream: the next
  // frame is the answer to the ping after it.
  post.Send(Post("/mcp/message?sessionId=" + sid,
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  auto n = post.ReadReply();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->body, "{\"jsonrpc\":\"2.0\"}\n");
  post.Send(Post("/mcp/message?sessionId=" + sid, R"({"jsonrpc":"2.0","method":"nope"})"));
  auto unknown = post.ReadReply();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->At("/error/code"), "-32601");
  post.Send(Post("/mcp/message?sessionId=" + sid, rpc(8, "ping")));
  auto p = post.ReadReply();
  ASSERT_TRUE(p);
  EXPECT_EQ(stream.ReadFrame(), "event: message\ndata: " + p->body + "\n");

  // No or unknown session: the answer is in the body only.
  for (const std::string query : {"", "?sessionId=sess-unknown", "?other=1"}) {
    post.Send(Post("/mcp/message" + query, rpc(9, "ping")));
    auto r = post.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->At("/result"), "{}");
  }
  EXPECT_FALSE(stream.ReadFrame(300ms));
}

TEST(Legacy, SessionsDoNotCrossTransports) {
  LiveServer ls;
  const std::string streamable = ls.Initialize();
  Wire stream(ls.addr());
  const std::string legacy = openLegacy(stream);

  Wire w(ls.addr());
  // a Streamable id in the query is not a legacy session: nothing is queued
  w.Send(Post("/mcp/message?sessionId=" + streamable, rpc(1, "ping")));
  ASSERT_TRUE(w.ReadReply());
  EXPECT_FALSE(stream.ReadFrame(300ms));
  // a legacy id is unknown to the Streamable endpoint, and DELETE cannot end it
  w.Send(Post("/mcp", rpc(2, "ping"), {"Mcp-Session-Id: " + legacy}));
  auto r = w.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  w.Send(Method("DELETE", "/mcp", {"Mcp-Session-Id: " + legacy}));
  auto d = w.ReadReply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 404);
  w.Send(Post("/mcp/message?sessionId=" + legacy, rpc(3, "ping")));
  ASSERT_TRUE(w.ReadReply());
  EXPECT_TRUE(stream.ReadFrame());  // still alive
}

TEST(Legacy, StalledStreamDropsInsteadOfWaiting) {
  LiveServer ls;
  Wire stream(ls.addr(), 4096);
  const std::string sid = openLegacy(stream);
  // Large answers fill the socket buffers of a stream nobody reads; posts must
  // keep being answered at once while the stream's queue overflows.
  const std::string big(128 * 1024, 'x');
  const std::string call =
      rpc(1, "tools/call", R"({"name":"echo","arguments":{"pad":")" + big + "\"}}");
  Wire post(ls.addr());
  constexpr int posts = 100;
  for (int i = 0; i < posts; ++i) {
    post.Send(Post("/mcp/message?sessionId=" + sid, call));
    auto r = post.ReadReply(2s);
    ASSERT_TRUE(r) << "post " << i;
    ASSERT_EQ(r->status, 200);
    ASSERT_GT(r->body.size(), big.size());
  }
  int frames = 0;
  while (stream.ReadFrame(1s)) ++frames;
  EXPECT_GE(frames, 32);
  EXPECT_LT(frames, posts);
}

TEST(Legacy, LongBodyIsCutAndTheConnectionClosed) {
  LiveServer ls;
  Wire w(ls.addr());
  // exactly the limit: still a whole message
  std::string exact = rpc(1, "ping");
  exact.insert(exact.size() - 1, 1048576 - exact.size(), ' ');
  w.Send(Post("/mcp/message", exact));
  auto ok = w.ReadReply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->At("/result"), "{}");
  // Longer: cut before its closing brace, so it no longer decodes (never
  // 413), and the unread rest of the body, here a request of its own, is
  // never parsed as one.
  std::string longer = exact;
  longer.insert(longer.size() - 1, " ");
  w.Send(Post("/mcp/message", longer + Get("/healthz")));
  auto cut = w.ReadReply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n");
  EXPECT_TRUE(w.Closed());
  EXPECT_EQ(w.Pending(), "");
}

TEST(Legacy, ClosingTheStreamEndsTheSession) {
  LiveServer ls;
  std::string first;
  {
    Wire stream(ls.addr());
    first = openLegacy(stream);
    ASSERT_FALSE(first.empty());
  }
  EXPECT_TRUE(LiveServer::WaitFor([&] { return ls.srv().SessionCount() == 0; }));
  Wire stream(ls.addr());
  const std::string second = openLegacy(stream);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

TEST(Legacy, PingsKeepTheStreamAndItsSessionAlive) {
  // TTL 2 s: pings and the reaper every second
  LiveServer ls([](Options& s) { s.SessionTTL = 2s; });
  Wire stream(ls.addr());
  ASSERT_FALSE(openLegacy(stream).empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stream.ReadFrame(2s), ": ping\n\n");
  EXPECT_EQ(ls.srv().SessionCount(), 1);
}

}  // namespace
}  // namespace quillfen::mcp::testing
