// The listener: path rules, the route table, start of serving and shutdown.
// One io_context, run by the thread that calls ListenAndServe, owns the
// acceptor, every connection, every event stream and the reaper; tool calls
// go to a small pool so that thread never blocks.
#include "mcp/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <boost/url/parse_query.hpp>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "mcp/clientauth.h"
#include "mcp/internal.h"
#include "mcp/registry.h"
#include "mcp/server_http.h"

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

// Go-style listen address: "host:port", an empty host meaning every
// interface.
Result<net::ip::tcp::acceptor> listenTCP(net::io_context& ioc, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Error::Wrap("mcp: listen tcp " + addr + ": " + hp.error().Message(), hp.error()));
  net::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(hp->Host.empty() ? "::" : hp->Host, hp->Port,
                                  net::ip::tcp::resolver::passive, ec);
  if (ec && hp->Host.empty())  // no IPv6 here: every IPv4 interface instead
    results = resolver.resolve("0.0.0.0", hp->Port, net::ip::tcp::resolver::passive, ec);
  if (ec) return Fail("mcp: listen tcp " + addr + ": " + ec.message());

  boost::system::error_code last;
  for (const auto& entry : results) {
    net::ip::tcp::acceptor acceptor(ioc);
    auto ep = entry.endpoint();
    boost::system::error_code ignored;
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    if (ep.address().is_v6() && hp->Host.empty())
      acceptor.set_option(net::ip::v6_only(false), ignored);
    acceptor.bind(ep, last);
    if (!last) acceptor.listen(net::socket_base::max_listen_connections, last);
    if (!last) return acceptor;
  }
  return Fail(Error::New("mcp: listen tcp " + addr + ": " + last.message(),
                         std::error_code(last.value(), std::system_category())));
}

std::string endpointText(const net::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

// Thousands of connections need thousands of descriptors: lift the soft
// limit to the hard one, as the kernel allows any process to.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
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

net::awaitable<void> handleHealth(Server&, exchange& ex) {
  auto res = newResponse(ex, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"status":"ok"})";
  co_await ex.respond(std::move(res));
}

// ---- answers and request fields ----

http::response<http::string_body> newResponse(const exchange& ex, http::status status) {
  http::response<http::string_body> res(status, ex.req().version());
  return res;
}

http::response<http::string_body> httpErr(const exchange& ex, http::status status,
                                          std::string_view message) {
  auto res = newResponse(ex, status);
  res.set(http::field::content_type, "application/json");
  std::string text = "{\"error\":";
  AppendJSONString(text, message);
  res.body() = text + "}\n";
  return res;
}

http::response<http::string_body> plainError(const exchange& ex, http::status status,
                                             std::string_view text) {
  return plainError(ex.req().version(), status, text);
}

