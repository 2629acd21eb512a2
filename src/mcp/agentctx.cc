#include "mcp/agentctx.h"

#include "base/text.h"

namespace quillfen::mcp {

std::string Peer::String() const {
  if (CommonName.empty()) return Fingerprint;
  return CommonName + " (" + Fingerprint.substr(0, 12) + ")";
}

std::string PeerString(const Peer* p) { return p == nullptr ? "anonymous" : p->String(); }

void tag_invoke(const json::value_from_tag&, json::value& v, const Peer& p) {
  json::object& o = v.emplace_object();
  Put(o, "commonName", p.CommonName);
  Put(o, "serial", p.Serial);
  Put(o, "fingerprint", p.Fingerprint);
  PutOmitEmpty(o, "issuer", p.Issuer);
  PutOmitEmpty(o, "sans", p.SANs);
}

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
