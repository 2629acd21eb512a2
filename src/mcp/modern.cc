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
#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view versionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view capabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view serverInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view subscriptionKey = "io.modelcontextprotocol/subscriptionId";

constexpr int64_t invalidRequest = -32600;
constexpr int64_t methodNotFound = -32601;
constexpr int64_t invalidParams = -32602;
constexpr int64_t headerMismatch = -32020;
constexpr int64_t unsupportedVersion = -32022;

using jsonMap = std::map<std::string, json::value>;

// cacheHint is what a cacheable result says about its own freshness. Every
// list and the discovery result are fixed for the life of the process (the
// registry is filled before listening and never changes), but a restart
// may change them (an upgrade, read-only mode switched) and this server
// sends no change notifications: an hour bounds how long a client holds a
// list a restart made stale. They are "public": the same for every caller,
// nothing in them names the host. Resources may describe the host, so their
// list is "private", and a read is computed afresh each time, so it is
// stale at once.
struct cacheHint {
  int64_t ttlMs = -1;  // negative: the result carries no hints
  std::string_view scope;
};
constexpr cacheHint fixedForAll{3'600'000, "public"};
constexpr cacheHint fixedPerCaller{3'600'000, "private"};
constexpr cacheHint readAfresh{0, "private"};
constexpr cacheHint notCacheable{};

// modernMethod is one method of this era; target names the parameter that
// the Mcp-Name header mirrors, empty when there is none.
struct modernMethod {
  std::string_view name;
  std::string_view target;
  cacheHint cache;
};

// Everything else, ping, initialize and the logging and subscribe methods
// of the earlier revisions included, is unknown here.
constexpr modernMethod methods[] = {
    {"server/discover", "", fixedForAll},
    {"tools/list", "", fixedForAll},
    {"tools/call", "name", notCacheable},
    {"resources/list", "", fixedPerCaller},
    {"resources/templates/list", "", fixedForAll},
    {"resources/read", "uri", readAfresh},
    {"prompts/list", "", fixedForAll},
    {"prompts/get", "name", notCacheable},
    {"subscriptions/listen", "", notCacheable},
};

const modernMethod* findModern(std::string_view name) {
  for (const modernMethod& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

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

// modernParams are the parts of params the checks read, pointing into a
// parsed copy that outlives them.
struct modernParams {
  json::value parsed;
  const json::object* meta = nullptr;
};

modernParams readParams(std::string_view text) {
  modernParams p;
  if (text.empty()) return p;
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return p;
  p.parsed = std::move(*parsed);
  if (const json::value* meta = Field(p.parsed.get_object(), "_meta"); meta && meta->is_object())
    p.meta = &meta->get_object();
  return p;
}

// check applies the rules every modern request meets before dispatch, in
// this order: the mirrored method, the revision header, the _meta fields,
// the revision header against _meta, a revision this server speaks, a
// method it knows, and the mirrored target.
std::optional<fault> check(const http::request_header<>& h, const request& req,
                           const modernParams& p, const modernMethod*& found) {
  const std::string method = std::string(TrimSpace(httpd::HeaderValue(h, "Mcp-Method")));
  if (method.empty()) return mismatch("Mcp-Method header required");
  if (method != req.Method)
    return mismatch("Mcp-Method header value " + logText(method) + " does not match body value " +
                    logText(req.Method));
  const std::string header = std::string(TrimSpace(httpd::HeaderValue(h, "MCP-Protocol-Version")));
  if (header.empty()) return mismatch("MCP-Protocol-Version header required");

  const json::value* version = p.meta ? Field(*p.meta, versionKey) : nullptr;
  if (version == nullptr || !version->is_string())
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(versionKey) + " (a string)",
                 std::nullopt};
  const json::value* caps = Field(*p.meta, capabilitiesKey);
  if (caps == nullptr || !caps->is_object())
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(capabilitiesKey) +
                     " (an object)",
                 std::nullopt};
  const std::string_view requested = version->get_string();
  if (header != requested)
    return mismatch("MCP-Protocol-Version header value " + logText(header) +
                    " does not match body value " + logText(requested));
  if (std::ranges::find(ModernProtocolVersions, requested) == ModernProtocolVersions.end()) {
    json::object data;
    data["supported"] = servedRevisions();
    data["requested"] = requested;
    return fault{http::status::bad_request, unsupportedVersion, "Unsupported protocol version",
                 json::value(std::move(data))};
  }

  found = findModern(req.Method);
  if (found == nullptr)
    return fault{http::status::not_found, methodNotFound,
                 "Method not found: " + logText(req.Method), std::nullopt};
  if (found->target.empty()) return std::nullopt;
  const std::string raw(TrimSpace(httpd::HeaderValue(h, "Mcp-Name")));
  if (raw.empty()) return mismatch("Mcp-Name header required for " + req.Method);
  const auto named = headerText(raw);
  if (!named) return mismatch("Mcp-Name header value " + logText(raw) + " is not valid");
  const json::value* target = Field(p.parsed.get_object(), found->target);
  if (target == nullptr || !target->is_string() || target->get_string() != *named)
    return mismatch("Mcp-Name header value " + logText(*named) + " does not match params." +
                    std::string(found->target));
  return std::nullopt;
}

