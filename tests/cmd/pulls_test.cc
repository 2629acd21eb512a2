// Pulls on the built agent against a scripted engine that holds them open:
// a pull ends with its caller (a deleted session, an expired one, the
// agent's shutdown), each audited as cancelled; a client that merely goes
// away does not cancel; and pulls beyond maxPulls fail at once, so the
// other tools are served while the pull slots are full. Without an audit
// trail, image reads the engine holds take no worker and end with their
// caller too.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>

#include "agent_process.h"
#include "base/json.h"
#include "testing/fake_engine.h"
#include "testing/live_server.h"
#include "testing/tempdir.h"

namespace quillfen::cmdtest {
namespace {

using mcp::testing::LiveServer;
using mcp::testing::Post;
using mcp::testing::Reply;
using mcp::testing::rpc;
using mcp::testing::TestToken;
using mcp::testing::Wire;
using namespace std::chrono_literals;

// The engine holds "slow" for far longer than any wait below, and answers
// "refused" after a moment with an error of its own.
constexpr std::string_view heldPull = "/v5.0.0/libpod/images/pull?reference=slow";
constexpr std::string_view refusedPull = "/v5.0.0/libpod/images/pull?reference=refused";
constexpr std::string_view heldInspect = "/v5.0.0/libpod/images/held/json";

std::string pullCall(int id, std::string_view reference) {
  return rpc(id, "tools/call",
             R"({"name":"image.pull","arguments":{"reference":")" + std::string(reference) + "\"}}");
}

// statelessCall is a tools/call of revision 2026-07-28, which has no session.
std::string statelessCall(int id, const std::string& tool, const std::string& args) {
  return Post("/mcp",
              rpc(id, "tools/call",
                  R"({"name":")" + tool + R"(","arguments":)" + args +
                      R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                      R"("io.modelcontextprotocol/clientCapabilities":{}}})"),
              {"Accept: application/json, text/event-stream", "MCP-Protocol-Version: 2026-07-28",
               "Mcp-Method: tools/call", "Mcp-Name: " + tool});
}

class Pulls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testenv::FakeEngine::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    engine_ = std::move(*started);
    engine_->Route("POST", std::string(heldPull), {.Stall = 25s});
    engine_->Route("POST", std::string(refusedPull),
                   {.Body = "{\"error\":\"manifest unknown\"}\n", .Stall = 1500ms});
    engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  }

  // start runs the agent with `more` in its mcp section and answers its
  // address; `trail` "off" runs it without the audit trail.
  std::string start(const std::string& more = "", const std::string& trail = "") {
    const std::string cfg = tmp_.Write(
        "agent.json", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":")" +
                          (trail.empty() ? trail_ : trail) +
                          R"(","auditArgumentsFor":["image.pull"])" + more + "}}");
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-config", cfg},
        std::vector<std::string>{"QUILLFEN_DEV_TOKEN=" + std::string(TestToken),
                                 "QUILLFEN_OCI_ENDPOINT=unix://" + engine_->SocketPath()});
    if (!agent_->WaitForErr("] (streamable=")) return "";
    std::smatch m;
    const std::string err = agent_->Err();
    if (!std::regex_search(err, m, std::regex(R"(mcp: listening on (127\.0\.0\.1:\d+) )")))
      return "";
    return m[1].str();
  }

  // initialize opens a Streamable session and answers its request headers.
  std::vector<std::string> initialize(const std::string& addr) {
    Wire w(addr);
    w.Send(Post("/mcp", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
    auto r = w.ReadReply();
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    return {"Mcp-Session-Id: " + r->Header("Mcp-Session-Id"), "MCP-Protocol-Version: 2025-06-18"};
  }

  int engineRequests(std::string_view target) const {
    int n = 0;
    for (const auto& r : engine_->Requests()) n += r.Target == target;
    return n;
  }

  // sendEach sends `n` calls, each on a connection of its own, body(i) the i-th.
  static std::vector<std::unique_ptr<Wire>> sendEach(const std::string& addr, int n,
                                                     const std::function<std::string(int)>& body,
                                                     const std::vector<std::string>& session) {
    std::vector<std::unique_ptr<Wire>> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(std::make_unique<Wire>(addr));
      calls.back()->Send(Post("/mcp", body(i), session));
    }
    return calls;
  }

  // expectServed calls each tool (no arguments) and expects its answer
  // within 5 s, while whatever `behind` names holds the server.
  static void expectServed(const std::string& addr, const std::vector<std::string>& session,
                           const std::vector<std::string>& tools, std::string_view behind) {
    Wire w(addr);
    for (const std::string& tool : tools) {
      w.Send(Post("/mcp", rpc(9, "tools/call", R"({"name":")" + tool + R"(","arguments":{}})"),
                  session));
      auto r = w.ReadReply(5s);
      ASSERT_TRUE(r.has_value()) << tool << " waited behind " << behind;
      EXPECT_EQ(r->At("/result/isError"), "") << r->body;
    }
  }

  // enginePulls counts the pulls the engine has been asked for.
  int enginePulls() const {
    int n = 0;
    for (const auto& r : engine_->Requests())
      if (r.Target.find("/images/pull?") != std::string::npos) ++n;
    return n;
  }
  bool waitForEnginePulls(int n) {
    return LiveServer::WaitFor([&] { return enginePulls() >= n; }, 10s);
  }

  // entriesOf are the trail's lines of one tool, in order.
  std::vector<json::object> entriesOf(std::string_view tool) const {
    std::vector<json::object> out;
    std::ifstream in(trail_);
    for (std::string line; std::getline(in, line);) {
      auto v = ParseJSON(line);
      if (v && v->is_object() && v->at("action") == json::value(tool))
        out.push_back(v->get_object());
    }
    return out;
  }
  std::vector<json::object> pullEntries() const { return entriesOf("image.pull"); }

  static void expectCancelledAnswer(const std::optional<Reply>& r) {
    ASSERT_TRUE(r.has_value()) << "the pull was not cancelled";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->At("/error/code"), "-32800") << r->body;
    EXPECT_EQ(r->Str("/error/message"), "request cancelled");
  }
  void expectAuditedAsCancelled(size_t n) {
    const auto entries = pullEntries();
    ASSERT_EQ(entries.size(), n);
    for (const json::object& e : entries) {
      EXPECT_EQ(e.at("result"), json::value("failure"));
      EXPECT_EQ(e.at("why"), json::value("request cancelled"));
    }
  }

  testenv::TempDir tmp_{"quillfen-pulls"};
  const std::string trail_ = tmp_.Str() + "/audit.jsonl";
  std::unique_ptr<testenv::FakeEngine> engine_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Pulls, DeletingTheSessionCancelsItsPull) {
  const std::string addr = start();
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  Wire call(addr);
  call.Send(Post("/mcp", pullCall(5, "slow"), session));
  ASSERT_TRUE(waitForEnginePulls(1));

  Wire del(addr);
  del.Send(mcp::testing::Method("DELETE", "/mcp", session));
  auto deleted = del.ReadReply();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  expectCancelledAnswer(call.ReadReply(10s));
  expectAuditedAsCancelled(1);
}

