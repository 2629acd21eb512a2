// Dispatch: one decoded JSON-RPC request in, one response out, the same for
// both transports. It keeps no state; the registry and ServerInfo are fixed
// before listening starts, so they are read without a lock.
//
// Results that are plain objects rather than records are maps, so their keys
// are written in byte order like every other map.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>

#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr int64_t invalidParams = -32602;
constexpr int64_t methodNotFound = -32601;

using jsonMap = std::map<std::string, json::value>;

const Registry& registryOf(const std::shared_ptr<Registry>& tools) {
  static const Registry empty;
  return tools ? *tools : empty;
}

json::value initializeResult(const serverCore& srv, const Registry& tools,
                             std::string_view revision) {
  jsonMap capabilities{{"tools", json::object()}};
  if (tools.HasResources()) capabilities["resources"] = json::object();
  if (tools.HasPrompts()) capabilities["prompts"] = json::object();
  return json::value_from(jsonMap{
      {"protocolVersion", json::string(revision)},
      {"capabilities", json::value_from(capabilities)},
      {"serverInfo", json::value_from(srv.opts.ServerInfo)},
      {"instructions", json::string(instructionsOf(srv))},
  });
}

// errorText is the content text of a failed call: {"error":"..."}. An
// error may quote the call's arguments, so it is cut as client text is.
std::string errorText(std::string_view message) {
  std::string out = "{\"error\":";
  AppendJSONString(out, echoText(message));
  return out + "}";
}

response answerInitialize(const serverCore& srv, const Registry& tools, const RequestContext&,
                          std::string_view revision, const request&, response resp) {
  resp.Result = initializeResult(srv, tools, revision);
  return resp;
}

response answerInitialized(const serverCore&, const Registry&, const RequestContext&,
                           std::string_view, const request& req, response resp) {
  if (isNotification(req)) return response{};  // bare: the transport decides what to send
  resp.Result = json::value_from(jsonMap{{"ok", true}});
  return resp;
}

// The cancel itself is delivered by the transport, which knows the session.
response answerCancelled(const serverCore& srv, const Registry& tools, const RequestContext& ctx,
                         std::string_view revision, const request& req, response resp) {
  return answerInitialized(srv, tools, ctx, revision, req, std::move(resp));
}

response answerPing(const serverCore&, const Registry&, const RequestContext&, std::string_view,
                    const request&, response resp) {
  // The protocol's ping answer is an empty result; clients reject any member.
  resp.Result = json::object();
  return resp;
}

response answerToolsList(const serverCore&, const Registry& tools, const RequestContext&,
                         std::string_view revision, const request&, response resp) {
  std::vector<Tool> listed = tools.List();
  // Older revisions know no output schemas: their listing stays as it was.
  if (!structuredRevision(revision))
    for (Tool& t : listed) t.OutputSchema = nullptr;
  resp.Result = json::value_from(jsonMap{{"tools", json::value_from(listed)}});
  return resp;
}

// A tools/call as decoded: the tool, its arguments as received (before any
// "{}"), the same as its tool reads them, and the client certificate it came
// with. The tool is handed `args` and its audit entry records them, so what
// is recorded is what was used; the entry's digest covers `received`. A
// `structured` call answers its document as structured content too.
struct toolCall {
  Registry::EntryPtr tool;
  std::string name;
  std::string_view received;  // in the request, which outlives the call
  std::string args;
  const Peer* peer = nullptr;
  bool structured = false;
};

// openCall reads a tools/call, or answers the error for a missing or unknown
// tool name (the unknown one audited as denied).
net::awaitable<std::expected<toolCall, response>> openCall(const serverCore& srv,
                                                           const Registry& tools,
                                                           const RequestContext& ctx,
                                                           std::string_view revision,
                                                           const request& req) {
  const std::string_view name = req.Fields.Name.Value();
  if (name.empty()) {
    response refused = errorResponse(req.ID, invalidParams, "name required");
    co_return std::unexpected(std::move(refused));
  }
  toolCall call{.tool = tools.Find(name),
                .name = std::string(name),
                .received = req.Fields.Arguments.text,
                .peer = ClientIdentity(ctx)};
  if (!call.tool) {
    const callArguments args{call.received, call.received};
    co_await srv.auditCall(ctx, call.peer, call.name, args, "denied", "unknown tool");
    response refused = errorResponse(req.ID, invalidParams, "Unknown tool: " + echoText(call.name));
    co_return std::unexpected(std::move(refused));
  }
  call.args = call.tool->ArgumentsFor(call.received);
  call.structured = structuredRevision(revision) && call.tool->tool.OutputSchema != nullptr;
  co_return call;
}

