// The agent's tools as a client sees them, the one table the tests hold:
// each tool's name with the hints tools/list gives it. A new tool is one row.
#pragma once

#include <map>
#include <string>

namespace quillfen::testenv {

struct ToolHints {
  std::string title;
  bool readOnly, destructive, idempotent, openWorld;
};

// ServiceTools, by name (the order tools/list gives them).
inline const std::map<std::string, ToolHints> ServiceTools = {
    {"agent.health", {"Agent health", true, false, true, false}},
    {"agent.heartbeat", {"Agent heartbeat", true, false, true, false}},
    {"agent.identity", {"Agent identity", true, false, true, false}},
    {"agent.ping", {"Ping agent", true, false, true, false}},
    {"agent.register", {"Agent registration document", true, false, true, false}},
    {"container.create", {"Create container", false, false, false, false}},
    {"container.delete", {"Delete container", false, true, true, false}},
    {"container.get", {"Get container", true, false, true, false}},
    {"container.list", {"List containers", true, false, true, false}},
    {"container.preflight", {"Container preflight", true, false, true, false}},
    {"container.start", {"Start container", false, false, true, false}},
    {"container.stop", {"Stop container", false, true, true, false}},
    {"image.history", {"Image history", true, false, true, false}},
    {"image.inspect", {"Inspect image", true, false, true, false}},
    {"image.list", {"List images", true, false, true, false}},
    {"image.pull", {"Pull image", false, false, true, true}},
    {"image.remove", {"Remove image", false, true, true, false}},
    {"registry.probe", {"Probe OCI engine", true, false, true, false}},
};

}  // namespace quillfen::testenv
