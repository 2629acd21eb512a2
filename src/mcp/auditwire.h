// Tool-call auditing hooks of the server (Server::auditCall lives in
// auditwire.cc). Dispatch reports every call that names a tool; with no
// audit sink nothing is recorded.
#pragma once

#include <functional>
#include <string>

#include "mcp/agentctx.h"

namespace quillfen::mcp {

// auditedCall is one report as dispatch made it.
struct auditedCall {
  std::string tool;
  std::string args;  // the "arguments" bytes as received; empty when absent
  std::string result;  // "success", "failure" or "denied"
  std::string errText;
  const Peer* peer = nullptr;  // valid only during the observer call
  std::string agent;
};

// SetAuditObserverForTest sees every report, sink or not; an empty function
// removes it. Not for concurrent use with dispatch.
void SetAuditObserverForTest(std::function<void(const auditedCall&)> observe);

}  // namespace quillfen::mcp
