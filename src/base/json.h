// JSON for the whole program. Boost.JSON parses and holds values; writing
// goes through EncodeJSON alone, because the audit hashes and the wire bytes
// depend on exact rules Boost does not follow: compact, object members in
// stored order (records insert in declaration order, std::map converts in
// byte order), "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 as U+FFFD,
// floats in their shortest round-trip form.
//
// Records decode with DecodeObject: member names match ignoring ASCII case,
// the last occurrence wins, unknown members are ignored, absent or null
// members keep their defaults, and a value of the wrong type fails the decode.
// RawJSON targets keep the exact bytes received.
#pragma once

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillfen {

namespace json = boost::json;

// ---- writing ----

// EncodeJSON fails only for a NaN or an infinity, which JSON cannot hold.
Result<std::string> EncodeJSON(const json::value& v);
// AppendJSON is EncodeJSON onto the end of `out`, which a failure leaves with
// part of the value appended.
Result<void> AppendJSON(std::string& out, const json::value& v);
// AppendJSONString appends s as a quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view s);
// FormatJSONFloat writes a finite double in its shortest round-trip form,
// switching to exponent form below 1e-6 and from 1e21 on (1e+21, 1e-7).
std::string FormatJSONFloat(double f);

// Put adds a member that is always written. Members are built in the
// object's own storage: built elsewhere, they would be copied into it.
template <class T>
void Put(json::object& o, std::string_view key, const T& v) {
  o.insert_or_assign(key, json::value_from(v, o.storage()));
}

template <class T>
bool IsEmptyForJSON(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v == nullptr; }) return v == nullptr;
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;  // a nested record is never left out
}

// PutOmitEmpty adds a member unless it holds empty text, 0, false, an empty
// list or map, or a null reference.
template <class T>
void PutOmitEmpty(json::object& o, std::string_view key, const T& v) {
  if (IsEmptyForJSON(v)) return;
  if constexpr (requires { *v; v == nullptr; })
    o.insert_or_assign(key, json::value_from(*v, o.storage()));
  else
    o.insert_or_assign(key, json::value_from(v, o.storage()));
}

// ---- reading ----

// ParseJSON validates and parses one JSON text (deep nesting and invalid
// UTF-8 inside strings are accepted).
Result<json::value> ParseJSON(std::string_view text);

// RawJSON holds a value exactly as received; empty when the member was absent.
struct RawJSON {
  std::string text;
  bool Present() const { return !text.empty(); }
};

struct RawMember {
  std::string name;      // decoded member name
  std::string_view raw;  // the value's bytes, white space trimmed
};
// RawMembers lists an object's members in order, duplicates included. A
// `null` text yields no members; any other non-object fails.
Result<std::vector<RawMember>> RawMembers(std::string_view text);
// RawElements lists an array's elements; `null` yields none.
Result<std::vector<std::string_view>> RawElements(std::string_view text);

// CanonicalMembers is an object's text as DecodeObject reads it into
// bindings named `names`, written out so that whoever reads it afterwards
// (a tool, the record of its call) sees the same values: names that differ
// only in ASCII case are one member, spelled as in `names` when listed there,
// else as first sent; a later value replaces an earlier one, except a null,
// which keeps it; members stay where they first occurred, their values the
// bytes received. A text that needs none of this comes back unchanged, and
// so does one that is not an object, for its reader to judge.
std::string CanonicalMembers(std::string_view text, std::span<const std::string> names);

using DecodeFunc = std::function<Result<void>(std::string_view raw)>;
using DecodeTarget =
    std::variant<std::string*, bool*, int64_t*, int*, double*, std::vector<std::string>*,
                 std::map<std::string, std::string>*, RawJSON*, DecodeFunc>;
struct Bind {
  std::string_view name;
  DecodeTarget target;
};
// DecodeObject decodes a record from `text`; a DecodeFunc receives the raw
// value (also `null`) and decodes nested records or lists of them.
Result<void> DecodeObject(std::string_view text, std::initializer_list<Bind> binds);
// The same over bindings made at run time.
Result<void> DecodeObject(std::string_view text, std::span<const Bind> binds);

// KindName names a value's JSON type for messages: "string", "number", ...
std::string_view KindName(const json::value& v);
// Field finds a member ignoring ASCII case; the last match wins.
const json::value* Field(const json::object& o, std::string_view name);

}  // namespace quillfen
