// The MCP server on its listener: path rules, the route table, admission in
// front of it, the one place a foreign browser origin is refused, the
// session reaper, start of serving and shutdown.
#include "mcp/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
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

std::string effectiveStreamPathLocked(const Server& srv) {
  return srv.StreamPath.empty() ? streamPath(srv.Path) : srv.StreamPath;
}

// route is one entry of the table; the health check is the one route a
// browser page of any origin may read.
struct route {
  routeHandler handle;
  bool checksOrigin = true;
};

// serveRequest takes one request through admission, the origin rule and the
// route table.
net::awaitable<void> serveRequest(Server& srv, const httpd::Router<route>& routes, Exchange& ex) {
  admission a = admitRequest(srv, ex.req(), ex.path, ex.remoteAddr, ex.tlsPeer);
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
  co_await r->handle(srv, ex, a.ctx);
}

net::awaitable<void> reapLoop(Server& srv, net::steady_timer& timer) {
  const auto every = srv.reapInterval();
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    srv.reapSessions(std::chrono::steady_clock::now());
  }
}

}  // namespace

std::string streamPath(std::string_view path) {
  if (!endsWith(path, sseSuffix)) return "/mcp";
  std::string_view rest = path.substr(0, path.size() - sseSuffix.size());
  return rest.empty() ? "/mcp" : std::string(rest);
}

std::string messagePath(std::string_view path) {
  if (endsWith(path, sseSuffix)) path.remove_suffix(sseSuffix.size());
  return std::string(path) + "/message";
}

std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                  std::shared_ptr<const auth::Validator> validator,
                                  std::shared_ptr<Registry> tools) {
  auto s = std::make_unique<Server>();
  s->Addr = std::move(addr);
  s->Path = path.empty() ? "/mcp/sse" : std::move(path);
  s->Validator = std::move(validator);
  s->Tools = tools ? std::move(tools) : NewRegistry();
  s->StreamPath = streamPath(s->Path);
  s->ServerInfo = {{"name", "quillfen-mcp"}, {"version", "0.1.0"}};
  return s;
}

Server::~Server() = default;

bool Server::StreamEnabled() const {
  std::lock_guard lock(mu_);
  return effectiveStreamPathLocked(*this) != Path;
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

Result<void> validateMuxPath(std::string_view field, std::string_view path) {
  if (path.empty()) return {};
  const std::string f(field);
  if (path.front() != '/') return Fail("mcp: " + f + " " + Quote(path) + " must begin with /");
  if (path.find_first_of(" \t") != std::string_view::npos)
    return Fail("mcp: " + f + " " + Quote(path) + " must not contain whitespace");
  if (path.find_first_of("{}") != std::string_view::npos)
    return Fail("mcp: " + f + " " + Quote(path) + " must not contain wildcard braces");
  if (path == "/") return Fail("mcp: " + f + " must not be " + Quote(path));
  if (path.back() == '/')
    return Fail("mcp: " + f + " " + Quote(path) +
                " must not end in / (it would match every subpath)");
  if (cleanPath(path) != path)
    return Fail("mcp: " + f + " " + Quote(path) + " is not a clean path (e.g. contains // or .)");
  return {};
}

Result<void> validateStreamPath(const Server& srv) {
  if (auto r = validateMuxPath("streamPath", srv.StreamPath); !r) return r;
  if (auto r = validateMuxPath("path", srv.Path); !r) return r;
  const std::string msg = messagePath(srv.Path);
  if (auto r = validateMuxPath("path", msg); !r)
    return Fail(Error::Wrap(r.error().Message() + " (derived from path " + Quote(srv.Path) + ")",
                            r.error()));
  if (srv.Path == healthPath)
    return Fail("mcp: path " + Quote(srv.Path) + " collides with the health endpoint");
  if (srv.StreamPath.empty()) return {};
  if (srv.StreamPath == msg)
    return Fail("mcp: streamPath " + Quote(srv.StreamPath) +
                " collides with the legacy message endpoint");
  if (srv.StreamPath == healthPath)
    return Fail("mcp: streamPath " + Quote(srv.StreamPath) + " collides with the health endpoint");
  return {};
}

bool warnIfStreamDisabled(const Server& srv) {
  if (srv.StreamPath != srv.Path) return false;
  Log("mcp: WARNING streamable HTTP is DISABLED: mcp.path=" + Quote(srv.Path) +
      " collides with the streamable endpoint, so only the deprecated 2024-11-05 transport is "
      "served. Set mcp.path to " +
      Quote(srv.Path + "/sse") + " (or any /sse path) to enable it.");
  return true;
}

net::awaitable<void> handleHealth(Server&, Exchange& ex, const RequestContext&) {
  auto res = httpd::NewResponse(ex, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"status":"ok"})";
  co_await ex.respond(std::move(res));
}

