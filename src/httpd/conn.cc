// One HTTP/1.1 connection: read a request header (bounded in size and time),
// hand the request to the server, write the answer, and go round again while
// the connection may be reused. Requests on one connection are answered in
// order, so pipelined requests simply wait in the read buffer.
//
// The loop is written over any Beast stream whose lowest layer is a
// tcp_stream, so a TLS stream runs the same code.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "httpd/server.h"

namespace quillfen::httpd {

namespace {

using namespace std::chrono_literals;

constexpr auto tuple = net::as_tuple(net::use_awaitable);
// The read buffer holds a whole header block; the header limit fires first.
constexpr size_t connBufferBytes = MaxHeaderBytes + 16 * 1024;
// Room for a typical request whole, so it arrives in one read: an empty
// buffer reads 512 bytes at a time, and a request of 600 (a stateless MCP
// call, with its mirrored headers and _meta) then costs a second system
// call. The buffer grows past this only for larger requests.
constexpr size_t firstReadBytes = 4096;
constexpr size_t bodyChunk = 64 * 1024;
// A connection closed with request bytes still unread would answer them with
// a reset that can destroy the answer in flight: drain a little first.
constexpr auto lingerTime = 1s;
constexpr size_t lingerBytes = 4 * 1024 * 1024;

using requestParser = http::request_parser<http::buffer_body>;

std::string chunkSize(size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

// wire is an answer as it goes out, byte for byte what Beast's serializer
// writes: the status line, the fields in their order, a blank line and, for
// any request but HEAD, the body. One buffer written at once costs a small
// fraction of walking the serializer's buffer sequence.
std::string wire(const http::response<http::string_body>& res, bool withBody) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  std::string_view reason = res.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
  size_t size = 13 + reason.size() + 4 + (withBody ? res.body().size() : 0);
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  const char line[] = {'H', 'T', 'T', 'P', '/',
                       static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out.append(reason);
  out.append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string());
    out.append(": ");
    out.append(f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (withBody) out.append(res.body());
  return out;
}

// outgoing is wire(res, withBody), taking a large body over: its head goes in
// front of it where it lies, since copying megabytes behind the head into
// fresh memory costs the I/O thread far more than moving them up in place.
std::string outgoing(http::response<http::string_body>& res, bool withBody) {
  constexpr size_t copiedBodyBytes = 64 << 10;
  if (!withBody || res.body().size() <= copiedBodyBytes) return wire(res, withBody);
  const std::string head = wire(res, false);
  std::string out = std::move(res.body());
  out.insert(0, head);
  return out;
}

template <class Stream>
class connection final : public Exchange {
 public:
  // The body, however it is read, must be whole by `bodyDeadline`.
  connection(Server& srv, Stream& stream, beast::flat_buffer& buf, requestParser& parser,
             std::chrono::steady_clock::time_point bodyDeadline)
      : Exchange(parser.get()),
        srv_(srv),
        stream_(stream),
        buf_(buf),
        parser_(parser),
        bodyDeadline_(bodyDeadline),
        writeTimeout_(srv.config().Limits.writeTimeout()) {}

  bool answered() const { return answered_; }
  bool reusable() const { return !closeAfter_ && !broken_; }
  bool wroteAnswer() const { return answered_ && !broken_; }

  net::awaitable<Result<Body>> readBody(size_t limit) override {
    Body out;
    if (parser_.is_done()) co_return out;
    if (broken_) co_return Fail(srv_.config().Name + ": read body: connection closed");
    if (!continueSent_ && req().version() >= 11 &&
        EqualFoldASCII(HeaderValue(req(), "Expect"), "100-continue")) {
      continueSent_ = true;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(writeTimeout_);
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(cont), tuple);
      if (ec) {
        broken_ = true;
        co_return Fail(srv_.config().Name + ": read body: " + ec.message());
      }
    }
    // At most limit+1 bytes, so a body one byte too long is told apart from
    // one that fits, and nothing beyond that is ever held.
    while (!parser_.is_done() && out.data.size() <= limit) {
      const size_t have = out.data.size();
      // Grow by what the length announces, so a small body costs no more.
      size_t want = std::min(bodyChunk, limit + 1 - have);
      if (auto left = parser_.content_length_remaining(); left && *left > 0)
        want = static_cast<size_t>(std::min<uint64_t>(*left, want));
      out.data.resize(have + want);
      parser_.get().body().data = out.data.data() + have;
      parser_.get().body().size = want;
      // One deadline for the whole body: a client dribbling a byte at a
      // time gets no more time than one that sends nothing.
      lowest().expires_at(bodyDeadline_);
      auto [ec, n] = co_await http::async_read(stream_, buf_, parser_, tuple);
      out.data.resize(have + want - parser_.get().body().size);
      if (ec == http::error::need_buffer) continue;
      if (ec) {
        broken_ = true;
        co_return Fail(srv_.config().Name + ": read body: " + ec.message());
      }
    }
    lowest().expires_never();
    if (out.data.size() > limit) {
      out.data.resize(limit);
      out.cut = true;
    }
    co_return out;
  }

  net::awaitable<void> respond(http::response<http::string_body> res) override {
    if (answered_) co_return;
    answered_ = true;
    if (broken_) co_return;
    res.version(req().version());
    addAnswerHeaders(res);
    // A body not read to its end leaves bytes that must never be parsed as
    // the next request.
    if (!parser_.is_done() || !parser_.get().keep_alive()) closeAfter_ = true;
    res.keep_alive(!closeAfter_);
    res.prepare_payload();
    const std::string out = outgoing(res, req().method() != http::verb::head);
    lowest().expires_after(writeTimeout_);
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(out), tuple);
    if (ec) broken_ = true;
  }