// writtenAnswer is a successful call's result as its JSON-RPC answer
// carries it, taken from `value`. One its tool built on the workers is too
// large to encode, to escape into its text content or even to free on the
// I/O thread: all three happen there too.
net::awaitable<std::string> writtenAnswer(const RequestContext& ctx, const toolCall& tc,
                                          json::value& value) {
  std::string written;
  const auto write = [&] {
    const json::value answer = std::move(value);
    auto text = EncodeJSON(answer);
    if (!text) {
      // The call itself succeeded and is audited so; only its answer is lost.
      written = toolResult(errorText("tool " + tc.name + " returned a value that cannot be "
                                     "encoded: " + text.error().Message()),
                           true);
      return;
    }
    // Structured content must be an object; the text is that same document.
    written = toolResult(*text, false, tc.structured && answer.is_object());
  };
  if (const Call* call = CallOf(ctx); call != nullptr && call->offLoaded())
    co_await OffLoop(ctx, write);
  else
    write();
  co_return written;
}

// closeCall audits a tools/call and answers it from what its tool answered,
// once the entry is on disk.
net::awaitable<response> closeCall(const serverCore& srv, const RequestContext& ctx,
                                   const request& req, const toolCall& tc,
                                   Result<json::value>& value) {
  const callArguments args{tc.received, tc.args};
  response resp;
  resp.ID = req.ID;
  // A call that still finished is answered as usual; only one that the
  // cancel stopped is reported so.
  if (const Call* call = CallOf(ctx); !value && call != nullptr && call->Cancelled()) {
    co_await srv.auditCall(ctx, tc.peer, tc.name, args, "failure", cancelledReason);
    resp = errorResponse(req.ID, requestCancelled, std::string(cancelledReason));
    co_return resp;
  }
  if (!value) {
    co_await srv.auditCall(ctx, tc.peer, tc.name, args, "failure", value.error().Message());
    resp.WrittenResult = toolResult(errorText(value.error().Message()), true);
    co_return resp;
  }
  co_await srv.auditCall(ctx, tc.peer, tc.name, args, "success", "");
  resp.WrittenResult = co_await writtenAnswer(ctx, tc, *value);
  co_return resp;
}

response answerResourcesList(const serverCore&, const Registry& tools, const RequestContext&,
                             std::string_view, const request&, response resp) {
  resp.Result = json::value_from(jsonMap{{"resources", json::value_from(tools.ListResources())}});
  return resp;
}

response answerResourcesRead(const serverCore&, const Registry& tools, const RequestContext&,
                             std::string_view, const request& req, response resp) {
  const std::string_view uri = req.Fields.URI.Value();
  if (uri.empty()) return errorResponse(req.ID, invalidParams, "uri required");
  auto res = tools.ReadResource(uri);
  if (!res) return errorResponse(req.ID, invalidParams, echoText(res.error().Message()));
  json::array contents;
  contents.push_back(json::value_from(jsonMap{{"uri", json::string(uri)},
                                              {"mimeType", json::string(res->MimeType)},
                                              {"text", json::string(res->Text)}}));
  resp.Result = json::value_from(jsonMap{{"contents", std::move(contents)}});
  return resp;
}

response answerPromptsList(const serverCore&, const Registry& tools, const RequestContext&,
                           std::string_view, const request&, response resp) {
  resp.Result = json::value_from(jsonMap{{"prompts", json::value_from(tools.ListPrompts())}});
  return resp;
}

response answerPromptsGet(const serverCore&, const Registry& tools, const RequestContext&,
                          std::string_view, const request& req, response resp) {
  const requestParams& p = req.Fields;
  if (p.Name.Value().empty() || p.PromptArgumentsRefused)
    return errorResponse(req.ID, invalidParams, "name required");
  auto prompt = tools.GetPrompt(p.Name.Value(), p.PromptArguments);
  if (!prompt) return errorResponse(req.ID, invalidParams, echoText(prompt.error().Message()));
  json::value content =
      json::value_from(jsonMap{{"type", "text"}, {"text", json::string(prompt->Text)}});
  json::array messages;
  messages.push_back(json::value_from(jsonMap{{"role", "user"}, {"content", content}}));
  resp.Result = json::value_from(jsonMap{{"description", json::string(prompt->Description)},
                                         {"messages", std::move(messages)}});
  return resp;
}

// Every list and the discovery result are fixed for the life of the
// process (the registry is filled before listening and never changes), but
// a restart may change them (an upgrade, read-only mode switched) and this
// server sends no change notifications: an hour bounds how long a client
// holds a list a restart made stale. They are "public": the same for every
// caller, nothing in them names the host. Resources may describe the host,
// so their list is "private", and a read is computed afresh each time, so it
// is stale at once.
constexpr cacheHint fixedForAll{3'600'000, "public"};
constexpr cacheHint fixedPerCaller{3'600'000, "private"};
constexpr cacheHint readAfresh{0, "private"};
constexpr cacheHint notCacheable{};

constexpr auto atOnce = answering::atOnce;
constexpr auto onWorkers = answering::onWorkers;

