// The MCP server on its listener: path rules, the route table, admission in
// front of it, the one place a foreign browser origin is refused, the
// session reaper, start of serving and shutdown.
#include "mcp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "httpd/server.h"
#include "mcp/internal.h"
#include "mcp/registry.h"

namespace quillfen::mcp {

namespace {

constexpr std::string_view healthPath = "/healthz";
constexpr std::string_view sseSuffix = "/sse";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// cleanPath is the lexical clean of a rooted path: repeated slashes collapsed,
// "." removed, ".." resolved, no trailing slash except for the root.
std::string cleanPath(std::string_view path) {
  // Segments are views into `path`, copied only when joined. "/a//b/../c" stacks a, then b, pops b
  // at "..", stacks c and gives "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), which gives a path ending in a slash one last empty segment;
  // it is dropped below, and i then moves past the end and stops the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // With nothing left to pop, ".." stays at the root: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// serveRequest takes one request through the Host rule, admission, the
// origin rule and the route table.
net::awaitable<void> serveRequest(serverCore& srv, const routeTable& routes,
                                  const hostRule& hosts, Exchange& ex) {
  if (const auto refused = refuseHost(hosts, ex.req())) {
    co_await ex.respond(httpErr(ex, refused->status, refused->message));
    co_return;
  }
  admission a = admitRequest(srv, routes, ex.req(), ex.path, ex.remoteAddr, ex.tlsPeer);
  ex.answerHeaders = std::move(a.headers);
  if (a.answer) {
    co_await ex.respond(std::move(*a.answer));
    co_return;
  }
  std::string allow;
  const route* r = routes.Find(ex.req().method_string(), ex.path, allow);
  if (r == nullptr) {
    co_await httpd::NotRouted(ex, allow);
    co_return;
  }
  if (r->checksOrigin && !originOK(srv, ex.req())) {
    co_await ex.respond(httpErr(ex, http::status::forbidden, "origin not allowed"));
    co_return;
  }
  co_await r->handle(srv, ex, withWorkers(std::move(a.ctx), &ex.pool()));
}

net::awaitable<void> reapLoop(serverCore& srv, net::steady_timer& timer) {
  const auto every = srv.reapInterval();
  for (;;) {
    timer.expires_after(every);
    // as_tuple hands a cancelled wait back as an error code instead of an exception, so the loop
    // can end with a plain return.
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    srv.reapSessions(std::chrono::steady_clock::now());
  }
}

}  // namespace

std::string streamPath(std::string_view path) {
  // A path without the suffix gives "/mcp" whatever it is, so a legacy path of "/mcp" derives
  // itself, the case StreamEnabled reports as off. "/v1/sse" gives "/v1".
  if (!endsWith(path, sseSuffix)) return "/mcp";
  std::string_view rest = path.substr(0, path.size() - sseSuffix.size());
  return rest.empty() ? "/mcp" : std::string(rest);
}

std::string messagePath(std::string_view path) {
  if (endsWith(path, sseSuffix)) path.remove_suffix(sseSuffix.size());
  return std::string(path) + "/message";
}

Options DefaultOptions(std::string addr, std::string path,
                       std::shared_ptr<const auth::Validator> validator,
                       std::shared_ptr<Registry> tools) {
  Options o{.Addr = std::move(addr),
            .Path = path.empty() ? "/mcp/sse" : std::move(path),
            .Validator = std::move(validator),
            .Tools = tools ? std::move(tools) : NewRegistry(),
            .ServerInfo = {{"name", "quillfen-mcp"}, {"version", "0.1.0"}}};
  o.StreamPath = streamPath(o.Path);
  return o;
}

namespace {

// A server's options pass through here on construction, and streamPath never answers an empty
// string, so code working on a server's own options can compare StreamPath with Path directly.
Options withStreamPath(Options o) {
  if (o.StreamPath.empty()) o.StreamPath = streamPath(o.Path);
  return o;
}

}  // namespace

bool StreamEnabled(const Options& opts) {
  return (opts.StreamPath.empty() ? streamPath(opts.Path) : opts.StreamPath) != opts.Path;
}

serverCore::serverCore(Options o) : opts(withStreamPath(std::move(o))) {}

Server::Server(Options opts) : core_(std::make_unique<serverCore>(std::move(opts))) {}

Server::~Server() = default;

const Options& Server::Settings() const { return core_->opts; }

bool Server::StreamEnabled() const { return mcp::StreamEnabled(core_->opts); }

std::string Server::BoundAddr() const {
  MutexLock lock(core_->mu_);
  return core_->boundAddr_;
}

// Judges one configured path; the first broken rule gives the message, and `field` names the
// setting at fault. An empty path passes, since Options allow an unset StreamPath.
Result<void> validateMuxPath(std::string_view field, std::string_view path) {
  if (path.empty()) return {};
  const std::string f(field);
  if (path.front() != '/') return Fail("mcp: " + f + " " + Quote(path) + " must begin with /");
  if (path.find_first_of(" \t") != std::string_view::npos)
    return Fail("mcp: " + f + " " + Quote(path) + " must not contain whitespace");
  if (path.find_first_of("{}") != std::string_view::npos)
    return Fail("mcp: " + f + " " + Quote(path) + " must not contain wildcard braces");
  if (path == "/") return Fail("mcp: " + f + " must not be " + Quote(path));
  // The cleanPath test would refuse this as well, but with a vaguer message, so the trailing slash
  // is tested first.
  if (path.back() == '/')
    return Fail("mcp: " + f + " " + Quote(path) +
                " must not end in / (it would match every subpath)");
  // An unclean path is refused, not rewritten: "/a/../b" cleans to "/b", which differs from what
  // was configured.
  if (cleanPath(path) != path)
    return Fail("mcp: " + f + " " + Quote(path) + " is not a clean path (e.g. contains // or .)");
  return {};
}

Result<routeTable> routesFor(const Options& opts) {
  if (auto r = validateMuxPath("streamPath", opts.StreamPath); !r) return Fail(r.error());
  if (auto r = validateMuxPath("path", opts.Path); !r) return Fail(r.error());
  const std::string msg = messagePath(opts.Path);
  if (auto r = validateMuxPath("path", msg); !r)
    return Fail(Error::Wrap(r.error().Message() + " (derived from path " + Quote(opts.Path) + ")",
                            r.error()));
  // Each route names the setting its path comes from, so a collision can
  // blame it; the legacy routes come first, so a collision of both paths
  // blames `path`.
  struct entry {
    std::string_view setting, method;
    std::string path;
    httpd::Access access;
    route r;
  };
  const auto token = httpd::Access::Token;
  const bool streamable = !opts.StreamPath.empty() && opts.StreamPath != opts.Path;
  const std::string_view sse = "the legacy event stream";
  std::vector<entry> entries = {
      {"", "GET", std::string(healthPath), httpd::Access::Open,
       {handleHealth, false, "the health endpoint"}},
      {"path", "GET", opts.Path, token,
       {streamable ? handleEventStreamGet : handleSSE, true, sse}},
      {"path", "POST", msg, token, {handleMessage, true, "the legacy message endpoint"}},
      {"path", "POST", opts.Path, token,
       {streamable ? handleEventStreamPost : handleMessage, true, sse}},
  };
  if (streamable) {
    // Clients that took the event-stream URL for a Streamable endpoint end
    // their sessions there too.
    entries.push_back({"path", "DELETE", opts.Path, token, {handleStreamDelete, true, sse}});
    const std::string_view name = "the streamable endpoint";
    const std::string& p = opts.StreamPath;
    entries.push_back({"streamPath", "POST", p, token, {handleStreamPost, true, name}});
    entries.push_back({"streamPath", "GET", p, token, {handleStreamGet, true, name}});
    entries.push_back({"streamPath", "DELETE", p, token, {handleStreamDelete, true, name}});
  }
  routeTable routes;
  for (auto& e : entries) {
    if (const route* in = routes.Add(e.method, e.path, e.access, e.r))
      return Fail("mcp: " + std::string(e.setting) + " " + Quote(e.path) + " collides with " +
                  std::string(in->name));
  }
  return routes;
}

// Answers whether the endpoint is off. For a path of "/mcp" the advice names "/mcp/sse", from
// which streamPath derives "/mcp" again, this time as the Streamable endpoint.
bool warnIfStreamDisabled(const Options& opts) {
  if (opts.StreamPath != opts.Path) return false;
  Log("mcp: WARNING streamable HTTP is DISABLED: mcp.path=" + Quote(opts.Path) +
      " collides with the streamable endpoint, so only the deprecated 2024-11-05 transport is "
      "served. Set mcp.path to " +
      Quote(opts.Path + "/sse") + " (or any /sse path) to enable it.");
  return true;
}

net::awaitable<void> handleHealth(serverCore&, Exchange& ex, const RequestContext&) {
  auto res = httpd::NewResponse(ex, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"status":"ok"})";
  co_await ex.respond(std::move(res));
}

// ---- answers and request fields ----

std::string logText(std::string_view clientText) {
  constexpr size_t maxLogTextBytes = 200;
  // The limit counts bytes of the raw text, before quoting. The dots stand outside the quotes,
  // apart from what the client sent: 250 bytes give the first 200, quoted, then the dots.
  if (clientText.size() <= maxLogTextBytes) return Quote(clientText);
  return Quote(clientText.substr(0, maxLogTextBytes)) + "...";
}

http::response<http::string_body> httpErr(const Exchange& ex, http::status status,
                                          std::string_view message) {
  auto res = httpd::NewResponse(ex, status);
  res.set(http::field::content_type, "application/json");
  std::string text = "{\"error\":";
  AppendJSONString(text, message);
  res.body() = text + "}\n";
  return res;
}

http::response<http::string_body> rpcReply(const Exchange& ex, const response& r) {
  auto res = httpd::NewResponse(ex, http::status::ok);
  writeRPC(res, r);
  return res;
}

http::response<http::string_body> rpcErrorReply(const Exchange& ex, int64_t code,
                                                std::string message) {
  return rpcReply(ex, errorResponse(RawJSON{}, code, std::move(message)));
}

// ---- Check, ListenAndServe, Shutdown ----

namespace {

httpd::Config listenerConfig(const Options& opts) {
  return httpd::Config{
      .Name = "mcp",
      .Addr = opts.Addr,
      .TLS = {.CertFile = opts.TLSCertFile, .KeyFile = opts.TLSKeyFile,
              .ClientCAFile = opts.ClientCAFile},
      .Limits = opts.Limits,
  };
}

// settlePaths answers the route table the paths give, warning when the
// Streamable endpoint is off; the allowed hosts must read too.
Result<routeTable> settlePaths(const Options& opts) {
  auto routes = routesFor(opts);
  if (!routes) return Fail(routes.error());
  if (auto hosts = hostRuleFor(opts, opts.Addr); !hosts) return Fail(hosts.error());
  warnIfStreamDisabled(opts);
  return routes;
}

// revisionList is revisions as the listening line names them: comma-joined.
template <size_t N>
std::string revisionList(const std::array<std::string_view, N>& revisions) {
  std::string out;
  for (std::string_view r : revisions) out += (out.empty() ? "" : ",") + std::string(r);
  return out;
}

// listeningLine names the address and, per transport, its path and the
// revisions it serves, so an operator sees from the log what a client may ask.
std::string listeningLine(const Options& opts, const std::string& bound, bool streamDisabled) {
  const std::string streamable =
      streamDisabled ? std::string("DISABLED")
                     : opts.StreamPath + " stateless=" + revisionList(ModernProtocolVersions) +
                           " sessions=" + revisionList(SupportedProtocolVersions);
  return "mcp: listening on " + bound + " [" + (opts.TLSCertFile.empty() ? "http" : "https") +
         "] (streamable=" + streamable + ", legacy-sse=" + opts.Path +
         " sessions=" + std::string(legacyRevision) + ")";
}

}  // namespace

Result<void> Server::Check() const {
  // The table is built only for its errors and then dropped. The warning is logged here too, so
  // with the endpoint off, Check followed by ListenAndServe logs it twice.
  if (auto r = settlePaths(core_->opts); !r) return Fail(r.error());
  return httpd::CheckListen(listenerConfig(core_->opts));
}

Result<void> Server::ListenAndServe() {
  serverCore& core = *core_;
  const Options& opts = core.opts;
  auto settled = settlePaths(opts);
  if (!settled) return Fail(settled.error());
  const routeTable routes = std::move(*settled);
  const bool streamDisabled = opts.StreamPath == opts.Path;

  auto http = std::make_shared<httpd::Server>(listenerConfig(opts));
  if (auto r = http->Listen(); !r) return r;
  const std::string bound = http->BoundAddr();
  auto hostsRead = hostRuleFor(opts, bound);
  if (!hostsRead) return Fail(hostsRead.error());
  const hostRule hosts = std::move(*hostsRead);
  // The reaper is queued before Shutdown can see the server: a close that
  // Shutdown posts then runs after the reaper waits, and cancels that wait.
  net::steady_timer reaper(http->Context());
  http->OnClose([&reaper] { reaper.cancel(); });
  net::co_spawn(http->Context(), reapLoop(core, reaper), net::detached);
  {
    MutexLock lock(core.mu_);
    if (core.closed_) return {};
    // Logged before the address is published, so whoever sees the address
    // (a supervisor, a test) also finds the line.
    Log(listeningLine(opts, bound, streamDisabled));
    core.http_ = http;
    core.boundAddr_ = bound;
  }
  auto served =
      http->Serve([&core, &routes, &hosts](Exchange& ex) {
        return serveRequest(core, routes, hosts, ex);
      });
  if (!served) return served;
  return Fail(ErrServerClosed);
}

Result<void> Server::Shutdown() {
  serverCore& core = *core_;
  std::shared_ptr<httpd::Server> http;
  {
    MutexLock lock(core.mu_);
    core.closed_ = true;
    http = core.http_;
  }
  // The table is emptied on the calling thread, which its lock allows, but the sessions are not
  // ended yet; where that happens depends on whether a listener was published.
  auto ended = core.sessions.takeAll();
  if (!http) {
    for (const auto& s : ended) s->end();
    return {};
  }
  // Streams, sockets, timers and the list of calls belong to the I/O
  // thread: end them there, the calls before the connections close.
  net::post(http->Context(), [&core, ended = std::move(ended)] {
    for (const auto& s : ended) s->end();
    core.calls.cancelAll();
  });
  http->Close();
  return {};
}

}  // namespace quillfen::mcp