  net::awaitable<bool> startStream(http::response<http::empty_body> res) override {
    if (answered_) co_return false;
    answered_ = true;
    // The connection ends with its stream, so no state of the stream's
    // concurrent reader carries over into another request.
    closeAfter_ = true;
    if (broken_) co_return false;
    res.version(req().version());
    addAnswerHeaders(res);
    const bool head = req().method() == http::verb::head;
    if (!head && req().version() >= 11) {
      res.chunked(true);
      chunked_ = true;
    }
    lowest().expires_after(writeTimeout_);
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, tuple);
    lowest().expires_never();
    if (ec) {
      broken_ = true;
      co_return false;
    }
    streaming_ = !head;
    co_return streaming_;
  }

  net::awaitable<bool> writeFrame(std::string_view frame) override {
    if (!streaming_ || broken_) co_return false;
    std::string out;
    if (chunked_) {
      out = chunkSize(frame.size());
      out += frame;
      out += "\r\n";
      frame = out;
    }
    // Only the write is bounded: a reader already waiting in clientGone
    // keeps its own (unbounded) expiry, and the deadline is lifted again
    // afterwards, or a reader that starts later (after the legacy endpoint
    // event) would take it over and close an idle stream.
    lowest().expires_after(writeTimeout_);
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(frame), tuple);
    lowest().expires_never();
    if (ec) {
      broken_ = true;
      co_return false;
    }
    co_return true;
  }

  net::awaitable<void> clientGone() override {
    for (;;) {
      const size_t room = buf_.max_size() - buf_.size();
      if (room == 0) co_return;  // a client flooding an open stream counts as gone
      // Read only once there is something to read: a client that waits for
      // its answer, as nearly every one does, costs no system call here.
      auto [wec] = co_await lowest().socket().async_wait(net::socket_base::wait_read, tuple);
      if (wec) co_return;
      // Not the deadline of a frame being written meanwhile: only the
      // reading side's, which has none.
      lowest().expires_never();
      auto [ec, n] =
          co_await stream_.async_read_some(buf_.prepare(std::min<size_t>(room, 512)), tuple);
      if (ec) co_return;
      buf_.commit(n);
    }
  }

  void abandon() override {
    answered_ = true;
    broken_ = true;
  }

  WorkerPool& pool() override { return srv_.Pool(); }

  // endStream writes the last chunk of an event stream.
  net::awaitable<void> endStream() {
    if (!streaming_ || broken_ || !chunked_) co_return;
    static constexpr std::string_view last = "0\r\n\r\n";
    lowest().expires_after(writeTimeout_);
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(last), tuple);
    if (ec) broken_ = true;
  }

 private:
  template <class Body>
  void addAnswerHeaders(http::response<Body>& res) const {
    for (const auto& [name, value] : answerHeaders) res.insert(name, value);
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  Server& srv_;
  Stream& stream_;
  beast::flat_buffer& buf_;
  requestParser& parser_;
  const std::chrono::steady_clock::time_point bodyDeadline_;
  const Duration writeTimeout_;
  bool answered_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;  // the connection can carry nothing more
  bool continueSent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
};

