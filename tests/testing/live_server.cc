/*
 * Runs a server on its own thread and talks to it over a plain socket, so tests can see exact
 * headers, partial streams and closed connections. Request text is built by free functions and
 * sent through Wire, which collects incoming bytes in raw_ and moves decoded chunks into stream_,
 * from which bodies and event frames are cut. ReadHead has to come before any stream reading,
 * because it records whether the body is chunked and resets the stream state. The serving thread
 * and the test share result_, guarded by mu_.
 */
#include "testing/live_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/validator.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "testing/test_tools.h"
#include "mcp/registry.h"

namespace quillfen::mcp::testing {

using Clock = std::chrono::steady_clock;

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give empty text; Has tells them apart.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return {};
}

bool Reply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return true;
  return false;
}

namespace {

// The returned pointer points into holder, so the caller must keep holder alive while using it. A
// body that does not parse and a path that leads nowhere both give null.
const json::value* find(const std::string& body, std::string_view pointer, json::value& holder) {
  auto v = ParseJSON(body);
  if (!v) return nullptr;
  holder = std::move(*v);
  boost::system::error_code ec;
  return holder.find_pointer(pointer, ec);
}

}  // namespace

// The value is encoded as JSON again, so a string keeps its quotes here, while Str returns its
// bare text.
std::string Reply::At(std::string_view pointer) const {
  json::value holder;
  const json::value* v = find(body, pointer, holder);
  if (v == nullptr) return {};
  auto text = EncodeJSON(*v);
  return text ? *text : std::string();
}

std::string Reply::Str(std::string_view pointer) const {
  json::value holder;
  const json::value* v = find(body, pointer, holder);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

Wire::Wire(const std::string& addr, int receiveBuffer) {
  auto hp = SplitHostPort(addr);
  if (!hp) {
    ADD_FAILURE() << "bad address " << addr;
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->Port)));
  ::inet_pton(AF_INET, hp->Host.c_str(), &sa.sin_addr);
  // Set before connect because TCP settles window scaling during the handshake.
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect " << addr << ": " << std::strerror(errno);
    eof_ = true;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};  // a peer that stops reading must not hang the test
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Wire::~Wire() {
  if (fd_ >= 0) ::close(fd_);
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test process.
bool Wire::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False means either a timeout or the end of the connection, and eof_ tells which. A passed
// deadline is clamped to 0 because poll takes a negative timeout as "wait forever"; bytes already
// waiting are still read.
bool Wire::fill(Clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

// The buffer is searched before the socket is read, and whatever follows the delimiter stays in
// raw_ for the next call.
bool Wire::lineUntil(std::string& out, std::string_view delim, Clock::time_point deadline) {
  for (;;) {
    if (auto pos = raw_.find(delim); pos != std::string::npos) {
      out = raw_.substr(0, pos);
      raw_.erase(0, pos + delim.size());
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

bool Wire::take(std::string& out, size_t n, Clock::time_point deadline) {
  while (raw_.size() < n)
    if (!fill(deadline)) return false;
  out = raw_.substr(0, n);
  raw_.erase(0, n);
  return true;
}

std::optional<Reply> Wire::ReadHead(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string head;
  if (!lineUntil(head, "\r\n\r\n", deadline)) return std::nullopt;
  Reply r;
  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters, with the status code at offsets 9 to 11.
  if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  r.status = std::stoi(status.substr(9, 3));
  while (eol != std::string::npos) {
    size_t start = eol + 2;
    // The blank line was cut off with the delimiter, so the last header has no line end and npos
    // closes the loop.
    eol = head.find("\r\n", start);
    std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
  }
  r.chunked = EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked");
  // Decoded data left from an earlier reply is dropped, but raw_ is kept, since it may already
  // hold the start of this body.
  streamChunked_ = r.chunked;
  streamDone_ = false;
  stream_.clear();
  return r;
}

std::optional<Reply> Wire::ReadReply(Millis timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  auto r = ReadHead(timeout);
  if (!r) return std::nullopt;
  // These replies carry no body whatever their headers say; an answer to HEAD may still announce a
  // Content-Length, and waiting for it would time out.
  if (head || r->status / 100 == 1 || r->status == 204 || r->status == 304) return r;
  if (r->chunked) {
    while (nextChunk(deadline)) {
    }
    // Without the final zero-size chunk the body is incomplete, so no reply is returned.
    if (!streamDone_) return std::nullopt;
    r->body = std::move(stream_);
    stream_.clear();
    return r;
  }
  if (r->Has("Content-Length")) {
    if (!take(r->body, std::stoul(r->Header("Content-Length")), deadline)) return std::nullopt;
    return r;
  }
  // With neither framing header, the body is whatever arrives until the connection ends or the
  // deadline passes.
  while (fill(deadline)) {
  }
  r->body = std::move(raw_);
  raw_.clear();
  return r;
}

bool Wire::nextChunk(Clock::time_point deadline) {
  if (streamDone_) return false;
  std::string size;
  if (!lineUntil(size, "\r\n", deadline)) return false;
  // Chunk sizes are hexadecimal: "1a" announces 26 bytes, followed by a line end that is not part
  // of the data.
  const size_t n = std::stoul(size, nullptr, 16);
  if (n == 0) {
    // Consumes the blank line after the last chunk, so that the next reply on this connection
    // starts at its status line.
    std::string trailer;
    lineUntil(trailer, "\r\n", deadline);
    streamDone_ = true;
    return false;
  }
  std::string data, crlf;
  if (!take(data, n, deadline) || !take(crlf, 2, deadline)) return false;
  stream_ += data;
  return true;
}

// A frame ends at an empty line and is returned with it. Frames need not line up with chunks: one
// may span several, and extra ones wait in stream_ for later calls.
std::optional<std::string> Wire::ReadFrame(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto pos = stream_.find("\n\n"); pos != std::string::npos) {
      std::string frame = stream_.substr(0, pos + 2);
      stream_.erase(0, pos + 2);
      return frame;
    }
    if (streamChunked_) {
      if (!nextChunk(deadline)) return std::nullopt;
    } else {
      if (!fill(deadline)) return std::nullopt;
      stream_ += raw_;
      raw_.clear();
    }
  }
}

// Either the final chunk or a closed connection counts as the end; false means the time ran out
// first.
bool Wire::StreamEnded(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!streamDone_ && !eof_) {
    if (streamChunked_) {
      if (!nextChunk(deadline) && !streamDone_ && !eof_) return false;
    } else if (!fill(deadline) && !eof_) {
      return false;
    }
  }
  return true;
}

// Stricter than StreamEnded: a final chunk is not enough, the connection itself must end.
bool Wire::Closed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_)
    if (!fill(deadline) && !eof_) return false;
  return true;
}

