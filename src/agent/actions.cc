// Per-service declarations of what an agent can do and which resources it
// manages. Fixed tables: they describe the service, not the tools that
// happen to be registered.
#include "agent/identity.h"

namespace quillfen::agent {

std::vector<std::string> DefaultCapabilities(std::string_view service) {
  if (service == "oci") {
    return {"agent.ping",       "agent.health",     "agent.heartbeat", "container.list",
            "container.get",    "container.start",  "container.stop",  "container.create",
            "container.delete", "image.list",       "image.inspect",   "image.pull",
            "image.remove",     "image.tag",        "image.prune",     "registry.probe"};
  }
  return {"agent.ping", "agent.health", "agent.heartbeat"};
}

std::vector<std::string> ResourceKindsFor(std::string_view service) {
  if (service == "oci") return {"container", "image"};
  return {};
}

}  // namespace quillfen::agent
