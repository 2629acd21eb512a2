// Tool-call auditing. With no audit sink configured nothing is recorded. An
// audit that cannot be written is logged and otherwise ignored: the caller
// still gets the tool's answer.
#include "mcp/auditwire.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit/trail.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

std::function<void(const auditedCall&)>& observer() {
  static std::function<void(const auditedCall&)> f;
  return f;
}

constexpr std::string_view hiddenReason = "failed; see the service log for the reason";

constexpr std::string_view sensitiveParts[] = {
    "password", "passwd", "secret", "token", "credential",
    "passphrase", "privatekey", "private_key", "apikey", "api_key",
};

bool optedIn(std::string_view tool, const std::vector<std::string>& optIn) {
  return std::find(optIn.begin(), optIn.end(), tool) != optIn.end();
}

// asFloats turns every number into a 64-bit float, as the trail records
// argument values: an integer beyond 2^53 becomes the nearest float. False
// when a number is out of a float's range (1e400), which JSON cannot write.
bool asFloats(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: v = static_cast<double>(v.get_int64()); return true;
    case json::kind::uint64: v = static_cast<double>(v.get_uint64()); return true;
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
      for (json::value& e : v.get_array())
        if (!asFloats(e)) return false;
      return true;
    case json::kind::object:
      for (auto& m : v.get_object())
        if (!asFloats(m.value())) return false;
      return true;
    default: return true;
  }
}

// addArgumentKeys records the member names of an object, never their values.
void addArgumentKeys(audit::JSONMap& summary, std::string_view args) {
  auto parsed = ParseJSON(args);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return;
  std::set<std::string> names;  // byte order, each name once
  if (parsed->is_object())
    for (const auto& m : parsed->get_object()) names.emplace(m.key());
  json::array keys;
  for (const std::string& name : names) {
    if (keys.size() == maxArgumentKeys) break;
    if (name.size() > maxArgumentKeyBytes)
      keys.emplace_back(name.substr(0, maxArgumentKeyBytes) + "...");
    else
      keys.emplace_back(name);
  }
  if (names.size() > maxArgumentKeys)
    summary["argumentKeysOmitted"] = static_cast<int64_t>(names.size() - maxArgumentKeys);
  summary["argumentKeys"] = std::move(keys);
}

// addArguments records the values; the limit is on the size as received.
void addArguments(audit::JSONMap& summary, size_t received, std::string_view args) {
  if (received > maxAuditedArgumentBytes) {
    summary["argumentsOmitted"] = std::to_string(received) + " bytes, over the " +
                                  std::to_string(maxAuditedArgumentBytes) + " limit";
    return;
  }
  auto parsed = ParseJSON(args);
  if (!parsed || !asFloats(*parsed)) return;  // unreadable as floats: the digest alone
  summary["arguments"] = redact(*parsed);
}

// durable resumes the caller on its own executor once line `seq` of the
// trail is on disk, or can no longer be: the sink's flusher completes it, so
// no thread is held meanwhile.
net::awaitable<Result<void>> durable(audit::Sink& sink, uint64_t seq) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(Result<void>)>(
      [&sink, seq](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        sink.WhenDurable(seq, [held](Result<void> r) {
          const auto home = net::get_associated_executor(*held);
          net::post(home, [held, r = std::move(r)]() mutable { (*held)(std::move(r)); });
        });
      },
      net::use_awaitable);
}

}  // namespace

void SetAuditObserverForTest(std::function<void(const auditedCall&)> observe) {
  observer() = std::move(observe);
}

bool isSensitive(std::string_view name) {
  std::string folded = ToLowerASCII(name);
  std::erase(folded, '-');
  return std::any_of(std::begin(sensitiveParts), std::end(sensitiveParts),
                     [&](std::string_view part) { return folded.find(part) != std::string::npos; });
}

json::value redact(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    out.reserve(v.get_object().size());
    for (const auto& m : v.get_object())
      out.insert_or_assign(m.key(), isSensitive(m.key()) ? json::value("[redacted]")
                                                         : redact(m.value()));
    return out;
  }
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& e : v.get_array()) out.push_back(redact(e));
    return out;
  }
  return v;
}

audit::Actor actorOfCtx(const RequestContext& ctx, const Peer* peer, const Caller* caller) {
  audit::Actor a;
  if (const std::string& agent = Agent(ctx); !agent.empty()) {
    a.APIKeyID = agent;
    a.ServiceName = "agent";
  } else if (peer != nullptr) {
    a.APIKeyID = peer->Fingerprint;
    a.ServiceName = peer->CommonName;
  } else if (caller != nullptr && !caller->TokenID.empty()) {
    a.APIKeyID = caller->TokenID;
    a.ServiceName = "bearer-token";
  } else if (caller != nullptr && !caller->TokenFP.empty()) {
    a.APIKeyID = "fp:" + caller->TokenFP;
    a.ServiceName = "bearer-token";
  } else {
    a.ServiceName = "unidentified";
  }
  return a;
}

audit::JSONMap argSummary(const audit::Sink& sink, std::string_view tool, callArguments args,
                          const std::vector<std::string>& optIn) {
  audit::JSONMap summary;
  if (args.received.empty()) return summary;
  // The digest covers the bytes as sent, so it proves exactly what arrived;
  // names and values are the ones the tool used.
  summary["argsDigest"] = sink.Digest(args.received);
  if (optedIn(tool, optIn))
    addArguments(summary, args.received.size(), args.used);
  else
    addArgumentKeys(summary, args.used);
  return summary;
}

audit::JSONMap argSummary(const audit::Sink& sink, std::string_view tool, std::string_view args,
                          const std::vector<std::string>& optIn) {
  return argSummary(sink, tool, callArguments{args, args}, optIn);
}

net::awaitable<void> serverCore::auditCall(const RequestContext& ctx, const Peer* peer,
                                           std::string_view tool, const callArguments& args,
                                           std::string_view result,
                                           std::string_view errText) const {
  if (observer())
    observer()(auditedCall{std::string(tool), std::string(args.received), std::string(result),
                           std::string(errText), peer, Agent(ctx)});
  if (!opts.Audit) co_return;

  // Every call leaves its entry: client text is cut so that even the
  // largest request makes a line within the trail's limit.
  const std::string name = echoText(tool);
  audit::Entry e = audit::New(name, "tool", name, result);
  const Caller* caller = CallerOf(ctx);
  e.Actor = actorOfCtx(ctx, peer, caller);
  if (caller != nullptr && !caller->RemoteAddr.empty()) e.Actor.SourceIP = caller->RemoteAddr;
  e.Where = opts.Addr;
  // Error texts may carry argument values, so only opted-in tools keep them;
  // a cancel is the server's own word and carries none.
  if (!errText.empty())
    e.Why = optedIn(tool, opts.AuditArgumentsFor) || errText == cancelledReason
                ? echoText(errText)
                : std::string(hiddenReason);
  e.After = argSummary(*opts.Audit, tool, args, opts.AuditArgumentsFor);
  Result<void> written;
  // The other calls running end in entries too: their lines may share this
  // one's flush.
  const size_t others = calls.size() > 0 ? calls.size() - 1 : 0;
  if (auto seq = opts.Audit->Append(e, others); !seq)
    written = Fail(seq.error());
  else
    written = co_await durable(*opts.Audit, *seq);
  if (!written)
    Log("mcp: AUDIT WRITE FAILED for " + logText(tool) + ": " + written.error().Message());
}

}  // namespace quillfen::mcp