// serverMeta identifies this server in every result: its name and version,
// nothing of the host, since results may be cached for any caller.
json::object serverMeta(const serverCore& srv) {
  json::object info;
  const auto& known = srv.opts.ServerInfo;
  for (const char* key : {"name", "version"})
    if (auto it = known.find(key); it != known.end()) info[key] = it->second;
  json::object meta;
  meta[serverInfoKey] = std::move(info);
  return meta;
}

// complete marks a dispatched result as this era writes it.
void complete(const serverCore& srv, response& r, const cacheHint& cache) {
  if (!r.Result || !r.Result->is_object()) return;
  json::object& o = r.Result->get_object();
  o["resultType"] = "complete";
  o["_meta"] = serverMeta(srv);
  if (cache.ttlMs >= 0) {
    o["ttlMs"] = cache.ttlMs;
    o["cacheScope"] = cache.scope;
  }
}

std::string_view instructionsOf(const serverCore& srv) {
  auto it = srv.opts.ServerInfo.find("instructions");
  return it != srv.opts.ServerInfo.end() && !it->second.empty() ? std::string_view(it->second)
                                                           : defaultInstructions;
}

// The capabilities say what this era answers: every resource and prompt
// method is served (on empty tables they list nothing and find nothing),
// and no list ever changes.
response discoverAnswer(const serverCore& srv, const request& req) {
  response r;
  r.ID = req.ID;
  r.Result = json::value_from(jsonMap{
      {"supportedVersions", servedRevisions()},
      {"capabilities", json::value_from(jsonMap{{"tools", json::object()},
                                                {"resources", json::object()},
                                                {"prompts", json::object()}})},
      {"instructions", json::string(instructionsOf(srv))},
  });
  return r;
}

response templatesAnswer(const request& req) {
  response r;
  r.ID = req.ID;
  r.Result = json::value_from(jsonMap{{"resourceTemplates", json::array()}});
  return r;
}

// A read of an unknown resource names the URI it could not find.
void addMissingURI(response& r, const modernParams& p) {
  if (!r.Error || r.Error->Code != invalidParams || !p.parsed.is_object()) return;
  const json::value* uri = Field(p.parsed.get_object(), "uri");
  if (uri != nullptr && uri->is_string() && !uri->get_string().empty())
    r.Error->Data = json::value_from(jsonMap{{"uri", *uri}});
}

http::response<http::string_body> answerWith(const Exchange& ex, http::status status,
                                             const response& r) {
  auto res = httpd::NewResponse(ex, status);
  res.set(http::field::content_type, "application/json");
  res.body() = rpcBody(r);
  return res;
}

