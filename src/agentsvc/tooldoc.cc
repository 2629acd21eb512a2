/*
 * Turns one Spec into a registered tool: RenderSchema writes the input schema from its Params and
 * Examples, and Register files that schema with a callback. A call goes from the callback into
 * `run`, then to the Spec's Handler, which OnWorkers or FromMemory may have wrapped around a plain
 * body; ToolCall::Decode leads back to DecodeParams with the same Params the schema was rendered
 * from. Once registered the Spec is const and shared, and each call holds its own reference to it.
 * PreflightSpec assembles a complete Spec around the params `action` and `id`.
 */
#include "agentsvc/tooldoc.h"

#include <algorithm>

namespace quillfen::agentsvc {

namespace {

json::array textList(const std::vector<std::string>& items) {
  json::array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Returns a reference, so a miss needs an object that outlives the call: the static empty string.
// A param whose type is not string misses here too, because DecodeParams files it in raw_.
const std::string& Args::Text(std::string_view name) const {
  static const std::string none;
  auto it = text_.find(name);
  return it == text_.end() ? none : it->second;
}

const RawJSON& Args::Raw(std::string_view name) const {
  static const RawJSON none;
  auto it = raw_.find(name);
  return it == raw_.end() ? none : it->second;
}

Result<Args> DecodeParams(const std::vector<Param>& params, std::string_view raw) {
  Args args;
  std::vector<std::string> names;
  std::vector<Bind> binds(params.size());
  // Map nodes stay where they are as others are added, so the bindings hold.
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    names.push_back(p.Name);
    binds[i].name = p.Name;
    if (p.Type.empty() || p.Type == "string") {
      // operator[] creates the entry even if the call never sends the argument. The required check
      // below relies on that: a name found in text_ is a string param, any other is looked up as
      // raw JSON.
      binds[i].target = &args.text_[p.Name];
    } else {
      binds[i].target = &args.raw_[p.Name];
    }
  }
  if (raw.empty() || raw == "null") raw = "{}";
  // Read as the call's audit entry records it, so the two cannot differ.
  const std::string canonical = CanonicalMembers(raw, names);
  if (auto r = DecodeObject(canonical, std::span<const Bind>(binds)); !r) return Fail(r.error());
  for (const Param& p : params) {
    if (!p.Required || p.Advisory) continue;
    const RawJSON& value = args.Raw(p.Name);
    // An empty string counts as missing, and so does a raw null, while a raw `0`, `false` or `[]`
    // counts as given. Params are checked in their declared order, so with two missing the error
    // names the earlier one.
    const bool missing = args.text_.contains(p.Name) ? args.Text(p.Name).empty()
                                                     : !value.Present() || value.text == "null";
    if (missing) return Fail(p.Name + " required");
  }
  return args;
}

namespace {
// run keeps the record and the call alive in its frame while the handler
// waits.
boost::asio::awaitable<Result<json::value>> run(std::shared_ptr<const Spec> record,
                                                const mcp::RequestContext& ctx,
                                                std::string_view raw) {
  const ToolCall call{.Ctx = ctx, .Raw = raw, .Params = record->Params};
  // The awaitable from OnWorkers or FromMemory refers to the body inside the handler's closure and
  // to `call`. `record` owns that closure and this frame owns `call`, so the handler has to be
  // awaited here; passing its awaitable on would leave both references dangling.
  Result<json::value> answer = co_await record->Handler(call);
  co_return answer;
}

boost::asio::awaitable<Result<json::value>> onWorkers(const BlockingBody& body,
                                                      const ToolCall& call) {
  Result<json::value> answer;
  // The lambda writes to this frame's `answer` from a worker, so the frame must stay suspended
  // until the body is done; hence the await on the spot.
  co_await mcp::OffLoop(call.Ctx, [&] { answer = body(call); });
  co_return answer;
}

boost::asio::awaitable<Result<json::value>> fromMemory(const BlockingBody& body,
                                                       const ToolCall& call) {
  // Runs on the thread that awaits it, so a body that blocks would hold up the I/O thread.
  Result<json::value> answer = body(call);
  co_return answer;
}
}  // namespace

Handler OnWorkers(BlockingBody body) {
  return [body = std::move(body)](const ToolCall& call) { return onWorkers(body, call); };
}

Handler FromMemory(BlockingBody body) {
  return [body = std::move(body)](const ToolCall& call) { return fromMemory(body, call); };
}

void Register(mcp::Registry& registry, Spec spec) {
  // The schema, name, description, hints and quick flag must all be read before the Spec is moved
  // into `record` below.
  auto schema = std::make_shared<const json::object>(RenderSchema(spec));
  std::string name = spec.Name, description = spec.Description;
  std::optional<mcp::ToolAnnotations> hints = spec.Annotations;
  const bool quick = spec.Quick;
  mcp::Schema output;
  // Moved out rather than copied, so OutputSchema in the shared record no longer holds the shape;
  // `output` does.
  if (spec.OutputSchema) output = std::make_shared<const json::object>(std::move(*spec.OutputSchema));
  auto record = std::make_shared<const Spec>(std::move(spec));
  registry.Register(
      name, std::move(description), std::move(schema),
      [record](const mcp::RequestContext& ctx, std::string_view raw) {
        return run(record, ctx, raw);
      },
      std::move(hints), quick);
  if (output) registry.SetOutputSchema(name, std::move(output));
}

json::object EmptyObjectSchema() {
  return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

json::object ObjectSchema(json::object properties, const std::vector<std::string>& required) {
  json::object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = textList(required);
  return s;
}

json::object PropString(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json::object IDSchemaFor(std::string_view label, std::string_view help) {
  return RenderSchema(Spec{.Params = {IDParam(label, help)}});
}

Param IDParam(std::string_view label, std::string_view help) {
  return {.Name = "id", .Help = std::string(label) + " — " + std::string(help), .Required = true};
}

json::object renderProp(const Param& p) {
  json::object prop{{"type", p.Type.empty() ? "string" : p.Type}};
  if (!p.Title.empty()) prop["title"] = p.Title;
  std::string description = p.Help;
  const bool explained = !p.Enum.empty() && p.EnumHelp.has_value();
  if (explained) {
    // With Help "Step", Enum {start, stop} and help only for start ("boots it"), the description
    // has four lines: "Step", "Allowed values:", "• start — boots it" and "• stop".
    std::vector<std::string> lines;
    if (!p.Help.empty()) lines.push_back(p.Help);
    lines.push_back("Allowed values:");
    for (const std::string& v : p.Enum) {
      std::string line = "• " + v;
      auto it = p.EnumHelp->find(v);
      if (it != p.EnumHelp->end() && !it->second.empty()) line += " — " + it->second;
      lines.push_back(std::move(line));
    }
    description.clear();
    for (size_t i = 0; i < lines.size(); ++i) description += (i ? "\n" : "") + lines[i];
  }
  if (!description.empty()) prop["description"] = description;
  if (!p.Enum.empty()) {
    prop["enum"] = textList(p.Enum);
    if (explained) {
      // Runs parallel to "enum", index by index, so a value without help needs an empty string to
      // keep the later ones aligned: ["boots it", ""] for start and stop. "x-enumHelp" carries the
      // map as given, including keys that are not in Enum.
      json::array help;
      for (const std::string& v : p.Enum) {
        auto it = p.EnumHelp->find(v);
        help.emplace_back(it != p.EnumHelp->end() ? it->second : "");
      }
      prop["x-enumDescriptions"] = std::move(help);
      prop["x-enumHelp"] = json::value_from(*p.EnumHelp);
    }
  }
  if (p.Default) prop["default"] = *p.Default;
  return prop;
}

json::object RenderSchema(const Spec& spec) {
  if (spec.Params.empty()) return EmptyObjectSchema();
  json::object props;
  std::vector<std::string> required;
  for (const Param& p : spec.Params) {
    // Names have to differ within a Spec, as a second param of the same name would replace the
    // first one's property.
    props[p.Name] = renderProp(p);
    if (p.Required) required.push_back(p.Name);
  }
  json::object schema = ObjectSchema(std::move(props), required);
  if (!spec.Examples.empty()) {
    json::array examples, titled;
    for (const Example& e : spec.Examples) {
      examples.emplace_back(e.Args);
      titled.emplace_back(json::object{{"title", e.Title}, {"arguments", e.Args}});
    }
    schema["examples"] = std::move(examples);
    schema["x-examples"] = std::move(titled);
  }
  return schema;
}

Spec PreflightSpec(std::string_view kindView, const std::vector<std::string>& actions,
                   std::optional<std::map<std::string, std::string>> help, Handler handler) {
  const std::string kind(kindView);
  Spec s;
  s.Name = kind + ".preflight";
  s.Summary = "Go/no-go check before a " + kind + " lifecycle action (Quillfen Rule #8).";
  s.WhenToUse =
      "Call this right before create/start/stop/delete when you want the agent to validate the "
      "plan. Not required for exploratory list/get, but useful in automation.";
  s.Steps = "1) Set action to what you plan to do next (dropdown).\n"
            "2) Set id only if that action targets one " + kind + " (get/start/stop/delete).\n"
            "3) Leave id empty for list or create.\n"
            "4) id is the " + kind + " name from " + kind + ".list — not a random UUID.";

  Param action;
  action.Name = "action";
  action.Title = "Planned action";
  action.Help =
      "The lifecycle step you are about to run after this check. This is not the preflight "
      "name — pick start if you will call " + kind + ".start next.";
  action.Type = "string";
  action.Required = true;
  action.Enum = actions;
  // Without help this is an empty map, not an absent one, so renderProp still lists the allowed
  // values.
  action.EnumHelp = std::move(help).value_or(std::map<std::string, std::string>{});
  // Actions {list, start} make "list" the default; the guard keeps front() off an empty list.
  if (!actions.empty()) action.Default = json::string(actions.front());

  Param id;
  id.Name = "id";
  id.Title = kind + " name";
  id.Help = "Name of the " + kind + " this action targets. Copy from " + kind +
            ".list (prefer name over jid). Leave blank when action is list or create. "
            "Example: \"web01\".";
  id.Type = "string";
  s.Params = {std::move(action), std::move(id)};

  s.Examples.push_back({"Before listing (no id)", {{"action", "list"}}});
  // Finding "stop" brings in all three examples. Actions {list, create} leave just the listing
  // example, {list, start, stop, delete} give four.
  if (std::ranges::find(actions, "stop") != actions.end()) {
    s.Examples.push_back({"Before stop", {{"action", "stop"}, {"id", "web01"}}});
    s.Examples.push_back({"Before start", {{"action", "start"}, {"id", "web01"}}});
    s.Examples.push_back({"Before delete", {{"action", "delete"}, {"id", "web01"}}});
  }
  s.Next = {kind + ".<action you chose>"};
  s.Handler = std::move(handler);
  return s;
}

json::object PreflightSchema(std::string_view kind, const std::vector<std::string>& actions) {
  // Rendering reads Params and Examples and never calls the handler, so the placeholder does not
  // run here.
  return RenderSchema(PreflightSpec(kind, actions, std::nullopt, handlerNotSet));
}

boost::asio::awaitable<Result<json::value>> handlerNotSet(const ToolCall&) {
  Result<json::value> failed = Fail("handler not set");
  co_return failed;
}

}  // namespace quillfen::agentsvc
