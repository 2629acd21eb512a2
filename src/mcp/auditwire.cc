// Tool-call auditing. With no audit sink configured nothing is recorded.
#include "mcp/auditwire.h"

#include "mcp/server.h"

namespace quillfen::mcp {

namespace {
std::function<void(const auditedCall&)>& observer() {
  static std::function<void(const auditedCall&)> f;
  return f;
}
}  // namespace

void SetAuditObserverForTest(std::function<void(const auditedCall&)> observe) {
  observer() = std::move(observe);
}

void Server::auditCall(const RequestContext& ctx, const Peer* peer, std::string_view tool,
                       std::string_view args, std::string_view result,
                       std::string_view errText) const {
  if (observer())
    observer()(auditedCall{std::string(tool), std::string(args), std::string(result),
                           std::string(errText), peer, Agent(ctx)});
  if (!Audit) return;
  // TODO(mcpcore): build the entry and append it once the audit trail lands.
}

}  // namespace quillfen::mcp
