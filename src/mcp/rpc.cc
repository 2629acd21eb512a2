/*
 * Reads JSON-RPC requests into typed fields and writes responses as JSON text. decodeRequest
 * splits the body into its members, then readParams picks known parameters out of the raw params.
 * Parameters of the wrong type do not fail decoding: they leave defaults or set a refusal flag for
 * the caller to check. On the way out, toolResult can write a result as text, and rpcBody wraps a
 * result or error in the envelope, reusing an already written result's buffer where it can. The
 * remaining functions choose and compare protocol revisions, which are date strings.
 */
#include "mcp/rpc.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"

namespace quillfen::mcp {

namespace {

// rawKind is the kind of a value the parser has accepted, told by its first
// byte; every number is a double here.
json::kind rawKind(std::string_view raw) {
  // Relies on raw having no leading white space. Empty text counts as null, and whatever matches
  // no case is taken for a number, such as -5 or 12.
  switch (raw.empty() ? 'n' : raw.front()) {
    case '"': return json::kind::string;
    case '{': return json::kind::object;
    case '[': return json::kind::array;
    case 't':
    case 'f': return json::kind::bool_;
    case 'n': return json::kind::null;
    default: return json::kind::double_;
  }
}

// readText takes one occurrence of a text member.
void readText(textParam& p, std::string_view raw) {
  // A member may occur more than once. Last follows the latest occurrence, a null leaves the
  // earlier Text in place, and Refused is never cleared: 7 followed by "a" ends with Text a and
  // Refused still true.
  p.Last = rawKind(raw);
  if (*p.Last == json::kind::null) return;
  if (*p.Last != json::kind::string) {
    p.Refused = true;
    return;
  }
  // Without a backslash the bytes between the quotes are the text itself, so no parse is needed.
  if (raw.find('\\') == std::string_view::npos) {
    p.Text.assign(raw.substr(1, raw.size() - 2));
    return;
  }
  auto parsed = ParseJSON(raw);
  // An escaped string that ParseJSON rejects reads as empty text, not as a refusal.
  p.Text = parsed ? std::string(parsed->get_string()) : std::string();
}

// readPromptArguments merges one "arguments" into a prompt's: an object
// whose values are text (a null clears one), or null for none.
void readPromptArguments(requestParams& p, std::string_view raw) {
  auto parsed = ParseJSON(raw);
  if (!parsed || parsed->is_null()) return;
  if (!parsed->is_object()) {
    p.PromptArgumentsRefused = true;
    return;
  }
  for (const auto& m : parsed->get_object()) {
    // The slot is created before the value is looked at, so a null argument is present with empty
    // text. Repeated "arguments" merge: {"a":"1"} then {"b":"2"} gives both.
    std::string& slot = p.PromptArguments[std::string(m.key())];
    if (m.value().is_null()) {
      slot.clear();
      continue;
    }
    if (!m.value().is_string()) {
      p.PromptArgumentsRefused = true;
      // Arguments read before the refused one stay in the map, so the flag has to be checked
      // before the map is used.
      return;
    }
    slot = std::string(m.value().get_string());
  }
}

// Starts from a fresh record each time, so a repeated "_meta" replaces the earlier one whole
// instead of merging with it.
requestMeta readMeta(std::string_view raw) {
  requestMeta meta;
  if (rawKind(raw) != json::kind::object) return meta;
  auto members = RawMembers(raw);
  if (!members) return meta;
  meta.Object = true;
  std::string_view token;
  for (const RawMember& m : *members) {
    if (EqualFoldASCII(m.name, "progressToken"))
      token = m.raw;
    else if (EqualFoldASCII(m.name, metaRevisionKey))
      readText(meta.Revision, m.raw);
    else if (EqualFoldASCII(m.name, metaCapabilitiesKey))
      meta.Capabilities = rawKind(m.raw);
  }
  // Only the last progressToken is judged, and only a string or number is kept: 7 followed by null
  // leaves no token.
  const json::kind k = rawKind(token);
  if (!token.empty() && (k == json::kind::string || k == json::kind::double_))
    meta.ProgressToken = compactJSON(token);
  return meta;
}

}  // namespace

requestParams readParams(std::string_view params, std::string_view method) {
  requestParams p;
  // Absent params, null or an array all give the default fields.
  if (rawKind(params) != json::kind::object) return p;
  auto members = RawMembers(params);
  if (!members) return p;
  // Only prompts/get has its arguments parsed here; for other methods they stay raw text. That raw
  // text is the last occurrence alone, while the prompt's parsed arguments are merged.
  const bool prompt = method == "prompts/get";
  for (const RawMember& m : *members) {
    if (EqualFoldASCII(m.name, "name")) {
      readText(p.Name, m.raw);
    } else if (EqualFoldASCII(m.name, "uri")) {
      readText(p.URI, m.raw);
    } else if (EqualFoldASCII(m.name, "protocolVersion")) {
      readText(p.ProtocolVersion, m.raw);
    } else if (EqualFoldASCII(m.name, "arguments")) {
      p.Arguments.text = std::string(m.raw);
      if (prompt) readPromptArguments(p, m.raw);
    } else if (EqualFoldASCII(m.name, "requestId")) {
      p.RequestID.text = std::string(m.raw);
    } else if (EqualFoldASCII(m.name, "_meta")) {
      p.Meta = readMeta(m.raw);
    }
  }
  return p;
}

Result<request> decodeRequest(std::string_view body) {
  request r;
  auto decoded = DecodeObject(body, {{"jsonrpc", &r.JSONRPC},
                                     {"id", &r.ID},
                                     {"method", &r.Method},
                                     {"params", &r.Params}});
  if (!decoded) return Fail(decoded.error());
  // Runs after decoding because it needs both the method and the raw params.
  r.Fields = readParams(r.Params.text, r.Method);
  return r;
}

response errorResponse(RawJSON id, int64_t code, std::string message) {
  response r;
  r.ID = std::move(id);
  r.Error = rpcError{code, std::move(message), std::nullopt};
  return r;
}

std::string compactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    while (i < raw.size()) {  // inside a string: every byte counts
      const auto b = static_cast<unsigned char>(raw[i]);
      if (b == '"') {
        out += '"';
        ++i;
        break;
      }
      if (b == '\\') {  // an escape stays as the client wrote it
        out.append(raw.substr(i, 2));
        i += 2;
        continue;
      }
      if (b < 0x80) {
        switch (b) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default: out += static_cast<char>(b);
        }
        ++i;
        continue;
      }
      const auto [rune, width] = DecodeUTF8(raw.substr(i));
      // Width tells a malformed byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
      // is copied as it stands.
      if (rune == RuneError && width == 1)
        out += "\\ufffd";
      else if (rune == 0x2028 || rune == 0x2029)
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(raw.substr(i, width));
      i += width;
    }
  }
  return out;
}

