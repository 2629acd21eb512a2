#include "hostsys/ociapi/unix_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "hostsys/ociapi/blocking.h"

namespace quillfen::hostsys::ociapi {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const Error StreamSilent = Error::New("no answer within the timeout");
const Error StreamTooLong = Error::New("not finished within the overall bound");
const Error StreamCancelled = Error::New("cancelled");
const Error EngineTimedOut = Error::New("timed out");

namespace {
// signalled looks at a cancel descriptor without waiting.
bool signalled(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

namespace {
// The longest header section, chunk-size line or trailer section an answer
// may hold. The parser needs each whole in the read buffer, so capping the
// buffer caps them all: an engine that never ends a line costs 8 KiB, not
// whatever it sends.
constexpr size_t maxLine = 8 << 10;
}  // namespace

// One connection: a non-blocking stream socket and the bytes read past the
// last answer. The deadline is that of the current wait; a readable
// cancelFd ends any wait at once. While an exchange waits on an event loop
// instead (onLoop), a read or write that cannot go on at once answers
// would_block and the exchange waits there.
struct unixHTTPClient::conn {
  int fd = -1;
  boost::beast::flat_buffer buf{maxLine};
  Clock::time_point deadline;
  int cancelFd = -1;
  bool onLoop = false;

  conn() = default;
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn() {
    if (fd >= 0) ::close(fd);
  }

  // waitFor polls until the socket is ready for `events`, the deadline or
  // a cancellation.
  error_code waitFor(short events) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return net::error::timed_out;
      pollfd p[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = cancelFd, .events = POLLIN, .revents = 0}};
      const int n = ::poll(p, cancelFd >= 0 ? 2 : 1,
                           static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n > 0 && p[1].revents != 0) return net::error::operation_aborted;
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
  }


  // The synchronous stream interface Beast reads and writes through.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    const net::mutable_buffer b = firstBuffer(buffers);
    for (;;) {
      const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = onLoop ? net::error::would_block : waitFor(POLLIN))) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    const net::const_buffer b = firstBuffer(buffers);
    for (;;) {
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = onLoop ? net::error::would_block : waitFor(POLLOUT))) return 0;
    }
  }
  // Beast asks for the throwing forms to exist; the client only uses the above.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    auto it = net::buffer_sequence_begin(buffers);
    const auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it)
      if (net::buffer(*it).size() > 0) return net::buffer(*it);
    return decltype(net::buffer(*it))();
  }
};