// ---- answers and request fields ----

std::string logText(std::string_view clientText) {
  constexpr size_t maxLogTextBytes = 200;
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

httpd::Config listenerConfig(const Server& srv) {
  return httpd::Config{
      .Name = "mcp",
      .Addr = srv.Addr,
      .TLS = {.CertFile = srv.TLSCertFile, .KeyFile = srv.TLSKeyFile,
              .ClientCAFile = srv.ClientCAFile},
      .Limits = {.HeaderTimeout = srv.ReadHeaderTimeout,
                 .BodyTimeout = srv.BodyTimeout,
                 .WriteTimeout = srv.WriteTimeout,
                 .MaxConnections = srv.MaxConnections},
  };
}

// settlePaths derives an empty StreamPath, validates the paths and answers
// whether the Streamable endpoint is off (warned about).
Result<bool> settlePaths(Server& srv, std::mutex& mu) {
  {
    std::lock_guard lock(mu);
    if (srv.StreamPath.empty()) srv.StreamPath = streamPath(srv.Path);
  }
  if (auto r = validateStreamPath(srv); !r) return Fail(r.error());
  return warnIfStreamDisabled(srv);
}

}  // namespace

Result<void> Server::Check() {
  if (auto r = settlePaths(*this, mu_); !r) return Fail(r.error());
  return httpd::CheckListen(listenerConfig(*this));
}

Result<void> Server::ListenAndServe() {
  auto disabled = settlePaths(*this, mu_);
  if (!disabled) return Fail(disabled.error());
  const bool streamDisabled = *disabled;
  httpd::Router<route> routes;
  routes.Add("GET", std::string(healthPath), {handleHealth, false});
  if (!streamDisabled) {
    routes.Add("POST", StreamPath, {handleStreamPost});
    routes.Add("GET", StreamPath, {handleStreamGet});
    routes.Add("DELETE", StreamPath, {handleStreamDelete});
  }
  routes.Add("GET", Path, {handleSSE});
  routes.Add("POST", messagePath(Path), {handleMessage});
  routes.Add("POST", Path, {handleMessage});

  auto http = std::make_shared<httpd::Server>(listenerConfig(*this));
  if (auto r = http->Listen(); !r) return r;
  const std::string bound = http->BoundAddr();
  // The reaper is queued before Shutdown can see the server: a close that
  // Shutdown posts then runs after the reaper waits, and cancels that wait.
  net::steady_timer reaper(http->Context());
  http->OnClose([&reaper] { reaper.cancel(); });
  net::co_spawn(http->Context(), reapLoop(*this, reaper), net::detached);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    http_ = http;
    boundAddr_ = bound;
  }
  Log("mcp: listening on " + bound + " [" + (TLSCertFile.empty() ? "http" : "https") +
      "] (streamable=" + (streamDisabled ? std::string("DISABLED") : StreamPath) +
      ", legacy-sse=" + Path + ", protocol=" + std::string(latestRevision) + ")");
  auto served = http->Serve([this, &routes](Exchange& ex) { return serveRequest(*this, routes, ex); });
  if (!served) return served;
  return Fail(ErrServerClosed);
}

Result<void> Server::Shutdown() {
  std::shared_ptr<httpd::Server> http;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    http = http_;
  }
  auto ended = sessions.takeAll();
  if (!http) {
    for (const auto& s : ended) s->end();
    return {};
  }
  // Streams, sockets, timers and the list of calls belong to the I/O
  // thread: end them there, the calls before the connections close.
  net::post(http->Context(), [this, ended = std::move(ended)] {
    for (const auto& s : ended) s->end();
    calls.cancelAll();
  });
  http->Close();
  return {};
}

}  // namespace quillfen::mcp
