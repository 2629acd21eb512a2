// Per-service declarations of what an agent can do and which resources it
// manages. The capability table gives the order a service advertises its
// capabilities in; what is advertised is what its registered tools do.
#include "agent/identity.h"

#include <set>

namespace quillfen::agent {

namespace {

// describesOnly: tools that report on the agent itself, or judge an action
// before it is taken, rather than doing anything of their own.
bool describesOnly(std::string_view tool) {
  return tool == "agent.identity" || tool == "agent.register" || tool.ends_with(".preflight");
}

}  // namespace

std::vector<std::string> DefaultCapabilities(std::string_view service) {
  if (service == "oci") {
    return {"agent.ping",       "agent.health",     "agent.heartbeat", "container.list",
            "container.get",    "container.start",  "container.stop",  "container.create",
            "container.delete", "image.list",       "image.inspect",   "image.pull",
            "image.remove",     "image.tag",        "image.prune",     "registry.probe"};
  }
  return {"agent.ping", "agent.health", "agent.heartbeat"};
}

std::vector<std::string> AdvertisedCapabilities(std::string_view service,
                                                std::vector<std::string> tools) {
  std::set<std::string> rest(std::make_move_iterator(tools.begin()),
                             std::make_move_iterator(tools.end()));
  std::vector<std::string> advertised;
  for (std::string& c : DefaultCapabilities(service))
    if (rest.erase(c) > 0) advertised.push_back(std::move(c));
  for (const std::string& t : rest)  // byte order
    if (!describesOnly(t)) advertised.push_back(t);
  return advertised;
}

std::vector<std::string> ResourceKindsFor(std::string_view service) {
  if (service == "oci") return {"container", "image"};
  return {};
}

}  // namespace quillfen::agent