// A session speaks the lifecycle, ping and the notifications; the modern
// era knows none of them, and has discovery, resource templates and
// subscriptions instead.
constexpr method methods[] = {
    {"initialize", era::session, atOnce, answerInitialize},
    {"initialized", era::session, atOnce, answerInitialized},
    {"notifications/initialized", era::session, atOnce, answerInitialized},
    {"notifications/cancelled", era::session, atOnce, answerCancelled},
    {"ping", era::session, atOnce, answerPing},
    {"server/discover", era::modern, atOnce, answerDiscover, "", fixedForAll},
    {"tools/list", era::both, atOnce, answerToolsList, "", fixedForAll},
    {"tools/call", era::both, answering::byTool, nullptr, "name", notCacheable},
    {"resources/list", era::both, atOnce, answerResourcesList, "", fixedPerCaller},
    {"resources/templates/list", era::modern, atOnce, answerTemplates, "", fixedForAll},
    {"resources/read", era::both, onWorkers, answerResourcesRead, "uri", readAfresh},
    {"prompts/list", era::both, atOnce, answerPromptsList, "", fixedForAll},
    {"prompts/get", era::both, onWorkers, answerPromptsGet, "name", notCacheable},
    {"subscriptions/listen", era::modern, answering::byStream, nullptr, "", notCacheable},
};

// runTool runs the call's tool as a coroutine of its own, so the call's
// cancel, which may come from any thread, can end its wait through the
// executor. A quick tool has nothing to wait for, so nothing to cancel.
net::awaitable<Result<json::value>> runTool(const RequestContext& ctx, const toolCall& tc) {
  Call* call = CallOf(ctx);
  if (tc.tool->quick || call == nullptr) {
    Result<json::value> value = co_await Registry::Run(tc.tool, ctx, tc.args);
    co_return value;
  }
  // A call cancelled before it started asks nothing of anyone.
  if (call->Cancelled()) co_return Fail(std::string(cancelledReason));
  const auto exec = co_await net::this_coro::executor;
  auto stop = std::make_shared<net::cancellation_signal>();
  // The hook goes with this frame, however it ends.
  struct cancelHook {
    Call* call;
    ~cancelHook() { call->onCancel({}); }
  } hook{call};
  call->onCancel([exec, stop] {
    net::post(exec, [stop] { stop->emit(net::cancellation_type::terminal); });
  });
  Result<json::value> value =
      co_await net::co_spawn(exec, Registry::Run(tc.tool, ctx, tc.args),
                             net::bind_cancellation_slot(stop->slot(), net::use_awaitable));
  co_return value;
}

}  // namespace

const method* findMethod(std::string_view name, std::string_view revision) {
  const era wanted = modernRevision(revision) ? era::modern : era::session;
  for (const method& m : methods)
    if (m.name == name && (m.served == era::both || m.served == wanted)) return &m;
  return nullptr;
}

std::string_view instructionsOf(const serverCore& srv) {
  auto it = srv.opts.ServerInfo.find("instructions");
  return it != srv.opts.ServerInfo.end() && !it->second.empty() ? std::string_view(it->second)
                                                                 : defaultInstructions;
}

std::string echoText(std::string_view clientText) {
  if (clientText.size() <= maxEchoBytes) return std::string(clientText);
  size_t cut = maxEchoBytes;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(clientText[cut]) & 0xC0) == 0x80) --cut;
  return std::string(clientText.substr(0, cut)) + "...";
}

net::awaitable<response> serverCore::callTool(const RequestContext& ctx,
                                              std::string_view revision,
                                              const request& req) const {
  auto tc = co_await openCall(*this, registryOf(opts.Tools), ctx, revision, req);
  if (!tc) {
    response refused = std::move(tc.error());
    co_return refused;
  }
  Result<json::value> value = co_await runTool(ctx, *tc);
  response answered = co_await closeCall(*this, ctx, req, *tc, value);
  co_return answered;
}

net::awaitable<response> serverCore::dispatch(const RequestContext& ctx,
                                              std::string_view revision,
                                              const request& req) const {
  response answered;
  const method* m = findMethod(req.Method, revision);
  // A stream is its transport's to open: no answer of dispatch stands for it.
  if (m == nullptr || m->how == answering::byStream) {
    answered = errorResponse(req.ID, methodNotFound, "unknown method: " + echoText(req.Method));
    co_return answered;
  }
  if (m->how == answering::byTool) {
    answered = co_await callTool(ctx, revision, req);
    co_return answered;
  }
  const auto answer = [&] {
    response resp;
    resp.ID = req.ID;
    answered = m->answer(*this, registryOf(opts.Tools), ctx, revision, req, std::move(resp));
  };
  if (m->how == answering::onWorkers)
    co_await OffLoop(ctx, answer);
  else
    answer();
  co_return answered;
}

}  // namespace quillfen::mcp
