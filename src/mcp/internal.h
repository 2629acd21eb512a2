// Package-private pieces of the MCP server, shared by its files and tests.
//
// A request travels: httpd connection -> the Host rule (hosts.cc),
// admission and the route table (server.cc) -> one handler (streamable.cc,
// legacy.cc, modern.cc) -> dispatch (dispatch.cc), through calls.cc for a
// tools/call. Handlers see the request only through httpd::Exchange and the
// context admission built. Everything here runs on the listener's single
// I/O thread unless a comment says otherwise.
//
// The files of the package:
//   server.h, server.cc     Server: options, path rules, route table, listening, shutdown
//   hosts.cc                the Host rule
//   admission.cc            admission: pre-flight, bearer token, who called
//   agentctx.h, agentctx.cc the per-request context and a tool call's Call
//   streamable.cc           the Streamable HTTP transport, and the steps the transports share
//   legacy.cc               the legacy event-stream transport
//   modern.cc               the stateless modern era of the Streamable endpoint
//   calls.cc                tool calls in flight in a session: progress and cancellation
//   dispatch.cc             the method table of both eras and dispatch
//   rpc.h, rpc.cc           JSON-RPC records, the read of a request and its params, revisions
//   registry.h, registry.cc the tools, resources and prompts offered
//   auditwire.h, auditwire.cc  a tool call's audit entry
//   sessions.h, sessions.cc the session record and table
//   sessions_policy.cc      session settings: cap, lifetime, reaper, evictions
//
// Below, each declaration stands under the file that defines it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "httpd/exchange.h"
#include "httpd/server.h"
#include "mcp/agentctx.h"
#include "mcp/auditwire.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/sessions.h"

namespace quillfen::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using httpd::Exchange;

using namespace std::chrono_literals;

// ---- sessions_policy.cc ----

// countedLog counts events that clients bring about (sessions ended to
// make room, listen streams refused) and lets them be reported at most once
// a minute, so no client can flood the log with them. Any thread.
class countedLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration every = std::chrono::minutes(1);
  // note counts one event; due answers how many to report when a minute has
  // passed since the last report (or there was none yet) and some were
  // counted, else 0.
  void note();
  int due(Clock::time_point now);

 private:
  Mutex mu_;
  int pending_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> lastLine_ GUARDED_BY(mu_);
};

// ---- serverCore: server.cc and the files its members name ----

// serverCore is the server behind Server: its settings, fixed when it was
// built, and what the transports share. Settings and the methods marked
// const are safe from any thread; the rest says where it runs.
class serverCore {
 public:
  explicit serverCore(Options o);  // derives an empty StreamPath (server.cc)

  const Options opts;

  // dispatch answers one decoded JSON-RPC message (dispatch.cc), the same
  // for every method and both eras: on the I/O thread, where a method that
  // answers from memory answers at once, a resource or prompt handler (which
  // may block) is handed to the request's workers, and a tools/call awaits
  // its tool (callTool). The call's cancel stops a tool that waits; an
  // audited call answers once its entry is on disk.
  net::awaitable<response> dispatch(const RequestContext& ctx, std::string_view revision,
                                    const request& req) const;
  net::awaitable<response> callTool(const RequestContext& ctx, std::string_view revision,
                                    const request& req) const;
  // auditCall records one tool call in the audit trail (auditwire.cc) and
  // returns once its entry is durable, without holding a thread meanwhile.
  net::awaitable<void> auditCall(const RequestContext& ctx, const Peer* peer,
                                 std::string_view tool, const callArguments& args,
                                 std::string_view result, std::string_view errText) const;

  // Effective session settings (sessions_policy.cc).
  int maxSessions() const;        // 0 means no cap
  Duration sessionTTL() const;
  Duration keepAlive() const;     // at most a third of the TTL, at least 1 s
  Duration reapInterval() const;  // a quarter of the TTL, at least 1 s

  // busyRetryAfter is the Retry-After, in whole seconds, of a request
  // refused because a stream holds what it asked for (the session's one
  // stream, or every session of a full table): the longest a stream whose
  // client vanished can go on, up to its next ping and that write's
  // deadline (Limits.WriteTimeout), and a second more. 26 with the defaults.
  int busyRetryAfter() const;

  // newSession mints a session under the cap, in use by the caller. A full
  // table first reaps the expired sessions, then makes room by ending the
  // least recently used session not in use (whose client, told 404, starts
  // over). Empty when every session is in use (logged), an error when the
  // secure random source fails. Any thread.
  Result<sessionUse> newSession(std::string_view revision, bool legacy);
  // reapSessions ends the sessions idle longer than the TTL, and logs the
  // evictions not logged yet once a minute has passed. Any thread.
  int reapSessions(std::chrono::steady_clock::time_point now);

