// The five agent tools every service of the family offers besides its own
// (agent.ping, agent.health, agent.heartbeat, agent.identity, agent.register)
// and the instructions text MCP clients receive at initialisation.
//
// The handlers read only the shared Runtime, so they may run on any number
// of request threads at once; none of them ever fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/registry.h"

namespace quillfen::agentsvc {

class Runtime;

// RegisterAgentTools registers the five tools, in the order above, each
// without arguments (whatever arrives is ignored). `service` and `version`
// are what agent.health reports.
void RegisterAgentTools(mcp::Registry& registry, std::shared_ptr<Runtime> rt,
                        std::string service, std::string version);

// serviceInstructions is the common preamble followed by the service's own
// workflow hint; the service name is compared exactly, letter case included.
std::string serviceInstructions(std::string_view service);

}  // namespace quillfen::agentsvc
