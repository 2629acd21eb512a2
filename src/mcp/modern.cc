// The modern era of the Streamable endpoint (revision 2026-07-28 and later).
// A modern client sends every request on its own: no initialize, no
// session, no GET stream. Each request names its revision and client
// capabilities in params._meta, and mirrors the revision, the method and
// (for the three methods that name a target) that target in headers. Each is
// checked, answered through the same dispatch as a session's request, and
// forgotten; a result says it is complete and who answered, and the list
// results and resources/read say how long they may be cached.
//
// A tools/call is a Call of its own request alone: the client closing the
// connection (the event stream of a call that asked for progress, or the
// wait for a JSON answer) cancels it, as notifications/cancelled does in a
// session, and nothing more is sent for it.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/internal.h"
#include "mcp/registry.h"

namespace quillfen::mcp {

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view serverInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view subscriptionKey = "io.modelcontextprotocol/subscriptionId";

constexpr int64_t invalidRequest = -32600;
constexpr int64_t methodNotFound = -32601;
constexpr int64_t invalidParams = -32602;
constexpr int64_t headerMismatch = -32020;
constexpr int64_t unsupportedVersion = -32022;

using jsonMap = std::map<std::string, json::value>;

// servedRevisions: every revision this endpoint speaks, the stateless ones
// first; a legacy one is reached through initialize.
json::array servedRevisions() {
  json::array out;
  for (auto v : ModernProtocolVersions) out.emplace_back(v);
  for (auto v : SupportedProtocolVersions) out.emplace_back(v);
  return out;
}

// fault is a refusal before dispatch: its HTTP status and JSON-RPC error.
struct fault {
  http::status status = http::status::bad_request;
  int64_t code = 0;
  std::string message;
  std::optional<json::value> data;
};

fault mismatch(std::string message) {
  return fault{http::status::bad_request, headerMismatch, "Header mismatch: " + std::move(message),
               std::nullopt};
}

// headerText decodes a mirrored header value: the "=?base64?...?=" form
// (its markers exactly so) as the bytes it carries, any other value as it
// stands, which must then be visible ASCII, blanks and tabs. nullopt when
// neither reads.
std::optional<std::string> headerText(std::string_view value) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  if (value.size() >= open.size() + close.size() && value.starts_with(open) &&
      value.ends_with(close))
    return DecodeBase64(value.substr(open.size(), value.size() - open.size() - close.size()));
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b > 0x7e) return std::nullopt;
  }
  return std::string(value);
}

// header is a request header's first value as it stands in the request,
// "" when absent.
std::string_view header(const http::request_header<>& h, std::string_view name) {
  auto it = h.find(beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

// The headers that mirror the body. Each must come once: a gateway that
// reads another of its values than this server does would route, allow or
// log another request than the one that runs.
constexpr std::string_view mirroredHeaders[] = {"Mcp-Method", "Mcp-Name", "MCP-Protocol-Version"};

std::optional<fault> repeatedMirror(const http::request_header<>& h) {
  for (std::string_view name : mirroredHeaders)
    if (h.count(beast::string_view(name.data(), name.size())) > 1)
      return mismatch(std::string(name) + " header repeated");
  return std::nullopt;
}

// check applies the rules every modern request meets before dispatch, in
// this order: no mirrored header repeated, the mirrored method, the
// revision header, the _meta fields, the revision header against _meta, a
// revision this server speaks, a method it knows, and the mirrored target.
// `found` is the method's entry.
std::optional<fault> check(const http::request_header<>& h, const request& req,
                           const method* found) {
  if (auto repeated = repeatedMirror(h)) return repeated;
  const std::string_view method = TrimSpace(header(h, "Mcp-Method"));
  if (method.empty()) return mismatch("Mcp-Method header required");
  if (method != req.Method)
    return mismatch("Mcp-Method header value " + logText(method) + " does not match body value " +
                    logText(req.Method));
  const std::string_view revision = TrimSpace(header(h, "MCP-Protocol-Version"));
  if (revision.empty()) return mismatch("MCP-Protocol-Version header required");

  const requestMeta& meta = req.Fields.Meta;
  if (!meta.Object || !meta.Revision.LastIsText())
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(metaRevisionKey) +
                     " (a string)",
                 std::nullopt};
  if (meta.Capabilities != json::kind::object)
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(metaCapabilitiesKey) +
                     " (an object)",
                 std::nullopt};
  const std::string_view requested = meta.Revision.Text;
  if (revision != requested)
    return mismatch("MCP-Protocol-Version header value " + logText(revision) +
                    " does not match body value " + logText(requested));
  if (std::ranges::find(ModernProtocolVersions, requested) == ModernProtocolVersions.end()) {
    json::object data;
    data["supported"] = servedRevisions();
    data["requested"] = requested;
    return fault{http::status::bad_request, unsupportedVersion, "Unsupported protocol version",
                 json::value(std::move(data))};
  }

  if (found == nullptr)
    return fault{http::status::not_found, methodNotFound,
                 "Method not found: " + logText(req.Method), std::nullopt};
  if (found->target.empty()) return std::nullopt;
  const std::string_view raw = TrimSpace(header(h, "Mcp-Name"));
  if (raw.empty()) return mismatch("Mcp-Name header required for " + req.Method);
  const auto named = headerText(raw);
  if (!named) return mismatch("Mcp-Name header value " + logText(raw) + " is not valid");
  const textParam& target = found->target == "uri" ? req.Fields.URI : req.Fields.Name;
  if (!target.LastIsText() || target.Text != *named)
    return mismatch("Mcp-Name header value " + logText(*named) + " does not match params." +
                    std::string(found->target));
  return std::nullopt;
}