std::string eventFrame(std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

// runCall dispatches the call into `out`; cancelOnLeave cancels it when the
// client goes away first, then waits for the call to return, so the call
// always finishes first and ends the other.
net::awaitable<void> runCall(serverCore& srv, Exchange& ex, const RequestContext& callCtx,
                             const request& req, Call& call, const progressSink& progress,
                             response& out) {
  response r = co_await dispatchCall(srv, ex, callCtx, ModernProtocolVersions.front(), req, call,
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

// answerCall runs one tools/call. One that asked for progress, from a client
// that takes event streams, is answered on an event stream of its own: the
// reports, then the answer.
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
  if (streamed || placementOf(srv, req) != placement::atOnce) {
    co_await (runCall(srv, ex, callCtx, req, *call, send, r) || cancelOnLeave(ex, *call, gone));
  } else {
    // Answered on this thread before it could notice the client leave: there
    // is nothing to watch for.
    co_await runCall(srv, ex, callCtx, req, *call, send, r);
  }
  if (gone || cancelledAnswer(r)) co_return;  // nothing more is sent for a cancelled call
  complete(srv, r, notCacheable);
  if (!streamed) {
    co_await ex.respond(answerWith(ex, http::status::ok, r));
    co_return;
  }
  if (!open) co_return;
  auto encoded = encodeResponse(r);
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

// answerListen opens a subscription. No list of this server ever changes,
// so it honours none of the filter's notification types: the
// acknowledgement names an empty filter, and the stream carries keep-alive
// comments only, until the client leaves, a write misses its deadline, or
// shutdown closes the connection.
net::awaitable<void> answerListen(serverCore& srv, Exchange& ex, const request& req) {
  using namespace net::experimental::awaitable_operators;
  auto head = eventStreamHeaders(ex);
  head.set(http::field::connection, "close");
  if (!co_await ex.startStream(std::move(head))) co_return;
  std::string ack = R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)"
                    R"("params":{"_meta":{")" +
                    std::string(subscriptionKey) + "\":" + compactJSON(req.ID.text) +
                    R"(},"notifications":{}}})";
  if (!co_await ex.writeFrame(eventFrame(ack))) co_return;
  co_await (keepAliveLoop(srv, ex) || ex.clientGone());
}

}  // namespace

bool modernRequest(const http::request_header<>& h, const request& req) {
  if (!httpd::HeaderValue(h, "Mcp-Session-Id").empty()) return false;
  if (modernRevision(TrimSpace(httpd::HeaderValue(h, "MCP-Protocol-Version")))) return true;
  const modernParams p = readParams(req.Params.text);
  return p.meta != nullptr &&
         (Field(*p.meta, versionKey) != nullptr || Field(*p.meta, capabilitiesKey) != nullptr);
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
  const modernParams p = readParams(req.Params.text);
  const modernMethod* m = nullptr;
  if (auto f = check(ex.req(), req, p, m)) {
    response refused = errorResponse(req.ID, f->code, std::move(f->message));
    refused.Error->Data = std::move(f->data);
    co_await ex.respond(answerWith(ex, f->status, refused));
    co_return;
  }

  if (m->name == "tools/call") {
    co_await answerCall(srv, ex, ctx, req);
    co_return;
  }
  if (m->name == "subscriptions/listen") {
    co_await answerListen(srv, ex, req);
    co_return;
  }
  response r;
  if (m->name == "server/discover") {
    r = discoverAnswer(srv, req);
  } else if (m->name == "resources/templates/list") {
    r = templatesAnswer(req);
  } else {
    response dispatched = co_await dispatchAsync(srv, ex, ctx, ModernProtocolVersions.front(), req);
    r = std::move(dispatched);
  }
  if (m->name == "resources/read") addMissingURI(r, p);
  complete(srv, r, m->cache);
  co_await ex.respond(answerWith(ex, http::status::ok, r));
}

}  // namespace quillfen::mcp
