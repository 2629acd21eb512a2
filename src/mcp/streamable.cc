// The Streamable HTTP transport: one endpoint, a JSON-RPC message per POST
// answered in the POST's own JSON body, an optional GET event stream per
// session (keep-alive comments only; this server sends nothing unasked), and
// DELETE to end a session. A tools/call that asks for progress, from a
// client that takes event streams, is answered as an event stream of its
// own: the progress, then the answer. Also the browser-origin rule, and the steps both
// transports share: reading a message, finding or minting a session, and the
// event-stream pump.
//
// An event stream is two loops joined with ||: the pump below, the only
// writer, and a reader that finishes when the client goes away. Whichever
// ends first cancels the other. The pump parks on a timer that offer() and
// end() cancel, so a queued message, the session's end and the next ping all
// wake the same single wait and no message is ever consumed by a loser.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool isLoopbackHost(std::string_view host) {
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

// Streamable stream frames carry a server-wide event number.
std::string streamFrame(serverCore& srv, std::string_view message) {
  return "id: " + std::to_string(srv.nextEventID()) + "\nevent: message\ndata: " +
         std::string(message) + "\n\n";
}

net::awaitable<void> pumpLoop(serverCore& srv, Exchange& ex, session& s,
                              std::string (*frame)(serverCore& srv, std::string_view message)) {
  net::steady_timer wake(co_await net::this_coro::executor);
  struct unpark {
    session& s;
    ~unpark() { s.waiter = nullptr; }
  } parked{s};
  s.waiter = &wake;

  const auto every = srv.keepAlive();
  auto nextPing = std::chrono::steady_clock::now() + every;
  for (;;) {
    if (s.done) co_return;
    if (!s.events.empty()) {
      std::string message = std::move(s.events.front());
      s.events.pop_front();
      if (!co_await ex.writeFrame(frame(srv, message))) co_return;
      srv.sessions.touch(s.id);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextPing) {
      if (!co_await ex.writeFrame(": ping\n\n")) co_return;
      srv.sessions.touch(s.id);
      // Like a ticker: keep the beat, but never queue up missed pings.
      nextPing = std::max(nextPing + every, now);
      continue;
    }
    wake.expires_at(nextPing);
    co_await wake.async_wait(tuple);  // also ends early on offer() and end()
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) co_return;  // the client left
  }
}

// The event stream that answers one POST carries no event numbers: a client
// takes a numbered stream that ends without its answer (a cancelled call)
// for one to resume, and this server replays nothing.
std::string answerFrame(std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

// answerAsEventStream answers one tools/call on the POST's own event stream.
// The call runs even when the stream cannot be opened, as it would for a
// JSON answer; a cancelled call ends the stream without an answer.
net::awaitable<void> answerAsEventStream(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                         const std::string& revision, const request& req,
                                         const std::shared_ptr<session>& s) {
  auto head = eventStreamHeaders(ex);
  head.set("MCP-Protocol-Version", revision);
  head.set(http::field::connection, "close");  // the stream ends with this one answer
  const bool open = co_await ex.startStream(std::move(head));
  // Progress that reaches the client is activity of its session, as any
  // frame on a stream is: a long pull with a listening client does not
  // expire, and one whose client left does, and is cancelled with it.
  const progressSink send = [&srv, &ex, &s, open](std::string message) -> net::awaitable<bool> {
    if (!open) co_return false;
    const bool written = co_await ex.writeFrame(answerFrame(message));
    if (written && s) srv.sessions.touch(s->id);
    co_return written;
  };
  response r = co_await dispatchInSession(srv, ctx, revision, req, s, send);
  if (!open || cancelledAnswer(r)) co_return;
  auto encoded = encodeResponse(r);
  if (!encoded) encoded = encodeResponse(errorResponse(req.ID, -32603, "response encoding failed"));
  co_await ex.writeFrame(answerFrame(*encoded));
}

http::response<http::string_body> tooLargeReply(const Exchange& ex) {
  auto res = httpd::NewResponse(ex, http::status::payload_too_large);
  res.set(http::field::content_type, "application/json");
  res.body() = rpcBody(errorResponse(
      RawJSON{}, -32600, "request body exceeds " + std::to_string(maxBodyBytes) + " bytes"));
  return res;
}

}  // namespace

