// httpd is the HTTP/1.1 server beneath the protocol layer: one listener,
// plain or TLS, whose connections are coroutines on a single I/O thread, and
// a pool for the blocking work handlers hand off. It knows nothing of what
// it serves: the owner gives one Handler that sees every request as an
// Exchange, and may use a Router to pick a handler by method and path and to
// learn which paths are open to callers without credentials.
//
// Every wait is bounded (Limits): the header and the idle wait before it,
// the TLS handshake, the body as a whole, every answer write. Beyond
// MaxConnections a new connection is accepted and closed at once. Plain HTTP
// is served only on an address actually bound to loopback.
//
// Ownership and threads: the owner builds a Server, calls Listen, then Serve
// on a thread of its own; Serve runs the I/O thread (started with
// ThreadStackBytes) and returns when Close was called or accepting failed.
// Close and BoundAddr may be called from any thread; Context and Pool hand
// out what the owner's coroutines run on; everything else is I/O-thread-only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "httpd/exchange.h"
#include "httpd/limits.h"
#include "httpd/pool.h"
#include "httpd/tls.h"

namespace boost::asio::ssl {
class context;
}

namespace quillfen::httpd {

inline constexpr size_t MaxHeaderBytes = 64 * 1024;  // request line and fields; 431 beyond

struct Config {
  std::string Name = "httpd";  // begins every error and log line of the server
  std::string Addr;            // "host:port"; an empty host is every interface
  TLSFiles TLS;
  ClientLimits Limits;
  int PoolThreads = 16;  // most blocking jobs running at once
};

using Handler = std::function<net::awaitable<void>(Exchange& ex)>;

// Access says whether a route's caller must present credentials. It is a
// property of the path: the owner's admission asks Open before it knows
// which method a route takes, so every method of a path shares it.
enum class Access { Token, Open };

// Router picks a handler by exact method and path; GET also serves HEAD.
// Filled before serving, read-only after.
template <class H>
class Router {
 public:
  // Add adds a route and answers null; a route already in the table for the
  // same method and path (GET counting as HEAD), or for the same path with
  // another access, leaves the table as it was and is answered instead.
  const H* Add(std::string_view method, std::string path, Access access, H handler) {
    for (const auto& r : routes_) {
      if (r.path != path) continue;
      if (r.access != access || sameMethod(r.method, method)) return &r.handler;
    }
    routes_.push_back({std::string(method), std::move(path), access, std::move(handler)});
    return nullptr;
  }
  // Open: the path has routes, and they need no credentials. An unknown
  // path is not open, so a caller without them is refused before learning
  // which paths exist.
  bool Open(std::string_view path) const {
    for (const auto& r : routes_)
      if (r.path == path) return r.access == Access::Open;
    return false;
  }
  // Find is the handler for the request, or null; then `allow` names the
  // methods the path does have (empty: an unknown path).
  const H* Find(std::string_view method, std::string_view path, std::string& allow) const {
    std::set<std::string> methods;
    for (const auto& r : routes_) {
      if (r.path != path) continue;
      if (r.method == method || (r.method == "GET" && method == "HEAD")) return &r.handler;
      methods.insert(r.method);
      if (r.method == "GET") methods.insert("HEAD");
    }
    allow.clear();
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return nullptr;
  }

 private:
  static bool sameMethod(std::string_view a, std::string_view b) {
    const auto get = [](std::string_view m) { return m == "HEAD" ? std::string_view("GET") : m; };
    return get(a) == get(b);
  }
  struct route {
    std::string method;
    std::string path;
    Access access;
    H handler;
  };
  std::vector<route> routes_;
};

// CheckListen judges `cfg` by the rules Listen applies, binding nothing: the
// address must parse and resolve, plain HTTP needs the address binding would
// try first to be loopback, and the TLS files must load. Whether the port is
// free, or the address local, only binding can tell.
[[nodiscard]] Result<void> CheckListen(const Config& cfg);

// NotRouted answers a request no route took: 404, or 405 naming `allow`.
net::awaitable<void> NotRouted(Exchange& ex, const std::string& allow);

class Server {
 public:
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds Addr, refuses plain HTTP on an address that is not
  // loopback, and loads the TLS files. Nothing is accepted before Serve.
  [[nodiscard]] Result<void> Listen();
  // Serve answers every request with `handler` until Close; it returns the
  // error that ended accepting, or success after Close.
  [[nodiscard]] Result<void> Serve(Handler handler);
  // Close stops accepting and closes every connection at once, without
  // waiting for requests in flight. Any thread; also before Serve.
  void Close();
  // OnClose adds work for the I/O thread when the server closes (by Close or
  // a failed accept), such as cancelling the owner's timers. Before Serve.
  void OnClose(std::function<void()> hook) { onClose_.push_back(std::move(hook)); }

  std::string BoundAddr() const;  // "127.0.0.1:40123"; set by Listen
  net::io_context& Context() { return ioc_; }
  WorkerPool& Pool() { return pool_; }
  const Config& config() const { return cfg_; }
  // OpenConnections counts the connections being served (I/O thread).
  size_t OpenConnections() const { return conns_.size(); }

  // ---- used by the connection loop (conn.cc) ----
  uint64_t track(std::function<void()> close);
  void untrack(uint64_t id);
  bool stopping() const { return stopping_; }
  const Handler& handler() const { return handler_; }
  boost::asio::ssl::context* tls() const { return tls_.get(); }

 private:
  net::awaitable<void> acceptLoop();
  void closeAll();
  void refuseOverCap(net::ip::tcp::socket& sock);

  const Config cfg_;
  net::io_context ioc_{1};  // before everything that refers to it
  WorkerPool pool_;         // any thread
  std::optional<net::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP
  std::string boundAddr_;                          // set by Listen, then fixed
  Handler handler_;                                // set by Serve, then fixed
  std::vector<std::function<void()>> onClose_;      // set before Serve, then fixed
  bool stopping_ = false;
  std::optional<Error> acceptErr_;  // why accepting ended, when not by Close
  std::unordered_map<uint64_t, std::function<void()>> conns_;  // live connections' close actions
  uint64_t nextConn_ = 0;
  std::chrono::steady_clock::time_point lastCapLog_{};  // one "over the cap" line a second
};

}  // namespace quillfen::httpd
