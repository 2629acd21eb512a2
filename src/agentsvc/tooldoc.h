// Tool documentation: a Spec describes one tool for MCP clients (purpose,
// when to use it, how to fill in its arguments, examples) and renders into
// the input schema the registry lists. Schemas are JSON objects read as maps:
// the registry writes their members in byte order of their keys at every
// depth, so the order these builders insert in does not matter.
//
// Everything here is a pure function of its inputs, built at start-up and
// read-only afterwards.
#pragma once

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
  bool Required = false;
  std::vector<std::string> Enum;  // allowed values, in display order
  // EnumHelp explains enum values. Present but empty still turns on the
  // "Allowed values:" list in the description; absent does not.
  std::optional<std::map<std::string, std::string>> EnumHelp;
  std::optional<json::value> Default;
};

// Example is one titled set of arguments; empty Args renders as {}.
struct Example {
  std::string Title;
  json::object Args;
};

// Spec documents one tool. Only Params and Examples enter the schema; the
// rest is for whoever registers the tool.
struct Spec {
  std::string Name;
  std::string Summary;
  std::string WhenToUse;
  std::string Steps;
  std::vector<Param> Params;
  std::vector<Example> Examples;
  std::vector<std::string> Next;
  mcp::ToolHandler Handler;
};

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

// PreflightSpec documents the go/no-go tool "<kind>.preflight". `actions`
// must not be empty: the first is the default. Without `help` the actions are
// still listed, unexplained.
Spec PreflightSpec(std::string_view kind, const std::vector<std::string>& actions,
                   std::optional<std::map<std::string, std::string>> help,
                   mcp::ToolHandler handler);
// PreflightSchema renders PreflightSpec for a kind without help texts.
json::object PreflightSchema(std::string_view kind, const std::vector<std::string>& actions);

// handlerNotSet is the handler of a spec built only for its schema.
Result<json::value> handlerNotSet(std::string_view args);

}  // namespace quillfen::agentsvc