  uint64_t nextEventID() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Effective settings of the stateless listen streams (modern.cc).
  int maxListenStreams() const;  // 0 means no cap
  Duration listenLifetime() const;

  sessionTable sessions;  // both transports; owns its lock
  inFlightCalls calls;    // every tools/call running; I/O thread only
  int listenStreams = 0;  // stateless listen streams open; I/O thread only
  countedLog evictions;       // sessions ended to make room; owns its lock
  countedLog listenRefusals;  // listen streams refused at the cap; owns its lock
  // evictionLine reports `ended` sessions ended to make room under `cap`.
  static std::string evictionLine(int cap, int ended);

 private:
  friend class Server;
  // The listener, once ListenAndServe made it; Shutdown may come from any
  // thread, before or while serving.
  mutable Mutex mu_;
  std::shared_ptr<httpd::Server> http_ GUARDED_BY(mu_);  // null until listening
  std::string boundAddr_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // set by Shutdown
  std::atomic<uint64_t> seq_{0};  // event ids of Streamable streams; no lock
};

// ---- server.cc ----

// logText is client text as a log line may carry it: quoted, so a line feed
// cannot forge another line, and cut to a length a reader can take in.
std::string logText(std::string_view clientText);

// Answers. httpErr: "Content-Type" application/json and {"error":message}
// plus a line feed.
http::response<http::string_body> httpErr(const Exchange& ex, http::status status,
                                          std::string_view message);
// rpcReply: a JSON-RPC response as a 200 JSON body; rpcErrorReply the same
// for an error without id.
http::response<http::string_body> rpcReply(const Exchange& ex, const response& r);
http::response<http::string_body> rpcErrorReply(const Exchange& ex, int64_t code,
                                                std::string message);

// Route handlers. Each runs after admission admitted the request (and, for
// every route but the health check, after its browser origin was accepted).
using routeHandler = net::awaitable<void> (*)(serverCore& srv, Exchange& ex,
                                              const RequestContext& ctx);
net::awaitable<void> handleHealth(serverCore& srv, Exchange& ex, const RequestContext& ctx);

// route is one entry of the route table. Whether it needs a token is the
// table's business (httpd::Access); the health check is the one open route,
// and the one a browser page of any origin may read.
struct route {
  routeHandler handle;
  bool checksOrigin = true;
  std::string_view name;  // what a colliding path is told it collides with
};
using routeTable = httpd::Router<route>;

// Path rules, checked before listening. routesFor checks the three paths,
// then builds the table the server serves: the health check, the legacy
// transport, and the Streamable endpoint unless it is off (StreamPath equal
// to Path). A path that collides with a route already in the table is an
// error naming that route.
Result<void> validateMuxPath(std::string_view field, std::string_view path);
Result<routeTable> routesFor(const Options& opts);
bool warnIfStreamDisabled(const Options& opts);

// ---- hosts.cc ----

// hostName is a Host value, or an entry of
// AllowedHosts, in the form it is compared in: a name in lower case without
// a trailing dot, an address in its canonical text (no brackets); port 0
// when it names none. parseHostValue reads "host", "host:port", "[v6]" and
// "[v6]:port"; nullopt for anything else.
struct hostName {
  std::string host;
  int port = 0;
  bool loopback = false;  // a loopback address, or "localhost"
};
std::optional<hostName> parseHostValue(std::string_view text);
// hostRule is who a request may be addressed to: the listen address (as
// bound and as written) on the bound port or none, and on a listener bound
// to loopback or every interface also "localhost" and any loopback address;
// then each entry of AllowedHosts, on its port when it names one, else on
// any. "*" among them lets every Host through.
struct hostRule {
  bool anyHost = false;
  bool loopback = false;
  int port = 0;  // the bound port
  std::vector<hostName> allowed;
};
// hostRuleFor builds the rule for the address the listener bound (Addr
// before binding); an AllowedHosts entry that does not read is an error.
Result<hostRule> hostRuleFor(const Options& opts, std::string_view bound);
bool hostServed(const hostRule& rule, const hostName& h);
// refuseHost is the answer a request gets for its Host: 400 for none (in
// HTTP/1.1), more than one or one that does not read, 421 for a host not
// served; nullopt when it may go on.
struct hostRefusal {
  http::status status;
  std::string_view message;
};
std::optional<hostRefusal> refuseHost(const hostRule& rule, const http::request_header<>& req);

// ---- admission.cc ----

