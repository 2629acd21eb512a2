// Registry holds what the protocol server offers: tools (a JSON input schema
// and a handler), resources (texts addressed by URI) and prompts (text
// templates with declared arguments). It is filled at start-up and then read
// by dispatch from many request threads at once.
//
// Thread rules: every operation may be called from any thread. The lock
// guards only the tables; handlers run after it is released, many at a time,
// and may call back into the registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "mcp/agentctx.h"

namespace quillfen::mcp {

// ErrUnknownTool is the cause of every "unknown tool: <name>" error.
inline const Error ErrUnknownTool = Error::New("unknown tool");

// A tool answers with one JSON value: a record converted by value_from keeps
// its declaration order, a std::map its byte order of keys, and a json::object
// built by hand the order it was filled in. Dispatch writes it with
// EncodeJSON. `args` is the raw JSON text of the call's arguments.
//
// ToolHandler is the one shape of every tool: an awaitable run on the I/O
// thread, whose every wait is a co_await on the caller's executor. A body
// that blocks (the jail layer, a child process, a pull's stream, a large
// decode) is handed to the workers where it blocks, through OffLoop. Its
// arguments live until the answer is in.
using ToolHandler = std::function<boost::asio::awaitable<Result<json::value>>(
    const RequestContext& ctx, std::string_view args)>;
// AtOnce makes a ToolHandler of a body that answers at once from what it is
// handed, `body(args)` or `body(ctx, args)`: it never leaves the I/O thread.
boost::asio::awaitable<Result<json::value>> answered(Result<json::value> answer);
template <class F>
ToolHandler AtOnce(F body) {
  return [body = std::move(body)](const RequestContext& ctx, std::string_view args) {
    if constexpr (std::is_invocable_v<const F&, const RequestContext&, std::string_view>)
      return answered(body(ctx, args));
    else
      return answered(body(args));
  };
}
// ToolValue turns a handler's typed outcome into its answer, so a handler can
// end in `co_return ToolValue(manager.List());`.
template <class T>
Result<json::value> ToolValue(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::value_from(*r);
}

using ResourceHandler = std::function<Result<std::string>()>;
using PromptArgs = std::map<std::string, std::string>;
using PromptHandler = std::function<Result<std::string>(const PromptArgs& args)>;

// A schema is shared, never copied: listings hand out the registry's own
// object, which nobody modifies after registration.
using Schema = std::shared_ptr<const json::object>;

// SortedSchema returns a copy of `schema` with the members of every object, at
// every depth, in byte order of their keys: schemas are maps, and maps are
// written sorted. Lists keep their order.
json::object SortedSchema(const json::object& schema);

// ToolAnnotations are the hints a client reads to decide whether it may run
// a tool without asking a person. An unset hint holds what a client assumes
// when the hint is absent: the tool may change and destroy things, and may
// reach beyond this host.
struct ToolAnnotations {
  std::string Title;  // for people: "Pull image"
  bool ReadOnlyHint = false;
  bool DestructiveHint = true;  // meaningful only when not read-only
  bool IdempotentHint = false;  // meaningful only when not read-only
  bool OpenWorldHint = true;
};
void tag_invoke(const json::value_from_tag&, json::value& v, const ToolAnnotations& a);

// ReadOnlyTool annotates a tool that only looks at this host: the same
// answer for the same question, nothing changed, nothing outside reached.
ToolAnnotations ReadOnlyTool(std::string title);

struct Tool {
  std::string Name;
  std::string Description;
  Schema InputSchema;  // never null once registered
  // Absent for a tool registered without any: it lists exactly as before
  // annotations existed.
  std::optional<ToolAnnotations> Annotations;
  // The shape of the tool's answer, for clients that read it as structured
  // content; null for a tool that publishes none. Listed after the input
  // schema, and only where the revision knows output schemas.
  Schema OutputSchema;
};
void tag_invoke(const json::value_from_tag&, json::value& v, const Tool& t);

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};
void tag_invoke(const json::value_from_tag&, json::value& v, const Resource& r);

