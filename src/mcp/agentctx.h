// The per-request context: who sent the request (bearer-token caller, agent
// name) and which verified client certificate it came with. Admission builds
// it once per request; dispatch, tool handlers and auditing only read it. A
// context is an immutable value: the builders return a new one, and copies
// share the caller and peer records, so handing one to the tool pool is cheap.
// Safe to read from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "httpd/peer.h"

namespace quillfen::mcp {

// Caller is the bearer-token sender of an admitted request.
struct Caller {
  std::string TokenID;     // the token's identifier part; may be empty
  std::string TokenFP;     // empty or 12 lowercase hex digits
  std::string RemoteAddr;  // client host without port (IPv6 unbracketed)
};

// Peer is the verified client certificate of a request, as the listener
// read it after the handshake.
using httpd::Peer;
using httpd::PeerString;

class RequestContext {
 public:
  RequestContext() = default;

 private:
  friend const Caller* CallerOf(const RequestContext& ctx);
  friend const std::string& Agent(const RequestContext& ctx);
  friend const Peer* ClientIdentity(const RequestContext& ctx);
  friend RequestContext withCaller(RequestContext ctx, Caller caller);
  friend RequestContext WithAgent(RequestContext ctx, std::string_view name);
  friend RequestContext withPeer(RequestContext ctx, Peer peer);

  std::shared_ptr<const Caller> caller_;  // null until admission admits the token
  std::string agent_;                     // never blank when set
  std::shared_ptr<const Peer> peer_;      // null without a verified certificate
};

// Readers. The pointers live as long as the context (or any copy of it).
const Caller* CallerOf(const RequestContext& ctx);        // null when absent
const std::string& Agent(const RequestContext& ctx);      // empty when absent
const Peer* ClientIdentity(const RequestContext& ctx);    // null when absent

// Builders return a derived context and leave `ctx` as it was.
RequestContext withCaller(RequestContext ctx, Caller caller);
// WithAgent trims white space from `name`; a blank name changes nothing.
RequestContext WithAgent(RequestContext ctx, std::string_view name);
RequestContext withPeer(RequestContext ctx, Peer peer);

}  // namespace quillfen::mcp
