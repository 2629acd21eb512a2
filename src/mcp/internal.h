// Package-private pieces of the MCP server, shared by its files and tests.
//
// A request travels: connection (server_conn.cc) -> admission -> router
// (server.cc) -> one handler (streamable.cc, server_legacy.cc). Handlers see
// the request only through `exchange`, which hides whether the connection is
// plain TCP or TLS. Everything here runs on the server's single I/O thread
// unless a comment says otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mcp/agentctx.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/worker_pool.h"

namespace quillfen::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

using namespace std::chrono_literals;

inline constexpr size_t maxBodyBytes = 1048576;     // per POST, both transports
inline constexpr size_t maxHeaderBytes = 64 * 1024;  // request line and fields; 431 beyond
inline constexpr auto readHeaderTimeout = 10s;       // also bounds an idle keep-alive wait
inline constexpr auto writeDeadline = 10s;           // per event-stream write
inline constexpr size_t eventQueueCapacity = 32;
inline constexpr std::string_view legacyRevision = "2024-11-05";
inline constexpr std::string_view latestRevision = "2025-06-18";

// session is one client session of either transport. The table owns it;
// whoever removes it from the table calls end(), exactly once.
struct session {
  std::string id;     // "sess-" + 32 URL-safe base64 characters
  std::string proto;  // the revision every message of the session is dispatched with
  bool legacy = false;
  std::chrono::steady_clock::time_point lastSeen;  // guarded by Server::mu_
  std::atomic<bool> streaming{false};  // a Streamable event stream is attached

  // I/O thread only. events holds encoded messages for the event stream and
  // never more than eventQueueCapacity; done is set once, by end().
  std::deque<std::string> events;
  bool done = false;
  // The open stream parks here; cancelling it is how offer() and end() wake
  // it. Null while no stream waits.
  net::steady_timer* waiter = nullptr;

  // offer queues a message without waiting: false when the queue is full and
  // the message is dropped.
  bool offer(std::string message);
  void end();
};

struct body {
  std::string data;  // at most the limit asked for
  bool cut = false;  // the body was longer; the rest stays unread
};

// exchange is one request and its answer, as a handler sees it. The
// connection closes itself after the answer when the body was not read to its
// end, so leftover bytes are never parsed as another request.
class exchange {
 public:
  virtual ~exchange() = default;

  const http::request_header<>& req() const { return req_; }
  std::string path;        // decoded path of the target
  std::string query;       // encoded query, without "?"
  std::string remoteAddr;  // "host:port" of the peer
  // The connection's verified client certificate; null on plain HTTP and on
  // a TLS connection that presented none.
  std::shared_ptr<const Peer> tlsPeer;
  RequestContext ctx;  // set by admission
  // Added to whatever answer the request gets (admission's Vary and CORS
  // headers), after the handler's own headers of the same name.
  std::vector<std::pair<std::string, std::string>> answerHeaders;

  // readBody reads at most `limit` bytes of the body (sending "100 Continue"
  // first when the client waits for it).
  virtual net::awaitable<Result<body>> readBody(size_t limit) = 0;
  // respond writes a whole answer; a HEAD request gets its header only.
  virtual net::awaitable<void> respond(http::response<http::string_body> res) = 0;
  // startStream sends the header of an event stream; false when there is
  // nothing to stream to (the write failed, or a HEAD request).
  virtual net::awaitable<bool> startStream(http::response<http::empty_body> res) = 0;
  // writeFrame writes one event-stream frame within writeDeadline.
  virtual net::awaitable<bool> writeFrame(std::string_view frame) = 0;
  // clientGone completes when the client closes the connection or the read
  // side fails; bytes it reads are kept for the next request.
  virtual net::awaitable<void> clientGone() = 0;
  // abandon closes the connection without an answer.
  virtual void abandon() = 0;
  // offload runs blocking work off the I/O thread (httpServer's pool).
  virtual workerPool& pool() = 0;

 protected:
  explicit exchange(const http::request_header<>& req) : req_(req) {}

 private:
  const http::request_header<>& req_;
};

