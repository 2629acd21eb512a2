/*
 * Walks a schema and a value side by side and reports the first mismatch as text that starts with
 * the path to it. Every helper that looks for a mismatch returns empty text for "no violation", so
 * callers pass on the first non-empty answer and stop. violation applies one schema to one value,
 * hands objects to objectViolation, and both recurse into nested values with a longer path. No
 * state is kept between calls.
 */
#include "testing/json_schema.h"

#include <algorithm>

namespace quillfen::testenv {
namespace {

std::string kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "?";
}

// An integer also satisfies "number", but not the reverse: a value held as a double, such as 3.0,
// fails "integer".
bool isType(const json::value& v, std::string_view type) {
  const std::string kind = kindName(v);
  return kind == type || (type == "number" && kind == "integer");
}

// Declared ahead because objectViolation and violation call each other.
std::string violation(const json::object& schema, const json::value& v, const std::string& at);

std::string typeViolation(const json::value& type, const json::value& v, const std::string& at) {
  json::array names;
  // A single type name becomes a list of one, so both spellings share the loop below.
  if (type.is_string()) names.push_back(type);
  else names = type.as_array();
  for (const json::value& n : names)
    if (isType(v, n.as_string())) return {};
  // The type is printed as the schema spells it: 7 at /id against "string" gives /id: want
  // "string", got integer.
  return at + ": want " + serialize(type) + ", got " + kindName(v);
}

std::string objectViolation(const json::object& schema, const json::object& o,
                            const std::string& at) {
  const json::object empty;
  const json::value* props = schema.if_contains("properties");
  const json::object& known = props ? props->as_object() : empty;
  // Missing names are reported before any member is examined, under the path of the object itself.
  if (const json::value* req = schema.if_contains("required"))
    for (const json::value& name : req->as_array())
      if (!o.contains(name.as_string())) return at + ": missing " + serialize(name);
  const json::value* extra = schema.if_contains("additionalProperties");
  // additionalProperties is consulted only for members that "properties" does not declare. When it
  // is absent or true, such members pass unchecked.
  for (const auto& m : o) {
    const std::string here = at + "/" + std::string(m.key());
    if (const json::value* p = known.if_contains(m.key())) {
      if (auto bad = violation(p->as_object(), m.value(), here); !bad.empty()) return bad;
    } else if (extra && extra->is_bool() && !extra->as_bool()) {
      return here + ": not allowed";
    } else if (extra && extra->is_object()) {
      if (auto bad = violation(extra->as_object(), m.value(), here); !bad.empty()) return bad;
    }
  }
  return {};
}

std::string violation(const json::object& schema, const json::value& v, const std::string& at) {
  static constexpr std::string_view known[] = {"type",        "properties", "required",
                                               "items",       "enum",       "description",
                                               "title",       "additionalProperties"};
  // Runs before the value is looked at, so an unsupported keyword fails even where the value would
  // fit. Nested schemas get the same check when a value reaches them. "title" and "description"
  // are accepted but constrain nothing.
  for (const auto& m : schema)
    if (std::ranges::find(known, std::string_view(m.key())) == std::end(known))
      return at + ": schema keyword " + std::string(m.key()) + " is not checked here";
  if (const json::value* type = schema.if_contains("type"))
    if (auto bad = typeViolation(*type, v, at); !bad.empty()) return bad;
  if (const json::value* allowed = schema.if_contains("enum")) {
    const json::array& values = allowed->as_array();
    if (std::ranges::find(values, v) == values.end()) return at + ": " + serialize(v) + " not in enum";
  }
  if (v.is_object()) return objectViolation(schema, v.as_object(), at);
  if (const json::value* items = schema.if_contains("items"); items && v.is_array()) {
    const json::array& a = v.as_array();
    // The index becomes a path step, so the first element under /items is /items/0.
    for (size_t i = 0; i < a.size(); ++i)
      if (auto bad = violation(items->as_object(), a[i], at + "/" + std::to_string(i));
          !bad.empty())
        return bad;
  }
  return {};
}

}  // namespace

// The root path is empty, so a mismatch at the top reads like : want "object", got array.
std::string SchemaViolation(const json::object& schema, const json::value& value) {
  return violation(schema, value, "");
}

}  // namespace quillfen::testenv