TEST_F(Pulls, AnExpiredSessionCancelsItsPull) {
  const std::string addr = start(R"(,"sessionTtlSec":1)");
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  Wire call(addr);
  call.Send(Post("/mcp", pullCall(5, "slow"), session));
  ASSERT_TRUE(waitForEnginePulls(1));
  // The reaper runs every second and takes the session once it has been
  // idle for more than a second; a running call is not activity.
  expectCancelledAnswer(call.ReadReply(10s));
  expectAuditedAsCancelled(1);
  EXPECT_TRUE(agent_->WaitForErr("mcp: reaped 1 idle session(s)")) << agent_->Err();
}

TEST_F(Pulls, AClientThatGoesAwayDoesNotCancel) {
  const std::string addr = start();
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  {
    Wire call(addr);
    call.Send(Post("/mcp", pullCall(5, "refused"), session));
    ASSERT_TRUE(waitForEnginePulls(1));
  }  // the Streamable client hangs up while its pull runs
  {
    Wire stream(addr);
    const std::string legacy = mcp::testing::OpenLegacySession(stream);
    ASSERT_FALSE(legacy.empty());
    Wire call(addr);
    call.Send(Post("/mcp/message?sessionId=" + legacy, pullCall(6, "refused")));
    ASSERT_TRUE(waitForEnginePulls(2));
  }  // the legacy client closes its stream, which ends its session, and its post
  // Both pulls run on to the engine's own answer.
  ASSERT_TRUE(LiveServer::WaitFor([&] { return pullEntries().size() == 2; }, 10s));
  for (const json::object& e : pullEntries()) {
    EXPECT_EQ(e.at("result"), json::value("failure"));
    EXPECT_EQ(e.at("why"), json::value("podman pull: manifest unknown"));
  }
}