// offload runs f on the pool and resumes the caller on its own executor.
// f's result must be default-constructible and f must not throw.
//
// GCC 12 copies an aggregate prvalue bitwise when it becomes a coroutine's
// parameter or co_return value, so a std::string inside it ends up pointing
// at the temporary's buffer. Coroutines here therefore take aggregates by
// reference and co_return named values, and no aggregate temporary (a
// response, a RawJSON) ever appears in an expression that co_awaits.
template <class F>
net::awaitable<std::invoke_result_t<F&>> offload(workerPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  R out{};
  // One hop there and one back: co_spawn would post twice more on the way.
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&pool, &f, &out](auto handler) {
        // The work guard keeps the I/O thread running until the answer is back.
        auto home = net::make_work_guard(net::get_associated_executor(handler));
        pool.post([&f, &out, handler = std::move(handler), home = std::move(home)]() mutable {
          out = f();
          net::post(home.get_executor(), std::move(handler));
        });
      },
      net::use_awaitable);
  co_return out;
}

// Answers. newResponse copies the request's HTTP version.
http::response<http::string_body> newResponse(const exchange& ex, http::status status);
// httpErr: "Content-Type" application/json and {"error":message} plus a line feed.
http::response<http::string_body> httpErr(const exchange& ex, http::status status,
                                          std::string_view message);
// plainError: the plain-text error form ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line feed).
http::response<http::string_body> plainError(const exchange& ex, http::status status,
                                             std::string_view text);
http::response<http::string_body> plainError(unsigned version, http::status status,
                                             std::string_view text);

// rpcReply: a JSON-RPC response as a 200 JSON body; rpcErrorReply the same
// for an error without id.
http::response<http::string_body> rpcReply(const exchange& ex, const response& r);
http::response<http::string_body> rpcErrorReply(const exchange& ex, int64_t code,
                                                std::string message);

// originOK is the browser-origin rule: no origin, a configured one (or "*"),
// or a loopback host on any scheme and port.
bool originOK(const Server& srv, const http::request_header<>& req);
// acceptOK: no Accept header, or one naming JSON, event streams or */*.
bool acceptOK(const http::request_header<>& req);
// headerValue is the first value of a header, "" when absent (or empty).
std::string headerValue(const http::request_header<>& req, std::string_view name);
// queryValue is the first value of `key` in an encoded query, decoded.
std::string queryValue(std::string_view query, std::string_view key);

// Admission (server_admission.cc). admission is what it decided about one
// request: headers for every answer the request gets, and either an answer
// to send now (pre-flight, refusal) or the admitted request's context.
struct admission {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<http::response<http::string_body>> answer;
  RequestContext ctx;
};
admission admitRequest(const Server& srv, const http::request_header<>& req,
                       std::string_view path, std::string_view remoteAddr,
                       const std::shared_ptr<const Peer>& tlsPeer);
// admit answers the agent name of an admitted bearer token (empty for the
// shared token), nullopt when the token is refused.
std::optional<std::string> admit(const Server& srv, std::string_view token);
// callerFromRequest labels the request's Authorization value and keeps the
// host part of the client address.
Caller callerFromRequest(const http::request_header<>& req, std::string_view remoteAddr);

// Path rules, checked before listening.
Result<void> validateMuxPath(std::string_view field, std::string_view path);
Result<void> validateStreamPath(const Server& srv);
bool warnIfStreamDisabled(const Server& srv);

// Route handlers.
net::awaitable<void> handleHealth(Server& srv, exchange& ex);
net::awaitable<void> handleStreamPost(Server& srv, exchange& ex);
net::awaitable<void> handleStreamGet(Server& srv, exchange& ex);
net::awaitable<void> handleStreamDelete(Server& srv, exchange& ex);
net::awaitable<void> handleSSE(Server& srv, exchange& ex);
net::awaitable<void> handleMessage(Server& srv, exchange& ex);

// eventStreamHeaders is the answer that opens an event stream.
http::response<http::empty_body> eventStreamHeaders(const exchange& ex);
// pumpEvents writes the session's queued messages (through `frame`) and a
// ping every keep-alive interval until the session ends, a write fails or the
// client goes away; each frame written touches the session.
net::awaitable<void> pumpEvents(Server& srv, exchange& ex, session& s,
                                std::string (*frame)(Server& srv, std::string_view message));

// dispatchAsync dispatches on the pool for methods that may block (tool
// calls, resource and prompt handlers) and inline otherwise.
net::awaitable<response> dispatchAsync(Server& srv, exchange& ex, std::string_view revision,
                                       const request& req);

}  // namespace quillfen::mcp