// admission is what it decided about one request:
// headers for every answer the request gets, and either an answer to send
// now (pre-flight, refusal) or the admitted request's context. A path the
// table calls open is let through without a token; every other one, unknown
// paths included, needs one, so 401 comes before 404.
struct admission {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<http::response<http::string_body>> answer;
  RequestContext ctx;
};
admission admitRequest(const serverCore& srv, const routeTable& routes,
                       const http::request_header<>& req, std::string_view path,
                       std::string_view remoteAddr, const std::shared_ptr<const Peer>& tlsPeer);
// admit answers the agent name of an admitted bearer token (empty for the
// shared token), nullopt when the token is refused.
std::optional<std::string> admit(const serverCore& srv, std::string_view token);
// callerFromRequest labels the request's Authorization value and keeps the
// host part of the client address.
Caller callerFromRequest(const http::request_header<>& req, std::string_view remoteAddr);
// requireClientCert: every request must carry a verified client certificate
// (ClientCAFile is not blank).
bool requireClientCert(const serverCore& srv);

// ---- streamable.cc ----

inline constexpr size_t maxBodyBytes = 1048576;  // per POST, both transports

// originOK is the browser-origin rule: no origin, a configured one (or "*"),
// or a loopback host on any scheme and port.
bool originOK(const serverCore& srv, const http::request_header<>& req);
// acceptOK: no Accept header, or one naming JSON, event streams or */*.
bool acceptOK(const http::request_header<>& req);
// acceptsEventStream: the Accept header names event streams or */*.
bool acceptsEventStream(const http::request_header<>& req);

net::awaitable<void> handleStreamPost(serverCore& srv, Exchange& ex, const RequestContext& ctx);
net::awaitable<void> handleStreamGet(serverCore& srv, Exchange& ex, const RequestContext& ctx);
net::awaitable<void> handleStreamDelete(serverCore& srv, Exchange& ex, const RequestContext& ctx);
// answerStreamPost answers a POST to the endpoint once its message was read
// and decoded.
net::awaitable<void> answerStreamPost(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                      const request& req);
// acceptOrRefuse answers 406 to a POST whose Accept allows no answer this
// transport gives (acceptOK), and says whether the request may go on.
net::awaitable<bool> acceptOrRefuse(Exchange& ex);

// The steps the transports share; each answers the request itself when it
// fails and then gives back nothing.
//
// readMessage reads and decodes one JSON-RPC message, its params with it. The Streamable rules
// also refuse a body over the limit (413) and a batch; the legacy transport
// reads what fits, and a cut message no longer decodes.
net::awaitable<std::optional<request>> readMessage(Exchange& ex, bool streamable);
// sessionHeader is the request's Mcp-Session-Id (400 when absent).
net::awaitable<std::string> sessionHeader(Exchange& ex);
// lookupSession is the live Streamable session the request names, in use
// until the request is answered (404 when unknown).
net::awaitable<sessionUse> lookupSession(serverCore& srv, Exchange& ex);
// newSessionOrRefuse mints a session: 503 "at capacity" with the
// busyRetryAfter when every session is in use, and an abandoned connection
// when the random source fails.
net::awaitable<sessionUse> newSessionOrRefuse(serverCore& srv, Exchange& ex,
                                              std::string_view revision, bool legacy);

// eventStreamHeaders is the answer that opens an event stream.
http::response<http::empty_body> eventStreamHeaders(const Exchange& ex);
// pumpEvents writes the session's queued messages (through `frame`) and a
// ping every keep-alive interval until the session ends, a write fails or the
// client goes away; each frame written touches the session.
net::awaitable<void> pumpEvents(serverCore& srv, Exchange& ex, session& s,
                                std::string (*frame)(serverCore& srv, std::string_view message));

// ---- legacy.cc ----

inline constexpr std::string_view legacyRevision = "2024-11-05";

net::awaitable<void> handleSSE(serverCore& srv, Exchange& ex, const RequestContext& ctx);
net::awaitable<void> handleMessage(serverCore& srv, Exchange& ex, const RequestContext& ctx);
// The event-stream path while the Streamable endpoint is on: a request of a
// client that took this path for a Streamable endpoint gets the Streamable
// answer, any other the legacy one.
net::awaitable<void> handleEventStreamGet(serverCore& srv, Exchange& ex,
                                          const RequestContext& ctx);
net::awaitable<void> handleEventStreamPost(serverCore& srv, Exchange& ex,
                                           const RequestContext& ctx);
// answerMessage answers a posted message once it was read and decoded.
net::awaitable<void> answerMessage(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                   const request& req);

// ---- modern.cc ----