namespace {

// Idle connections beyond this many are closed rather than kept.
constexpr size_t maxIdle = 32;

using connPtr = std::unique_ptr<unixHTTPClient::conn>;

// requestText is a request as it goes to the engine, written as one buffer.
// A body, when there is one, is JSON; a POST or PUT states its length even
// when it has none.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view body) {
  std::string out;
  out.reserve(96 + target.size() + body.size());
  out.append(method).append(" ").append(target).append(
      " HTTP/1.1\r\nHost: d\r\nUser-Agent: quillfen-oci\r\n");
  if (!body.empty()) out.append("Content-Type: application/json\r\n");
  if (!body.empty() || method == "POST" || method == "PUT")
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::string what(const error_code& ec) {
  if (ec == net::error::timed_out) return "timed out";
  if (ec == http::error::buffer_overflow || ec == http::error::header_limit)
    return "answer holds a header, chunk or trailer line longer than " +
           std::to_string(maxLine >> 10) + " KiB";
  if (ec == http::error::body_limit)
    return "answer larger than " + std::to_string(MaxAnswer >> 20) + " MiB";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// transientOnReuse: the failures a connection closed by the engine while it
// sat idle shows when a request is written to it or its answer awaited.
bool transientOnReuse(const error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

error_code sysError(int err) { return error_code(err, boost::system::system_category()); }

// socketError is the outcome of a connect that was in progress.
int socketError(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  return soErr;
}

constexpr auto tuple = net::as_tuple(net::use_awaitable);

// answerReader reads one ordinary answer off a connection: the header, then
// the body piece by piece into the response or, for a 200 with a sink, into
// the sink. A step reads what the connection has; on an event loop, a step
// that would wait answers would_block and is taken again once the socket is
// readable.
class answerReader {
 public:
  explicit answerReader(const unixHTTPClient::bodySink& okBody) : okBody_(okBody) {
    parser_.body_limit(MaxAnswer);
  }

  error_code step(unixHTTPClient::conn& c) {
    error_code ec;
    if (!parser_.is_header_done()) {
      http::read_header(c, c.buf, parser_, ec);
      if (!ec) {
        res_.Status = static_cast<int>(parser_.get().result_int());
        sinking_ = okBody_ && res_.Status == 200;
      }
      return ec;
    }
    parser_.get().body().data = piece_.data();
    parser_.get().body().size = piece_.size();
    http::read_some(c, c.buf, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
    const std::string_view got(piece_.data(), piece_.size() - parser_.get().body().size);
    bodyBytes_ += got.size();
    if (!sinking_)
      res_.Body.append(got);
    else if (!got.empty() && !okBody_(got))
      stopped_ = true;  // the connection goes with it
    return {};
  }

  bool done() const { return stopped_ || parser_.is_done(); }
  // stop ends reading where it is; the connection goes with it.
  void stop() { stopped_ = true; }
  // reusable: the connection may carry the next exchange.
  bool reusable() const { return !stopped_ && parser_.keep_alive(); }
  bool gotSome() const { return parser_.got_some(); }
  uint64_t bodyBytes() const { return bodyBytes_; }
  httpResponse take() { return std::move(res_); }

 private:
  const unixHTTPClient::bodySink& okBody_;
  http::response_parser<http::buffer_body> parser_;
  httpResponse res_;
  bool sinking_ = false;
  bool stopped_ = false;
  uint64_t bodyBytes_ = 0;
  std::array<char, 16384> piece_;
};

// loopWait lets one exchange wait on the caller's event loop: the socket is
// registered there for the exchange only (the connection keeps its
// descriptor), and the deadline cancels whatever wait is running. The state
// is shared with the deadline's handler, which may run after the exchange.
class loopWait {
 public:
  loopWait(const net::any_io_executor& exec, unixHTTPClient::conn& c, Clock::time_point deadline)
      : c_(&c), s_(std::make_shared<state>(exec)) {
    s_->socket.assign(net::local::stream_protocol(), c.fd, ec_);
    if (ec_) return;
    c.onLoop = true;
    s_->deadline.expires_at(deadline);
    s_->deadline.async_wait([s = s_](const error_code& ec) {
      if (ec) return;
      s->expired = true;
      error_code ignored;
      s->socket.cancel(ignored);
    });
  }
  loopWait(const loopWait&) = delete;
  loopWait& operator=(const loopWait&) = delete;
  ~loopWait() { end(); }

  // error: why the socket could not be registered.
  error_code error() const { return ec_; }
  // expired: the deadline passed, whether or not a wait was running.
  bool expired() const { return s_->expired; }

  // ready waits until the socket is ready for `w`, the deadline or a
  // terminal cancellation of the awaiting coroutine. The deadline's handler
  // runs on the same executor, so it cannot cancel a wait that is only
  // about to start: a deadline that passed between waits is seen here.
  net::awaitable<error_code> ready(net::socket_base::wait_type w) {
    error_code ec = net::error::timed_out;
    if (s_->expired) co_return ec;
    std::tie(ec) = co_await s_->socket.async_wait(w, tuple);
    if (s_->expired) ec = net::error::timed_out;
    co_return ec;
  }

  // end gives the descriptor back to the connection, which may then go
  // back to the pool or be closed: the wait does not look at it again.
  void end() {
    unixHTTPClient::conn* c = std::exchange(c_, nullptr);
    if (c == nullptr || !c->onLoop) return;
    c->onLoop = false;
    error_code ignored;
    s_->socket.release(ignored);
    s_->deadline.cancel();
  }

 private:
  struct state {
    explicit state(const net::any_io_executor& exec) : socket(exec), deadline(exec) {}
    net::local::stream_protocol::socket socket;
    net::steady_timer deadline;
    bool expired = false;
  };
  unixHTTPClient::conn* c_;  // until end
  std::shared_ptr<state> s_;
  error_code ec_;
};

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  const auto totalSec = ms / 1000;
  const auto frac = ms % 1000;
  std::string sec = std::to_string(totalSec % 60);
  if (frac != 0) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  const auto totalMin = totalSec / 60;
  if (totalMin == 0) return sec + "s";
  const auto hours = totalMin / 60;
  const std::string minSec = std::to_string(totalMin % 60) + "m" + sec + "s";
  return hours == 0 ? minSec : std::to_string(hours) + "h" + minSec;
}

unixHTTPClient::unixHTTPClient(std::string socketPath, Duration timeout)
    : path_(std::move(socketPath)), timeout_(timeout) {}

unixHTTPClient::~unixHTTPClient() = default;

int unixHTTPClient::Dials() const {
  MutexLock lock(mu_);
  return dials_;
}

std::unique_ptr<unixHTTPClient::conn> unixHTTPClient::idleConn() {
  for (;;) {
    connPtr c;
    {
      MutexLock lock(mu_);
      if (idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // An idle connection has nothing to say: bytes that arrived since (an
    // answer to no request) or its end mean it can carry no clean exchange.
    if (!signalled(c->fd)) return c;
  }
}

void unixHTTPClient::keep(connPtr c) {
  // Only a connection whose answer ended exactly where its bytes did can
  // carry the next exchange; anything past the answer would be read as the
  // next one's.
  if (c->buf.size() != 0) return;
  MutexLock lock(mu_);
  if (idle_.size() < maxIdle) idle_.push_back(std::move(c));
}

Result<connPtr> unixHTTPClient::newSocket() {
  {
    MutexLock lock(mu_);
    ++dials_;
  }
  if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) return Fail("socket path too long");
  auto c = std::make_unique<conn>();
  // An empty buffer is read into 512 bytes at a time; a typical answer
  // fits one read of the whole bound.
  c->buf.reserve(maxLine);
  c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return Fail(what(sysError(errno)));
  return c;
}

// tryConnect answers 0 once connected, else the errno: EINPROGRESS (wait
// until writable, then read SO_ERROR), EAGAIN (the listen queue is full: ask
// again shortly) or a failure.
int unixHTTPClient::tryConnect(const conn& c) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  for (;;) {
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

net::awaitable<Result<connPtr>> unixHTTPClient::dial(Clock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  const std::string op = "dial unix " + path_ + ": ";
  auto made = newSocket();
  if (!made) co_return Fail(op + made.error().Message());
  connPtr c = std::move(*made);
  const auto exec = co_await net::this_coro::executor;
  net::steady_timer timer(exec, deadline);
  for (;;) {
    int err = tryConnect(*c);
    if (err == EINPROGRESS) {
      net::local::stream_protocol::socket s(exec);
      error_code ec;
      s.assign(net::local::stream_protocol(), c->fd, ec);
      if (ec) co_return Fail(op + what(ec));
      auto waited = co_await (s.async_wait(net::socket_base::wait_write, tuple) ||
                              timer.async_wait(tuple));
      c->fd = s.release(ec);
      if (waited.index() == 1) co_return Fail(Error::Wrap(op + "timed out", EngineTimedOut));
      if (auto [wec] = std::get<0>(waited); wec) co_return Fail(op + what(wec));
      if (ec) co_return Fail(op + what(ec));
      err = socketError(c->fd);
    }
    if (err == 0) co_return c;
    if (err != EAGAIN) co_return Fail(op + what(sysError(err)));
    if (Clock::now() >= deadline) co_return Fail(Error::Wrap(op + "timed out", EngineTimedOut));
    net::steady_timer pause(exec, std::chrono::milliseconds(1));
    if (auto [pec] = co_await pause.async_wait(tuple); pec) co_return Fail(op + what(pec));
  }
}

Error unixHTTPClient::exchangeError(const std::string& op, const error_code& ec) const {
  if (ec == net::error::operation_aborted) return Error::Wrap(op + "cancelled", StreamCancelled);
  if (ec == net::error::timed_out)
    return Error::Wrap(op + "timed out: " + durationText(timeout_) +
                           " is the bound of the whole engine call",
                       EngineTimedOut);
  return Error::New(op + what(ec));
}

Error unixHTTPClient::dialError(const std::string& op, const Error& err) const {
  if (err.Is(EngineTimedOut)) return exchangeError(op, net::error::timed_out);
  return Error::New(op + err.Message());
}

namespace {
// How much of an answer an awaiting exchange reads (and its sink takes in)
// before it lets the loop's other work run: a listing of thousands is
// decoded as it arrives, and an engine that sends fast would otherwise have
// it decoded in one go.
constexpr uint64_t sliceBytes = 16 << 10;
// With an offloader, a body is gathered into batches of this size, each
// decoded on a worker while the exchange waits for it.
constexpr size_t feedBatchBytes = 256 << 10;

// offloadedFeed stands between the reader and the sink of an exchange
// awaited on an event loop: decoding thousands of entries there, even a
// slice at a time, would take the loop's whole time from every other
// connection when several such answers arrive at once.
class offloadedFeed {
 public:
  offloadedFeed(const unixHTTPClient::bodySink& sink, const Offloader& offload)
      : sink_(sink), offload_(offload) {
    if (offload_ && sink_)
      gather_ = [this](std::string_view piece) {
        batch_.append(piece);
        return true;
      };
  }
  // readerSink is what the reader hands the body to.
  const unixHTTPClient::bodySink& readerSink() const { return gather_ ? gather_ : sink_; }
  bool full() const { return batch_.size() >= feedBatchBytes; }
  bool pending() const { return !batch_.empty(); }
  // flush gives the gathered batch to the sink, on a worker unless it is
  // the whole of a small body; false when the sink refused it.
  net::awaitable<bool> flush() {
    bool taken = true;
    if (!offloaded_ && batch_.size() <= offloadAbove) {
      taken = sink_(batch_);
    } else {
      offloaded_ = true;
      co_await offload_([&] { taken = sink_(batch_); });
    }
    batch_.clear();
    co_return taken;
  }

 private:
  const unixHTTPClient::bodySink& sink_;
  const Offloader& offload_;
  unixHTTPClient::bodySink gather_;
  std::string batch_;
  bool offloaded_ = false;
};

// sendRequest writes a request on a connection waiting on the loop. It
// nearly always goes at once, and the answer is awaited before it is read:
// no completion to hand over, no read that finds nothing.
net::awaitable<error_code> sendRequest(unixHTTPClient::conn& c, loopWait& wait,
                                       const std::string& req) {
  error_code ec = wait.error();
  size_t sent = 0;
  while (!ec && sent < req.size()) {
    sent += net::write(c, net::buffer(req) + sent, ec);
    if (ec == net::error::would_block) ec = co_await wait.ready(net::socket_base::wait_write);
  }
  co_return ec;
}

// readAnswer reads the answer to a request sent on `c` through `reader`
// and `feed`, a slice at a time, letting the loop's other work in between.
net::awaitable<error_code> readAnswer(unixHTTPClient::conn& c, loopWait& wait,
                                      answerReader& reader, offloadedFeed& feed) {
  const auto exec = co_await net::this_coro::executor;
  error_code ec = co_await wait.ready(net::socket_base::wait_read);
  // A cancel that came as a wait finished successfully would make the
  // next co_await throw: it is looked at before each one.
  const auto cs = co_await net::this_coro::cancellation_state;
  const auto stopped = [&cs] { return cs.cancelled() != net::cancellation_type::none; };
  uint64_t yieldedAt = 0;
  while (!ec && !reader.done()) {
    ec = reader.step(c);
    if (!ec && feed.full() && !stopped() && !co_await feed.flush()) reader.stop();
    const bool wouldBlock = ec == net::error::would_block;
    if (!wouldBlock && (ec || reader.bodyBytes() - yieldedAt < sliceBytes)) continue;
    if (stopped()) co_return net::error::operation_aborted;
    yieldedAt = reader.bodyBytes();
    if (wouldBlock) {
      ec = co_await wait.ready(net::socket_base::wait_read);
      continue;
    }
    co_await net::post(exec, net::use_awaitable);
    // Neither the deadline nor a cancel ends a wait that is not running.
    if (wait.expired()) ec = net::error::timed_out;
    if (stopped()) ec = net::error::operation_aborted;
  }
  if (ec || !feed.pending()) co_return ec;
  if (stopped()) co_return net::error::operation_aborted;
  if (!co_await feed.flush()) reader.stop();
  co_return ec;
}
}  // namespace

net::awaitable<Result<httpResponse>> unixHTTPClient::Do(std::string_view method,
                                                      std::string_view target,
                                                      std::string_view body,
                                                      const bodySink& okBody, Deadline deadline,
                                                      const Offloader& offload) {
  const std::string op = "podman " + std::string(method) + " " + std::string(target) + ": ";
  if (deadline == Deadline()) deadline = Clock::now() + timeout_;
  const std::string req = requestText(method, target, body);
  const auto exec = co_await net::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    connPtr c = attempt == 0 ? idleConn() : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      auto dialled = co_await dial(deadline);
      if (!dialled) co_return Fail(dialError(op, dialled.error()));
      c = std::move(*dialled);
    }
    loopWait wait(exec, *c, deadline);
    error_code ec = co_await sendRequest(*c, wait, req);
    offloadedFeed feed(okBody, offload);
    answerReader reader(feed.readerSink());
    if (!ec) ec = co_await readAnswer(*c, wait, reader, feed);
    wait.end();
    if (ec) {
      if (reused && !reader.gotSome() && transientOnReuse(ec)) continue;
      co_return Fail(exchangeError(op, ec));
    }
    if (reader.reusable()) keep(std::move(c));
    httpResponse res = reader.take();
    co_return res;
  }
}

Result<void> unixHTTPClient::Stream(std::string_view method, std::string_view target,
                                    Duration overall, const streamHandlers& on) {
  const std::string op = "podman " + std::string(method) + " " + std::string(target) + ": ";
  const auto start = Clock::now();
  const auto end = start + overall;
  // The next wait ends after the client's timeout, or at the overall bound.
  const auto nextDeadline = [&] { return std::min(Clock::now() + timeout_, end); };
  const auto limitError = [&](const error_code& ec) {
    if (ec == net::error::operation_aborted)
      return Error::Wrap(op + "cancelled", StreamCancelled);
    if (Clock::now() >= end)
      return Error::Wrap(op + "not finished after " + durationText(overall), StreamTooLong);
    if (ec == net::error::timed_out)
      return Error::Wrap(op + "nothing received for " + durationText(timeout_), StreamSilent);
    return Error::New(op + what(ec));
  };

  if (signalled(on.CancelFd)) return Fail(limitError(net::error::operation_aborted));
  const std::string req = requestText(method, target, {});
  for (int attempt = 0;; ++attempt) {
    connPtr c = attempt == 0 ? idleConn() : nullptr;
    const bool reused = c != nullptr;
    if (!reused) {
      auto dialled = runBlocking(dial(std::min(start + timeout_, end)));  // on the pull's worker
      if (!dialled) return Fail(op + dialled.error().Message());
      c = std::move(*dialled);
    }
    c->cancelFd = on.CancelFd;
    error_code ec;
    c->deadline = nextDeadline();
    net::write(*c, net::buffer(req), ec);
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // progress streams run as long as the pull
    if (!ec) {
      c->deadline = nextDeadline();
      http::read_header(*c, c->buf, parser, ec);
    }
    if (ec) {
      if (reused && !parser.got_some() && transientOnReuse(ec)) continue;
      return Fail(limitError(ec));
    }
    if (!on.OnStatus(static_cast<int>(parser.get().result_int()))) return {};

    std::array<char, 16384> piece;
    while (!parser.is_done()) {
      // An engine that keeps sending would never let the wait notice.
      if (signalled(on.CancelFd)) return Fail(limitError(net::error::operation_aborted));
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      c->deadline = nextDeadline();
      http::read_some(*c, c->buf, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(limitError(ec));
      const size_t n = piece.size() - parser.get().body().size;
      if (n > 0 && !on.OnBody(std::string_view(piece.data(), n))) return {};
    }
    c->cancelFd = -1;  // the caller's descriptor does not outlive its exchange
    if (parser.keep_alive()) keep(std::move(c));
    return {};
  }
}

}  // namespace quillfen::hostsys::ociapi
