// The listener: binding under the loopback rule, the accept loop with its
// connection cap and back-off, serving on the I/O thread, and closing.
#include "httpd/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse_query.hpp>
#include <exception>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace quillfen::httpd {

net::awaitable<void> serveConnection(Server& srv, net::ip::tcp::socket sock);     // conn.cc
net::awaitable<void> serveTLSConnection(Server& srv, net::ip::tcp::socket sock);  // conn.cc

namespace {

using namespace std::chrono_literals;

constexpr Duration defaultHeaderTimeout = 10s;
constexpr Duration defaultBodyTimeout = 30s;
constexpr Duration defaultWriteTimeout = 10s;
constexpr size_t defaultMaxConnections = 1024;

Duration orDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

// Go-style listen address: "host:port", an empty host meaning every
// interface. The endpoints come in the order binding tries them.
Result<net::ip::tcp::resolver::results_type> resolveListen(net::io_context& ioc,
                                                           const std::string& who,
                                                           const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp)
    return Fail(Error::Wrap(who + ": listen tcp " + addr + ": " + hp.error().Message(), hp.error()));
  net::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(hp->Host.empty() ? "::" : hp->Host, hp->Port,
                                  net::ip::tcp::resolver::passive, ec);
  if (ec && hp->Host.empty())  // no IPv6 here: every IPv4 interface instead
    results = resolver.resolve("0.0.0.0", hp->Port, net::ip::tcp::resolver::passive, ec);
  if (ec) return Fail(who + ": listen tcp " + addr + ": " + ec.message());
  return results;
}

// bindTCP binds the first endpoint of the address that will take it. The
// socket comes back bound, not yet listening, so the caller can judge the
// address before any client can connect.
Result<net::ip::tcp::acceptor> bindTCP(net::io_context& ioc, const std::string& who,
                                       const std::string& addr) {
  auto results = resolveListen(ioc, who, addr);
  if (!results) return Fail(results.error());
  const bool everyInterface = SplitHostPort(addr)->Host.empty();

  boost::system::error_code last;
  for (const auto& entry : *results) {
    net::ip::tcp::acceptor acceptor(ioc);
    auto ep = entry.endpoint();
    boost::system::error_code ignored;
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    if (ep.address().is_v6() && everyInterface)
      acceptor.set_option(net::ip::v6_only(false), ignored);
    acceptor.bind(ep, last);
    if (!last) return acceptor;
  }
  return Fail(Error::New(who + ": listen tcp " + addr + ": " + last.message(),
                         std::error_code(last.value(), std::system_category())));
}

std::string endpointText(const net::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(ep.port()));
}

// requireTLSOffLoopback refuses plain HTTP on a bound address that is not
// loopback: a name is judged by what it resolved to, never by its spelling.
// There is deliberately no setting that turns it off.
Result<void> requireTLSOffLoopback(const Config& cfg, const net::ip::address& bound) {
  const bool hasCert = !cfg.TLS.CertFile.empty();
  const bool hasKey = !cfg.TLS.KeyFile.empty();
  if ((hasCert && hasKey) || IsLoopback(bound)) return {};
  if (hasCert || hasKey)
    return Fail(cfg.Name + ": listening on " + cfg.Addr +
                " needs BOTH a certificate and a key; only one was given");
  return Fail(
      cfg.Name + ": refusing to listen on " + cfg.Addr +
      " without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.");
}

// requireParsedAddr: without TLS the address decides whether serving is
// allowed at all, so an address that does not even parse is named as such.
Result<void> requireParsedAddr(const Config& cfg) {
  if (!cfg.TLS.CertFile.empty() && !cfg.TLS.KeyFile.empty()) return {};
  if (auto hp = SplitHostPort(cfg.Addr); !hp)
    return Fail(Error::Wrap(cfg.Name + ": cannot parse listen address " + Quote(cfg.Addr) +
                                ": " + hp.error().Message(),
                            hp.error()));
  return {};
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

bool transientAcceptError(const boost::system::error_code& ec) {
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED;
}

}  // namespace

Duration ClientLimits::headerTimeout() const { return orDefault(HeaderTimeout, defaultHeaderTimeout); }
Duration ClientLimits::bodyTimeout() const { return orDefault(BodyTimeout, defaultBodyTimeout); }
Duration ClientLimits::writeTimeout() const { return orDefault(WriteTimeout, defaultWriteTimeout); }
size_t ClientLimits::maxConnections() const {
  if (MaxConnections > 0) return static_cast<size_t>(MaxConnections);
  return MaxConnections == 0 ? defaultMaxConnections : 0;
}

// ---- answers and request fields ----

http::response<http::string_body> NewResponse(const Exchange& ex, http::status status) {
  return http::response<http::string_body>(status, ex.req().version());
}