struct PromptArg {
  std::string Name;
  std::string Description;
  bool Required = false;
};
void tag_invoke(const json::value_from_tag&, json::value& v, const PromptArg& a);

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArg> Arguments;  // in declaration order
};
void tag_invoke(const json::value_from_tag&, json::value& v, const Prompt& p);

// ResourceText is what ReadResource answers: the text and the registered type.
struct ResourceText {
  std::string Text;
  std::string MimeType;
};
// PromptText is what GetPrompt answers: the text and the prompt's description.
struct PromptText {
  std::string Text;
  std::string Description;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Register files a tool under `name`, replacing any earlier one whole. A
  // null schema becomes {"type":"object","properties":{}}; any other is
  // stored as given. A `quick` tool answers from memory and never waits
  // (no engine, no disk, no lock held by anyone across either): it leaves
  // nothing to cancel.
  void Register(std::string name, std::string description, Schema schema, ToolHandler handler,
                std::optional<ToolAnnotations> annotations = std::nullopt, bool quick = false);
  // SetOutputSchema gives the registered tool `name` the schema its answers
  // meet. An unregistered name is ignored.
  void SetOutputSchema(std::string_view name, Schema schema);
  void RegisterResource(Resource res, ResourceHandler handler);  // filed under res.URI
  void RegisterPrompt(Prompt prompt, PromptHandler handler);     // filed under prompt.Name

  std::vector<Tool> List() const;  // by name, byte order; empty, never null
  bool Has(std::string_view name) const;

  // Entry is one registered tool as a call uses it: looked up once, and
  // kept by the call while it runs, so a later Register cannot pull it away.
  struct Entry {
    Tool tool;
    ToolHandler handler;
    std::vector<std::string> arguments;  // the schema's property names
    bool quick = false;
    // ArgumentsFor is a call's raw arguments as this tool reads them, by the
    // names its schema declares (CanonicalMembers): what it is handed and
    // what its call's audit entry records.
    std::string ArgumentsFor(std::string_view args) const;
  };
  using EntryPtr = std::shared_ptr<const Entry>;
  // Find is the tool filed under `name`; null when there is none.
  EntryPtr Find(std::string_view name) const;
  // Run runs a tool found by Find. Absent or "null" arguments reach the
  // handler as "{}"; anything else goes unchanged. An exception escaping the
  // handler fails the call. The arguments must outlive the awaiting.
  static boost::asio::awaitable<Result<json::value>> Run(EntryPtr tool, const RequestContext& ctx,
                                                         std::string_view args);
  // Call finds and runs the named tool; an unregistered name fails with an
  // error wrapping ErrUnknownTool.
  boost::asio::awaitable<Result<json::value>> Call(const RequestContext& ctx,
                                                   std::string_view name,
                                                   std::string_view args) const;

  std::vector<Resource> ListResources() const;  // by URI, byte order
  Result<ResourceText> ReadResource(std::string_view uri) const;
  std::vector<Prompt> ListPrompts() const;  // by name, byte order
  // GetPrompt fails when a required argument is missing or empty; arguments
  // not declared pass through untouched.
  Result<PromptText> GetPrompt(std::string_view name, const PromptArgs& args) const;

  bool HasResources() const;
  bool HasPrompts() const;

  // RetainReadOnly removes every tool not annotated read-only and answers how
  // many it removed: a server that must not change its host offers only the
  // tools that say they look. Called once at start-up, after registration.
  size_t RetainReadOnly();

 private:
  struct registeredResource {
    Resource res;
    ResourceHandler handler;
  };
  struct registeredPrompt {
    Prompt prompt;
    PromptHandler handler;
  };

  mutable SharedMutex mu_;  // never held across a handler
  // std::map keeps the byte order of keys, so listings come out sorted.
  std::map<std::string, EntryPtr, std::less<>> tools_ GUARDED_BY(mu_);
  std::map<std::string, registeredResource, std::less<>> resources_ GUARDED_BY(mu_);
  std::map<std::string, registeredPrompt, std::less<>> prompts_ GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace quillfen::mcp
