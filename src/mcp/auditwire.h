// Tool-call auditing of the server (serverCore::auditCall lives in auditwire.cc).
// Dispatch reports every call that names a tool; with an audit sink each
// report becomes one trail line: the tool, its outcome, who called from
// where, and a summary of the arguments that proves what was passed without
// keeping values, unless the operator opted the tool in. Everything here
// works on its own data and is safe from many threads; the sink serialises
// the appends.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "base/json.h"
#include "mcp/agentctx.h"

namespace quillfen::audit {
class Sink;
}

namespace quillfen::mcp {

// callArguments are one call's arguments twice: as received, which the
// entry's digest covers, and as its tool read them (Registry::ArgumentsFor),
// which the entry records.
struct callArguments {
  std::string_view received;  // empty when the call had no "arguments"
  std::string_view used;
};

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

// Argument summaries: names are kept up to these limits, values of opted-in
// tools up to this size.
inline constexpr size_t maxArgumentKeys = 64;
inline constexpr size_t maxArgumentKeyBytes = 128;
inline constexpr size_t maxAuditedArgumentBytes = 65536;

// actorOfCtx names who called: an agent name first, then a verified client
// certificate, then the bearer token's identifier or fingerprint, else
// "unidentified". `caller` may be null; the source address is not set here.
audit::Actor actorOfCtx(const RequestContext& ctx, const Peer* peer, const Caller* caller);

// argSummary is what the entry's "after" holds for a call's arguments: the
// keyed digest of the exact bytes received, plus the sorted member names, or,
// for a tool in `optIn`, the values with sensitive members redacted, both as
// the tool read them. Empty when the call carried no arguments at all.
audit::JSONMap argSummary(const audit::Sink& sink, std::string_view tool, callArguments args,
                          const std::vector<std::string>& optIn);
// The same for arguments that reached no tool, or reached it as received.
audit::JSONMap argSummary(const audit::Sink& sink, std::string_view tool, std::string_view args,
                          const std::vector<std::string>& optIn);

// redact copies `v`, replacing the value of every member with a sensitive
// name, at any depth, by "[redacted]".
json::value redact(const json::value& v);

// isSensitive reports whether a member name looks like it holds a secret.
bool isSensitive(std::string_view name);

}  // namespace quillfen::mcp
