// Tool calls in flight within a session: their progress on its way to the
// client, and the client's "notifications/cancelled" on its way to them.
//
// Everything here runs on the I/O thread; a tool's work on the workers (a
// pull) reports from there. A report only posts a wake-up to the I/O thread,
// which sends the latest report when the spacing allows, so a pull never
// waits for a client and a flood of lines becomes a few messages.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr auto tuple = net::as_tuple(net::use_awaitable);
// At most four progress messages a second: a pull visibly moves, and no
// client drowns in them.
constexpr auto progressSpacing = 250ms;

std::string progressNotification(std::string_view token, const Call::update& u) {
  std::string out = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)";
  AppendJSONString(out, u.message);
  out += ",\"progress\":" + std::to_string(u.count) + ",\"progressToken\":";
  out += token;
  return out + "}}";
}

void cancelCall(session& s, const RawJSON& id) {
  if (!id.Present()) return;
  // An unknown or finished id, or another session's, finds nothing here.
  auto it = s.calls.find(compactJSON(id.text));
  if (it != s.calls.end()) it->second->cancel();
}

// dispatchOwned is dispatch holding its own copies of what it reads.
net::awaitable<response> dispatchOwned(const serverCore& srv, RequestContext ctx,
                                       std::string revision, std::shared_ptr<const request> req) {
  response r = co_await srv.dispatch(ctx, revision, *req);
  co_return r;
}

// runWithProgress dispatches the call as a coroutine of its own and, until
// the answer is back, hands the call's latest report to `send`, no sooner
// than the spacing after the one before. Once `send` fails, reports are no
// longer taken.
net::awaitable<response> runWithProgress(serverCore& srv, const RequestContext& ctx,
                                         std::string_view revision, const request& req,
                                         Call& call, const std::string& token,
                                         const progressSink& send) {
  struct running {
    explicit running(const net::any_io_executor& e) : wake(e) {}
    net::steady_timer wake;  // the loop parks here; a report or the answer cancels it
    bool finished = false;
    response result;
  };
  auto state = std::make_shared<running>(co_await net::this_coro::executor);
  const net::any_io_executor home = state->wake.get_executor();
  call.onProgress([state, home] { net::post(home, [state] { state->wake.cancel(); }); });
  // The call owns copies of what it reads, so it may outlive this frame.
  net::co_spawn(
      home,
      dispatchOwned(srv, ctx, std::string(revision), std::make_shared<const request>(req)),
      [state](std::exception_ptr, response r) {
        state->result = std::move(r);
        state->finished = true;
        state->wake.cancel();
      });

  using Clock = std::chrono::steady_clock;
  Clock::time_point lastSent{};
  bool open = true;
  while (!state->finished) {
    const bool pending = open && call.progressPending();
    if (pending && Clock::now() >= lastSent + progressSpacing) {
      if (auto u = call.takeProgress()) {
        lastSent = Clock::now();
        open = co_await send(progressNotification(token, *u));
      }
      continue;
    }
    state->wake.expires_at(pending ? lastSent + progressSpacing : Clock::time_point::max());
    co_await state->wake.async_wait(tuple);
  }
  call.onProgress({});
  response out = std::move(state->result);
  co_return out;
}

}  // namespace

bool wantsProgress(const request& req) {
  return req.Method == "tools/call" && !req.Fields.Meta.ProgressToken.empty();
}

bool cancelledAnswer(const response& r) {
  return r.Error && r.Error->Code == requestCancelled;
}

net::awaitable<response> dispatchInSession(serverCore& srv, const RequestContext& ctx,
                                           std::string_view revision, const request& req,
                                           const std::shared_ptr<session>& s,
                                           const progressSink& progress) {
  if (s && req.Method == "notifications/cancelled") cancelCall(*s, req.Fields.RequestID);
  if (req.Method != "tools/call" || isNotification(req)) {
    response r = co_await srv.dispatch(ctx, revision, req);
    co_return r;
  }

  auto call = std::make_shared<Call>();
  const RequestContext callCtx = withCall(ctx, call);
  const std::string key = s ? compactJSON(req.ID.text) : "";
  if (s) s->calls[key] = call;
  srv.calls.add(call);
  struct unlist {
    serverCore& srv;
    session* s;
    const std::string& key;
    const Call* call;
    ~unlist() {
      srv.calls.remove(call);
      if (s == nullptr) return;
      // A later call that reused the id keeps its own entry.
      auto it = s->calls.find(key);
      if (it != s->calls.end() && it->second.get() == call) s->calls.erase(it);
    }
  } listed{srv, s.get(), key, call.get()};

  response r = co_await dispatchCall(srv, callCtx, revision, req, *call, progress);
  co_return r;
}

net::awaitable<response> dispatchCall(serverCore& srv, const RequestContext& callCtx,
                                      std::string_view revision, const request& req, Call& call,
                                      const progressSink& progress) {
  const std::string& token = req.Fields.Meta.ProgressToken;
  if (!progress || token.empty()) {
    response r = co_await srv.dispatch(callCtx, revision, req);
    co_return r;
  }
  response r = co_await runWithProgress(srv, callCtx, revision, req, call, token, progress);
  co_return r;
}

}  // namespace quillfen::mcp