bool originOK(const serverCore& srv, const http::request_header<>& req) {
  const std::string origin = httpd::HeaderValue(req, "Origin");
  if (origin.empty()) return true;
  for (const auto& allowed : srv.opts.AllowedOrigins) {
    if (allowed == "*" || EqualFoldASCII(allowed, origin)) return true;
  }
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return false;
  return isLoopbackHost(ToLowerASCII(u->host_address()));
}

bool acceptsEventStream(const http::request_header<>& req) {
  const std::string accept = httpd::HeaderValue(req, "Accept");
  return contains(accept, "text/event-stream") || contains(accept, "*/*");
}

bool acceptOK(const http::request_header<>& req) {
  const std::string accept = httpd::HeaderValue(req, "Accept");
  return accept.empty() || contains(accept, "*/*") || contains(accept, "application/json") ||
         contains(accept, "text/event-stream");
}

http::response<http::empty_body> eventStreamHeaders(const Exchange& ex) {
  http::response<http::empty_body> res(http::status::ok, ex.req().version());
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::connection, "keep-alive");
  res.set("X-Accel-Buffering", "no");
  return res;
}

net::awaitable<void> pumpEvents(serverCore& srv, Exchange& ex, session& s,
                                std::string (*frame)(serverCore& srv, std::string_view message)) {
  using namespace net::experimental::awaitable_operators;
  co_await (pumpLoop(srv, ex, s, frame) || ex.clientGone());
}

net::awaitable<std::optional<request>> readMessage(Exchange& ex, bool streamable) {
  std::optional<request> out;
  auto read = co_await ex.readBody(maxBodyBytes);
  if (!read) {
    co_await ex.respond(rpcErrorReply(ex, -32700, "read body"));
    co_return out;
  }
  const std::string_view text = read->data;
  if (streamable) {
    if (read->cut) {
      co_await ex.respond(tooLargeReply(ex));
      co_return out;
    }
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '[') {
      co_await ex.respond(rpcErrorReply(
          ex, -32600, "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)"));
      co_return out;
    }
  }
  auto decoded = decodeRequest(text);
  if (!decoded) {
    co_await ex.respond(rpcErrorReply(ex, -32700, "invalid json"));
    co_return out;
  }
  if (decoded->JSONRPC.empty()) decoded->JSONRPC = "2.0";
  out = std::move(*decoded);
  co_return out;
}

net::awaitable<std::string> sessionHeader(Exchange& ex) {
  std::string id = httpd::HeaderValue(ex.req(), "Mcp-Session-Id");
  if (id.empty())
    co_await ex.respond(httpErr(ex, http::status::bad_request, "Mcp-Session-Id header required"));
  co_return id;
}

net::awaitable<sessionUse> lookupSession(serverCore& srv, Exchange& ex) {
  sessionUse s;
  const std::string id = co_await sessionHeader(ex);
  if (id.empty()) co_return s;
  s = srv.sessions.use(id);
  if (!s) co_await ex.respond(httpErr(ex, http::status::not_found, "unknown or expired session"));
  co_return s;
}

net::awaitable<sessionUse> newSessionOrRefuse(serverCore& srv, Exchange& ex,
                                              std::string_view revision, bool legacy) {
  sessionUse s;
  auto minted = srv.newSession(revision, legacy);
  if (!minted) {
    Log(minted.error().Message());
    ex.abandon();
    co_return s;
  }
  s = std::move(*minted);
  if (!s) {
    auto res = httpErr(ex, http::status::service_unavailable,
                       "session capacity reached; retry shortly");
    res.set(http::field::retry_after, std::to_string(srv.busyRetryAfter()));
    co_await ex.respond(std::move(res));
  }
  co_return s;
}

net::awaitable<bool> acceptOrRefuse(Exchange& ex) {
  if (acceptOK(ex.req())) co_return true;
  co_await ex.respond(httpErr(ex, http::status::not_acceptable,
                              "Accept must allow application/json or text/event-stream"));
  co_return false;
}

net::awaitable<void> handleStreamPost(serverCore& srv, Exchange& ex, const RequestContext& ctx) {
  if (!co_await acceptOrRefuse(ex)) co_return;
  std::optional<request> decoded = co_await readMessage(ex, true);
  if (!decoded) co_return;
  co_await answerStreamPost(srv, ex, ctx, *decoded);
}

