// audited collects every tool call's audit report while it lives, so a test
// can check what dispatch reported without an audit trail on disk.
#pragma once

#include <mutex>
#include <vector>

#include "mcp/auditwire.h"

namespace quillfen::mcp::testing {

struct audited {
  std::mutex mu;
  std::vector<auditedCall> calls;
  audited() {
    SetAuditObserverForTest([this](const auditedCall& c) {
      std::lock_guard lock(mu);
      calls.push_back(c);
    });
  }
  ~audited() { SetAuditObserverForTest({}); }
  std::vector<auditedCall> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

}  // namespace quillfen::mcp::testing
