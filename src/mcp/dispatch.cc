// Dispatch: one decoded JSON-RPC request in, one response out, the same for
// both transports. It keeps no state; the registry and ServerInfo are fixed
// before listening starts, so they are read without a lock.
//
// Results that are plain objects rather than records are maps, so their keys
// are written in byte order like every other map.
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/server.h"

namespace quillfen::mcp {

namespace {

constexpr std::string_view defaultInstructions =
    "Quillfen host agent. Call tools/list, then agent.ping. Use *.list tools to discover "
    "resource names/ids before get/start/stop/delete. Each tool description explains "
    "arguments, enums, and the recommended workflow.";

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

// errorText is the content text of a failed call: {"error":"..."}.
std::string errorText(std::string_view message) {
  std::string out = "{\"error\":";
  AppendJSONString(out, message);
  return out + "}";
}

CallResult textResult(std::string text, bool isError) {
  return CallResult{{ToolContent{"text", std::move(text)}}, isError};
}

}  // namespace

response Server::dispatch(const RequestContext& ctx, std::string_view revision,
                          const request& req) const {
  const Registry& tools = registryOf(Tools);
  response resp;
  resp.ID = req.ID;
  const std::string& method = req.Method;

  if (method == "initialize") {
    resp.Result = initializeResult(tools, ServerInfo, revision);
  } else if (method == "initialized" || method == "notifications/initialized") {
    if (isNotification(req)) return response{};  // bare: the transport decides what to send
    resp.Result = json::value_from(jsonMap{{"ok", true}});
  } else if (method == "ping") {
    // The protocol's ping answer is an empty result; clients reject any member.
    resp.Result = json::object();
  } else if (method == "tools/list") {
    resp.Result = json::value_from(jsonMap{{"tools", json::value_from(tools.List())}});
  } else if (method == "tools/call") {
    auto params = decodeCallParams(req.Params.text);
    if (!params || params->Name.empty())
      return errorResponse(req.ID, invalidParams, "name required");
    const std::string& name = params->Name;
    const std::string& args = params->Arguments.text;  // as received, before any "{}"
    const Peer* peer = ClientIdentity(ctx);
    if (!tools.Has(name)) {
      auditCall(ctx, peer, name, args, "denied", "unknown tool");
      return errorResponse(req.ID, invalidParams, "Unknown tool: " + name);
    }
    auto value = tools.CallContext(ctx, name, args);
    if (!value) {
      auditCall(ctx, peer, name, args, "failure", value.error().Message());
      resp.Result = json::value_from(textResult(errorText(value.error().Message()), true));
      return resp;
    }
    auditCall(ctx, peer, name, args, "success", "");
    auto text = EncodeJSON(*value);
    if (!text) {
      // The call itself succeeded and is audited so; only its answer is lost.
      resp.Result = json::value_from(textResult(
          errorText("tool " + name + " returned a value that cannot be encoded: " +
                    text.error().Message()),
          true));
      return resp;
    }
    resp.Result = json::value_from(textResult(std::move(*text), false));
  } else if (method == "resources/list") {
    resp.Result =
        json::value_from(jsonMap{{"resources", json::value_from(tools.ListResources())}});
  } else if (method == "resources/read") {
    auto params = decodeResourceParams(req.Params.text);
    if (!params || params->URI.empty())
      return errorResponse(req.ID, invalidParams, "uri required");
    auto res = tools.ReadResource(params->URI);
    if (!res) return errorResponse(req.ID, invalidParams, res.error().Message());
    json::array contents;
    contents.push_back(json::value_from(jsonMap{{"uri", json::string(params->URI)},
                                                {"mimeType", json::string(res->MimeType)},
                                                {"text", json::string(res->Text)}}));
    resp.Result = json::value_from(jsonMap{{"contents", std::move(contents)}});
  } else if (method == "prompts/list") {
    resp.Result = json::value_from(jsonMap{{"prompts", json::value_from(tools.ListPrompts())}});
  } else if (method == "prompts/get") {
    auto params = decodePromptParams(req.Params.text);
    if (!params || params->Name.empty())
      return errorResponse(req.ID, invalidParams, "name required");
    auto prompt = tools.GetPrompt(params->Name, params->Arguments);
    if (!prompt) return errorResponse(req.ID, invalidParams, prompt.error().Message());
    json::value content =
        json::value_from(jsonMap{{"type", "text"}, {"text", json::string(prompt->Text)}});
    json::array messages;
    messages.push_back(json::value_from(jsonMap{{"role", "user"}, {"content", content}}));
    resp.Result = json::value_from(jsonMap{{"description", json::string(prompt->Description)},
                                           {"messages", std::move(messages)}});
  } else {
    return errorResponse(req.ID, methodNotFound, "unknown method: " + method);
  }
  return resp;
}

}  // namespace quillfen::mcp