namespace {

// sessionVersionOK checks the MCP-Protocol-Version of a request in a
// session, answering it when the check fails: one header, naming a revision
// served here (none at all: a client from before the header existed).
net::awaitable<bool> sessionVersionOK(Exchange& ex) {
  if (ex.req().count("MCP-Protocol-Version") > 1) {
    co_await ex.respond(
        httpErr(ex, http::status::bad_request, "MCP-Protocol-Version header repeated"));
    co_return false;
  }
  std::string version = httpd::HeaderValue(ex.req(), "MCP-Protocol-Version");
  if (version.empty()) version = "2025-03-26";
  if (!protocolSupported(version)) {
    co_await ex.respond(httpErr(ex, http::status::bad_request,
                                "unsupported MCP-Protocol-Version: " + version));
    co_return false;
  }
  co_return true;
}

}  // namespace

net::awaitable<void> answerStreamPost(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                      const request& req) {
  const bool hasID = req.ID.Present() && req.ID.text != "null";
  if (req.Method.empty() && !hasID) {
    co_await ex.respond(rpcErrorReply(ex, -32600, "message has neither method nor id"));
    co_return;
  }
  if (modernRequest(ex.req(), req)) {
    co_await handleModernPost(srv, ex, ctx, req);
    co_return;
  }

  std::string revision;
  std::string newSessionID;
  sessionUse held;  // the session stays in use until the request is answered
  if (req.Method == "initialize") {
    if (!hasID) {
      co_await ex.respond(rpcErrorReply(
          ex, -32600, "initialize requires an id (it is a request, not a notification)"));
      co_return;
    }
    revision = std::string(negotiate(req.Fields.ProtocolVersion.Value()));
    held = co_await newSessionOrRefuse(srv, ex, revision, false);
    if (!held) co_return;
    newSessionID = held->id;
  } else {
    held = co_await lookupSession(srv, ex);
    if (!held) co_return;
    revision = held->proto;
    const bool versionOK = co_await sessionVersionOK(ex);
    if (!versionOK) co_return;
  }
  const std::shared_ptr<session>& s = held.get();

  if (!req.Method.empty() && hasID) {
    if (wantsProgress(req) && acceptsEventStream(ex.req())) {
      co_await answerAsEventStream(srv, ex, ctx, revision, req, s);
      co_return;
    }
    response r = co_await dispatchInSession(srv, ctx, revision, req, s, nullptr);
    auto res = httpd::NewResponse(ex, http::status::ok);
    if (!newSessionID.empty()) res.set("Mcp-Session-Id", newSessionID);
    res.set("MCP-Protocol-Version", revision);
    writeRPC(res, std::move(r));
    co_await ex.respond(std::move(res));
    co_return;
  }
  // A notification is dispatched for its effect only; a client's response to
  // us has nothing to be dispatched to.
  if (!req.Method.empty()) {
    const response discarded = co_await dispatchInSession(srv, ctx, revision, req, s, nullptr);
  }
  co_await ex.respond(httpd::NewResponse(ex, http::status::accepted));
}

net::awaitable<void> handleStreamGet(serverCore& srv, Exchange& ex, const RequestContext&) {
  const std::string accept = httpd::HeaderValue(ex.req(), "Accept");
  if (!accept.empty() && !contains(accept, "text/event-stream") && !contains(accept, "*/*")) {
    co_await ex.respond(
        httpErr(ex, http::status::not_acceptable, "Accept must include text/event-stream"));
    co_return;
  }
  const sessionUse s = co_await lookupSession(srv, ex);
  if (!s) co_return;
  bool idle = false;
  if (!s->streaming.compare_exchange_strong(idle, true)) {
    auto res = httpErr(ex, http::status::conflict,
                       "a stream is already open for this session; retry shortly");
    res.set(http::field::retry_after, std::to_string(srv.busyRetryAfter()));
    co_await ex.respond(std::move(res));
    co_return;
  }
  struct release {
    session& s;
    ~release() { s.streaming.store(false); }
  } streamingUntilReturn{*s};

  if (!co_await ex.startStream(eventStreamHeaders(ex))) co_return;
  co_await pumpEvents(srv, ex, *s, streamFrame);
}

net::awaitable<void> handleStreamDelete(serverCore& srv, Exchange& ex, const RequestContext&) {
  const std::string id = co_await sessionHeader(ex);
  if (id.empty()) co_return;
  auto dropped = srv.sessions.dropStream(id);
  if (!dropped.found || dropped.legacy) {
    co_await ex.respond(httpErr(ex, http::status::not_found, "unknown or expired session"));
    co_return;
  }
  co_await ex.respond(httpd::NewResponse(ex, http::status::no_content));
}

}  // namespace quillfen::mcp
