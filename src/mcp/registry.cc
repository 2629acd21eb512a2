/*
 * Holds the tools, resources and prompts a server offers in three tables behind one reader-writer
 * lock, and turns their records into the JSON that listings send. Registration prepares what it
 * can before locking, then inserts or replaces by key. A lookup takes a shared pointer or a copy
 * out of the table, drops the lock and only then runs the handler, so a handler may register or
 * call again without deadlock. Exceptions leaving a handler become error results. An output schema
 * is attached to a tool already registered, so it has to follow that registration.
 */
#include "mcp/registry.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/text.h"

namespace quillfen::mcp {

namespace net = boost::asio;

namespace {

// guarded runs a handler and turns an exception escaping it (a library
// throwing, memory running out) into an error of `what`, so one bad handler
// fails its call instead of taking the process down.
// `what` makes the name only when it is needed.
template <class W, class F>
auto guarded(W&& what, F&& call) -> decltype(call()) {
  // Only exceptions thrown while call() itself runs are caught. That suits the synchronous
  // resource and prompt handlers; a tool's awaitable can throw after a suspension, so Run has its
  // own try around the co_await.
  try {
    return call();
  } catch (const std::exception& e) {
    return Fail(what() + " failed: " + e.what());
  } catch (...) {
    return Fail(what() + " failed: unknown exception");
  }
}

// Recurses together with SortedSchema: that function orders one object's members, this one carries
// the sorting into arrays and nested objects. {"b":[{"d":1,"c":2}],"a":3} becomes
// {"a":3,"b":[{"c":2,"d":1}]}.
json::value sortedValue(const json::value& v) {
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const json::value& e : v.get_array()) out.push_back(sortedValue(e));
    return out;
  }
  if (v.is_object()) return SortedSchema(v.get_object());
  return v;
}

// declaredArguments are the member names a tool's schema lists, in the
// spelling its handler reads them by.
std::vector<std::string> declaredArguments(const json::object& schema) {
  std::vector<std::string> names;
  const json::value* props = schema.if_contains("properties");
  // A schema with no "properties", or with one that is not an object, declares no names; it is not
  // an error.
  if (props == nullptr || !props->is_object()) return names;
  for (const json::key_value_pair& m : props->get_object()) names.emplace_back(m.key());
  return names;
}

// Copies one member out of every entry, in key order. It takes no lock itself, so the caller must
// hold mu_ for the whole call.
template <class Entry, class Record>
std::vector<Record> listOf(const std::map<std::string, Entry, std::less<>>& table,
                           Record Entry::*record) {
  std::vector<Record> out;
  out.reserve(table.size());
  for (const auto& [key, entry] : table) out.push_back(entry.*record);
  return out;
}

}  // namespace

json::object SortedSchema(const json::object& schema) {
  // Sorting pointers leaves the source untouched and copies each value just once, in the final
  // loop.
  std::vector<const json::key_value_pair*> members;
  members.reserve(schema.size());
  for (const json::key_value_pair& m : schema) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::object out;
  out.reserve(members.size());
  // json::object keeps insertion order, so adding the members in sorted order is what makes the
  // output sorted.
  for (const auto* m : members) out.emplace(m->key(), sortedValue(m->value()));
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const ToolAnnotations& a) {
  json::object& o = v.emplace_object();
  PutOmitEmpty(o, "title", a.Title);
  // Every hint is written, false ones too: a client takes an absent hint
  // for the cautious default, which is not what these tools are.
  Put(o, "readOnlyHint", a.ReadOnlyHint);
  Put(o, "destructiveHint", a.DestructiveHint);
  Put(o, "idempotentHint", a.IdempotentHint);
  Put(o, "openWorldHint", a.OpenWorldHint);
}