// modernRequest is the one place that decides which POSTs to the
// Streamable endpoint this era serves: one without a session whose "_meta"
// carries the per-request protocol fields, or whose MCP-Protocol-Version
// header names a modern revision. handleModernPost answers such a request,
// already read and decoded, on its own.
bool modernRequest(const http::request_header<>& req, const request& r);
net::awaitable<void> handleModernPost(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                      const request& req);

// The answers of this era's own methods in the method table: discovery,
// and the (empty) list of resource templates.
response answerDiscover(const serverCore& srv, const Registry& tools, const RequestContext& ctx,
                        std::string_view revision, const request& req, response resp);
response answerTemplates(const serverCore& srv, const Registry& tools, const RequestContext& ctx,
                         std::string_view revision, const request& req, response resp);

// ---- calls.cc ----

// A tools/call the client cancelled is answered with this error, where an
// answer is still written at all. MCP names no code for it; -32800 is the
// one JSON-RPC peers already use for a cancelled request, and it cannot be
// mistaken for any error this server sends otherwise.
inline constexpr int64_t requestCancelled = -32800;
inline constexpr std::string_view cancelledReason = "request cancelled";
// cancelledAnswer: dispatch's answer to a call the client cancelled.
bool cancelledAnswer(const response& r);
// wantsProgress: a tools/call whose "_meta" carries a "progressToken" (a
// string or a number).
bool wantsProgress(const request& req);

// progressSink carries one encoded progress notification to the client;
// false once it cannot carry more.
using progressSink = std::function<net::awaitable<bool>(std::string message)>;
// dispatchInSession is dispatch with the session's share (calls.cc):
// "notifications/cancelled" cancels the named call of the same session
// first; a tools/call is listed in the session while it runs, so it can be
// cancelled, and when `progress` is set and the call carries a progress
// token, its reports reach `progress`, at most four a second. `s` may be
// null (a legacy message without a session): nothing is listed then.
net::awaitable<response> dispatchInSession(serverCore& srv, const RequestContext& ctx,
                                           std::string_view revision, const request& req,
                                           const std::shared_ptr<session>& s,
                                           const progressSink& progress);
// dispatchCall runs one tools/call whose Call the caller made and keeps, so
// it can cancel it: `callCtx` carries that Call, and `progress` (when set)
// takes the reports of a call that carries a progress token.
net::awaitable<response> dispatchCall(serverCore& srv, const RequestContext& callCtx,
                                      std::string_view revision, const request& req, Call& call,
                                      const progressSink& progress);

// ---- dispatch.cc ----

// defaultInstructions tell a client how to use the server when the runner
// set none.
inline constexpr std::string_view defaultInstructions =
    "Quillfen host agent. Call tools/list, then agent.ping. Use *.list tools to discover "
    "resource names/ids before get/start/stop/delete. Each tool description explains "
    "arguments, enums, and the recommended workflow.";
// instructionsOf: the runner's instructions, or the default ones.
std::string_view instructionsOf(const serverCore& srv);

// echoText is client text (a tool or method name, an error that quotes an
// argument) as an error answer or an audit entry carries it: up to
// maxEchoBytes as sent, longer text cut at a character boundary and marked
// with "...". Escaped, a request's worth of "<" would otherwise make an
// answer six times the request and an entry over the trail's line limit.
inline constexpr size_t maxEchoBytes = 1024;
std::string echoText(std::string_view clientText);

// The method table, one for both eras. Each entry says which era serves
// the method and how it is answered; the modern era also reads from it the
// params member its Mcp-Name header mirrors and the freshness its result
// declares. A method added here is routed, offloaded and checked alike.
enum class era : uint8_t { session, modern, both };
enum class answering : uint8_t {
  atOnce,     // from memory, on the I/O thread
  onWorkers,  // by a handler that may block (a resource or a prompt)
  byTool,     // tools/call: its tool awaits (serverCore::callTool)
  byStream,   // the modern transport holds a stream open (subscriptions/listen)
};
// cacheHint is what a cacheable result says about its own freshness.
struct cacheHint {
  int64_t ttlMs = -1;  // negative: the result carries no hints
  std::string_view scope;
};
// methodAnswer fills resp.Result, or answers an error response of its own.
using methodAnswer = response (*)(const serverCore& srv, const Registry& tools,
                                  const RequestContext& ctx, std::string_view revision,
                                  const request& req, response resp);
struct method {
  std::string_view name;
  era served;
  answering how;
  methodAnswer answer = nullptr;  // atOnce and onWorkers only
  std::string_view target;        // the params member Mcp-Name mirrors; empty for none
  cacheHint cache;
};
// findMethod is the entry of `name` in the era of `revision`; null when
// that era knows no such method.
const method* findMethod(std::string_view name, std::string_view revision);

}  // namespace quillfen::mcp