TEST_F(Pulls, ShutdownCancelsEveryPullAndExitsAtOnce) {
  const std::string addr = start();
  ASSERT_NE(addr, "") << agent_->Err();
  // One pull of a Streamable session, one of a legacy session whose client
  // went away (its session is gone, the call is not), one without a session
  // and one of the stateless revision.
  const auto session = initialize(addr);
  Wire streamable(addr);
  streamable.Send(Post("/mcp", pullCall(5, "slow"), session));
  Wire sessionless(addr);
  sessionless.Send(Post("/mcp/message", pullCall(6, "slow")));
  Wire stateless(addr);
  stateless.Send(statelessCall(8, "image.pull", R"({"reference":"slow"})"));
  {
    Wire stream(addr);
    const std::string legacy = mcp::testing::OpenLegacySession(stream);
    ASSERT_FALSE(legacy.empty());
    Wire call(addr);
    call.Send(Post("/mcp/message?sessionId=" + legacy, pullCall(7, "slow")));
    ASSERT_TRUE(waitForEnginePulls(4));
  }

  const auto signalled = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  // The engine would hold the pulls for 25 s; the wait kills the agent and
  // fails the test long before.
  const Ended e = agent_->Wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(e.exitCode, 0) << e.err;
  EXPECT_EQ(e.signal, 0);
  std::cout << "exit after SIGTERM with 4 pulls in flight: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  expectAuditedAsCancelled(4);
}

TEST_F(Pulls, QuickToolsAreServedWhileThePullSlotsAreFull) {
  const std::string addr = start();
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  // As many pulls as the server has tool workers: four take the slots, the
  // others are refused at once instead of holding a worker each.
  constexpr int pulls = 16;
  auto calls = sendEach(addr, pulls, [](int i) { return pullCall(100 + i, "slow"); }, session);
  std::vector<bool> answered(pulls, false);
  int refused = 0;
  LiveServer::WaitFor([&] {
    for (int i = 0; i < pulls; ++i) {
      if (answered[i]) continue;
      auto r = calls[i]->ReadReply(20ms);
      if (!r) continue;
      answered[i] = true;
      ++refused;
      EXPECT_EQ(r->At("/result/isError"), "true") << r->body;
      Reply content;
      content.body = r->Str("/result/content/0/text");
      EXPECT_EQ(content.Str("/error"), "too many pulls in progress: at most 4 run at once; try "
                                       "again when one has finished");
    }
    return refused >= pulls - 4;
  }, 10s);
  EXPECT_EQ(refused, pulls - 4);
  ASSERT_TRUE(waitForEnginePulls(4));
  EXPECT_EQ(enginePulls(), 4);

  expectServed(addr, session, {"agent.ping", "image.list"}, "the pulls");
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s).exitCode, 0);
}

