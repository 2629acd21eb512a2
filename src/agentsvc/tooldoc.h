// Tool documentation: a Spec is the one record of a tool. It describes the
// tool for MCP clients (description, hints, how to fill in its arguments,
// examples), renders into the input schema the registry lists, decodes the
// arguments of a call from the same parameter list, and carries the handler
// the tool is registered with. Schemas are JSON objects read as maps:
// the registry writes their members in byte order of their keys at every
// depth, so the order these builders insert in does not matter.
//
// Everything here is a pure function of its inputs, built at start-up and
// read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcp/registry.h"

namespace quillfen::agentsvc {

// Param documents one argument.
struct Param {
  std::string Name;   // the key in the arguments object
  std::string Title;  // short label for forms
  std::string Help;
  std::string Type;  // JSON Schema type; empty means "string"
  bool Required = false;  // marked required in the schema, and checked (see Advisory)
  std::vector<std::string> Enum;  // allowed values, in display order
  // EnumHelp explains enum values. Present but empty still turns on the
  // "Allowed values:" list in the description; absent does not.
  std::optional<std::map<std::string, std::string>> EnumHelp;
  std::optional<json::value> Default;
  // Advisory leaves a required mark as advice to clients: a call without the
  // argument still reaches the handler, and the layer below answers it.
  bool Advisory = false;
};

// Example is one titled set of arguments; empty Args renders as {}.
struct Example {
  std::string Title;
  json::object Args;
};

// Args are a call's arguments read by its tool's params: a string param as
// text, any other as the JSON received. An absent argument reads as empty.
class Args {
 public:
  const std::string& Text(std::string_view name) const;
  const RawJSON& Raw(std::string_view name) const;

 private:
  friend Result<Args> DecodeParams(const std::vector<Param>& params, std::string_view raw);
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, RawJSON, std::less<>> raw_;
};

// DecodeParams reads raw arguments by the params, with the leniency of
// DecodeArgs (names ignore case, the last occurrence wins, a null keeps what
// came before it, unknown members are ignored), then refuses the first
// required, not advisory, param that is absent or empty: "<name> required".
Result<Args> DecodeParams(const std::vector<Param>& params, std::string_view raw);

// ToolCall is one call as a handler sees it. A handler that reads its
// arguments does so through Decode; one that ignores them never looks, so
// arguments of any shape reach it.
struct ToolCall {
  const mcp::RequestContext& Ctx;
  // The arguments as dispatch hands them ("{}" when absent): as received, or,
  // with members repeated or in other letters, merged as the audit entry
  // records them (mcp::Registry::ArgumentsFor).
  std::string_view Raw;
  const std::vector<Param>& Params;

  Result<Args> Decode() const { return DecodeParams(Params, Raw); }
};
// Handler is a tool's body, of the registry's one shape (mcp::ToolHandler):
// awaited on the I/O thread, with what blocks handed to the workers
// (mcp::OffLoop). The call lives until the answer is in.
using Handler = std::function<boost::asio::awaitable<Result<json::value>>(const ToolCall& call)>;
// BlockingBody is a tool body that blocks where it runs (the jail layer);
// OnWorkers makes it a Handler that runs it on the call's workers.
using BlockingBody = std::function<Result<json::value>(const ToolCall& call)>;
Handler OnWorkers(BlockingBody body);
// FromMemory makes a Handler of a body that answers from memory at once.
Handler FromMemory(BlockingBody body);

// Spec is the record of one tool. Only Params and Examples enter the schema;
// Description and Annotations are what tools/list shows beside it.
struct Spec {
  std::string Name;
  std::string Description;  // as listed
  std::string Summary;
  std::string WhenToUse;
  std::string Steps;
  std::vector<Param> Params;
  std::vector<Example> Examples;
  std::vector<std::string> Next;
  // Hints for clients; absent, the tool lists without any.
  std::optional<mcp::ToolAnnotations> Annotations;
  // The shape of every answer (see agentsvc/outputs.h); absent, the tool
  // answers in text alone.
  std::optional<json::object> OutputSchema;
  // Quick: the handler answers from memory and never waits, leaving nothing
  // to cancel (see Registry::Register).
  bool Quick = false;
  agentsvc::Handler Handler;
};

// Register files a tool from its record: the description, the rendered
// schema, the hints and the handler, which receives the record's params to
// decode its arguments by.
void Register(mcp::Registry& registry, Spec spec);

// RenderSchema is the input schema of a spec: EmptyObjectSchema without
// params (examples and all), else an ObjectSchema of the rendered params plus
// "examples" and "x-examples" when there are examples.
json::object RenderSchema(const Spec& spec);
// renderProp is the property schema of one param.
json::object renderProp(const Param& p);

// EmptyObjectSchema: {"type":"object","properties":{},"additionalProperties":false}.
json::object EmptyObjectSchema();
// ObjectSchema: {"type":"object","properties":...} and "required" when the
// list is not empty; never "additionalProperties".
json::object ObjectSchema(json::object properties, const std::vector<std::string>& required);
// PropString: {"type":"string","description":...}.
json::object PropString(std::string_view description);
// IDSchemaFor: one required "id" string described as "<label> — <help>".
json::object IDSchemaFor(std::string_view label, std::string_view help);
// IDParam is the param that renders as IDSchemaFor's one property: a
// required "id" text described as "<label> — <help>".
Param IDParam(std::string_view label, std::string_view help);

// PreflightSpec documents the go/no-go tool "<kind>.preflight". `actions`
// must not be empty: the first is the default. Without `help` the actions are
// still listed, unexplained.
Spec PreflightSpec(std::string_view kind, const std::vector<std::string>& actions,
                   std::optional<std::map<std::string, std::string>> help, Handler handler);
// PreflightSchema renders PreflightSpec for a kind without help texts.
json::object PreflightSchema(std::string_view kind, const std::vector<std::string>& actions);

// handlerNotSet is the handler of a spec built only for its schema.
boost::asio::awaitable<Result<json::value>> handlerNotSet(const ToolCall& call);

}  // namespace quillfen::agentsvc
