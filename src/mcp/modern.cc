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
#include <boost/json/basic_parser_impl.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/internal.h"
#include "mcp/registry.h"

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

// A member's value as the checks need it: its kind, and its text when it is
// a string.
struct scannedValue {
  json::kind kind = json::kind::null;
  bool present = false;
  std::string text;  // decoded; strings only
};

// modernParams are the parts of params the checks read. Member names match
// ignoring ASCII case and the last occurrence wins, as Field has it.
struct modernParams {
  bool object = false;   // params is an object
  bool meta = false;     // ... with an object "_meta" (the last one)
  scannedValue version;  // _meta's protocol version
  scannedValue caps;     // _meta's client capabilities
  scannedValue target;   // the member Mcp-Name mirrors, when asked for
  bool progressKey = false;  // some "_meta" names a progressToken
};

// paramsScanner fills modernParams in one pass of the JSON parser (with the
// options the request was read with), building no tree: every modern
// request goes through these checks, and only a few of its members matter
// to them.
struct paramsScanner {
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  enum class slot { none, meta, target, version, caps, progress };

  paramsScanner(modernParams& into, std::string_view target) : out(into), targetKey(target) {}

  modernParams& out;
  std::string_view targetKey;  // empty: no target is read
  int depth = 0;               // containers open around the next event
  bool inMeta = false;         // the object open at depth 2 is a "_meta"
  slot pending = slot::none;   // the member whose value comes next
  std::string piece;           // the earlier parts of a key or string