// completion is what this era adds to a dispatched result, as members
// for the end of its object: that it is complete, who answered (name and
// version, nothing of the host, since results may be cached for any
// caller), and the cache hints. Written straight as text, since every
// answer carries it; no result of dispatch holds any of these members.
std::string completion(const serverCore& srv, const cacheHint& cache) {
  std::string out = R"("resultType":"complete","_meta":{)";
  AppendJSONString(out, serverInfoKey);
  out += ":{";
  const auto& known = srv.opts.ServerInfo;
  bool first = true;
  for (std::string_view key : {"name", "version"}) {
    auto it = known.find(std::string(key));
    if (it == known.end()) continue;
    if (!std::exchange(first, false)) out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, it->second);
  }
  out += "}}";
  if (cache.ttlMs >= 0) {
    out += R"(,"ttlMs":)" + std::to_string(cache.ttlMs) + R"(,"cacheScope":)";
    AppendJSONString(out, cache.scope);
  }
  return out;
}

// A read of an unknown resource names the URI it could not find.
void addMissingURI(response& r, const textParam& uri) {
  if (!r.Error || r.Error->Code != invalidParams) return;
  if (uri.LastIsText() && !uri.Text.empty())
    r.Error->Data = json::value_from(jsonMap{{"uri", json::string(uri.Text)}});
}

// answerWith writes `r`, a result completed with `completed` (see
// completion) or an error.
http::response<http::string_body> answerWith(const Exchange& ex, http::status status,
                                             response r, std::string_view completed = {}) {
  auto res = httpd::NewResponse(ex, status);
  res.set(http::field::content_type, "application/json");
  res.body() = rpcBody(std::move(r), completed);
  return res;
}