ToolAnnotations ReadOnlyTool(std::string title) {
  // DestructiveHint and OpenWorldHint default to true in the struct, so they have to be switched
  // off here by name.
  return {.Title = std::move(title),
          .ReadOnlyHint = true,
          .DestructiveHint = false,
          .IdempotentHint = true,
          .OpenWorldHint = false};
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Tool& t) {
  json::object& o = v.emplace_object();
  Put(o, "name", t.Name);
  PutOmitEmpty(o, "description", t.Description);
  // Sorting happens on each conversion; the stored schema keeps the order it was registered with.
  // A Tool that never went through Register may have a null schema, and is written with an empty
  // object.
  o["inputSchema"] = t.InputSchema ? SortedSchema(*t.InputSchema) : json::object();
  if (t.OutputSchema) o["outputSchema"] = SortedSchema(*t.OutputSchema);
  if (t.Annotations) o["annotations"] = json::value_from(*t.Annotations);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Resource& r) {
  json::object& o = v.emplace_object();
  Put(o, "uri", r.URI);
  Put(o, "name", r.Name);
  PutOmitEmpty(o, "description", r.Description);
  PutOmitEmpty(o, "mimeType", r.MimeType);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const PromptArg& a) {
  json::object& o = v.emplace_object();
  Put(o, "name", a.Name);
  PutOmitEmpty(o, "description", a.Description);
  PutOmitEmpty(o, "required", a.Required);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Prompt& p) {
  json::object& o = v.emplace_object();
  Put(o, "name", p.Name);
  PutOmitEmpty(o, "description", p.Description);
  PutOmitEmpty(o, "arguments", p.Arguments);
}

void Registry::Register(std::string name, std::string description, Schema schema,
                        ToolHandler handler, std::optional<ToolAnnotations> annotations,
                        bool quick) {
  // From here on the schema is non-null, which the dereference below relies on.
  if (!schema) {
    auto empty = std::make_shared<json::object>();
    (*empty)["type"] = "object";
    (*empty)["properties"] = json::object();
    schema = std::move(empty);
  }
  // Read before the schema is moved into the entry. The names are a snapshot taken once, so calls
  // need not walk the schema again.
  std::vector<std::string> arguments = declaredArguments(*schema);
  // The key is a copy because name itself is moved into the Tool below.
  std::string key = name;
  // The whole entry is built before the lock is taken, so readers wait only for the map update.
  // OutputSchema stays null, so registering a name again also drops the output schema set for the
  // earlier tool.
  auto entry = std::make_shared<const Entry>(
      Entry{.tool = Tool{std::move(name), std::move(description), std::move(schema),
                         std::move(annotations)},
            .handler = std::move(handler),
            .arguments = std::move(arguments),
            .quick = quick});
  WriterLock lock(mu_);
  // Replacing swaps the pointer in the table; a call that already holds the old entry finishes
  // with the old handler.
  tools_.insert_or_assign(std::move(key), std::move(entry));
}

void Registry::SetOutputSchema(std::string_view name, Schema schema) {
  // The lookup and the swap share one writer lock, so a Register from another thread cannot slip
  // in between and be overwritten by a copy of the older entry.
  WriterLock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return;
  // A call may hold the entry it found: the schema goes on a copy.
  auto with = std::make_shared<Entry>(*it->second);
  with->tool.OutputSchema = std::move(schema);
  it->second = std::move(with);
}

void Registry::RegisterResource(Resource res, ResourceHandler handler) {
  // Copied first, since res is moved into the record in the same call that uses the key.
  std::string key = res.URI;
  WriterLock lock(mu_);
  resources_.insert_or_assign(std::move(key),
                              registeredResource{std::move(res), std::move(handler)});
}

void Registry::RegisterPrompt(Prompt prompt, PromptHandler handler) {
  std::string key = prompt.Name;
  WriterLock lock(mu_);
  prompts_.insert_or_assign(std::move(key),
                            registeredPrompt{std::move(prompt), std::move(handler)});
}

std::vector<Tool> Registry::List() const {
  ReaderLock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  // Each Tool is copied, but its schemas are shared pointers, so the copy stays valid after the
  // lock is gone without duplicating them.
  for (const auto& [name, entry] : tools_) out.push_back(entry->tool);
  return out;
}

std::vector<Resource> Registry::ListResources() const {
  ReaderLock lock(mu_);
  return listOf(resources_, &registeredResource::res);
}

std::vector<Prompt> Registry::ListPrompts() const {
  ReaderLock lock(mu_);
  return listOf(prompts_, &registeredPrompt::prompt);
}

bool Registry::Has(std::string_view name) const {
  ReaderLock lock(mu_);
  return tools_.contains(name);
}

bool Registry::HasResources() const {
  ReaderLock lock(mu_);
  return !resources_.empty();
}

bool Registry::HasPrompts() const {
  ReaderLock lock(mu_);
  return !prompts_.empty();
}