// framingStatus refuses message framings that a proxy in front of us might
// read differently, which would let bytes of one request pass for another.
http::status framingStatus(const http::request_header<>& req) {
  const bool hasLength = req.find(http::field::content_length) != req.end();
  auto te = req.find(http::field::transfer_encoding);
  if (te == req.end()) return http::status::ok;
  if (hasLength) return http::status::bad_request;
  if (!EqualFoldASCII(TrimSpace(te->value()), "chunked")) return http::status::not_implemented;
  return http::status::ok;
}

bool splitTarget(Exchange& ex) {
  auto target = ex.req().target();
  auto u = boost::urls::parse_uri_reference(std::string_view(target.data(), target.size()));
  if (!u) return false;
  ex.path = u->path();
  if (ex.path.empty()) ex.path = "/";
  ex.query = std::string(u->encoded_query());
  return true;
}

// A plain answer written straight to the socket, before or instead of a
// parsed request, as "Connection: close". The body is the status line's text
// unless another is given.
template <class Stream>
net::awaitable<void> writeRaw(Stream& stream, Duration timeout, std::string_view status,
                              std::string_view text = {}) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(text.empty() ? status : text);
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await net::async_write(stream, net::buffer(out), tuple);
}

// A header that could not be read: say why when the client sent something
// we refuse, and close quietly when it went away or timed out.
template <class Stream>
net::awaitable<bool> refuseHeader(Stream& stream, Duration timeout, boost::system::error_code ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    co_await writeRaw(stream, timeout, "431 Request Header Fields Too Large");
    co_return true;
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    co_await writeRaw(stream, timeout, "400 Bad Request");
    co_return true;
  }
  co_return false;
}

// lingerClose sends FIN, then reads and drops what the client still sends for
// a moment, so our last answer is not lost to a reset.
template <class Stream>
net::awaitable<void> lingerClose(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  lowest.expires_after(lingerTime);
  char sink[4096];
  for (size_t total = 0; total < lingerBytes;) {
    auto [ec, n] = co_await lowest.async_read_some(net::buffer(sink), tuple);
    if (ec) break;
    total += n;
  }
  lowest.close();
}