namespace {

std::string request(std::string_view method, std::string_view path,
                    const std::vector<std::string>& headers, std::string_view body,
                    bool withLength) {
  std::string out =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n";
  bool authorized = false;
  for (const auto& h : headers) {
    out += h + "\r\n";
    // 14 is the length of "Authorization:". A caller that supplies this header, for instance with
    // a wrong token, keeps its own and the default one is left out.
    authorized = authorized || EqualFoldASCII(std::string_view(h).substr(0, 14), "Authorization:");
  }
  if (!authorized) out += AuthHeader() + "\r\n";
  if (withLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

std::string AuthHeader() { return "Authorization: Bearer " + std::string(TestToken); }

std::string Get(std::string_view path, std::vector<std::string> headers) {
  return request("GET", path, headers, "", false);
}

std::string Post(std::string_view path, std::string_view body, std::vector<std::string> headers) {
  return request("POST", path, headers, body, true);
}

// Content-Length is sent only with a non-empty body, whereas Post sends it even when it is 0.
std::string Method(std::string_view method, std::string_view path,
                   std::vector<std::string> headers, std::string_view body) {
  return request(method, path, headers, body, !body.empty());
}

// params is pasted in as it stands and must already be JSON. With id 1, method ping and empty
// params the result is {"jsonrpc":"2.0","id":1,"method":"ping"}.
std::string rpc(int id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                    std::string(method) + "\"";
  if (!params.empty()) out += ",\"params\":" + std::string(params);
  return out + "}";
}

std::string OpenLegacySession(Wire& w) {
  w.Send(Get("/mcp/sse"));
  auto head = w.ReadHead();
  auto frame = w.ReadFrame();
  if (!head || head->status != 200 || !frame) return {};
  const size_t at = frame->find("sessionId=");
  // Skips the 10 characters of "sessionId=" and takes up to 37 after them. The stream stays open
  // on w for later frames.
  return at == std::string::npos ? std::string() : frame->substr(at + 10, 37);
}

LiveServer::LiveServer(std::function<void(Options&)> configure, std::string path) {
  auto tools = NewRegistry();
  RegisterTestTools(*tools);
  auto validator = auth::NewValidatorFromString(TestToken);
  if (!validator) ADD_FAILURE() << validator.error().Message();
  // Port 0 lets the system pick a free port; the real address is read back from BoundAddr once the
  // server is up.
  Options opts = DefaultOptions("127.0.0.1:0", std::move(path), validator.value_or(nullptr), tools);
  if (configure) configure(opts);
  srv_ = std::make_unique<Server>(std::move(opts));
  serving_ = std::thread([this] {
    auto r = srv_->ListenAndServe();
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  });
  // A result that arrives this early means serving has already ended, so the wait stops at once
  // instead of running to its timeout. The address check below then reports the failure.
  bool up = WaitFor([this] {
    std::lock_guard lock(mu_);
    return result_.has_value() || !srv_->BoundAddr().empty();
  });
  addr_ = srv_->BoundAddr();
  if (!up || addr_.empty()) ADD_FAILURE() << "server did not start";
}

LiveServer::~LiveServer() {
  // Destroying a joinable std::thread terminates the program, so the server is stopped here unless
  // the test already did it.
  if (serving_.joinable()) (void)Stop();
}

// Shutdown comes before join, which waits for ListenAndServe to return. A repeated call skips the
// join and gives the same result.
Result<void> LiveServer::Stop() {
  (void)srv_->Shutdown();
  if (serving_.joinable()) serving_.join();
  std::lock_guard lock(mu_);
  return result_.value_or(Result<void>{});
}

std::vector<std::string> LiveServer::Logs() { return log_.Messages(); }

bool LiveServer::Logged(std::string_view fragment) { return log_.Logged(fragment); }

// The condition is tried before the clock, so it runs at least once even with a zero timeout. No
// lock is held around it; a condition that reads result_ takes mu_ itself.
bool LiveServer::WaitFor(const std::function<bool()>& cond, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The connection closes on return, so the session id is meant for use on other connections. It is
// empty, without a test failure, when a 200 reply carries no such header.
std::string LiveServer::Initialize(std::string_view version) {
  Wire w(addr_);
  w.Send(Post(srv_->Settings().StreamPath,
              rpc(1, "initialize", R"({"protocolVersion":")" + std::string(version) + "\"}")));
  auto r = w.ReadReply();
  if (!r || r->status != 200) {
    ADD_FAILURE() << "initialize failed";
    return {};
  }
  return r->Header("Mcp-Session-Id");
}

}  // namespace quillfen::mcp::testing