  slot classify(std::string_view key) const {
    if (depth == 1) {
      if (EqualFoldASCII(key, "_meta")) return slot::meta;
      if (!targetKey.empty() && EqualFoldASCII(key, targetKey)) return slot::target;
    } else if (depth == 2 && inMeta) {
      if (EqualFoldASCII(key, versionKey)) return slot::version;
      if (EqualFoldASCII(key, capabilitiesKey)) return slot::caps;
      if (EqualFoldASCII(key, "progressToken")) return slot::progress;
    }
    return slot::none;
  }
  scannedValue* valueOf(slot s) {
    switch (s) {
      case slot::version: return &out.version;
      case slot::caps: return &out.caps;
      case slot::target: return &out.target;
      default: return nullptr;
    }
  }
  // value notes a value starting at the current depth.
  void value(json::kind k) {
    if (depth == 0) {
      out.object = k == json::kind::object;
      return;
    }
    const slot s = std::exchange(pending, slot::none);
    if (s == slot::meta) {
      out.meta = k == json::kind::object;
      out.version = {};
      out.caps = {};
      inMeta = out.meta;
    } else if (s == slot::progress) {
      out.progressKey = true;
    } else if (scannedValue* v = valueOf(s)) {
      v->kind = k;
      v->present = true;
      v->text.clear();
    }
  }
  bool scalar(json::kind k) {
    value(k);
    return true;
  }
  bool open(json::kind k) {
    value(k);
    ++depth;
    return true;
  }
  bool close() {
    if (--depth == 1) inMeta = false;
    pending = slot::none;
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open(json::kind::object); }
  bool on_object_end(size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open(json::kind::array); }
  bool on_array_end(size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (piece.empty()) {
      pending = classify(std::string_view(s.data(), s.size()));
    } else {
      piece.append(s.data(), s.size());
      pending = classify(piece);
      piece.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    const slot s0 = pending;
    value(json::kind::string);
    if (scannedValue* v = valueOf(s0)) {
      v->text = std::move(piece);
      v->text.append(s.data(), s.size());
    }
    piece.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) {
    return scalar(json::kind::int64);
  }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) {
    return scalar(json::kind::uint64);
  }
  bool on_double(double, json::string_view, json::error_code&) {
    return scalar(json::kind::double_);
  }
  bool on_bool(bool, json::error_code&) { return scalar(json::kind::bool_); }
  bool on_null(json::error_code&) { return scalar(json::kind::null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// readParams reads params (already checked as part of the request, so a
// parse that fails here leaves it unread, as if absent).
modernParams readParams(std::string_view text, std::string_view targetKey = {}) {
  modernParams p;
  if (text.empty()) return p;
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<paramsScanner> parser(opts, p, targetKey);
  json::error_code ec;
  const size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || n < text.size()) return modernParams{};
  if (!p.object) return modernParams{};
  return p;
}

// check applies the rules every modern request meets before dispatch, in
// this order: no mirrored header repeated, the mirrored method, the
// revision header, the _meta fields, the revision header against _meta, a
// revision this server speaks, a method it knows, and the mirrored target.
// `found` is the method's entry.
std::optional<fault> check(const http::request_header<>& h, const request& req,
                           const modernParams& p, const modernMethod* found) {
  if (auto repeated = repeatedMirror(h)) return repeated;
  const std::string_view method = TrimSpace(header(h, "Mcp-Method"));
  if (method.empty()) return mismatch("Mcp-Method header required");
  if (method != req.Method)
    return mismatch("Mcp-Method header value " + logText(method) + " does not match body value " +
                    logText(req.Method));
  const std::string_view revision = TrimSpace(header(h, "MCP-Protocol-Version"));
  if (revision.empty()) return mismatch("MCP-Protocol-Version header required");

  if (!p.meta || p.version.kind != json::kind::string)
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(versionKey) + " (a string)",
                 std::nullopt};
  if (p.caps.kind != json::kind::object)
    return fault{http::status::bad_request, invalidParams,
                 "Invalid params: _meta must carry " + std::string(capabilitiesKey) +
                     " (an object)",
                 std::nullopt};
  const std::string_view requested = p.version.text;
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
  if (p.target.kind != json::kind::string || p.target.text != *named)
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
  if (!r.Error || r.Error->Code != invalidParams) return;
  if (p.target.kind == json::kind::string && !p.target.text.empty())
    r.Error->Data = json::value_from(jsonMap{{"uri", json::string(p.target.text)}});
}

// answerWith writes `r`, a result completed with `completed` (see
// completion) or an error.
http::response<http::string_body> answerWith(const Exchange& ex, http::status status,
                                             const response& r,
                                             std::string_view completed = {}) {
  auto res = httpd::NewResponse(ex, status);
  res.set(http::field::content_type, "application/json");
  res.body() = rpcBody(r, completed);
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
                                const request& req, const modernParams& p) {
  using namespace net::experimental::awaitable_operators;
  auto call = std::make_shared<Call>();
  const RequestContext callCtx = withCall(ctx, call);
  bool gone = false;
  const bool streamed = p.progressKey && wantsProgress(req) && acceptsEventStream(ex.req());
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
  if (streamed || !quickTool(srv, p.target.text)) {
    co_await (runCall(srv, callCtx, req, *call, send, r) || cancelOnLeave(ex, *call, gone));
  } else {
    // A quick tool has nothing to cancel (even when the call waits on the
    // pool for its audit entry to be written): no watch for the client
    // leaving.
    co_await runCall(srv, callCtx, req, *call, send, r);
  }
  if (gone || cancelledAnswer(r)) co_return;  // nothing more is sent for a cancelled call
  const std::string completed = completion(srv, notCacheable);
  if (!streamed) {
    co_await ex.respond(answerWith(ex, http::status::ok, r, completed));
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
    Log("mcp: refusing subscriptions/listen, listen stream cap " +
        std::to_string(srv.maxListenStreams()) + " reached");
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
  const modernParams p = readParams(req.Params.text);
  return p.meta && (p.version.present || p.caps.present);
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
  const modernMethod* m = findModern(req.Method);
  const modernParams p = readParams(req.Params.text, m != nullptr ? m->target : "");
  if (auto f = check(ex.req(), req, p, m)) {
    response refused = errorResponse(req.ID, f->code, std::move(f->message));
    refused.Error->Data = std::move(f->data);
    co_await ex.respond(answerWith(ex, f->status, refused));
    co_return;
  }

  if (m->name == "tools/call") {
    co_await answerCall(srv, ex, ctx, req, p);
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
    response dispatched = co_await srv.dispatch(ctx, ModernProtocolVersions.front(), req);
    r = std::move(dispatched);
  }
  if (m->name == "resources/read") addMissingURI(r, p);
  co_await ex.respond(answerWith(ex, http::status::ok, r, completion(srv, m->cache)));
}

}  // namespace quillfen::mcp