// moreResult is the text of extra members for the result object, without braces or a leading
// comma, such as "b":2.
Result<std::string> encodeResponse(const response& r, std::string_view moreResult) {
  std::string out;
  // A written result of megabytes is copied once, never again as it grows,
  // the body's final line feed included.
  out.reserve(64 + r.ID.text.size() + r.WrittenResult.size() + moreResult.size());
  out += "{\"jsonrpc\":";
  AppendJSONString(out, r.JSONRPC);
  if (r.ID.Present()) {
    out += ",\"id\":";
    out += compactJSON(r.ID.text);
  }
  // WrittenResult wins over Result when both are set. It is taken to be an object ending in its
  // closing brace, and an empty one must be exactly {}, since the comma below depends on that.
  if (r.Result || !r.WrittenResult.empty()) {
    // Straight into the answer: a large result is not held twice.
    out += ",\"result\":";
    bool object = true, empty = r.WrittenResult == "{}";
    if (!r.WrittenResult.empty()) {
      out += r.WrittenResult;
    } else {
      if (auto written = AppendJSON(out, *r.Result); !written) return Fail(written.error());
      object = r.Result->is_object();
      empty = object && r.Result->get_object().empty();
    }
    // Reopens the object just written: {"a":1} with "b":2 becomes {"a":1,"b":2}, and {} becomes
    // {"b":2} with no comma. A result that is not an object goes out without the extra members.
    if (!moreResult.empty() && object) {
      out.pop_back();  // the object's "}"
      if (!empty) out += ',';
      out += moreResult;
      out += '}';
    }
  }
  if (r.Error) {
    json::object e;
    Put(e, "code", r.Error->Code);
    Put(e, "message", r.Error->Message);
    if (r.Error->Data) e["data"] = *r.Error->Data;
    auto encoded = EncodeJSON(e);
    if (!encoded) return Fail(encoded.error());
    out += ",\"error\":";
    out += *encoded;
  }
  out += '}';
  return out;
}

