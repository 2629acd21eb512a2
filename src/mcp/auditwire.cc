// Tool-call auditing. With no audit sink configured nothing is recorded.
#include "mcp/server.h"

namespace quillfen::mcp {

void Server::auditCall(const RequestContext&, const Peer*, std::string_view, std::string_view,
                       std::string_view, std::string_view) const {
  if (!Audit) return;
  // TODO(mcpcore): build and append the entry once the audit trail exists.
}

}  // namespace quillfen::mcp
