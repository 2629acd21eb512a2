// Exchange is one HTTP request and its answer as a handler sees it, whether
// the connection is plain TCP or TLS. The connection loop (conn.cc) makes
// one per request and owns it; a handler may use it only until its coroutine
// returns, and only on the I/O thread. Every wait behind it is bounded by
// the server's Limits: the body as a whole by BodyTimeout from the end of
// the header, each answer write by WriteTimeout.
//
// The connection closes itself after the answer when the body was not read
// to its end, so leftover bytes are never parsed as another request.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpd/peer.h"
#include "httpd/pool.h"

namespace quillfen::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct Body {
  std::string data;  // at most the limit asked for
  bool cut = false;  // the body was longer; the rest stays unread
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  const http::request_header<>& req() const { return req_; }
  std::string path;        // decoded path of the target
  std::string query;       // encoded query, without "?"
  std::string remoteAddr;  // "host:port" of the peer
  // The connection's verified client certificate; null on plain HTTP and on
  // a TLS connection that presented none.
  std::shared_ptr<const Peer> tlsPeer;
  // Added to whatever answer the request gets, after the handler's own
  // headers of the same name.
  std::vector<std::pair<std::string, std::string>> answerHeaders;

  // readBody reads at most `limit` bytes of the body (sending "100 Continue"
  // first when the client waits for it); an error when the client is too
  // slow or goes away.
  virtual net::awaitable<Result<Body>> readBody(size_t limit) = 0;
  // respond writes a whole answer; a HEAD request gets its header only.
  virtual net::awaitable<void> respond(http::response<http::string_body> res) = 0;
  // startStream sends the header of an event stream; false when there is
  // nothing to stream to (the write failed, or a HEAD request).
  virtual net::awaitable<bool> startStream(http::response<http::empty_body> res) = 0;
  // writeFrame writes one event-stream frame within the write deadline.
  virtual net::awaitable<bool> writeFrame(std::string_view frame) = 0;
  // clientGone completes when the client closes the connection or the read
  // side fails; bytes it reads are kept for the next request.
  virtual net::awaitable<void> clientGone() = 0;
  // abandon closes the connection without an answer.
  virtual void abandon() = 0;
  // pool runs blocking work off the I/O thread.
  virtual WorkerPool& pool() = 0;

 protected:
  explicit Exchange(const http::request_header<>& req) : req_(req) {}

 private:
  const http::request_header<>& req_;
};

// Offload runs f on the pool and resumes the caller on its own executor.
// f's result must be default-constructible and f must not throw.
//
// GCC 12 copies an aggregate prvalue bitwise when it becomes a coroutine's
// parameter or co_return value, so a std::string inside it ends up pointing
// at the temporary's buffer. Coroutines here therefore take aggregates by
// reference and co_return named values, and no aggregate temporary ever
// appears in an expression that co_awaits.
template <class F>
net::awaitable<std::invoke_result_t<F&>> Offload(WorkerPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  R out{};
  // One hop there and one back: co_spawn would post twice more on the way.
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&pool, &f, &out](auto handler) {
        // The work guard keeps the I/O thread running until the answer is back.
        auto home = net::make_work_guard(net::get_associated_executor(handler));
        pool.Post([&f, &out, handler = std::move(handler), home = std::move(home)]() mutable {
          out = f();
          net::post(home.get_executor(), std::move(handler));
        });
      },
      net::use_awaitable);
  co_return out;
}

// NewResponse copies the request's HTTP version.
http::response<http::string_body> NewResponse(const Exchange& ex, http::status status);
// PlainError: the plain-text error form ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text and a line feed).
http::response<http::string_body> PlainError(unsigned version, http::status status,
                                             std::string_view text);
// HeaderValue is the first value of a header, "" when absent (or empty).
std::string HeaderValue(const http::request_header<>& req, std::string_view name);
// QueryValue is the first value of `key` in an encoded query, decoded.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace quillfen::httpd
