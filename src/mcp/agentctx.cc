#include "mcp/agentctx.h"

#include "base/text.h"

namespace quillfen::mcp {

const Caller* CallerOf(const RequestContext& ctx) { return ctx.caller_.get(); }
const std::string& Agent(const RequestContext& ctx) { return ctx.agent_; }
const Peer* ClientIdentity(const RequestContext& ctx) { return ctx.peer_.get(); }

RequestContext withCaller(RequestContext ctx, Caller caller) {
  ctx.caller_ = std::make_shared<const Caller>(std::move(caller));
  return ctx;
}

RequestContext WithAgent(RequestContext ctx, std::string_view name) {
  name = TrimSpace(name);
  if (!name.empty()) ctx.agent_ = std::string(name);
  return ctx;
}

RequestContext withPeer(RequestContext ctx, Peer peer) {
  ctx.peer_ = std::make_shared<const Peer>(std::move(peer));
  return ctx;
}

}  // namespace quillfen::mcp