template <class Stream>
net::awaitable<void> runConnection(Server& srv, Stream& stream, const std::string& remote,
                                   const std::shared_ptr<const Peer>& tlsPeer) {
  const ClientLimits& limits = srv.config().Limits;
  const Duration writeTimeout = limits.writeTimeout();
  beast::flat_buffer buf(connBufferBytes);
  buf.reserve(firstReadBytes);
  auto& lowest = beast::get_lowest_layer(stream);
  bool linger = false;
  for (;;) {
    requestParser parser;
    parser.header_limit(MaxHeaderBytes);
    parser.body_limit(boost::none);  // handlers read only what they allow
    // Bounds the whole header, sent however slowly, and the idle wait before it.
    lowest.expires_after(limits.headerTimeout());
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tuple);
    lowest.expires_never();
    if (ec) {
      linger = co_await refuseHeader(stream, writeTimeout, ec);
      break;
    }

    connection<Stream> ex(srv, stream, buf, parser,
                          std::chrono::steady_clock::now() + limits.bodyTimeout());
    ex.remoteAddr = remote;
    ex.tlsPeer = tlsPeer;
    if (auto st = framingStatus(parser.get()); st != http::status::ok) {
      co_await writeRaw(stream, writeTimeout,
                        st == http::status::bad_request ? "400 Bad Request" : "501 Not Implemented");
      linger = true;
      break;
    }
    if (!splitTarget(ex)) {
      co_await writeRaw(stream, writeTimeout, "400 Bad Request");
      linger = true;
      break;
    }
    co_await srv.handler()(ex);
    if (!ex.answered()) co_await ex.respond(NewResponse(ex, http::status::ok));
    co_await ex.endStream();
    if (!ex.reusable()) {
      linger = ex.wroteAnswer();
      break;
    }
  }
  if (linger && !srv.stopping()) co_await lingerClose(stream);
  lowest.close();
}

// remoteText is the client's "host:port"; an IPv4 client of a dual-stack
// listener shows as IPv4, as it does on an IPv4 listener.
std::string remoteText(const net::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return JoinHostPort(addr.to_string(), std::to_string(peer.port()));
}

// refuseHandshake says why a TLS handshake failed. A client that spoke plain
// HTTP to the TLS port gets a plain answer telling it so; anything else is
// logged, since a refused client certificate is otherwise invisible to the
// operator. A client that left or timed out before finishing is not news.
net::awaitable<void> refuseHandshake(Server& srv, beast::ssl_stream<beast::tcp_stream>& stream,
                                     const std::string& remote, boost::system::error_code ec) {
  if (ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
    co_await writeRaw(beast::get_lowest_layer(stream), srv.config().Limits.writeTimeout(),
                      "400 Bad Request", "Client sent an HTTP request to an HTTPS server.");
    co_return;
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == beast::error::timeout || ec == net::error::operation_aborted)
    co_return;
  Log(srv.config().Name + ": TLS handshake error from " + remote + ": " + ec.message());
}

// tracked keeps a connection in the server's table for exactly as long as
// its coroutine lives, however that ends, so Close never calls a close hook
// of a connection that is gone.
struct tracked {
  Server& srv;
  uint64_t id;
  tracked(Server& s, std::function<void()> close) : srv(s), id(s.track(std::move(close))) {}
  ~tracked() { srv.untrack(id); }
  tracked(const tracked&) = delete;
  tracked& operator=(const tracked&) = delete;
};

}  // namespace

net::awaitable<void> serveConnection(Server& srv, net::ip::tcp::socket sock) {
  const std::string remote = remoteText(sock);
  beast::tcp_stream stream(std::move(sock));
  tracked live(srv, [&stream] { stream.close(); });
  co_await runConnection(srv, stream, remote, nullptr);
}

net::awaitable<void> serveTLSConnection(Server& srv, net::ip::tcp::socket sock) {
  const std::string remote = remoteText(sock);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *srv.tls());
  auto& lowest = beast::get_lowest_layer(stream);
  tracked live(srv, [&lowest] { lowest.close(); });
  // A handshake is part of reading the first request: the same bound keeps
  // a silent or trickling client from holding the connection.
  lowest.expires_after(srv.config().Limits.headerTimeout());
  auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, tuple);
  lowest.expires_never();
  if (ec) {
    if (!srv.stopping()) co_await refuseHandshake(srv, stream, remote, ec);
    lowest.close();
    co_return;
  }
  co_await runConnection(srv, stream, remote, PeerFromConnection(stream.native_handle()));
}

}  // namespace quillfen::httpd
