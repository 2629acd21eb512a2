/*
 * Checks how agent settings are built from built-in defaults, a JSON file and a service name. The
 * plain tests call DefaultListenFor, DefaultAgent and Normalize directly, while the fixture tests
 * write JSON into a temporary folder and load it by path. LoadAgent is tested as the full path
 * from file to finished settings, and LoadJSON as the decoding step alone, which merges into a
 * struct the caller already holds. Two tables carry most of the rules: one pairs accepted JSON
 * with checks on the result, the other pairs rejected JSON with text the error must contain.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/netaddr.h"
#include "testing/tempdir.h"

namespace quillfen::config {
namespace {

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own TempDir and
// cannot pick up another test's files.
class ConfigFile : public ::testing::Test {
 protected:
  // The result is handed straight to a loader as a path. The default name is the same for every
  // call, so the table loops need each write to replace the content of the one before.
  std::string write(std::string_view content, const std::string& name = "agent.json") {
    return tmp_.Write(name, content);
  }

  testenv::TempDir tmp_{"quillfen-config"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one is
  // read from tmp_.
  const std::string dir_ = tmp_.Str();
};

TEST(DefaultListenFor, FamilyTableAndFallback) {
  EXPECT_EQ(DefaultListenFor("oci"), "127.0.0.1:9743");
  EXPECT_EQ(DefaultListenFor(""), "127.0.0.1:9740");
  EXPECT_EQ(DefaultListenFor("no-such-service"), "127.0.0.1:9740");
  EXPECT_EQ(DefaultListenFor("OCI"), "127.0.0.1:9740");  // names are exact
}

// No service is named here, so the listen address is the shared fallback on port 9740 and not a
// service's own port.
TEST(DefaultAgent, Defaults) {
  const AgentConfig c = DefaultAgent();
  // The name depends on the machine, so it is compared with a fresh lookup; where that lookup
  // fails, the default must be the empty string.
  EXPECT_EQ(c.Hostname, SystemHostname().value_or(""));
  EXPECT_EQ(c.ListenAddr, "127.0.0.1");
  EXPECT_EQ(c.HeartbeatIntervalSec, 15);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9740");
  EXPECT_EQ(c.MCP.Path, "/mcp/sse");
  EXPECT_EQ(c.Service, "");
  EXPECT_EQ(c.MCP.AuditTrail, "");
  EXPECT_EQ(c.MCP.MaxSessions, 0);
  EXPECT_EQ(c.MCP.ClientCAFile, "");
  EXPECT_FALSE(c.MCP.ReadOnly);
  EXPECT_EQ(c.Jail.ParentChildrenMax, 256);
  EXPECT_TRUE(c.Jail.CreateParent);
  // Read through the helper and not from the field, because the helper is what turns an unset or
  // non-positive timeout into 30.
  EXPECT_EQ(EffectiveEngineTimeoutSec(c.Engine), 30);
}

TEST_F(ConfigFile, LoadAgentRules) {
  struct Case {
    // Views are enough here because they point at string literals, which outlive the table.
    std::string_view name, json;
    std::function<void(const AgentConfig&)> check;
  };
  const Case cases[] = {
      {"empty object gives the defaults", "{}",
       [](const AgentConfig& c) {
         // The service comes from the second argument of LoadAgent, as the file holds no members
         // at all.
         EXPECT_EQ(c.Service, "oci");
         EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743");
         EXPECT_EQ(c.MCP.Path, "/mcp/sse");
         EXPECT_EQ(c.HeartbeatIntervalSec, 15);
         EXPECT_EQ(c.Hostname, DefaultAgent().Hostname);
       }},
      {"null document gives the defaults", "null",
       [](const AgentConfig& c) { EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743"); }},
      {"shared fallback listen becomes the service port",
       R"({"mcp":{"listen":"127.0.0.1:9740"}})",
       [](const AgentConfig& c) { EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743"); }},
      {"wildcard listen on 9740 stays", R"({"mcp":{"listen":"0.0.0.0:9740"}})",
       [](const AgentConfig& c) { EXPECT_EQ(c.MCP.Listen, "0.0.0.0:9740"); }},
      {"empty listen and path get defaults", R"({"mcp":{"listen":"","path":""}})",
       [](const AgentConfig& c) {
         // An empty string counts as unset, the same as leaving the member out.
         EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743");
         EXPECT_EQ(c.MCP.Path, "/mcp/sse");
       }},
      {"jail parent settings", R"({"jail":{"parentChildrenMax":64,"createParent":false}})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Jail.ParentChildrenMax, 64);
         EXPECT_FALSE(c.Jail.CreateParent);
       }},
      {"jail parent limit 0 or less is the default", R"({"jail":{"parentChildrenMax":-3}})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Jail.ParentChildrenMax, 256);
         // The file has a jail object without createParent, so a partly filled object must keep
         // the defaults of the members it omits.
         EXPECT_TRUE(c.Jail.CreateParent);
       }},
      {"engine timeout", R"({"engine":{"timeoutSec":5}})",
       [](const AgentConfig& c) { EXPECT_EQ(EffectiveEngineTimeoutSec(c.Engine), 5); }},
      {"engine timeout 0 or less is the default", R"({"ENGINE":{"timeoutSec":-1}})",
       [](const AgentConfig& c) { EXPECT_EQ(EffectiveEngineTimeoutSec(c.Engine), 30); }},
      {"engine timeout at its limit", R"({"engine":{"timeoutSec":3600}})",
       [](const AgentConfig& c) { EXPECT_EQ(EffectiveEngineTimeoutSec(c.Engine), 3600); }},
      {"heartbeat 0", R"({"heartbeatIntervalSec":0})",
       [](const AgentConfig& c) { EXPECT_EQ(c.HeartbeatIntervalSec, 15); }},
      {"heartbeat -5", R"({"heartbeatIntervalSec":-5})",
       [](const AgentConfig& c) { EXPECT_EQ(c.HeartbeatIntervalSec, 15); }},
      {"heartbeat 30", R"({"heartbeatIntervalSec":30})",
       [](const AgentConfig& c) { EXPECT_EQ(c.HeartbeatIntervalSec, 30); }},
      {"service member has no effect", R"({"service":"vm"})",
       [](const AgentConfig& c) {
         // The file says vm, yet the argument oci wins, and the port below follows the argument
         // too.
         EXPECT_EQ(c.Service, "oci");
         EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743");
       }},
      {"names match ignoring case, unknown ignored", R"({"HOSTID":"h1","noSuchKey":[1,2]})",
       [](const AgentConfig& c) { EXPECT_EQ(c.HostID, "h1"); }},
      {"last occurrence wins", R"({"fqdn":"a.example","FQDN":"b.example"})",
       [](const AgentConfig& c) { EXPECT_EQ(c.FQDN, "b.example"); }},
      {"null members keep defaults", R"({"logLevel":null,"mcp":null,"auth":null})",
       [](const AgentConfig& c) {
         // A null leaves the default in place, both for a plain member and for a whole nested
         // object such as mcp.
         EXPECT_EQ(c.LogLevel, "info");
         EXPECT_EQ(c.MCP.Path, "/mcp/sse");
       }},
      {"values are not trimmed", R"({"hostname":"  box  ","mcp":{"auditTrail":" off "}})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.Hostname, "  box  ");
         EXPECT_EQ(c.MCP.AuditTrail, " off ");
       }},
      {"every member",
       R"({"hostId":"sys","hostname":"box","fqdn":"box.example","instanceId":"i1",
           "controlPlaneUrl":"https://cp","listenAddr":"10.0.0.1","listenPort":9743,
           "dataDir":"/var/db/q","logLevel":"debug","labels":{"rack":"r1","env":"dev"},
           "mcp":{"listen":"[::1]:9999","path":"/agent/sse","tlsCert":"c.pem","tlsKey":"k.pem",
                  "clientCAFile":"ca.pem","readOnly":true,"endpoint":"https://box:9999/agent/sse","streamPath":"/agent",
                  "allowedOrigins":["https://ui"],"auditTrail":"/tmp/a.jsonl",
                  "allowedHosts":["proxy.example"],
                  "auditArgumentsFor":["image.pull"],"sessionTtlSec":60,"keepAliveSec":5,
                  "maxSessions":-1,"maxListenStreams":8,"listenLifetimeSec":120,
                  "readHeaderTimeoutSec":4,"bodyTimeoutSec":20,
                  "writeTimeoutSec":3,"maxConnections":64,"maxPulls":12,
                  "maxEngineCalls":256},
           "auth":{"tokenFile":"/etc/tok","token":"secret"}})",
       [](const AgentConfig& c) {
         // Each member gets a value unlike its default, so one that is not decoded shows up as a
         // failure.
         EXPECT_EQ(c.HostID, "sys");
         EXPECT_EQ(c.Hostname, "box");
         EXPECT_EQ(c.FQDN, "box.example");
         EXPECT_EQ(c.InstanceID, "i1");
         EXPECT_EQ(c.ControlPlaneURL, "https://cp");
         EXPECT_EQ(c.ListenAddr, "10.0.0.1");
         EXPECT_EQ(c.ListenPort, 9743);
         EXPECT_EQ(c.DataDir, "/var/db/q");
         EXPECT_EQ(c.LogLevel, "debug");
         // The file lists rack before env; the map sorts by key, so file order plays no part in
         // the comparison.
         EXPECT_EQ(c.Labels, (std::map<std::string, std::string>{{"env", "dev"}, {"rack", "r1"}}));
         EXPECT_EQ(c.MCP.Listen, "[::1]:9999");
         EXPECT_EQ(c.MCP.Path, "/agent/sse");
         EXPECT_EQ(c.MCP.TLSCert, "c.pem");
         EXPECT_EQ(c.MCP.TLSKey, "k.pem");
         EXPECT_EQ(c.MCP.ClientCAFile, "ca.pem");
         EXPECT_TRUE(c.MCP.ReadOnly);
         EXPECT_EQ(c.MCP.Endpoint, "https://box:9999/agent/sse");
         EXPECT_EQ(c.MCP.StreamPath, "/agent");
         EXPECT_EQ(c.MCP.AllowedOrigins, std::vector<std::string>{"https://ui"});
         EXPECT_EQ(c.MCP.AllowedHosts, std::vector<std::string>{"proxy.example"});
         EXPECT_EQ(c.MCP.AuditTrail, "/tmp/a.jsonl");
         EXPECT_EQ(c.MCP.AuditArgumentsFor, std::vector<std::string>{"image.pull"});
         EXPECT_EQ(c.MCP.SessionTTLSec, 60);
         EXPECT_EQ(c.MCP.KeepAliveSec, 5);
         // A negative session limit is kept as given, unlike the heartbeat, where 0 or less turns
         // into 15.
         EXPECT_EQ(c.MCP.MaxSessions, -1);
         EXPECT_EQ(c.MCP.MaxListenStreams, 8);
         EXPECT_EQ(c.MCP.ListenLifetimeSec, 120);
         EXPECT_EQ(c.MCP.ReadHeaderTimeoutSec, 4);
         EXPECT_EQ(c.MCP.BodyTimeoutSec, 20);
         EXPECT_EQ(c.MCP.WriteTimeoutSec, 3);
         EXPECT_EQ(c.MCP.MaxConnections, 64);
         // 12 is the largest value accepted; the table of rejected files has 13. In the same way
         // maxEngineCalls passes at 256 and fails at 257.
         EXPECT_EQ(c.MCP.MaxPulls, 12);
         EXPECT_EQ(c.MCP.MaxEngineCalls, 256);
         EXPECT_EQ(c.Auth.TokenFile, "/etc/tok");
         EXPECT_EQ(c.Auth.Token, "secret");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument says whether a missing file is acceptable. It is false here, so a file
    // that was not written fails the case instead of passing on defaults.
    auto got = LoadAgent(write(c.json), "oci", false);
    // Has to stop the test before the result is dereferenced, since a failed load holds no
    // settings. The remaining cases are then skipped.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    c.check(*got);
  }
}

TEST_F(ConfigFile, BadContentFailsTheWholeLoad) {
  struct Case {
    // Only a part of the message is matched: usually the member's name, so a user can find the
    // wrong value, or the full sentence where a limit is exceeded.
    std::string_view json, wantMessagePart;
  };
  // Covers broken syntax, wrong types and values past a limit. Numbers are not converted: "9743"
  // in quotes and 1.5 both fail for an integer member.
  const Case cases[] = {
      {"", "json: "},
      {"{", "json: "},
      {"[]", "array"},
      {R"({"listenPort":"9743"})", "listenPort"},
      {R"({"listenPort":1.5})", "listenPort"},
      {R"({"hostname":5})", "hostname"},
      {R"({"mcp":{"sessionTtlSec":"60"}})", "sessionTtlSec"},
      {R"({"mcp":{"allowedOrigins":"https://ui"}})", "allowedOrigins"},
      {R"({"labels":{"a":1}})", "labels"},
      {R"({"auth":{"token":true}})", "token"},
      {R"({"mcp":{"readOnly":"yes"}})", "readOnly"},
      {R"({"jail":{"createParent":"no"}})", "createParent"},
      {R"({"jail":{"parentChildrenMax":"256"}})", "parentChildrenMax"},
      {R"({"mcp":{"maxPulls":13}})",
       "mcp.maxPulls 13 is over 12: pulls would leave too few of the 16 tool workers"},
      {R"({"mcp":{"maxEngineCalls":257}})",
       "mcp.maxEngineCalls 257 is over 256: that many held engine calls would each keep a "
       "connection and their answers"},
      {R"({"mcp":{"maxEngineCalls":"8"}})", "maxEngineCalls"},
      {R"({"mcp":"x"})", "json: "},
      {R"({"engine":{"timeoutSec":"30"}})", "timeoutSec"},
      {R"({"engine":{"timeoutSec":3601}})",
       "engine.timeoutSec 3601 is over 3600: the bound on one exchange with the engine is at "
       "most an hour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Passing true shows that tolerance for a missing file does not extend to bad content: even a
    // file of zero bytes exists, so it is an error and not a set of defaults.
    auto got = LoadAgent(write(c.json), "oci", true);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.wantMessagePart), std::string::npos)
        << got.error().Message();
  }
}

TEST_F(ConfigFile, MissingUnreadableAndDirectory) {
  const std::string missing = dir_ + "/absent.json";

  auto allowed = LoadAgent(missing, "oci", true);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->MCP.Listen, "127.0.0.1:9743");

  // An empty path means no file was asked for, so defaults come back even though the flag forbids
  // a missing file.
  auto empty = LoadAgent("", "oci", false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->MCP.Listen, "127.0.0.1:9743");

  auto refused = LoadAgent(missing, "oci", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "open " + missing + ": no such file or directory");
  // Callers can tell a missing file from other failures by this check, without comparing message
  // text.
  EXPECT_TRUE(IsNotExist(refused.error()));

  // A directory is never "missing", whatever the flag says.
  auto directory = LoadAgent(dir_, "oci", true);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir_ + ": is a directory");

  if (geteuid() != 0) {  // root reads anything
    const std::string locked = write("{}", "locked.json");
    // Mode 0 removes read permission, so the file exists but cannot be opened. The flag is true
    // below, yet the load must fail: only absence is forgiven.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    auto denied = LoadAgent(locked, "oci", true);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Message(), "open " + locked + ": permission denied");
  }
}

// Shows that LoadJSON merges: with no file the target stays as it was, and with one only the
// members present in it change.
TEST_F(ConfigFile, LoadJSONLeavesTargetUntouchedWithoutAFile) {
  AgentConfig c;
  c.HostID = "kept";
  ASSERT_TRUE(LoadJSON("", c, false).has_value());
  ASSERT_TRUE(LoadJSON(dir_ + "/absent.json", c, true).has_value());
  EXPECT_EQ(c.HostID, "kept");
  EXPECT_EQ(c.LogLevel, "");  // LoadJSON itself never normalises

  // The file names logLevel alone, so hostId must survive this second load into the same struct.
  ASSERT_TRUE(LoadJSON(write(R"({"logLevel":"warn"})"), c, false).has_value());
  EXPECT_EQ(c.HostID, "kept");
  EXPECT_EQ(c.LogLevel, "warn");
}

TEST(Normalize, FillsOnlyEmptyFields) {
  AgentConfig c;
  // Set before Normalize runs, because the listen address is derived from it: oci gives port 9743.
  c.Service = "oci";
  // A heartbeat of 0 or less counts as empty, so -1 is replaced by 15, while the path set below
  // must stay.
  c.HeartbeatIntervalSec = -1;
  c.MCP.Path = "/x/sse";
  Normalize(c);
  EXPECT_EQ(c.Hostname, DefaultAgent().Hostname);
  EXPECT_EQ(c.ListenAddr, "127.0.0.1");
  EXPECT_EQ(c.HeartbeatIntervalSec, 15);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.MCP.Path, "/x/sse");
  EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743");

  // With no service set, the listen address falls back to the shared port 9740.
  AgentConfig anonymous;
  Normalize(anonymous);
  EXPECT_EQ(anonymous.MCP.Listen, "127.0.0.1:9740");
}

}  // namespace
}  // namespace quillfen::config