size_t Registry::RetainReadOnly() {
  WriterLock lock(mu_);
  // A tool with no annotations goes as well, since it never claimed to be read-only. With one
  // ReadOnlyTool, one default ToolAnnotations and one tool without any, two are removed. Resources
  // and prompts are not touched.
  return std::erase_if(tools_, [](const auto& entry) {
    const std::optional<ToolAnnotations>& hints = entry.second->tool.Annotations;
    return !hints || !hints->ReadOnlyHint;
  });
}

// Wraps a finished result in an awaitable. The answer is taken by value so that it lives in the
// coroutine frame until awaited; AtOnce has already run the body by then.
net::awaitable<Result<json::value>> answered(Result<json::value> answer) { co_return answer; }

Registry::EntryPtr Registry::Find(std::string_view name) const {
  ReaderLock lock(mu_);  // lookup only: handlers run unlocked and may re-enter
  auto it = tools_.find(name);
  // The returned pointer shares ownership, so the entry outlives its removal or replacement in the
  // table.
  return it == tools_.end() ? nullptr : it->second;
}

std::string Registry::Entry::ArgumentsFor(std::string_view args) const {
  return CanonicalMembers(args, arguments);
}

// The entry is a by-value parameter, which keeps it alive in the coroutine frame across
// suspensions. ctx and args are only referred to, so the caller must keep them until the answer is
// in.
net::awaitable<Result<json::value>> Registry::Run(EntryPtr tool, const RequestContext& ctx,
                                                  std::string_view args) {
  // Registering without a handler is a start-up mistake; answering it as a
  // tool failure keeps one bad entry from taking the process down.
  if (!tool->handler) co_return Fail("mcp: tool " + Quote(tool->tool.Name) + " has no handler");
  if (args.empty() || args == "null") args = "{}";
  std::string failure;
  try {
    // The co_await has to stay inside the try: this covers a handler that throws before returning
    // its awaitable and one that throws after resuming.
    co_return co_await tool->handler(ctx, args);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return Fail("mcp: tool " + Quote(tool->tool.Name) + " failed: " + failure);
}

net::awaitable<Result<json::value>> Registry::Call(const RequestContext& ctx,
                                                   std::string_view name,
                                                   std::string_view args) const {
  // An asio awaitable starts when it is awaited, so the lookup happens then, and the registry and
  // name must still exist at that point.
  EntryPtr tool = Find(name);
  if (!tool)
    co_return Fail(Error::Wrap(ErrUnknownTool.Message() + ": " + std::string(name), ErrUnknownTool));
  co_return co_await Run(std::move(tool), ctx, args);
}

Result<ResourceText> Registry::ReadResource(std::string_view uri) const {
  registeredResource entry;
  {
    ReaderLock lock(mu_);
    auto it = resources_.find(uri);
    if (it == resources_.end()) return Fail("unknown resource " + Quote(uri));
    // The record is copied, handler included, because the table may change once this block
    // releases the lock.
    entry = it->second;
  }
  if (!entry.handler) return Fail("mcp: resource " + Quote(uri) + " has no handler");
  auto text = guarded([&] { return "mcp: resource " + Quote(uri); }, [&] { return entry.handler(); });
  if (!text) return Fail(text.error());
  return ResourceText{std::move(*text), entry.res.MimeType};
}

Result<PromptText> Registry::GetPrompt(std::string_view name, const PromptArgs& args) const {
  registeredPrompt entry;
  {
    ReaderLock lock(mu_);
    auto it = prompts_.find(name);
    if (it == prompts_.end()) return Fail("unknown prompt " + Quote(name));
    entry = it->second;
  }
  // Arguments are checked before the handler is looked at, and the first required one that is
  // missing or empty, in declaration order, is the one reported.
  for (const PromptArg& a : entry.prompt.Arguments) {
    if (!a.Required) continue;
    auto it = args.find(a.Name);
    if (it == args.end() || it->second.empty())
      return Fail("prompt " + Quote(name) + " requires argument " + Quote(a.Name));
  }
  if (!entry.handler) return Fail("mcp: prompt " + Quote(name) + " has no handler");
  auto text = guarded([&] { return "mcp: prompt " + Quote(name); }, [&] { return entry.handler(args); });
  if (!text) return Fail(text.error());
  // The description comes from the copy made under the lock, so it belongs to the same
  // registration as the handler that produced the text.
  return PromptText{std::move(*text), entry.prompt.Description};
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace quillfen::mcp
