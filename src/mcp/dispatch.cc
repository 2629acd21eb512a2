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

json::value initializeResult(const Registry& tools, const std::map<std::string, std::string>& info,
                             std::string_view revision) {
  auto it = info.find("instructions");
  const std::string_view instructions =
      it != info.end() && !it->second.empty() ? std::string_view(it->second) : defaultInstructions;
  jsonMap capabilities{{"tools", json::object()}};
  if (tools.HasResources()) capabilities["resources"] = json::object();
  if (tools.HasPrompts()) capabilities["prompts"] = json::object();
  return json::value_from(jsonMap{
      {"protocolVersion", json::string(revision)},
      {"capabilities", json::value_from(capabilities)},
      {"serverInfo", json::value_from(info)},
      {"instructions", json::string(instructions)},
  });
}

// errorText is the content text of a failed call: {"error":"..."}. An
// error may quote the call's arguments, so it is cut as client text is.
std::string errorText(std::string_view message) {
  std::string out = "{\"error\":";
  AppendJSONString(out, echoText(message));
  return out + "}";
}

// One entry per method: its answer, and whether its handler may block (and
// so runs on the pool; a tools/call of a quick tool may not: see placementOf). A
// method added here is routed and offloaded alike.
struct method {
  std::string_view name;
  bool blocks;
  // answer fills resp.Result, or answers an error response of its own.
  response (*answer)(const serverCore& srv, const Registry& tools, const RequestContext& ctx,
                     std::string_view revision, const request& req, response resp);
};

response answerInitialize(const serverCore& srv, const Registry& tools, const RequestContext&,
                          std::string_view revision, const request&, response resp) {
  resp.Result = initializeResult(tools, srv.opts.ServerInfo, revision);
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
  std::string name;
  std::string received;
  std::string args;
  const Peer* peer = nullptr;
  bool structured = false;
};

// openCall reads a tools/call, or answers the error for a missing or unknown
// tool name (the unknown one audited as denied).
std::expected<toolCall, response> openCall(const serverCore& srv, const Registry& tools,
                                           const RequestContext& ctx, std::string_view revision,
                                           const request& req) {
  auto params = decodeCallParams(req.Params.text);
  if (!params || params->Name.empty())
    return std::unexpected(errorResponse(req.ID, invalidParams, "name required"));
  toolCall call{.name = std::move(params->Name),
                .received = std::move(params->Arguments.text),
                .peer = ClientIdentity(ctx)};
  if (!tools.Has(call.name)) {
    srv.auditCall(ctx, call.peer, call.name, {call.received, call.received}, "denied",
                  "unknown tool");
    return std::unexpected(
        errorResponse(req.ID, invalidParams, "Unknown tool: " + echoText(call.name)));
  }
  call.args = tools.ArgumentsFor(call.name, call.received);
  call.structured = structuredRevision(revision) && tools.HasOutputSchema(call.name);
  return call;
}

// closeCall answers a tools/call from what its tool answered, and audits it.
response closeCall(const serverCore& srv, const RequestContext& ctx, const request& req,
                   const toolCall& tc, const Result<json::value>& value, response resp) {
  // A call that still finished is answered as usual; only one that the
  // cancel stopped is reported so.
  if (const Call* call = CallOf(ctx); !value && call != nullptr && call->Cancelled()) {
    srv.auditCall(ctx, tc.peer, tc.name, {tc.received, tc.args}, "failure", cancelledReason);
    return errorResponse(req.ID, requestCancelled, std::string(cancelledReason));
  }
  if (!value) {
    srv.auditCall(ctx, tc.peer, tc.name, {tc.received, tc.args}, "failure",
                  value.error().Message());
    resp.WrittenResult = toolResult(errorText(value.error().Message()), true);
    return resp;
  }
  srv.auditCall(ctx, tc.peer, tc.name, {tc.received, tc.args}, "success", "");
  auto text = EncodeJSON(*value);
  if (!text) {
    // The call itself succeeded and is audited so; only its answer is lost.
    resp.WrittenResult = toolResult(
        errorText("tool " + tc.name + " returned a value that cannot be encoded: " +
                  text.error().Message()),
        true);
    return resp;
  }
  // Structured content must be an object; the text is that same document.
  resp.WrittenResult = toolResult(*text, false, tc.structured && value->is_object());
  return resp;
}

response answerToolsCall(const serverCore& srv, const Registry& tools, const RequestContext& ctx,
                         std::string_view revision, const request& req, response resp) {
  auto call = openCall(srv, tools, ctx, revision, req);
  if (!call) return std::move(call.error());
  auto value = tools.CallContext(ctx, call->name, call->args);
  return closeCall(srv, ctx, req, *call, value, std::move(resp));
}

response answerResourcesList(const serverCore&, const Registry& tools, const RequestContext&,
                             std::string_view, const request&, response resp) {
  resp.Result = json::value_from(jsonMap{{"resources", json::value_from(tools.ListResources())}});
  return resp;
}