TEST_F(Pulls, HeldImageReadsTakeNoWorkerAndEndWithTheirCaller) {
  engine_->Route("GET", std::string(heldInspect), {.Stall = 25s});
  // With the trail on as off: an entry is written on a worker once the
  // engine has answered, not held while it is awaited.
  for (const std::string trail : {"off", ""}) {
    SCOPED_TRACE(trail.empty() ? "with the trail" : "without the trail");
    const int before = engineRequests(heldInspect);
    const std::string addr = start("", trail);
    ASSERT_NE(addr, "") << agent_->Err();
    const auto session = initialize(addr);
    // More reads than the server has tool workers, all held by the engine.
    constexpr int held = 24;
    auto calls = sendEach(addr, held, [](int i) {
      return rpc(100 + i, "tools/call", R"({"name":"image.inspect","arguments":{"id":"held"}})");
    }, session);
    ASSERT_TRUE(LiveServer::WaitFor(
        [&] { return engineRequests(heldInspect) == before + held; }, 10s));

    // A tool that blocks still finds a worker, and a listing is answered.
    expectServed(addr, session, {"agent.heartbeat", "image.list"}, "the held reads");

    // The client's cancel ends its read at once.
    Wire other(addr);
    other.Send(Post("/mcp", rpc(10, "notifications/cancelled", R"({"requestId":100})"), session));
    auto cancelled = calls[0]->ReadReply(5s);
    ASSERT_TRUE(cancelled.has_value()) << "the read was not cancelled";
    EXPECT_EQ(cancelled->At("/error/code"), "-32800") << cancelled->body;

    // A stateless call (revision 2026-07-28, no session) is held the same way.
    Wire stateless(addr);
    stateless.Send(statelessCall(200, "image.inspect", R"({"id":"held"})"));
    ASSERT_TRUE(LiveServer::WaitFor(
        [&] { return engineRequests(heldInspect) == before + held + 1; }, 10s));

    // The shutdown ends the rest at once, where the engine would hold them 25 s.
    agent_->Signal(SIGTERM);
    const Ended e = agent_->Wait(10s);
    EXPECT_EQ(e.exitCode, 0) << e.err;
    EXPECT_EQ(e.signal, 0);
    if (trail.empty()) {
      // Each ended read still left its entry before the agent exited.
      const auto entries = entriesOf("image.inspect");
      EXPECT_EQ(entries.size(), static_cast<size_t>(held + 1));
      for (const json::object& entry : entries) EXPECT_EQ(entry.at("result"), "failure");
    }
  }
}

