// httpServer is the running listener of one Server: the io_context and its
// single I/O thread, the acceptor, the tracked connections, the reaper timer
// and the pool that runs blocking work. Server::ListenAndServe creates it and
// runs it; Server::Shutdown posts closeAll onto its I/O thread. Everything
// below is I/O-thread-only unless marked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/internal.h"

namespace boost::asio::ssl {
class context;
}

namespace quillfen::mcp {

using routeHandler = net::awaitable<void> (*)(Server& srv, exchange& ex);

class httpServer {
 public:
  // Tool calls block (engine socket, jail calls, audit fsync); this many may
  // run at once before further calls wait their turn.
  static constexpr int poolThreads = 16;

  explicit httpServer(Server& owner);

  void addRoute(std::string_view method, std::string path, routeHandler handler);

  // serve takes one request through admission and the router.
  net::awaitable<void> serve(exchange& ex);

  // track registers a live connection's close action; untrack forgets it.
  uint64_t track(std::function<void()> close);
  void untrack(uint64_t id);
  // closeAll stops accepting and the reaper and closes every connection.
  void closeAll();

  net::awaitable<void> acceptLoop();
  net::awaitable<void> reapLoop();

  Server& srv;
  net::io_context ioc{1};  // before everything that refers to it
  workerPool pool;         // any thread
  std::optional<net::ip::tcp::acceptor> acceptor;
  std::shared_ptr<net::ssl::context> tls;  // null: plain HTTP; set before accepting starts
  net::steady_timer reaper;
  bool stopping = false;
  std::optional<Error> acceptErr;  // why accepting ended, when not by Shutdown

 private:
  struct routeEntry {
    std::string method;
    std::string path;
    routeHandler handler;
  };
  net::awaitable<void> route(exchange& ex);

  std::vector<routeEntry> routes;  // fixed before the first connection
  std::unordered_map<uint64_t, std::function<void()>> conns;
  uint64_t nextConn = 0;
};

// serveConnection answers requests on one accepted plain-TCP connection until
// it closes, fails or is closed by Shutdown.
net::awaitable<void> serveConnection(httpServer& hs, net::ip::tcp::socket sock);
// serveTLSConnection does the same after a TLS handshake, which must finish
// within the read-header timeout.
net::awaitable<void> serveTLSConnection(httpServer& hs, net::ip::tcp::socket sock);

}  // namespace quillfen::mcp
