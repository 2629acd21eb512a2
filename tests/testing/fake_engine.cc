/*
 * Serves scripted HTTP answers over a Unix-domain socket from one I/O thread. An accept loop
 * starts a coroutine per connection, which reads a request, records it, copies the matching answer
 * under the mutex, then waits and writes without holding the lock. Test threads reach the same
 * routes, fallback, request log and connection count through that mutex. Startup binds the socket
 * before the thread runs, and teardown stops and joins that thread before freeing what its
 * coroutines use.
 */
#include "testing/fake_engine.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace quillfen::testenv {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = net::local::stream_protocol;
using Stream = beast::basic_stream<local>;

// Errors come back as the first tuple element instead of being thrown, so a client hanging up ends
// a coroutine by an ordinary branch.
constexpr auto tuple = net::as_tuple(net::use_awaitable);
// An idle kept-alive connection is dropped after this, as a real engine would.
constexpr auto readDeadline = std::chrono::seconds(30);
constexpr auto writeDeadline = std::chrono::seconds(10);

// Suspends this coroutine without blocking the I/O thread, so other connections go on during a
// long stall. False means the wait failed.
net::awaitable<bool> sleepFor(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return true;
  net::steady_timer timer(co_await net::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(tuple);
  co_return !ec;
}

}  // namespace

struct FakeEngine::impl {
  net::io_context ioc;  // first: destroyed last, after what runs on it
  local::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;  // guards the four fields below
  std::map<std::pair<std::string, std::string>, FakeAnswer> routes;
  FakeAnswer fallback{.Status = 404, .Body = "no route\n", .Headers = {{"Content-Type", "text/plain"}}};
  std::vector<FakeRequest> requests;
  int connections = 0;

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;  // closed or stopped
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      // The stream moves into the coroutine's frame, which owns it until serve ends; the loop
      // returns to accepting at once.
      net::co_spawn(ioc, serve(Stream(std::move(sock))), net::detached);
    }
  }

  // One connection: requests in turn while the client keeps it alive.
  net::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;  // may hold the start of the next request
    for (;;) {
      // A parser handles one message, so each request gets a fresh one, while buffer lives across
      // rounds.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      // A basic_stream deadline stays in force until reset, so it is set anew before each read and
      // write; otherwise a long Stall would make the next write time out.
      stream.expires_after(readDeadline);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      // A copy, so a Route call during the stall or the writing cannot change this answer.
      FakeAnswer answer = take(req);
      if (!co_await sleepFor(answer.Stall)) break;
      if (!co_await write(stream, req, answer)) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(local::socket::shutdown_send, ignored);
  }

  // take records the request and picks its answer.
  FakeAnswer take(const http::request<http::string_body>& req) {
    std::string method(req.method_string()), target(req.target());
    std::lock_guard lock(mu);
    requests.push_back({method, target, std::string(req[http::field::host]),
                        std::string(req[http::field::content_type]), req.body()});
    auto it = routes.find({method, target});
    return it != routes.end() ? it->second : fallback;
  }

  template <class Body>
  static void head(http::response<Body>& res, const http::request<http::string_body>& req,
                   const FakeAnswer& answer) {
    res.version(req.version());
    res.result(static_cast<unsigned>(answer.Status));
    // set replaces a field, so the order matters: Headers come last and can override both the
    // default type and the Connection choice made from the request.
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    for (const auto& [name, value] : answer.Headers) res.set(name, value);
  }

  // write sends the answer; false when the connection is to close.
  static net::awaitable<bool> write(Stream& stream, const http::request<http::string_body>& req,
                                    const FakeAnswer& answer) {
    for (const std::string& piece : answer.Raw) {
      if (!co_await sleepFor(answer.PieceDelay)) co_return false;
      stream.expires_after(writeDeadline);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(piece), tuple);
      if (ec) co_return false;
    }
    // The raw bytes are not parsed, so a Connection: close among them does not end the connection
    // here.
    if (!answer.Raw.empty()) co_return true;
    if (answer.Pieces.empty()) {
      http::response<http::string_body> res;
      head(res, req, answer);
      res.body() = answer.Body;
      res.prepare_payload();
      stream.expires_after(writeDeadline);
      auto [ec, n] = co_await http::async_write(stream, res, tuple);
      // Read from the response, not the request, so that a Connection: close in Headers takes
      // effect.
      co_return !ec && res.keep_alive();
    }
    http::response<http::empty_body> res;
    head(res, req, answer);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr(res);
    stream.expires_after(writeDeadline);
    if (auto [ec, n] = co_await http::async_write_header(stream, sr, tuple); ec) co_return false;
    for (const std::string& piece : answer.Pieces) {
      if (!co_await sleepFor(answer.PieceDelay)) co_return false;
      if (piece.empty()) continue;  // an empty chunk would end the body
      stream.expires_after(writeDeadline);
      auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(piece)), tuple);
      if (ec) co_return false;
    }
    stream.expires_after(writeDeadline);
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk_last(), tuple);
    co_return !ec && res.keep_alive();
  }
};

FakeEngine::FakeEngine(std::string dir)
    : dir_(std::move(dir)), socketPath_(dir_ + "/engine.sock"), impl_(std::make_unique<impl>()) {}

Result<std::unique_ptr<FakeEngine>> FakeEngine::Start() {
  // Short: the socket path must fit in sun_path (104 bytes on FreeBSD).
  char dir[] = "/tmp/qffe-XXXXXX";
  if (mkdtemp(dir) == nullptr) return Fail(Error::FromErrno("fake engine: mkdtemp", errno));
  // From here the engine owns the directory, so the failure return below also removes it through
  // the destructor, which copes with a thread that was not started.
  std::unique_ptr<FakeEngine> engine(new FakeEngine(dir));
  impl& s = *engine->impl_;
  beast::error_code ec;
  if (s.acceptor.open(local(), ec); !ec)
    if (s.acceptor.bind(local::endpoint(engine->socketPath_), ec); !ec)
      s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("fake engine: listen on " + engine->socketPath_ + ": " + ec.message());
  // Queued before the thread starts: run returns at once when the context has no work.
  net::co_spawn(s.ioc, s.acceptLoop(), net::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
  return engine;
}

FakeEngine::~FakeEngine() {
  // The order matters: stop makes run return, join ensures no coroutine is executing, and just
  // then may impl_ and the suspended coroutine frames be destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();  // closes the listener and every connection
  unlink(socketPath_.c_str());
  rmdir(dir_.c_str());
}

void FakeEngine::Route(const std::string& method, const std::string& target, FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, target}] = std::move(answer);
}

void FakeEngine::Default(FakeAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(answer);
}

std::vector<FakeRequest> FakeEngine::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeEngine::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace quillfen::testenv