std::string eventFrame(std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

// runCall dispatches the call into `out`; cancelOnLeave cancels it when the
// client goes away first, then waits for the call to return, so the call
// always finishes first and ends the other.
net::awaitable<void> runCall(serverCore& srv, const RequestContext& callCtx,
                             const request& req, Call& call, const progressSink& progress,
                             response& out) {
  response r = co_await dispatchCall(srv, callCtx, ModernProtocolVersions.front(), req, call,
                                     progress);
  out = std::move(r);
}

net::awaitable<void> cancelOnLeave(Exchange& ex, Call& call, bool& gone) {
  co_await ex.clientGone();
  auto cs = co_await net::this_coro::cancellation_state;
  if (cs.cancelled() != net::cancellation_type::none) co_return;  // the call finished first
  gone = true;
  call.cancel();
  net::steady_timer until(co_await net::this_coro::executor,
                          std::chrono::steady_clock::time_point::max());
  co_await until.async_wait(tuple);
}

// quickTool: the named tool answers at once, leaving nothing to cancel.
bool quickTool(const serverCore& srv, std::string_view name) {
  if (!srv.opts.Tools) return false;
  const Registry::EntryPtr tool = srv.opts.Tools->Find(name);
  return tool && tool->quick;
}

// answerCall runs one tools/call, whose params `p` read (its tool name
// among them). One that asked for progress, from a client that takes event
// streams, is answered on an event stream of its own: the reports, then the
// answer.
net::awaitable<void> answerCall(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                const request& req) {
  using namespace net::experimental::awaitable_operators;
  auto call = std::make_shared<Call>();
  const RequestContext callCtx = withCall(ctx, call);
  bool gone = false;
  const bool streamed = wantsProgress(req) && acceptsEventStream(ex.req());
  bool open = false;
  if (streamed) {
    auto head = eventStreamHeaders(ex);
    head.set(http::field::connection, "close");  // the stream ends with this one answer
    open = co_await ex.startStream(std::move(head));
  }
  progressSink send;
  if (streamed) {
    send = [&ex, &open, &gone](std::string message) -> net::awaitable<bool> {
      if (!open || gone) co_return false;
      open = co_await ex.writeFrame(eventFrame(message));
      co_return open;
    };
  }
  response r;
  if (streamed || !quickTool(srv, req.Fields.Name.Value())) {
    co_await (runCall(srv, callCtx, req, *call, send, r) || cancelOnLeave(ex, *call, gone));
  } else {
    // A quick tool has nothing to cancel (even when the call waits on the
    // pool for its audit entry to be written): no watch for the client
    // leaving.
    co_await runCall(srv, callCtx, req, *call, send, r);
  }
  if (gone || cancelledAnswer(r)) co_return;  // nothing more is sent for a cancelled call
  const std::string completed = completion(srv, cacheHint{});  // an answer to a call is not cached
  if (!streamed) {
    auto reply = answerWith(ex, http::status::ok, std::move(r), completed);
    co_await ex.respond(std::move(reply));
    co_return;
  }
  if (!open) co_return;
  auto encoded = encodeResponse(r, completed);
  if (!encoded) encoded = encodeResponse(errorResponse(req.ID, -32603, "response encoding failed"));
  co_await ex.writeFrame(eventFrame(*encoded));
}

net::awaitable<void> keepAliveLoop(serverCore& srv, Exchange& ex) {
  net::steady_timer tick(co_await net::this_coro::executor);
  for (;;) {
    tick.expires_after(srv.keepAlive());
    auto [ec] = co_await tick.async_wait(tuple);
    if (ec || !co_await ex.writeFrame(": ping\n\n")) co_return;
  }
}

net::awaitable<void> sleepFor(Duration span) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(span);
  co_await timer.async_wait(tuple);
}

// listenSlot holds one place under the cap on listen streams; empty when
// none is left.
class listenSlot {
 public:
  explicit listenSlot(serverCore& srv) {
    const int cap = srv.maxListenStreams();
    if (cap > 0 && srv.listenStreams >= cap) return;
    held_ = &srv;
    ++srv.listenStreams;
  }
  ~listenSlot() {
    if (held_ != nullptr) --held_->listenStreams;
  }
  listenSlot(const listenSlot&) = delete;
  listenSlot& operator=(const listenSlot&) = delete;
  explicit operator bool() const { return held_ != nullptr; }

 private:
  serverCore* held_ = nullptr;
};

// answerListen opens a subscription. No list of this server ever changes,
// so it honours none of the filter's notification types: the
// acknowledgement names an empty filter, and the stream carries keep-alive
// comments only, until the client leaves, a write misses its deadline,
// shutdown closes the connection, or its lifetime is over. A stream holds
// no session, so nothing else bounds how many one caller keeps or for how
// long: they have a cap of their own, below the connection cap, and the
// client whose stream ends reopens it.
net::awaitable<void> answerListen(serverCore& srv, Exchange& ex, const request& req) {
  using namespace net::experimental::awaitable_operators;
  const listenSlot slot(srv);
  if (!slot) {
    srv.listenRefusals.note();
    if (const int refused = srv.listenRefusals.due(std::chrono::steady_clock::now()); refused > 0)
      Log("mcp: refusing subscriptions/listen, listen stream cap " +
          std::to_string(srv.maxListenStreams()) + " reached (" + std::to_string(refused) +
          " refused since the last such line)");
    auto res = httpErr(ex, http::status::service_unavailable,
                       "listen stream capacity reached; retry shortly");
    res.set(http::field::retry_after, "5");
    co_await ex.respond(std::move(res));
    co_return;
  }
  auto head = eventStreamHeaders(ex);
  head.set(http::field::connection, "close");
  if (!co_await ex.startStream(std::move(head))) co_return;
  std::string ack = R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
                    R"("params":{"_meta":{")" +
                    std::string(subscriptionKey) + "\":" + compactJSON(req.ID.text) +
                    R"(},"notifications":{}}})";
  if (!co_await ex.writeFrame(eventFrame(ack))) co_return;
  co_await (keepAliveLoop(srv, ex) || ex.clientGone() || sleepFor(srv.listenLifetime()));
}

}  // namespace

