// Progress and cancellation of tool calls over real sockets: a call that asks
// for progress is answered as an event stream (Streamable) or gets its
// progress on the session's stream (legacy), no faster than four messages a
// second; "notifications/cancelled" stops a call of the same session only,
// and the call's answer and audit report say so. A tool awaited on the I/O
// thread hands long work to a worker and leaves the thread free meanwhile.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "mcp/auditwire.h"
#include "mcp/registry.h"
#include "integration/audited.h"
#include "testing/live_server.h"
#include "testing/test_tools.h"

namespace quillfen::mcp::testing {
namespace {

constexpr std::string_view bothAccept = "Accept: application/json, text/event-stream";

// The test tool reports `lines` steps `gapMs` apart, then, with "wait" set,
// waits up to 10 s for a cancel the way a pull does: in poll(2) on the
// call's descriptor.
void registerSteps(Options& s) {
  s.Tools->Register(
      "steps", "Reports steps.", nullptr,
      OnWorkers([](const RequestContext& ctx, std::string_view args) -> Result<json::value> {
        int64_t lines = 0, gapMs = 0;
        bool wait = false;
        if (auto r = DecodeObject(args, {{"lines", &lines}, {"gapMs", &gapMs}, {"wait", &wait}});
            !r)
          return Fail(r.error());
        Call* call = CallOf(ctx);
        if (call == nullptr) return Fail("no call");
        for (int64_t i = 1; i <= lines; ++i) {
          call->Progress("step " + std::to_string(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        if (wait) {
          pollfd p{.fd = call->CancelFd(), .events = POLLIN, .revents = 0};
          ::poll(&p, 1, 10000);
          return Fail(call->Cancelled() ? "stopped" : "never cancelled");
        }
        return json::value(lines);
      }));
}

std::string stepsCall(int id, int lines, int gapMs, bool wait, std::string_view meta) {
  std::string params = R"({"name":"steps","arguments":{"lines":)" + std::to_string(lines) +
                       ",\"gapMs\":" + std::to_string(gapMs) +
                       ",\"wait\":" + (wait ? "true" : "false") + "}";
  if (!meta.empty()) params += ",\"_meta\":" + std::string(meta);
  return rpc(id, "tools/call", params + "}");
}

std::string cancelNote(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"user"}})";
}

// dataOf is the JSON of one event-stream frame.
Reply dataOf(const std::string& frame) {
  Reply r;
  std::smatch m;
  if (std::regex_search(frame, m, std::regex("data: (.*)\n"))) r.body = m[1].str();
  return r;
}

// streamed reads the frames of an event-stream answer until it ends. They
// carry no event ids, which would make clients try to resume the stream.
std::vector<Reply> streamed(Wire& w) {
  std::vector<Reply> frames;
  while (auto f = w.ReadFrame(15s)) {
    EXPECT_TRUE(f->starts_with("event: message\ndata: ")) << *f;
    frames.push_back(dataOf(*f));
  }
  return frames;
}

TEST(Progress, AnEventStreamCarriesSpacedProgressThenTheAnswer) {
  LiveServer ls(registerSteps);
  const std::string sid = ls.Initialize();
  Wire w(ls.addr());
  // 40 steps over about a second: at most four messages a second reach the client.
  const auto started = std::chrono::steady_clock::now();
  w.Send(Post("/mcp", stepsCall(3, 40, 25, false, R"({"progressToken":"tok-1"})"),
              {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
  auto head = w.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("MCP-Protocol-Version"), "2025-06-18");
  std::vector<Reply> frames = streamed(w);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GE(frames.size(), 2u);

  const Reply answer = frames.back();
  frames.pop_back();
  EXPECT_EQ(answer.At("/id"), "3");
  EXPECT_EQ(answer.Str("/result/content/0/text"), "40");
  int64_t last = 0;
  for (const Reply& f : frames) {
    EXPECT_EQ(f.Str("/method"), "notifications/progress");
    EXPECT_EQ(f.Str("/params/progressToken"), "tok-1");
    const int64_t progress = std::stoll(f.At("/params/progress"));
    EXPECT_GT(progress, last);  // only grows; skipped steps still count
    EXPECT_EQ(f.Str("/params/message"), "step " + std::to_string(progress));
    last = progress;
  }
  const auto quarters = std::chrono::duration_cast<std::chrono::milliseconds>(took) / 250ms;
  EXPECT_LE(static_cast<int64_t>(frames.size()), quarters + 1) << frames.size() << " in " << quarters;
  EXPECT_LT(frames.size(), 40u);
}

TEST(Progress, WithoutATokenOrAnEventStreamTheAnswerIsJSON) {
  LiveServer ls(registerSteps);
  const std::string sid = ls.Initialize();
  struct Case {
    std::string name, meta, accept;
  };
  const Case cases[] = {
      {"no token", "", std::string(bothAccept)},
      {"token, JSON only", R"({"progressToken":7})", "Accept: application/json"},
      {"token of the wrong type", R"({"progressToken":{"a":1}})", std::string(bothAccept)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(Post("/mcp", stepsCall(4, 3, 1, false, c.meta), {c.accept, "Mcp-Session-Id: " + sid}));
    auto r = w.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"3"}]}})"
                       "\n");
  }
}