// Engine calls other than pulls that the engine accepts and never answers:
// however many are held, other clients' quick tools, container and image
// listings are answered while they are; one over mcp.maxEngineCalls fails at
// once; a cancel, the session's end or a stateless client's going away ends
// one at once; and the shutdown ends the rest within the engine timeout.
TEST_F(Pulls, HeldEngineCallsHoldUpNothingElse) {
  engine_->Route("GET", std::string(heldInspect), {.Stall = 25s});
  engine_->Route("DELETE", "/v5.0.0/libpod/images/held", {.Stall = 25s});
  engine_->Route("GET", "/libpod/_ping", {.Stall = 25s});
  struct held {
    std::string tool, args, target;
  };
  const held kinds[] = {
      {"image.inspect", R"({"id":"held"})", std::string(heldInspect)},
      {"image.remove", R"({"id":"held"})", "/v5.0.0/libpod/images/held"},
      {"registry.probe", "{}", "/libpod/_ping"},
  };
  const auto heldRequests = [&] {
    int n = 0;
    for (const held& k : kinds) n += engineRequests(k.target);
    return n;
  };
  constexpr int bound = 24;  // more than the server's 16 tool workers
  const std::string addr = start(R"(,"maxEngineCalls":24},"engine":{"timeoutSec":20)");
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  const auto heldCall = [&](int id) {
    const held& k = kinds[id % 3];
    return rpc(id, "tools/call", R"({"name":")" + k.tool + R"(","arguments":)" + k.args + "}");
  };
  // Twenty held, four slots left for the listings.
  auto calls = sendEach(addr, 20, [&](int i) { return heldCall(100 + i); }, session);
  ASSERT_TRUE(LiveServer::WaitFor([&] { return heldRequests() == 20; }, 10s));
  expectServed(addr, session, {"agent.ping", "container.list", "image.list", "agent.heartbeat"},
               "the held engine calls");
  auto rest = sendEach(addr, bound - 20, [&](int i) { return heldCall(120 + i); }, session);
  ASSERT_TRUE(LiveServer::WaitFor([&] { return heldRequests() == bound; }, 10s));
  expectServed(addr, session, {"agent.ping", "container.list"}, "the full engine slots");
  for (const held& k : kinds) {
    Wire over(addr);
    over.Send(Post("/mcp", rpc(9, "tools/call",
                               R"({"name":")" + k.tool + R"(","arguments":)" + k.args + "}"),
                   session));
    auto r = over.ReadReply(5s);
    ASSERT_TRUE(r.has_value()) << k.tool << " over the bound waited";
    EXPECT_EQ(r->At("/result/isError"), "true") << r->body;
    Reply content;
    content.body = r->Str("/result/content/0/text");
    EXPECT_EQ(content.Str("/error"), "too many engine calls in progress: at most 24 run at "
                                     "once; try again when one has finished");
  }
  EXPECT_EQ(heldRequests(), bound);  // the refused ones never reached the engine

  // Each kind ends with its cancel.
  for (int i = 0; i < 3; ++i) {
    Wire other(addr);
    other.Send(Post("/mcp", rpc(10, "notifications/cancelled",
                                R"({"requestId":)" + std::to_string(100 + i) + "}"),
                    session));
    auto cancelled = calls[i]->ReadReply(5s);
    ASSERT_TRUE(cancelled.has_value()) << kinds[i].tool << " was not cancelled";
    EXPECT_EQ(cancelled->At("/error/code"), "-32800") << cancelled->body;
  }
  // A stateless client that goes away cancels its call.
  {
    Wire stateless(addr);
    stateless.Send(statelessCall(300, "image.remove", R"({"id":"held"})"));
    ASSERT_TRUE(LiveServer::WaitFor([&] { return heldRequests() == bound + 1; }, 10s));
  }
  ASSERT_TRUE(LiveServer::WaitFor([&] {
    for (const json::object& e : entriesOf("image.remove"))
      if (e.at("why") == json::value("request cancelled")) return true;
    return false;
  }, 5s)) << "the stateless removal outlived its client";
  // The end of the session ends the calls it holds.
  Wire del(addr);
  del.Send(mcp::testing::Method("DELETE", "/mcp", session));
  auto deleted = del.ReadReply();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  for (int i = 3; i < 6; ++i) {
    auto ended = calls[i]->ReadReply(5s);
    ASSERT_TRUE(ended.has_value()) << kinds[i % 3].tool << " outlived its session";
    EXPECT_EQ(ended->At("/error/code"), "-32800") << ended->body;
  }

  // Held calls of a new session, and of none, end with the shutdown, which
  // the engine timeout plus a second bounds.
  const auto again = initialize(addr);
  auto more = sendEach(addr, bound - 3, [&](int i) { return heldCall(400 + i); }, again);
  ASSERT_TRUE(LiveServer::WaitFor([&] { return heldRequests() == 2 * bound - 2; }, 10s));
  const auto signalled = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  const Ended e = agent_->Wait(25s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(e.exitCode, 0) << e.err;
  EXPECT_LT(took, 21s);
  std::cout << "exit after SIGTERM with " << bound - 3 << " held engine calls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// The engine timeout bounds a whole call: an inspect the engine holds fails
// after it once, saying so, with no other path or listing asked.
TEST_F(Pulls, TheEngineTimeoutBoundsAWholeCall) {
  engine_->Route("GET", std::string(heldInspect), {.Stall = 25s});
  const std::string addr = start(R"(},"engine":{"timeoutSec":1)");
  ASSERT_NE(addr, "") << agent_->Err();
  const auto session = initialize(addr);
  const int listings = engineRequests("/v5.0.0/libpod/images/json");
  Wire w(addr);
  w.Send(Post("/mcp", rpc(5, "tools/call", R"({"name":"image.inspect","arguments":{"id":"held"}})"),
              session));
  auto r = w.ReadReply(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->At("/result/isError"), "true") << r->body;
  Reply content;
  content.body = r->Str("/result/content/0/text");
  EXPECT_EQ(content.Str("/error"), "podman GET /v5.0.0/libpod/images/held/json: timed out: 1s is "
                                   "the bound of the whole engine call");
  EXPECT_EQ(engineRequests(heldInspect), 1);
  EXPECT_EQ(engineRequests("/v5.0.0/libpod/images/json"), listings);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s).exitCode, 0);
}

}  // namespace
}  // namespace quillfen::cmdtest