int serverCore::maxListenStreams() const {
  constexpr int defaultCap = 64;
  if (opts.MaxListenStreams > 0) return opts.MaxListenStreams;
  if (opts.MaxListenStreams < 0) return 0;
  const size_t connections = opts.Limits.maxConnections();
  if (connections == 0) return defaultCap;
  return static_cast<int>(std::clamp<size_t>(connections / 4, 1, defaultCap));
}

Duration serverCore::listenLifetime() const {
  constexpr Duration defaultLifetime = 10min;
  return opts.ListenLifetime > Duration::zero() ? opts.ListenLifetime : defaultLifetime;
}

bool modernRequest(const http::request_header<>& h, const request& req) {
  if (!header(h, "Mcp-Session-Id").empty()) return false;
  // Any of the values of a repeated header selects this era, whose checks
  // refuse the repetition.
  const auto [first, last] = h.equal_range("MCP-Protocol-Version");
  for (auto it = first; it != last; ++it)
    if (modernRevision(TrimSpace(std::string_view(it->value())))) return true;
  const requestMeta& meta = req.Fields.Meta;
  return meta.Object && (meta.Revision.Last || meta.Capabilities);
}

// The capabilities say what this era answers: every resource and prompt
// method is served (on empty tables they list nothing and find nothing),
// and no list ever changes.
response answerDiscover(const serverCore& srv, const Registry&, const RequestContext&,
                        std::string_view, const request&, response resp) {
  resp.Result = json::value_from(jsonMap{
      {"supportedVersions", servedRevisions()},
      {"capabilities", json::value_from(jsonMap{{"tools", json::object()},
                                                {"resources", json::object()},
                                                {"prompts", json::object()}})},
      {"instructions", json::string(instructionsOf(srv))},
  });
  return resp;
}

response answerTemplates(const serverCore&, const Registry&, const RequestContext&,
                         std::string_view, const request&, response resp) {
  resp.Result = json::value_from(jsonMap{{"resourceTemplates", json::array()}});
  return resp;
}

net::awaitable<void> handleModernPost(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                      const request& req) {
  const bool hasID = req.ID.Present() && req.ID.text != "null";
  if (!hasID) {
    // This revision defines no notification a client sends over HTTP (a
    // closed stream is the cancel); one is taken and has no effect.
    co_await ex.respond(httpd::NewResponse(ex, http::status::accepted));
    co_return;
  }
  if (req.Method.empty()) {
    const response refused =
        errorResponse(req.ID, invalidRequest, "a client sends no responses in this revision");
    co_await ex.respond(answerWith(ex, http::status::bad_request, refused));
    co_return;
  }
  const method* m = findMethod(req.Method, ModernProtocolVersions.front());
  if (auto f = check(ex.req(), req, m)) {
    response refused = errorResponse(req.ID, f->code, std::move(f->message));
    refused.Error->Data = std::move(f->data);
    co_await ex.respond(answerWith(ex, f->status, refused));
    co_return;
  }

  if (m->how == answering::byTool) {
    co_await answerCall(srv, ex, ctx, req);
    co_return;
  }
  if (m->how == answering::byStream) {
    co_await answerListen(srv, ex, req);
    co_return;
  }
  response r = co_await srv.dispatch(ctx, ModernProtocolVersions.front(), req);
  if (m->name == "resources/read") addMissingURI(r, req.Fields.URI);
  co_await ex.respond(answerWith(ex, http::status::ok, r, completion(srv, m->cache)));
}

}  // namespace quillfen::mcp