response answerResourcesRead(const serverCore&, const Registry& tools, const RequestContext&,
                             std::string_view, const request& req, response resp) {
  auto params = decodeResourceParams(req.Params.text);
  if (!params || params->URI.empty()) return errorResponse(req.ID, invalidParams, "uri required");
  auto res = tools.ReadResource(params->URI);
  if (!res) return errorResponse(req.ID, invalidParams, echoText(res.error().Message()));
  json::array contents;
  contents.push_back(json::value_from(jsonMap{{"uri", json::string(params->URI)},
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
  auto params = decodePromptParams(req.Params.text);
  if (!params || params->Name.empty()) return errorResponse(req.ID, invalidParams, "name required");
  auto prompt = tools.GetPrompt(params->Name, params->Arguments);
  if (!prompt) return errorResponse(req.ID, invalidParams, echoText(prompt.error().Message()));
  json::value content =
      json::value_from(jsonMap{{"type", "text"}, {"text", json::string(prompt->Text)}});
  json::array messages;
  messages.push_back(json::value_from(jsonMap{{"role", "user"}, {"content", content}}));
  resp.Result = json::value_from(jsonMap{{"description", json::string(prompt->Description)},
                                         {"messages", std::move(messages)}});
  return resp;
}

constexpr method methods[] = {
    {"initialize", false, answerInitialize},
    {"initialized", false, answerInitialized},
    {"notifications/initialized", false, answerInitialized},
    {"notifications/cancelled", false, answerCancelled},
    {"ping", false, answerPing},
    {"tools/list", false, answerToolsList},
    {"tools/call", true, answerToolsCall},
    {"resources/list", false, answerResourcesList},
    {"resources/read", true, answerResourcesRead},
    {"prompts/list", false, answerPromptsList},
    {"prompts/get", true, answerPromptsGet},
};

const method* findMethod(std::string_view name) {
  for (const method& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

std::string echoText(std::string_view clientText) {
  if (clientText.size() <= maxEchoBytes) return std::string(clientText);
  size_t cut = maxEchoBytes;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(clientText[cut]) & 0xC0) == 0x80) --cut;
  return std::string(clientText.substr(0, cut)) + "...";
}

placement placementOf(const serverCore& srv, const request& req) {
  const method* m = findMethod(req.Method);
  if (m == nullptr || !m->blocks) return placement::atOnce;
  if (req.Method != "tools/call") return placement::pool;
  auto params = decodeCallParams(req.Params.text);
  if (!params) return placement::pool;
  switch (registryOf(srv.opts.Tools).HowItWaits(params->Name)) {
    case Registry::Waits::Never:
      // An audited call waits for its entry to reach the disk before it
      // answers.
      return srv.opts.Audit ? placement::pool : placement::atOnce;
    case Registry::Waits::Async:
      return placement::awaiting;  // its entry is written on a worker, afterwards
    case Registry::Waits::Blocking:
      break;
  }
  return placement::pool;
}

net::awaitable<response> serverCore::dispatchAwaiting(const RequestContext& ctx,
                                                      std::string_view revision,
                                                      const request& req,
                                                      httpd::WorkerPool& workers) const {
  const Registry& tools = registryOf(opts.Tools);
  auto tc = openCall(*this, tools, ctx, revision, req);
  if (!tc) {
    response refused = std::move(tc.error());
    co_return refused;
  }
  response resp;
  resp.ID = req.ID;
  // The tool runs as a coroutine of its own, so the call's cancel, which may
  // come from any thread, can end its wait through the executor. The hook
  // goes with this frame, however it ends.
  const auto exec = co_await net::this_coro::executor;
  auto stop = std::make_shared<net::cancellation_signal>();
  struct cancelHook {
    Call* call;
    ~cancelHook() {
      if (call == nullptr) return;
      call->onCancel({});
      call->lend(nullptr);
    }
  } hook{CallOf(ctx)};
  if (hook.call != nullptr) {
    hook.call->onCancel([exec, stop] {
      net::post(exec, [stop] { stop->emit(net::cancellation_type::terminal); });
    });
    hook.call->lend(&workers);
  }
  // A call cancelled before it started asks nothing of the engine.
  Result<json::value> value = Fail(std::string(cancelledReason));
  if (hook.call == nullptr || !hook.call->Cancelled()) {
    value = co_await net::co_spawn(exec, tools.CallAsync(ctx, tc->name, tc->args),
                                   net::bind_cancellation_slot(stop->slot(), net::use_awaitable));
  }
  // An audited call's entry must reach the disk before it answers, and an
  // answer its tool built on a worker is too large to write out here: both
  // wait on a worker, not here.
  if (opts.Audit || (hook.call != nullptr && hook.call->offLoaded())) {
    response answered = co_await httpd::Offload(
        workers, [&] { return closeCall(*this, ctx, req, *tc, value, std::move(resp)); });
    co_return answered;
  }
  response answered = closeCall(*this, ctx, req, *tc, value, std::move(resp));
  co_return answered;
}

response serverCore::dispatch(const RequestContext& ctx, std::string_view revision,
                              const request& req) const {
  const method* m = findMethod(req.Method);
  if (m == nullptr)
    return errorResponse(req.ID, methodNotFound, "unknown method: " + echoText(req.Method));
  response resp;
  resp.ID = req.ID;
  return m->answer(*this, registryOf(opts.Tools), ctx, revision, req, std::move(resp));
}

}  // namespace quillfen::mcp