http::response<http::string_body> plainError(unsigned version, http::status status,
                                             std::string_view text) {
  http::response<http::string_body> res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

http::response<http::string_body> rpcReply(const exchange& ex, const response& r) {
  auto res = newResponse(ex, http::status::ok);
  writeRPC(res, r);
  return res;
}

http::response<http::string_body> rpcErrorReply(const exchange& ex, int64_t code,
                                                std::string message) {
  return rpcReply(ex, errorResponse(RawJSON{}, code, std::move(message)));
}

std::string headerValue(const http::request_header<>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string(it->value());
}

std::string queryValue(std::string_view query, std::string_view key) {
  auto params = boost::urls::parse_query(query);
  if (!params) return {};
  const boost::urls::encoding_opts form(true);  // "+" is a blank, as in forms
  for (auto p : *params) {
    if (p.key.decode(form) == key) return p.has_value ? p.value.decode(form) : std::string();
  }
  return {};
}

// ---- httpServer ----

httpServer::httpServer(Server& owner) : srv(owner), pool(poolThreads), reaper(ioc) {}

void httpServer::addRoute(std::string_view method, std::string path, routeHandler handler) {
  routes.push_back({std::string(method), std::move(path), handler});
}

// Every request passes admission before it reaches a route; admission
// (bearer token, CORS, client certificates) wraps the router here.
net::awaitable<void> httpServer::serve(exchange& ex) {
  admission a = admitRequest(srv, ex.req(), ex.path, ex.remoteAddr, ex.tlsPeer);
  ex.answerHeaders = std::move(a.headers);
  if (a.answer) {
    co_await ex.respond(std::move(*a.answer));
    co_return;
  }
  ex.ctx = std::move(a.ctx);
  co_await route(ex);
}

net::awaitable<void> httpServer::route(exchange& ex) {
  const std::string_view method = ex.req().method_string();
  std::set<std::string> allow;
  for (const auto& r : routes) {
    if (r.path != ex.path) continue;
    if (r.method == method || (r.method == "GET" && method == "HEAD")) {
      co_await r.handler(srv, ex);
      co_return;
    }
    allow.insert(r.method);
    if (r.method == "GET") allow.insert("HEAD");
  }
  if (allow.empty()) {
    co_await ex.respond(plainError(ex, http::status::not_found, "404 page not found"));
    co_return;
  }
  std::string allowed;
  for (const auto& m : allow) allowed += (allowed.empty() ? "" : ", ") + m;
  auto res = plainError(ex, http::status::method_not_allowed, "Method Not Allowed");
  res.set(http::field::allow, allowed);
  co_await ex.respond(std::move(res));
}

uint64_t httpServer::track(std::function<void()> close) {
  uint64_t id = nextConn++;
  conns.emplace(id, std::move(close));
  return id;
}

void httpServer::untrack(uint64_t id) { conns.erase(id); }

void httpServer::closeAll() {
  stopping = true;
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  reaper.cancel();
  // Closing a socket completes its pending operations, and each connection
  // then untracks itself: walk a copy.
  auto closers = conns;
  for (auto& [id, close] : closers) close();
}

net::awaitable<void> httpServer::acceptLoop() {
  constexpr auto minBackoff = 5ms;
  constexpr auto maxBackoff = 1s;
  std::chrono::milliseconds backoff{0};
  net::steady_timer pause(ioc);
  while (!stopping) {
    auto [ec, sock] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
    if (stopping) co_return;
    if (ec) {
      // Running out of descriptors or buffers passes; keep serving after a
      // pause instead of ending the listener.
      const int v = ec.value();
      if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED) {
        backoff = backoff == 0ms ? std::chrono::milliseconds(minBackoff)
                                 : std::min<std::chrono::milliseconds>(backoff * 2, maxBackoff);
        Log("mcp: accept error: " + ec.message() + "; retrying in " +
            std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      acceptErr = Error::New("mcp: accept: " + ec.message(),
                             std::error_code(ec.value(), std::system_category()));
      closeAll();
      co_return;
    }
    backoff = 0ms;
    boost::system::error_code ignored;
    sock.set_option(net::ip::tcp::no_delay(true), ignored);
    if (tls)
      net::co_spawn(ioc, serveTLSConnection(*this, std::move(sock)), net::detached);
    else
      net::co_spawn(ioc, serveConnection(*this, std::move(sock)), net::detached);
  }
}

net::awaitable<void> httpServer::reapLoop() {
  const auto every = srv.reapInterval();
  while (!stopping) {
    reaper.expires_after(every);
    auto [ec] = co_await reaper.async_wait(net::as_tuple(net::use_awaitable));
    if (ec || stopping) co_return;
    srv.reapSessions(std::chrono::steady_clock::now());
  }
}

// ---- ListenAndServe, Shutdown ----

Result<void> Server::ListenAndServe() {
  auto hs = std::make_shared<httpServer>(*this);
  hs->addRoute("GET", std::string(healthPath), handleHealth);
  {
    std::lock_guard lock(mu_);
    if (StreamPath.empty()) StreamPath = streamPath(Path);
  }
  if (auto r = validateStreamPath(*this); !r) return r;
  const bool streamDisabled = warnIfStreamDisabled(*this);
  if (!streamDisabled) {
    hs->addRoute("POST", StreamPath, handleStreamPost);
    hs->addRoute("GET", StreamPath, handleStreamGet);
    hs->addRoute("DELETE", StreamPath, handleStreamDelete);
  }
  hs->addRoute("GET", Path, handleSSE);
  hs->addRoute("POST", messagePath(Path), handleMessage);
  hs->addRoute("POST", Path, handleMessage);
  // Plain HTTP only on loopback, checked before anything is bound.
  if (auto r = requireTLSOffLoopback(*this); !r) return r;

  raiseOpenFileLimit();
  auto acceptor = listenTCP(hs->ioc, Addr);
  if (!acceptor) return Fail(acceptor.error());
  const std::string bound = endpointText(acceptor->local_endpoint());
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      return {};
    }
    httpSrv_ = hs;
    boundAddr_ = bound;
  }
  hs->acceptor.emplace(std::move(*acceptor));

  const bool tls = !TLSCertFile.empty();
  Log("mcp: listening on " + bound + " [" + (tls ? "https" : "http") + "] (streamable=" +
      (streamDisabled ? std::string("DISABLED") : StreamPath) + ", legacy-sse=" + Path +
      ", protocol=" + std::string(latestRevision) + ")");
  if (tls) {
    auto ctx = tlsConfig(*this);
    if (!ctx) {
      hs->closeAll();
      return Fail(ctx.error());
    }
    hs->tls = std::move(*ctx);
  }

  net::co_spawn(hs->ioc, hs->reapLoop(), net::detached);
  net::co_spawn(hs->ioc, hs->acceptLoop(), net::detached);
  Result<void> served;
  try {
    hs->ioc.run();
  } catch (const std::exception& e) {
    served = Fail(std::string("mcp: serving failed: ") + e.what());
    hs->ioc.stop();
  }
  // Tool calls still running finish before the pool, and with it the
  // io_context their answers go back to, is torn down.
  hs->pool.join();
  if (!served) return served;
  if (hs->acceptErr) return Fail(*hs->acceptErr);
  return Fail(ErrServerClosed);
}

Result<void> Server::Shutdown() {
  std::vector<std::shared_ptr<session>> ended;
  std::shared_ptr<httpServer> hs;
  {
    std::lock_guard lock(mu_);
    ended.reserve(sessions_.size());
    for (auto& [id, s] : sessions_) ended.push_back(std::move(s));
    sessions_.clear();
    closed_ = true;
    hs = httpSrv_;
  }
  if (!hs) {
    for (const auto& s : ended) s->end();
    return {};
  }
  // Streams, sockets and timers belong to the I/O thread: end them there.
  net::post(hs->ioc, [h = hs.get(), ended = std::move(ended)] {
    for (const auto& s : ended) s->end();
    h->closeAll();
  });
  return {};
}

}  // namespace quillfen::mcp
