// The built agent against the real engine: an audited image.remove records
// exactly the id the engine was asked to remove, whatever duplicate, null or
// differently lettered members the call carried.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "agent_process.h"
#include "base/json.h"
#include "testing/live_server.h"
#include "testing/podman_env.h"
#include "testing/tempdir.h"

namespace quillfen::cmdtest {
namespace {

using mcp::testing::Post;
using mcp::testing::rpc;
using mcp::testing::TestToken;
using mcp::testing::Wire;
using testenv::RunPodman;

// exists asks the engine's own command whether it still holds `name`.
bool exists(const testenv::PodmanEnv& env, const std::string& name) {
  return RunPodman(env, {"image", "exists", name}).Status == 0;
}

// removals are the trail's image.remove entries, in order.
std::vector<json::object> removals(const std::string& trail) {
  std::vector<json::object> out;
  std::ifstream in(trail);
  for (std::string line; std::getline(in, line);) {
    auto v = ParseJSON(line);
    if (v && v->is_object() && v->at("action") == json::value("image.remove"))
      out.push_back(v->get_object());
  }
  return out;
}

// startAgent runs the agent on the engine with image.remove audited in full
// and answers its address.
std::string startAgent(std::unique_ptr<AgentProcess>& agent, const testenv::TempDir& tmp,
                       const std::string& socket, const std::string& trail) {
  const std::string cfg = tmp.Write(
      "agent.json", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail +
                        R"(","auditArgumentsFor":["image.remove"]}})");
  agent = std::make_unique<AgentProcess>(
      std::vector<std::string>{"-config", cfg},
      std::vector<std::string>{"QUILLFEN_DEV_TOKEN=" + std::string(TestToken),
                               "QUILLFEN_OCI_ENDPOINT=unix://" + socket});
  if (!agent->WaitForErr("] (streamable=")) return "";
  std::smatch m;
  const std::string err = agent->Err();
  if (!std::regex_search(err, m, std::regex(R"(mcp: listening on (127\.0\.0\.1:\d+) )"))) return "";
  return m[1].str();
}

TEST(AuditedArguments, TheEntryNamesWhatTheEngineRemoved) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ASSERT_EQ(RunPodman(*env, {"pull", env->ImageRef}).Status, 0);

  // Each row removes `used` (a tag of the one image) and must leave `other`
  // alone; "{U}" and "{O}" in the arguments stand for the two.
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view recorded;  // the entry's "arguments", with the same stand-ins
  };
  const Case cases[] = {
      {"a null after the id", R"({"id":"{U}","id":null})", R"({"id":"{U}"})"},
      {"a null before the id", R"({"id":null,"id":"{U}"})", R"({"id":"{U}"})"},
      {"a later id", R"({"id":"{O}","id":"{U}"})", R"({"id":"{U}"})"},
      {"a later id in other letters", R"({"id":"{O}","ID":"{U}"})", R"({"id":"{U}"})"},
      {"other letters, then a null", R"({"ID":"{O}","id":"{U}","Id":null})", R"({"id":"{U}"})"},
      {"other letters alone", R"({"Id":"{U}"})", R"({"id":"{U}"})"},
      {"an undeclared member by the same rule", R"({"id":"{U}","Note":"{O}","NOTE":null})",
       R"({"Note":"{O}","id":"{U}"})"},
  };
  const auto fill = [](std::string_view text, const std::string& used, const std::string& other) {
    std::string out = std::regex_replace(std::string(text), std::regex(R"(\{U\})"), used);
    return std::regex_replace(out, std::regex(R"(\{O\})"), other);
  };

  testenv::TempDir tmp;
  const std::string trail = tmp.File("audit.jsonl");
  std::unique_ptr<AgentProcess> agent;
  const std::string addr = startAgent(agent, tmp, env->Socket, trail);
  ASSERT_FALSE(addr.empty()) << agent->Err();
  Wire w(addr);
  w.Send(Post("/mcp", rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})")));
  auto init = w.ReadReply();
  ASSERT_TRUE(init && init->status == 200);
  const std::vector<std::string> session = {"Mcp-Session-Id: " + init->Header("Mcp-Session-Id"),
                                            "MCP-Protocol-Version: 2025-06-18"};

  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    const std::string used = "localhost/audited/used" + std::to_string(row) + ":1";
    const std::string other = "localhost/audited/other" + std::to_string(row) + ":1";
    ASSERT_EQ(RunPodman(*env, {"tag", env->ImageRef, used, other}).Status, 0);

    w.Send(Post("/mcp",
                rpc(2, "tools/call",
                    R"({"name":"image.remove","arguments":)" + fill(c.args, used, other) + "}"),
                session));
    auto r = w.ReadReply(std::chrono::seconds(60));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->At("/result/isError"), "") << r->body;  // absent: not an error
    auto answer = ParseJSON(r->Str("/result/content/0/text"));
    ASSERT_TRUE(answer && answer->is_object()) << r->body;
    EXPECT_EQ(answer->at_pointer("/task/note"), json::value(used));

    // The engine removed the id the entry names, and nothing else.
    EXPECT_FALSE(exists(*env, used));
    EXPECT_TRUE(exists(*env, other));
    const auto entries = removals(trail);
    ASSERT_EQ(entries.size(), static_cast<size_t>(row));
    EXPECT_EQ(entries.back().at("result"), json::value("success"));
    EXPECT_EQ(EncodeJSON(entries.back().at("after").at("arguments")).value(),
              fill(c.recorded, used, other));
    (void)RunPodman(*env, {"rmi", other});
  }
  (void)RunPodman(*env, {"rmi", env->ImageRef});
}

}  // namespace
}  // namespace quillfen::cmdtest
