// The sample configuration installed beside the real one. Operators copy and
// edit it, so it must load, and every key in it must be one the agent reads:
// the loader ignores unknown members, so a misspelt key would silently do
// nothing. A key is known when a value of the wrong type for it fails the
// load.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace quillfen {
namespace {

std::string sampleText() {
  std::ifstream in(QUILLFEN_SOURCE_DIR "/packaging/oci.json.sample.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const std::string placeholder = "%%PREFIX%%";
  for (size_t at; (at = s.find(placeholder)) != std::string::npos;)
    s.replace(at, placeholder.size(), "/usr/local");
  return s;
}

// wrongTypeFor gives a value the loader must refuse where `v` is expected.
json::value wrongTypeFor(const json::value& v) {
  if (v.is_string()) return 7;
  return "text";
}

TEST(Sample, LoadsWithItsDocumentedValues) {
  config::AgentConfig c = config::DefaultAgent();
  const std::string text = sampleText();
  ASSERT_FALSE(text.empty()) << "packaging/oci.json.sample.in is missing";
  auto r = config::Decode(text, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.MCP.Listen, "127.0.0.1:9743");
  EXPECT_EQ(c.MCP.Path, "/mcp/sse");
  EXPECT_EQ(c.MCP.StreamPath, "/mcp");
  EXPECT_EQ(c.MCP.AuditTrail, "/var/log/quillfen/oci/audit.jsonl");
  EXPECT_EQ(c.MCP.MaxPulls, config::DefaultMaxPulls);
  EXPECT_EQ(c.MCP.MaxEngineCalls, config::DefaultMaxEngineCalls);
  EXPECT_EQ(c.Auth.TokenFile, "/usr/local/etc/quillfen/oci.token");
  EXPECT_EQ(c.Auth.Token, "");
  // Empty identity fields mean "detect"; a value here would pin every host
  // installed from the sample to one identity.
  EXPECT_EQ(c.HostID, "");
  EXPECT_EQ(c.InstanceID, "");
  EXPECT_EQ(c.Jail.ParentChildrenMax, 256);
  EXPECT_TRUE(c.Jail.CreateParent);
  EXPECT_EQ(c.Engine.TimeoutSec, config::DefaultEngineTimeoutSec);
}

TEST(Sample, EveryKeyIsOneTheAgentReads) {
  const json::value sample = json::parse(sampleText());
  ASSERT_TRUE(sample.is_object());
  // Each leaf as a path: the top-level members, and those of the sections.
  std::vector<std::vector<std::string>> keys;
  for (const auto& [name, value] : sample.as_object()) {
    if (name == "mcp" || name == "auth" || name == "jail" || name == "engine") {
      ASSERT_TRUE(value.is_object()) << name;
      for (const auto& member : value.as_object())
        keys.push_back({std::string(name), std::string(member.key())});
    } else {
      keys.push_back({std::string(name)});
    }
  }
  EXPECT_GE(keys.size(), 25u);
  for (const auto& path : keys) {
    json::value changed = sample;
    json::value* slot = &changed;
    for (const auto& k : path) slot = &slot->as_object()[k];
    *slot = wrongTypeFor(*slot);
    config::AgentConfig c = config::DefaultAgent();
    auto text = EncodeJSON(changed);
    ASSERT_TRUE(text);
    std::string name = path[0];
    if (path.size() > 1) name += "." + path[1];
    EXPECT_FALSE(config::Decode(*text, c))
        << "the sample's key \"" << name << "\" is not one the agent reads";
  }
}

}  // namespace
}  // namespace quillfen