std::string rpcBody(const response& r, std::string_view moreResult) {
  auto body = encodeResponse(r, moreResult);
  // The replacement keeps the request's id, so the client can still match the failure to its call;
  // the result and moreResult are dropped.
  if (!body) body = encodeResponse(errorResponse(r.ID, -32603, "response encoding failed"));
  *body += '\n';
  return std::move(*body);
}

std::string rpcBody(response&& r, std::string_view moreResult) {
  // Errors take the copying route because the code below writes no "error" member. For the rest,
  // both routes must give the same bytes, so a change to the envelope in encodeResponse belongs
  // here too.
  if (r.WrittenResult.empty() || r.Error) return rpcBody(std::as_const(r), moreResult);
  // A written result of megabytes stays where it was written, whose spare
  // room takes the rest: the head goes in front of it, nothing is copied
  // into fresh memory.
  std::string head = "{\"jsonrpc\":";
  AppendJSONString(head, r.JSONRPC);
  if (r.ID.Present()) {
    head += ",\"id\":";
    head += compactJSON(r.ID.text);
  }
  head += ",\"result\":";
  // Has to be read before WrittenResult is moved away on the next line.
  const bool empty = r.WrittenResult == "{}";
  std::string body = std::move(r.WrittenResult);
  if (!moreResult.empty()) {
    body.pop_back();  // the object's "}"
    if (!empty) body += ',';
    body += moreResult;
    body += '}';
  }
  // The head goes in last, in one insertion, so the existing bytes are shifted once.
  body.insert(0, head);
  body += "}\n";
  return body;
}

// Structured text appears twice, once escaped as a string and once verbatim, so it must then be
// complete, non-empty JSON. The output ends in the object's brace, as WrittenResult needs.
std::string toolResult(std::string_view text, bool isError, bool structured) {
  std::string out;
  // A quarter of the text is allowed for escapes and 64 bytes for the framing: 400 bytes of
  // structured text reserve 800 + 100 + 64 = 964.
  out.reserve((structured ? 2 : 1) * text.size() + text.size() / 4 + 64);
  out += "{\"content\":[{\"type\":\"text\"";
  if (!text.empty()) {
    out += ",\"text\":";
    AppendJSONString(out, text);
  }
  out += "}]";
  if (structured) {
    out += ",\"structuredContent\":";
    out += text;
  }
  if (isError) out += ",\"isError\":true";
  out += '}';
  return out;
}

bool protocolSupported(std::string_view revision) {
  return std::ranges::find(SupportedProtocolVersions, revision) !=
         SupportedProtocolVersions.end();
}

std::string_view negotiate(std::string_view requested) {
  auto it = std::ranges::find(SupportedProtocolVersions, requested);
  // The view returned comes from the table or the fallback, never from requested, so it does not
  // depend on the request's lifetime.
  return it != SupportedProtocolVersions.end() ? *it : fallbackRevision;
}

namespace {

// revisionFrom: a revision named by a date of the form yyyy-mm-dd, on or
// after `first`.
bool revisionFrom(std::string_view revision, std::string_view first) {
  // Each d stands for a digit and anything else for a hyphen. Only the shape is checked, so
  // 2025-3-26 fails for having nine characters.
  constexpr std::string_view form = "dddd-dd-dd";
  if (revision.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const bool digit = revision[i] >= '0' && revision[i] <= '9';
    if (form[i] == 'd' ? !digit : revision[i] != '-') return false;
  }
  // With fixed width and leading zeros, text order is date order: 2025-06-18 follows 2025-03-26
  // because 6 beats 3 at the seventh character.
  return revision >= first;
}

}  // namespace

bool modernRevision(std::string_view revision) {
  // The first entry of the list serves as the lower bound, so it must stay the earliest. Later
  // dates pass even when the list does not name them.
  return revisionFrom(revision, ModernProtocolVersions.front());
}

bool streamableRevision(std::string_view revision) { return revisionFrom(revision, "2025-03-26"); }

bool structuredRevision(std::string_view revision) { return revisionFrom(revision, "2025-06-18"); }

bool isNotification(const request& r) {
  // An id of null counts as none, while an id of 0 makes the message a call. Without a method it
  // is not a notification either way.
  return !r.Method.empty() && (r.ID.text.empty() || r.ID.text == "null");
}

}  // namespace quillfen::mcp
