// The legacy HTTP-plus-event-stream transport (revision 2024-11-05). A session
// lives exactly as long as its GET stream; the stream's first event names the
// path to post messages to. Each posted message is answered in the POST body
// and, when it names a live session, also queued on that session's stream.
#include "base/log.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

std::string legacyFrame(Server&, std::string_view message) {
  return "event: message\ndata: " + std::string(message) + "\n\n";
}

}  // namespace

net::awaitable<void> handleSSE(Server& srv, exchange& ex) {
  if (!originOK(srv, ex.req())) {
    co_await ex.respond(httpErr(ex, http::status::forbidden, "origin not allowed"));
    co_return;
  }
  auto minted = srv.newLegacySessionCapped();
  if (!minted) {
    Log(minted.error().Message());
    ex.abandon();
    co_return;
  }
  if (!*minted) {
    auto res = httpErr(ex, http::status::service_unavailable,
                       "session capacity reached; retry shortly");
    res.set(http::field::retry_after, "5");
    co_await ex.respond(std::move(res));
    co_return;
  }
  std::shared_ptr<session> s = std::move(*minted);
  struct dropOnExit {
    Server& srv;
    std::string id;
    ~dropOnExit() { srv.dropSession(id); }
  } dropped{srv, s->id};

  if (!co_await ex.startStream(eventStreamHeaders(ex))) co_return;
  const std::string endpoint = messagePath(srv.Path) + "?sessionId=" + s->id;
  if (!co_await ex.writeFrame("event: endpoint\ndata: " + endpoint + "\n\n")) co_return;
  co_await pumpEvents(srv, ex, *s, legacyFrame);
}

net::awaitable<void> handleMessage(Server& srv, exchange& ex) {
  if (!originOK(srv, ex.req())) {
    co_await ex.respond(httpErr(ex, http::status::forbidden, "origin not allowed"));
    co_return;
  }
  // Anything past the limit is left unread: the message is cut, and a cut
  // message no longer decodes.
  auto read = co_await ex.readBody(maxBodyBytes);
  if (!read) {
    co_await ex.respond(rpcErrorReply(ex, -32700, "read body"));
    co_return;
  }
  auto decoded = decodeRequest(read->data);
  if (!decoded) {
    co_await ex.respond(rpcErrorReply(ex, -32700, "invalid json"));
    co_return;
  }
  request& req = *decoded;
  if (req.JSONRPC.empty()) req.JSONRPC = "2.0";

  response r = co_await dispatchAsync(srv, ex, legacyRevision, req);
  auto encoded = encodeResponse(r);
  if (!encoded) {
    const response failed = errorResponse(req.ID, -32603, "response encoding failed");
    co_await ex.respond(rpcReply(ex, failed));
    co_return;
  }
  // JSON-RPC forbids answering a notification, and clients reject such an
  // event on their stream; the POST body still carries it.
  const std::string id = queryValue(ex.query, "sessionId");
  if (!id.empty()) {
    auto s = srv.lookupLegacySession(id);
    if (s && !isNotification(req)) s->offer(*encoded);
  }
  auto res = newResponse(ex, http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(*encoded) + "\n";
  co_await ex.respond(std::move(res));
}

}  // namespace quillfen::mcp
