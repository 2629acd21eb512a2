// The legacy HTTP-plus-event-stream transport (revision 2024-11-05). A session
// lives exactly as long as its GET stream; the stream's first event names the
// path to post messages to. Each posted message is answered in the POST body
// and, when it names a live session, also queued on that session's stream,
// after the progress of a tools/call that asked for it.
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

std::string legacyFrame(serverCore&, std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

}  // namespace

net::awaitable<void> handleSSE(serverCore& srv, Exchange& ex, const RequestContext&) {
  std::shared_ptr<session> s = co_await newSessionOrRefuse(srv, ex, legacyRevision, true);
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
  request& req = *decoded;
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
  response r = co_await dispatchInSession(srv, ex, ctx, legacyRevision, req, s, send);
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

}  // namespace quillfen::mcp
