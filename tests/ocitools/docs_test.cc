// The README and the manual page against the registry: every tool the agent
// serves is named in both, so a new tool cannot go undocumented.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agentsvc/runtime.h"
#include "agentsvc/tools.h"
#include "mcp/registry.h"
#include "ocitools/catalogue.h"
#include "testing/scripted_jails.h"

namespace quillfen::ocitools {
namespace {

// A file that cannot be opened gives empty text rather than an error, which is why the test
// asserts that both documents are non-empty before searching them.
std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(QUILLFEN_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Docs, NameEveryToolTheAgentServes) {
  agentsvc::Runtime rt(config::AgentConfig{}, agent::Identity{}, nullptr);
  mcp::Registry registry;
  // The deleter does nothing because rt lives on the stack and must not be freed through the
  // shared pointer. rt is declared before the registry, so it outlives the tools registered there.
  agentsvc::RegisterAgentTools(registry, std::shared_ptr<agentsvc::Runtime>(&rt, [](auto*) {}),
                               "oci", "test");
  Catalogue catalogue(std::make_shared<testenv::ScriptedJails>());
  ASSERT_TRUE(catalogue.Register(rt, registry, {.Endpoint = "/nonexistent/engine.sock"}, {}));

  const std::string readme = sourceFile("README.md");
  const std::string manual = sourceFile("man/quillfen-oci.8");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  const std::vector<mcp::Tool> tools = registry.List();
  ASSERT_FALSE(tools.empty());
  for (const mcp::Tool& t : tools) {
    SCOPED_TRACE(t.Name);
    // The backticks on both sides make the match a whole name: a longer tool name that merely
    // begins with this one does not count as its mention.
    EXPECT_NE(readme.find("`" + t.Name + "`"), std::string::npos) << "not in README.md";
    EXPECT_NE(manual.find(".Ic " + t.Name), std::string::npos) << "not in quillfen-oci.8";
  }
}

}  // namespace
}  // namespace quillfen::ocitools