http::response<http::string_body> PlainError(unsigned version, http::status status,
                                             std::string_view text) {
  http::response<http::string_body> res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

std::string HeaderValue(const http::request_header<>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string(it->value());
}

std::string QueryValue(std::string_view query, std::string_view key) {
  auto params = boost::urls::parse_query(query);
  if (!params) return {};
  const boost::urls::encoding_opts form(true);  // "+" is a blank, as in forms
  for (auto p : *params) {
    if (p.key.decode(form) == key) return p.has_value ? p.value.decode(form) : std::string();
  }
  return {};
}

net::awaitable<void> NotRouted(Exchange& ex, const std::string& allow) {
  if (allow.empty()) {
    co_await ex.respond(
        PlainError(ex.req().version(), http::status::not_found, "404 page not found"));
    co_return;
  }
  auto res = PlainError(ex.req().version(), http::status::method_not_allowed, "Method Not Allowed");
  res.set(http::field::allow, allow);
  co_await ex.respond(std::move(res));
}

// ---- Server ----

Server::Server(Config cfg) : cfg_(std::move(cfg)), pool_(cfg_.PoolThreads) {}

Server::~Server() { pool_.Join(); }

Result<void> CheckListen(const Config& cfg) {
  if (auto r = requireParsedAddr(cfg); !r) return r;
  net::io_context ioc(1);
  auto results = resolveListen(ioc, cfg.Name, cfg.Addr);
  if (!results) return Fail(results.error());
  if (results->empty()) return Fail(cfg.Name + ": listen tcp " + cfg.Addr + ": no address");
  if (auto r = requireTLSOffLoopback(cfg, results->begin()->endpoint().address()); !r) return r;
  if (cfg.TLS.CertFile.empty()) return {};
  auto ctx = TLSContext(cfg.Name, cfg.TLS);
  if (!ctx) return Fail(ctx.error());
  return {};
}

Result<void> Server::Listen() {
  if (auto r = requireParsedAddr(cfg_); !r) return r;
  raiseOpenFileLimit();
  auto acceptor = bindTCP(ioc_, cfg_.Name, cfg_.Addr);
  if (!acceptor) return Fail(acceptor.error());
  if (auto r = requireTLSOffLoopback(cfg_, acceptor->local_endpoint().address()); !r) return r;
  boost::system::error_code ec;
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail(Error::New(cfg_.Name + ": listen tcp " + cfg_.Addr + ": " + ec.message(),
                           std::error_code(ec.value(), std::system_category())));
  boundAddr_ = endpointText(acceptor->local_endpoint());
  if (!cfg_.TLS.CertFile.empty()) {
    auto ctx = TLSContext(cfg_.Name, cfg_.TLS);
    if (!ctx) return Fail(ctx.error());
    tls_ = std::move(*ctx);
  }
  acceptor_.emplace(std::move(*acceptor));
  return {};
}

std::string Server::BoundAddr() const { return boundAddr_; }

Result<void> Server::Serve(Handler handler) {
  if (!acceptor_) return Fail(cfg_.Name + ": serve before listen");
  handler_ = std::move(handler);
  net::co_spawn(ioc_, acceptLoop(), [this](std::exception_ptr e) {
    if (e) acceptErr_ = Error::New(cfg_.Name + ": accept loop ended by an exception");
  });
  Result<void> served;
  auto io = Thread::Start([this, &served] {
    try {
      ioc_.run();
    } catch (const std::exception& e) {
      served = Fail(cfg_.Name + ": serving failed: " + e.what());
      ioc_.stop();
    }
  });
  if (!io) return Fail(cfg_.Name + ": " + io.error().Message());
  io->Join();
  // Jobs still running finish before the pool, and with it the io_context
  // their answers go back to, is torn down.
  pool_.Join();
  if (!served) return served;
  if (acceptErr_) return Fail(*acceptErr_);
  return {};
}

void Server::Close() {
  net::post(ioc_, [this] { closeAll(); });
}

uint64_t Server::track(std::function<void()> close) {
  uint64_t id = nextConn_++;
  conns_.emplace(id, std::move(close));
  return id;
}

void Server::untrack(uint64_t id) { conns_.erase(id); }

void Server::closeAll() {
  if (!stopping_)
    for (auto& hook : onClose_) hook();
  stopping_ = true;
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  // Closing a socket completes its pending operations, and each connection
  // then untracks itself: walk a copy.
  auto closers = conns_;
  for (auto& [id, close] : closers) close();
}

// refuseOverCap closes a connection beyond the cap at once, so a flood costs
// one descriptor for a moment and never a coroutine; the log says so at most
// once a second.
void Server::refuseOverCap(net::ip::tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.close(ignored);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastCapLog_ < 1s) return;
  lastCapLog_ = now;
  Log(cfg_.Name + ": " + std::to_string(conns_.size()) +
      " connections open, the most allowed; closing new ones until some end");
}

net::awaitable<void> Server::acceptLoop() {
  constexpr auto minBackoff = 5ms;
  constexpr auto maxBackoff = 1s;
  std::chrono::milliseconds backoff{0};
  net::steady_timer pause(ioc_);
  const size_t cap = cfg_.Limits.maxConnections();
  while (!stopping_) {
    auto [ec, sock] = co_await acceptor_->async_accept(net::as_tuple(net::use_awaitable));
    if (stopping_) co_return;
    if (ec) {
      // Running out of descriptors or buffers passes; keep serving after a
      // pause instead of ending the listener or spinning on the error.
      if (transientAcceptError(ec)) {
        backoff = backoff == 0ms ? std::chrono::milliseconds(minBackoff)
                                 : std::min<std::chrono::milliseconds>(backoff * 2, maxBackoff);
        Log(cfg_.Name + ": accept error: " + ec.message() + "; retrying in " +
            std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      acceptErr_ = Error::New(cfg_.Name + ": accept: " + ec.message(),
                              std::error_code(ec.value(), std::system_category()));
      closeAll();
      co_return;
    }
    backoff = 0ms;
    if (cap > 0 && conns_.size() >= cap) {
      refuseOverCap(sock);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(net::ip::tcp::no_delay(true), ignored);
    // A connection that ends by an exception has already left the table
    // (conn.cc); the rest of the server carries on.
    auto done = [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log(cfg_.Name + ": connection ended by an exception: " + x.what());
      } catch (...) {
        Log(cfg_.Name + ": connection ended by an exception");
      }
    };
    if (tls_)
      net::co_spawn(ioc_, serveTLSConnection(*this, std::move(sock)), done);
    else
      net::co_spawn(ioc_, serveConnection(*this, std::move(sock)), done);
  }
}

}  // namespace quillfen::httpd
