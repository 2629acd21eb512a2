// Audited tool calls over real sockets: every call through either transport,
// from many connections at once, leaves exactly one line, and the lines form
// one verifiable chain.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "audit/trail.h"
#include "audit/verify.h"
#include "integration/audited.h"
#include "mcp/registry.h"
#include "testing/live_server.h"
#include "testing/test_tools.h"

namespace quillfen::mcp::testing {
namespace {

namespace fs = std::filesystem;

class AuditedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "audit_transport.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    trail_ = root_ + "/audit.jsonl";
    auto sink = audit::Open(trail_);
    ASSERT_TRUE(sink.has_value()) << sink.error().Message();
    sink_ = *sink;
  }
  void TearDown() override {
    if (sink_) (void)sink_->Close();
    fs::remove_all(root_);
  }

  std::vector<json::object> entries() const {
    std::ifstream in(trail_, std::ios::binary);
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) {
      auto v = ParseJSON(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (v && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }

  std::string root_, trail_;
  audit::SinkPtr sink_;
};

TEST_F(AuditedServer, EveryCallOfEitherTransportLeavesOneLine) {
  LiveServer ls([&](Options& s) {
    s.Audit = sink_;
    s.AuditArgumentsFor = {"echo"};
  });
  const std::string session = ls.Initialize();
  ASSERT_FALSE(session.empty());
  Wire stream(ls.addr());
  const std::string legacy = OpenLegacySession(stream);
  ASSERT_FALSE(legacy.empty());

  constexpr int perClient = 10;
  const std::vector<std::string> streamable{"Mcp-Session-Id: " + session,
                                            "MCP-Protocol-Version: 2025-06-18"};
  // Two clients per transport, each calling echo, fail and an unknown tool.
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      Wire w(ls.addr());
      const bool viaLegacy = c % 2 == 1;
      for (int i = 0; i < perClient; ++i) {
        const char* tool = i % 3 == 0 ? "echo" : i % 3 == 1 ? "fail" : "nope";
        const std::string body = rpc(i, "tools/call",
                                     R"({"name":")" + std::string(tool) +
                                         R"(","arguments":{"client":)" + std::to_string(c) + "}}");
        w.Send(viaLegacy ? Post("/mcp/message?sessionId=" + legacy, body)
                         : Post("/mcp", body, streamable));
        auto r = w.ReadReply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200) << r->body;
      }
    });
  for (auto& t : clients) t.join();

  const auto lines = entries();
  ASSERT_EQ(lines.size(), 4u * perClient);
  std::map<std::string, int> results;  // "action result client" -> count
  for (const json::object& e : lines) {
    const json::object& after = e.at("after").as_object();
    const std::string client =
        after.contains("arguments")
            ? EncodeJSON(after.at("arguments").at("client")).value()
            : std::string(after.at("argumentKeys").as_array().at(0).as_string());
    ++results[std::string(e.at("action").as_string()) + " " +
              std::string(e.at("result").as_string()) + " " + client];
    EXPECT_EQ(e.at("where"), json::value("127.0.0.1:0"));
  }
  // Per client: echo at i = 0, 3, 6, 9; fail at 1, 4, 7; nope at 2, 5, 8. The
  // opted-in echo keeps its values, the others only their names.
  std::map<std::string, int> want;
  for (int c = 0; c < 4; ++c) {
    want["echo success " + std::to_string(c)] = 4;
    want["fail failure client"] += 3;
    want["nope denied client"] += 3;
  }
  EXPECT_EQ(results, want);

  auto v = audit::VerifyTrail(trail_);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->Whole()) << v->Problem;
  EXPECT_EQ(v->Entries, 4 * perClient);
  EXPECT_FALSE(ls.Logged("AUDIT WRITE FAILED"));
}

