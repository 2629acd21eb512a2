// The legacy HTTP-plus-event-stream transport (revision 2024-11-05). A session
// lives exactly as long as its GET stream; the stream's first event names the
// path to post messages to. Each posted message is answered in the POST body
// and, when it names a live session, also queued on that session's stream,
// after the progress of a tools/call that asked for it. Clients that took the
// event-stream path for a Streamable endpoint are served there as on that
// endpoint.
#include "base/json.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

std::string legacyFrame(serverCore&, std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

}  // namespace

net::awaitable<void> handleSSE(serverCore& srv, Exchange& ex, const RequestContext&) {
  const sessionUse s = co_await newSessionOrRefuse(srv, ex, legacyRevision, true);
  if (!s) co_return;
  struct dropOnExit {
    serverCore& srv;
    std::string id;
    ~dropOnExit() { srv.sessions.drop(id); }
  } dropped{srv, s->id};

  if (!co_await ex.startStream(eventStreamHeaders(ex))) co_return;
  const std::string endpoint = messagePath(srv.opts.Path) + "?sessionId=" + s->id;
  if (!co_await ex.writeFrame("event: endpoint\ndata: " + endpoint + "\n\n")) co_return;
  co_await pumpEvents(srv, ex, *s, legacyFrame);
}

net::awaitable<void> handleMessage(serverCore& srv, Exchange& ex, const RequestContext& ctx) {
  std::optional<request> decoded = co_await readMessage(ex, false);
  if (!decoded) co_return;
  co_await answerMessage(srv, ex, ctx, *decoded);
}

net::awaitable<void> answerMessage(serverCore& srv, Exchange& ex, const RequestContext& ctx,
                                   const request& req) {
  const std::string id = httpd::QueryValue(ex.query, "sessionId");
  const std::shared_ptr<session> s = id.empty() ? nullptr : srv.sessions.lookup(id, true);
  progressSink send;
  if (s) {
    send = [&s](std::string message) -> net::awaitable<bool> {
      if (s->done) co_return false;
      // Progress never takes the last place in the queue: the answer needs it.
      if (s->events.size() + 1 < eventQueueCapacity) s->offer(std::move(message));
      co_return true;
    };
  }
  response r = co_await dispatchInSession(srv, ctx, legacyRevision, req, s, send);
  auto encoded = encodeResponse(r);
  if (!encoded) {
    const response failed = errorResponse(req.ID, -32603, "response encoding failed");
    co_await ex.respond(rpcReply(ex, failed));
    co_return;
  }
  // JSON-RPC forbids answering a notification, and clients reject such an
  // event on their stream; the POST body still carries it.
  // Nor is a cancelled call answered on the stream: its client has
  // forgotten the id and would take the answer for a stray.
  if (s && !s->done && !isNotification(req) && !cancelledAnswer(r)) s->offer(*encoded);
  auto res = httpd::NewResponse(ex, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(*encoded) + "\n";
  co_await ex.respond(std::move(res));
}

namespace {

// streamableClient: a POST without a session of either kind that only a
// Streamable client sends: a stateless request, or an initialize asking a
// Streamable revision. A client following the revisions' backward-
// compatibility probe posts initialize to the URL it was given, which may be
// this path, and takes success for Streamable HTTP.
bool streamableClient(const http::request_header<>& h, const request& req) {
  if (modernRequest(h, req)) return true;
  return req.Method == "initialize" && streamableRevision(req.Fields.ProtocolVersion.Value());
}

bool namesStreamSession(const Exchange& ex) {
  return !httpd::HeaderValue(ex.req(), "Mcp-Session-Id").empty();
}

}  // namespace

net::awaitable<void> handleEventStreamGet(serverCore& srv, Exchange& ex,
                                          const RequestContext& ctx) {
  if (namesStreamSession(ex))
    co_await handleStreamGet(srv, ex, ctx);
  else
    co_await handleSSE(srv, ex, ctx);
}

// A legacy client names its session in the query and never sends
// Mcp-Session-Id; whatever is left takes reading the message to tell.
net::awaitable<void> handleEventStreamPost(serverCore& srv, Exchange& ex,
                                           const RequestContext& ctx) {
  if (!httpd::QueryValue(ex.query, "sessionId").empty()) {
    co_await handleMessage(srv, ex, ctx);
    co_return;
  }
  if (namesStreamSession(ex)) {
    co_await handleStreamPost(srv, ex, ctx);
    co_return;
  }
  // Read as the legacy transport reads: a message that is cut or does not
  // decode is no initialize, and gets the legacy answer.
  std::optional<request> decoded = co_await readMessage(ex, false);
  if (!decoded) co_return;
  if (!streamableClient(ex.req(), *decoded)) {
    co_await answerMessage(srv, ex, ctx, *decoded);
    co_return;
  }
  if (!co_await acceptOrRefuse(ex)) co_return;
  co_await answerStreamPost(srv, ex, ctx, *decoded);
}

}  // namespace quillfen::mcp