TEST(Progress, ACancelStopsTheCallOfItsOwnSessionOnly) {
  audited audit;
  LiveServer ls(registerSteps);
  const std::string sid = ls.Initialize();
  const std::string other = ls.Initialize();
  Wire call(ls.addr());
  call.Send(Post("/mcp", stepsCall(9, 0, 0, true, ""),
                 {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
  ASSERT_TRUE(LiveServer::WaitFor([&] { return ls.srv().SessionCount() == 2; }));

  Wire notes(ls.addr());
  // Another session's cancel of the same id, and one of an unknown id,
  // are answered like any notification and change nothing.
  for (const auto& [session, id] : {std::pair{other, 9}, std::pair{sid, 10}}) {
    notes.Send(Post("/mcp", cancelNote(id), {std::string(bothAccept), "Mcp-Session-Id: " + session}));
    auto r = notes.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  EXPECT_FALSE(call.ReadReply(300ms));

  // The call may not be under way yet on a busy machine: cancel until it is.
  std::optional<Reply> r;
  ASSERT_TRUE(LiveServer::WaitFor([&] {
    notes.Send(Post("/mcp", cancelNote(9), {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
    auto ack = notes.ReadReply();
    EXPECT_TRUE(ack && ack->status == 202);
    r = call.ReadReply(200ms);
    return r.has_value();
  }));
  EXPECT_EQ(r->At("/id"), "9");
  EXPECT_EQ(r->At("/error/code"), "-32800");
  EXPECT_EQ(r->Str("/error/message"), "request cancelled");

  ASSERT_TRUE(LiveServer::WaitFor([&] { return !audit.seen().empty(); }));
  const auto seen = audit.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tool, "steps");
  EXPECT_EQ(seen[0].result, "failure");
  EXPECT_EQ(seen[0].errText, "request cancelled");
}

TEST(Progress, ACancelledEventStreamEndsWithoutAnAnswer) {
  LiveServer ls(registerSteps);
  const std::string sid = ls.Initialize();
  Wire call(ls.addr());
  call.Send(Post("/mcp", stepsCall(5, 1, 0, true, R"({"progressToken":1})"),
                 {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
  ASSERT_TRUE(call.ReadHead());
  auto first = call.ReadFrame();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("event: message\ndata: ")) << *first;
  EXPECT_EQ(dataOf(*first).Str("/method"), "notifications/progress");

  Wire notes(ls.addr());
  notes.Send(Post("/mcp", cancelNote(5), {std::string(bothAccept), "Mcp-Session-Id: " + sid}));
  ASSERT_TRUE(notes.ReadReply());
  EXPECT_FALSE(call.ReadFrame(5s));  // no answer frame
  EXPECT_TRUE(call.StreamEnded());
}

TEST(Progress, LegacyProgressPrecedesTheAnswerOnTheSessionStream) {
  LiveServer ls(registerSteps);
  Wire stream(ls.addr());
  const std::string sid = OpenLegacySession(stream);
  ASSERT_FALSE(sid.empty());
  const std::string path = "/mcp/message?sessionId=" + sid;

  Wire post(ls.addr());
  post.Send(Post(path, stepsCall(6, 3, 300, false, R"({"progressToken":"p"})")));
  auto body = post.ReadReply(10s);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Str("/result/content/0/text"), "3");

  std::vector<Reply> frames;
  while (auto f = stream.ReadFrame(2s)) {
    frames.push_back(dataOf(*f));
    if (frames.back().At("/id") == "6") break;
  }
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back().body + "\n", body->body);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Str("/method"), "notifications/progress");
    EXPECT_EQ(frames[i].Str("/params/progressToken"), "p");
  }

  // The legacy transport delivers a cancel too.
  Wire waiting(ls.addr());
  waiting.Send(Post(path, stepsCall(7, 0, 0, true, "")));
  std::optional<Reply> cancelled;
  ASSERT_TRUE(LiveServer::WaitFor([&] {
    Wire note(ls.addr());
    note.Send(Post(path, cancelNote(7)));
    EXPECT_EQ(note.ReadReply()->body, "{\"jsonrpc\":\"2.0\"}\n");
    cancelled = waiting.ReadReply(200ms);
    return cancelled.has_value();
  }));
  EXPECT_EQ(cancelled->Str("/error/message"), "request cancelled");
  // Its answer stays off the stream, where the client would take it for a stray.
  while (auto f = stream.ReadFrame(500ms)) EXPECT_EQ(dataOf(*f).At("/id"), "") << *f;
}

// A long call leaves the legacy stream idle for longer than the write
// deadline; the deadline of the endpoint event must not close it then.
TEST(Progress, AnIdleLegacyStreamOutlivesTheWriteDeadline) {
  LiveServer ls([](Options& s) { s.Limits.WriteTimeout = 200ms; });
  Wire stream(ls.addr());
  const std::string sid = OpenLegacySession(stream);
  ASSERT_FALSE(sid.empty());
  EXPECT_FALSE(stream.Closed(1s));

  Wire post(ls.addr());
  post.Send(Post("/mcp/message?sessionId=" + sid, rpc(2, "ping")));
  ASSERT_TRUE(post.ReadReply());
  auto answer = stream.ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(dataOf(*answer).At("/id"), "2");
}

// longWork is the test tool "long": on a worker, it waits until another
// call was answered, which only a free I/O thread can do.
boost::asio::awaitable<Result<json::value>> longWork(const RequestContext& ctx,
                                                     const std::atomic<bool>& released) {
  const std::thread::id loop = std::this_thread::get_id();
  json::object out;
  co_await OffLoop(ctx, [&] {
    out["otherThread"] = std::this_thread::get_id() != loop;
    out["othersServed"] = LiveServer::WaitFor([&] { return released.load(); }, 10s);
  });
  Result<json::value> answer = json::value(std::move(out));
  co_return answer;
}

TEST(Awaiting, WorkHandedOffTheIOThreadLeavesItFree) {
  std::atomic<bool> released = false;
  LiveServer ls([&](Options& s) {
    s.Tools->Register(
        "release", "Lets the long tool finish.", nullptr,
        AtOnce([&](std::string_view) -> Result<json::value> {
          released = true;
          return json::value(true);
        }),
        std::nullopt, true);
    s.Tools->Register("long", "Waits for release.", nullptr,
                      [&](const RequestContext& ctx, std::string_view) {
                        return longWork(ctx, released);
                      });
  });
  const std::string session = ls.Initialize();
  const std::vector<std::string> headers{"Mcp-Session-Id: " + session,
                                         "MCP-Protocol-Version: 2025-06-18"};
  Wire longCall(ls.addr()), other(ls.addr());
  longCall.Send(Post("/mcp", rpc(2, "tools/call", R"({"name":"long"})"), headers));
  other.Send(Post("/mcp", rpc(3, "tools/call", R"({"name":"release"})"), headers));
  auto released_ = other.ReadReply();
  ASSERT_TRUE(released_) << "the I/O thread served nothing while the long call worked";
  EXPECT_EQ(released_->Str("/result/content/0/text"), "true");
  auto answer = longCall.ReadReply(15s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Str("/result/content/0/text"), R"({"otherThread":true,"othersServed":true})")
      << answer->body;
}

}  // namespace
}  // namespace quillfen::mcp::testing