// A refused or failing call with a request's worth of client text still
// leaves its one line: escaped, 900 KB of "<" is 5.4 MB, so the entry and
// the answer carry only the first 1024 bytes of it.
TEST_F(AuditedServer, OversizedClientTextIsCutInTheLineAndTheAnswer) {
  LiveServer ls([&](Options& s) {
    s.Audit = sink_;
    s.AuditArgumentsFor = {"lookup"};
    // Fails quoting its argument, as a "not found" does.
    s.Tools->Register("lookup", "Fails naming what it looked for.", nullptr,
                      AtOnce([](std::string_view args) -> Result<json::value> {
                        std::string id;
                        if (auto r = DecodeObject(args, {{"id", &id}}); !r) return Fail(r.error());
                        return Fail("no such thing: " + id);
                      }));
  });
  const std::string session = ls.Initialize();
  const std::vector<std::string> headers{"Mcp-Session-Id: " + session,
                                         "MCP-Protocol-Version: 2025-06-18"};
  const std::string huge(900 * 1024, '<');
  const std::string echoed = std::string(1024, '<') + "...";
  struct Case {
    std::string name, params;
    std::string wantAction, wantResult, wantWhy;
    std::string wantError;      // the JSON-RPC error message, or
    std::string wantErrorText;  // the failed call's "error" text
  };
  const Case cases[] = {
      {"unknown tool named by 900 KB", R"({"name":")" + huge + R"(","arguments":{}})", echoed,
       "denied", "", "Unknown tool: " + echoed, ""},
      {"opted-in tool failing on a 900 KB argument",
       R"({"name":"lookup","arguments":{"id":")" + huge + R"("}})", "lookup", "failure",
       "no such thing: " + std::string(1024 - 15, '<') + "...", "",
       "no such thing: " + std::string(1024 - 15, '<') + "..."},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(ls.addr());
    w.Send(Post("/mcp", rpc(7, "tools/call", c.params), headers));
    auto r = w.ReadReply(15s);
    ASSERT_TRUE(r.has_value());
    ++calls;
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(r->body.size(), 16u * 1024) << "the answer echoes the whole name";
    if (!c.wantError.empty()) {
      EXPECT_EQ(r->Str("/error/message"), c.wantError);
    }
    if (!c.wantErrorText.empty()) {
      EXPECT_EQ(r->At("/result/isError"), "true");
      Reply content;
      content.body = r->Str("/result/content/0/text");
      EXPECT_EQ(content.Str("/error"), c.wantErrorText);
    }

    const auto lines = entries();
    ASSERT_EQ(lines.size(), calls) << "every call leaves exactly one line";
    const json::object& e = lines.back();
    EXPECT_EQ(e.at("action").as_string(), c.wantAction);
    EXPECT_EQ(e.at("target").at("id").as_string(), c.wantAction);
    EXPECT_EQ(e.at("result").as_string(), c.wantResult);
    if (!c.wantWhy.empty()) {
      EXPECT_EQ(e.at("why").as_string(), c.wantWhy);
    }
  }
  EXPECT_FALSE(ls.Logged("AUDIT WRITE FAILED"));
  auto v = audit::VerifyTrail(trail_);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->Whole()) << v->Problem;
  EXPECT_EQ(v->Entries, static_cast<int64_t>(calls));
}

// A quick tool answers on the I/O thread, not the pool, and is reported like
// any call, in either era. With a trail it runs on the pool as every tool
// does, so its entry is flushed before the answer leaves.
TEST_F(AuditedServer, QuickToolRunsInlineWhileItsEntryIsFlushed) {
  std::mutex mu;
  std::map<std::string, std::thread::id> ranOn;  // by tool
  for (bool withTrail : {false, true}) {
    SCOPED_TRACE(withTrail ? "with a trail" : "without a trail");
    audited audit;
    LiveServer ls([&](Options& s) {
      if (withTrail) s.Audit = sink_;
      for (const std::string name : {"quick", "slow"}) {
        auto body = [&, name](std::string_view) -> Result<json::value> {
          std::lock_guard lock(mu);
          ranOn[name] = std::this_thread::get_id();
          return json::value(true);
        };
        s.Tools->Register(name, "Notes the thread it runs on.", nullptr,
                          name == "quick" ? AtOnce(body) : OnWorkers(body), std::nullopt,
                          name == "quick");
      }
    });
    const std::string session = ls.Initialize();
    const std::vector<std::string> inSession{"Mcp-Session-Id: " + session,
                                             "MCP-Protocol-Version: 2025-06-18"};
    const std::vector<std::string> stateless{
        "Accept: application/json, text/event-stream", "MCP-Protocol-Version: 2026-07-28",
        "Mcp-Method: tools/call", "Mcp-Name: quick"};
    const std::string modernQuick =
        rpc(3, "tools/call",
            R"({"name":"quick","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
            R"("io.modelcontextprotocol/clientCapabilities":{}}})");
    const std::pair<std::string, std::vector<std::string>> calls[] = {
        {rpc(1, "tools/call", R"({"name":"slow"})"), inSession},
        {rpc(2, "tools/call", R"({"name":"quick"})"), inSession},
        {modernQuick, stateless},
    };
    Wire w(ls.addr());
    size_t answered = 0;
    for (const auto& [body, headers] : calls) {
      w.Send(Post("/mcp", body, headers));
      auto r = w.ReadReply();
      ASSERT_TRUE(r.has_value());
      ++answered;
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->Str("/result/content/0/text"), "true") << r->body;
      if (withTrail) {
        EXPECT_EQ(entries().size(), answered) << "flushed before the answer";
      }
    }
    std::lock_guard lock(mu);
    // The entry's flush is awaited, not waited for on a worker: the quick
    // tool stays on the I/O thread with a trail as without one.
    EXPECT_NE(ranOn["quick"], ranOn["slow"]) << "the quick tool on the I/O thread";
    const auto seen = audit.seen();
    ASSERT_EQ(seen.size(), answered);
    for (const auditedCall& c : seen) EXPECT_EQ(c.result, "success") << c.tool;
  }
}

}  // namespace
}  // namespace quillfen::mcp::testing
